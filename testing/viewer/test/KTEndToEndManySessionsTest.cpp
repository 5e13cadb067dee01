// Two hundred viewers of the running programs end at once, by the disconnect
// record and by closing, a tenth of them with the screen open: the next
// viewer still sees the screen at once, and the service stops in time.
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/viewer/test/KTEndToEndFixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace ktendtoend;
using namespace ktptest;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(KTEndToEndTest, TwoHundredViewersEndAtOnceAndTheNextOneSeesTheScreen)
{
    constexpr int kViewers = 200;
    constexpr int kRounds = 2;
    constexpr int kThreads = 8;
    // The agent application runs before the rounds: its start is not what
    // the rounds time.
    {
        RemoteViewer first;
        ASSERT_EQ(viewFrame(first, m_code), "");
    }
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<RemoteViewer>> viewers(kViewers);
        std::vector<std::string> failures(kViewers);
        // A few at a time: the service bounds the unauthenticated
        // connections of one address.
        std::vector<std::thread> admitting;
        for (int thread = 0; thread < kThreads; ++thread) {
            admitting.emplace_back([&, thread] {
                for (int index = thread; index < kViewers; index += kThreads) {
                    viewers[size_t(index)] = std::make_unique<RemoteViewer>();
                    RemoteViewer& viewer = *viewers[size_t(index)];
                    bool admitted = viewer.connect("127.0.0.1", m_port, 20) && viewer.authenticate(m_code, 20);
                    // A tenth asks for the screen and ends before it comes.
                    if (admitted && index % 10 == 0) {
                        admitted = viewer.session()->sendRecord(10, {});
                        viewer.session()->setMultiplexed(true);
                        admitted = admitted
                            && viewer.session()->sendRecord(50, concat({ varint(3), varint(5), text("VIDEO") }));
                    }
                    if (!admitted)
                        failures[size_t(index)] = viewer.failure();
                }
            });
        }
        for (std::thread& thread : admitting)
            thread.join();
        for (int index = 0; index < kViewers; ++index)
            ASSERT_EQ(failures[size_t(index)], "") << "viewer " << index;

        std::atomic<int> ready { 0 };
        std::vector<std::thread> ending;
        for (int thread = 0; thread < kThreads; ++thread) {
            ending.emplace_back([&, thread] {
                ++ready;
                while (ready < kThreads) {
                    std::this_thread::yield();
                }
                for (int index = thread; index < kViewers; index += kThreads) {
                    RemoteViewer& viewer = *viewers[size_t(index)];
                    if (index % 2 == 0)
                        (void)viewer.session()->sendRecord(53, varint(0));
                    else
                        viewer.close();
                }
            });
        }
        for (std::thread& thread : ending)
            thread.join();

        auto start = std::chrono::steady_clock::now();
        RemoteViewer next;
        EXPECT_TRUE(next.connect("127.0.0.1", m_port, 5) && next.authenticate(m_code, 5)) << next.failure();
        double admitted = secondsSince(start);
        EXPECT_TRUE(next.openVideo(5)) << next.failure();
        double opened = secondsSince(start);
        EXPECT_LT(opened, 5.0) << "admitted after " << admitted << " s";
        EXPECT_TRUE(next.receiveFrame(5)) << next.failure();
        EXPECT_LT(secondsSince(start), 5.0) << "admitted after " << admitted << " s, video open after " << opened
                                             << " s";
        next.close();
        viewers.clear();
    }

    auto start = std::chrono::steady_clock::now();
    m_run->signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(m_run->waitForExit(60, &status));
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_EQ(status, 0) << m_run->output();
}

}
