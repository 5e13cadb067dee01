/*
 * Queues work for the main thread from another thread, with a delay and from within queued work,
 * and runs the main loop until each has taken effect.
 */
#include "foundation/net/VMainThreadQueueDrain.h"

#include "foundation/threads/VMainThread.h"
#include "foundation/threads/VThread.h"
#include "foundation/threads/VTime.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestMainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(VMainThreadQueueDrain, TheMainLoopRunsWhatIsQueuedForTheMainThread)
{
    // The rest makes sense only if the test itself is on the main thread, whose loop it runs
    // below.
    ASSERT_TRUE(VThread::isMainThread());
    std::atomic<int> ran { 0 };
    std::atomic<bool> onMainThread { false };
    std::thread other([&] {
        performOnMainThread(VTestTask::closure([&] {
            onMainThread = VThread::isMainThread();
            ++ran;
        }),
            false);
    });
    // Joined before the main loop runs, so the queueing call must return without waiting for its
    // task.
    other.join();
    ASSERT_TRUE(runMainLoopUntil([&] { return ran.load() == 1; }));
    EXPECT_TRUE(onMainThread.load());

    // Delayed work runs when it falls due, from a loop timer.
    int64_t start = monotonicMicroseconds().m_timeMCS;
    std::atomic<int64_t> ranAt { 0 };
    performOnMainThreadAfterDelay(VTestTask::closure([&] { ranAt = monotonicMicroseconds().m_timeMCS; }), 0.05);
    ASSERT_TRUE(runMainLoopUntil([&] { return ranAt.load() != 0; }));
    EXPECT_GE(ranAt.load() - start, 50000);
    // The lower bound is the delay of 0.05 s in microseconds; the upper one leaves room for a busy
    // machine.
    EXPECT_LT(ranAt.load() - start, 2000000);

    // Work that queues work runs on, in order.
    std::atomic<int> step { 0 };
    performOnMainThread(VTestTask::closure([&] {
        step = 1;
        // Turns 1 into 2 and anything else into -1, so the wait succeeds only if the outer task's
        // step came first.
        performOnMainThread(VTestTask::closure([&] { step = step.load() == 1 ? 2 : -1; }), false);
    }),
        false);
    ASSERT_TRUE(runMainLoopUntil([&] { return step.load() == 2; }));
}

}
