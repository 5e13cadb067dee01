/*
 * Takes the shared application through one whole run: the launch handler queues delayed work and
 * starts a thread that asks for termination once that work has run, proving the loop serves timers
 * before it ends.
 */
#include "host/AppKit/NSApplication.h"

#include "host/Foundation/VHostMainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(NSApplicationTest, MainRunsFromLaunchUntilTerminate)
{
    NSApplication* application = NSApplication::sharedApplication();
    EXPECT_EQ(application, NSApplication::sharedApplication());
    int launched = 0;
    // Atomic because the main thread raises it while the terminator thread spins on it.
    std::atomic<int> later { 0 };
    std::thread terminator;
    application->setDidFinishLaunchingHandler([&] {
        ++launched;
        EXPECT_TRUE(application->isRunning());
        VHostMainThread::performAfterDelay([&] { ++later; }, 0.01);
        terminator = std::thread([&] {
            while (later == 0)
                std::this_thread::yield();
            application->terminate();
        });
    });
    const char* arguments[] = { "agent" };
    EXPECT_EQ(NSApplicationMain(1, arguments), 0);
    terminator.join();
    EXPECT_EQ(launched, 1);
    EXPECT_EQ(later, 1);
    EXPECT_FALSE(application->isRunning());
    EXPECT_TRUE(application->isTerminating());
    VHostMainThread::runPending();
}

}
