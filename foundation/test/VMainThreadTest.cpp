/*
 * Checks that closures handed to the main thread run there, in order, when due, and with their
 * target alive until then. The test body is on the main thread itself, so queued work stays put
 * until the test pumps it with runPending or pumpMainThreadUntil, which lets a test look at the
 * state before and after. A target records the values it is given, and retain or live object
 * counts show who still holds it.
 */
#include "foundation/threads/VMainThread.h"

#include "foundation/threads/VThread.h"
#include "foundation/threads/VTime.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class VTestPerformTarget : public VObject {
    V_OBJECT(VTestPerformTarget, VObject)
public:
    void record(int32_t value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.push_back(value);
        // Overwritten by each call, so it tells the thread of the latest one only.
        m_onMain = VThread::isMainThread();
    }

    std::vector<int32_t> values()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }

    std::atomic<bool> m_onMain { false };

private:
    std::mutex m_mutex;
    std::vector<int32_t> m_values;
};

VSmartPtr<VSelectorBase> recordClosure(VTestPerformTarget* target, int32_t value)
{
    return VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(target, &VTestPerformTarget::record, value));
}

TEST(VMainThreadTest, OnTheMainThreadWaitRunsAtOnceAndNoWaitRunsLater)
{
    auto target = newObject<VTestPerformTarget>();
    performOnMainThread(recordClosure(target.get(), 1), true);
    EXPECT_EQ(target->values(), (std::vector<int32_t> { 1 }));
    // A directly performed closure is not given retainTarget.
    EXPECT_EQ(target->retainCount(), 1);

    performOnMainThread(recordClosure(target.get(), 2), false);
    performOnMainThread(recordClosure(target.get(), 3), false);
    EXPECT_EQ(target->values().size(), 1u);
    // Neither queued closure has run yet and each holds the target: the test's pointer plus two
    // makes 3. Running them gives both holds back.
    EXPECT_EQ(target->retainCount(), 3);
    VHostMainThread::runPending();
    EXPECT_EQ(target->values(), (std::vector<int32_t> { 1, 2, 3 }));
    EXPECT_EQ(target->retainCount(), 1);
}

TEST(VMainThreadTest, ClosuresQueuedFromABackgroundThreadKeepTheirTarget)
{
    // Other tests may have left delayed closures behind.
    int64_t closuresBefore = VObject::liveObjectCount("VSelectorWithTarget");
    VSmartPtr<VTestPerformTarget> target = newObject<VTestPerformTarget>();
    std::thread background([&] {
        for (int32_t value = 0; value < 20; ++value)
            performOnMainThread(recordClosure(target.get(), value), false);
        // Only the queue keeps the target alive from here: the main thread is blocked in join, so
        // all 20 closures are still waiting.
        target = nullptr;
    });
    background.join();
    EXPECT_EQ(VObject::liveObjectCount("VTestPerformTarget"), 1);
    ASSERT_TRUE(pumpMainThreadUntil([] { return VObject::liveObjectCount("VTestPerformTarget") == 0; }));
    EXPECT_EQ(VObject::liveObjectCount("VSelectorWithTarget"), closuresBefore);
}

TEST(VMainThreadTest, QueuedClosuresRunInOrderOnTheMainThread)
{
    auto target = newObject<VTestPerformTarget>();
    std::thread background([&] {
        for (int32_t value = 0; value < 50; ++value)
            performOnMainThread(recordClosure(target.get(), value), false);
    });
    background.join();
    ASSERT_TRUE(pumpMainThreadUntil([&] { return target->values().size() == 50; }));
    std::vector<int32_t> expected;
    for (int32_t value = 0; value < 50; ++value)
        expected.push_back(value);
    EXPECT_EQ(target->values(), expected);
    EXPECT_TRUE(target->m_onMain.load());
}

TEST(VMainThreadTest, WaitingFromABackgroundThreadBlocksUntilRun)
{
    auto target = newObject<VTestPerformTarget>();
    std::atomic<bool> returned { false };
    std::thread background([&] {
        performOnMainThread(recordClosure(target.get(), 9), true);
        returned = true;
    });
    EXPECT_FALSE(returned.load());
    // Pumping has to come before join: the background thread stays blocked until the main thread
    // runs its closure, so joining first would hang both.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return returned.load(); }));
    background.join();
    EXPECT_EQ(target->values(), (std::vector<int32_t> { 9 }));
}

TEST(VMainThreadTest, DelayedPerformsWaitForTheirTime)
{
    auto target = newObject<VTestPerformTarget>();
    VTime start = monotonicMicroseconds();
    performOnMainThreadAfterDelay(recordClosure(target.get(), 2), 0.06);
    // Asked for in the order 2, 1, 3 but due as 1, 2, 3 at 30, 60 and 90 ms, so the result shows
    // that due time decides, not call order.
    performOnMainThreadAfterDelay(recordClosure(target.get(), 1), 0.03);
    std::thread background([&] { performOnMainThreadAfterDelay(recordClosure(target.get(), 3), 0.09); });
    background.join();
    VHostMainThread::runPending();
    // None was due yet, unless the machine was too busy to get here in 30 ms.
    if ((monotonicMicroseconds() - start).m_timeMCS < 30000) {
        EXPECT_TRUE(target->values().empty());
    }
    ASSERT_TRUE(pumpMainThreadUntil([&] { return target->values().size() == 3; }));
    // start was read before the delays were set, so the last closure can't be due sooner than
    // 90000 microseconds after it.
    EXPECT_GE((monotonicMicroseconds() - start).m_timeMCS, 90000);
    EXPECT_EQ(target->values(), (std::vector<int32_t> { 1, 2, 3 }));
    EXPECT_EQ(target->retainCount(), 1);
}

}
