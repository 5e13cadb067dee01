/*
 * Checks the queue of work for the main thread: order, delays, waiting from other threads,
 * wake-ups and autorelease pools. Work is queued with the perform calls and runs only when the
 * main thread calls runPending, so each test drives the queue by hand. The queue is shared by all
 * tests, so each leaves it empty for the next. The tests themselves must run on the main thread.
 */
#include "host/Foundation/VHostMainThread.h"

#include "host/Foundation/NSObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Runs the queue until condition holds or a few seconds have passed.
template <class Condition> bool pumpUntil(Condition condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // When nothing ran, waits at most 10 ms before looking again, since another thread can
        // make the condition true without queueing work.
        if (VHostMainThread::runPending() == 0)
            VHostMainThread::waitForWork(0.01);
    }
    return true;
}

TEST(VHostMainThreadTest, TheTestThreadIsTheMainThread)
{
    EXPECT_TRUE(VHostMainThread::isMainThread());
    // Starts as true, so the false checked below must have been written by the other thread.
    std::atomic<bool> other { true };
    std::thread([&] { other = VHostMainThread::isMainThread(); }).join();
    EXPECT_FALSE(other.load());
}

// runPending takes the tasks that are queued when it starts. The first task queues a third, which
// is left for the next call, so the counts are 2 and then 1, and a task that queues itself again
// cannot keep one call busy for ever.
TEST(VHostMainThreadTest, PerformsRunInOrderAndWorkQueuedMeanwhileWaits)
{
    std::vector<int> order;
    VHostMainThread::perform([&] {
        order.push_back(1);
        VHostMainThread::perform([&] { order.push_back(3); });
    });
    VHostMainThread::perform([&] { order.push_back(2); });
    EXPECT_EQ(VHostMainThread::runPending(), 2u);
    EXPECT_EQ(order, (std::vector<int> { 1, 2 }));
    // Zero means that work is due now, unlike -1, which stands for an empty queue.
    EXPECT_EQ(VHostMainThread::secondsUntilNextTask(), 0);
    EXPECT_EQ(VHostMainThread::runPending(), 1u);
    EXPECT_EQ(order, (std::vector<int> { 1, 2, 3 }));
}

TEST(VHostMainThreadTest, OtherThreadsDoNotRunTheQueue)
{
    std::atomic<int> ran { 0 };
    VHostMainThread::perform([&] { ++ran; });
    // Starts at 1, so the zero checked below comes from the call. The task must still be queued
    // afterwards and run on the main thread.
    uint64_t runElsewhere = 1;
    std::thread([&] { runElsewhere = VHostMainThread::runPending(); }).join();
    EXPECT_EQ(runElsewhere, 0u);
    EXPECT_EQ(ran.load(), 0);
    VHostMainThread::runPending();
    EXPECT_EQ(ran.load(), 1);
}

TEST(VHostMainThreadTest, DelayedPerformsByDueTime)
{
    // The destructor puts the real clock back however the test ends, so later tests do not run on
    // a clock that stands still.
    struct TestClock {
        TestClock() { VHostMainThread::useTestClock(); }
        ~TestClock() { VHostMainThread::useMonotonicClock(); }
    } clock;
    std::vector<int> order;
    VHostMainThread::performAfterDelay([&] { order.push_back(2); }, 0.04);
    VHostMainThread::performAfterDelay([&] { order.push_back(1); }, 0.02);
    VHostMainThread::performAfterDelay([&] { order.push_back(3); }, 0.04);
    EXPECT_NEAR(VHostMainThread::secondsUntilNextTask(), 0.02, 1e-6);
    // The clock moved on by steps; each step runs what fell due by then, in
    // due order, and those due together in the order they were queued.
    struct Step {
        double advance;
        std::vector<int> order;
        double next;
    };
    // The clock reads 0, 0.015, 0.025, 0.035 and 0.045 after the steps. At 0.025 the task due at
    // 0.02 has run and the next is 0.015 away; at 0.045 both tasks due at 0.04 have run, and -1
    // says that none is left.
    const Step steps[] = {
        { 0, {}, 0.02 },
        { 0.015, {}, 0.005 },
        { 0.01, { 1 }, 0.015 },
        { 0.01, { 1 }, 0.005 },
        { 0.01, { 1, 2, 3 }, -1 },
    };
    for (const Step& step : steps) {
        VHostMainThread::advanceClockForTesting(step.advance);
        VHostMainThread::runPending();
        EXPECT_EQ(order, step.order) << step.advance;
        EXPECT_NEAR(VHostMainThread::secondsUntilNextTask(), step.next, 1e-6);
    }
}

TEST(VHostMainThreadTest, PerformAndWaitFromAnotherThread)
{
    std::atomic<bool> returned { false };
    bool ranOnMain = false;
    std::thread background([&] {
        VHostMainThread::performAndWait([&] { ranOnMain = VHostMainThread::isMainThread(); });
        returned = true;
    });
    // The background thread is blocked until its task has run, so this thread has to keep running
    // the queue; joining first would wait for ever.
    ASSERT_TRUE(pumpUntil([&] { return returned.load(); }));
    background.join();
    // A plain bool is enough here, because the thread that waited for the write has been joined.
    EXPECT_TRUE(ranOnMain);
    // On the main thread it runs at once.
    bool now = false;
    VHostMainThread::performAndWait([&] { now = true; });
    EXPECT_TRUE(now);
}

// The wait allows five seconds but should end after about 10 ms, when the other thread queues its
// task. That one task must call the handler exactly once.
TEST(VHostMainThreadTest, WaitForWorkWakesWhenWorkArrives)
{
    std::atomic<int> wakeUps { 0 };
    VHostMainThread::setWakeUpHandler([&] { ++wakeUps; });
    std::thread background([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        VHostMainThread::perform([] { });
    });
    EXPECT_TRUE(VHostMainThread::waitForWork(5));
    background.join();
    EXPECT_EQ(wakeUps.load(), 1);
    // The handler refers to a local of this test, so it has to be removed before the test returns.
    // The queued task is then run to leave the queue empty.
    VHostMainThread::setWakeUpHandler(nullptr);
    VHostMainThread::runPending();
}

// Adds one to the counter when destroyed. The pointer is used without a check, so it must be valid
// and outlive the object.
class Counted : public NSObject {
public:
    explicit Counted(int* destroyed) : m_destroyed(destroyed) { }
    ~Counted() override { ++*m_destroyed; }

private:
    int* m_destroyed;
};

// The test opens no pool of its own, so an object already gone when runPending returns shows that
// the queue put a pool around the task.
TEST(VHostMainThreadTest, EachTaskRunsInItsOwnAutoreleasePool)
{
    int destroyed = 0;
    VHostMainThread::perform([&] { (new Counted(&destroyed))->autorelease(); });
    VHostMainThread::runPending();
    EXPECT_EQ(destroyed, 1);
}

}
