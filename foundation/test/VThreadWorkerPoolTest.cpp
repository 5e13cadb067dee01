#include "foundation/threads/VThreadWorkerPool.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/system/VDate.h"
#include "foundation/threads/VThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>

namespace {

// Waits for the condition, polling, at most the given seconds.
bool waitUntil(const std::function<bool()>& condition, double seconds)
{
    double deadline = timeIntervalSinceReferenceDate() + seconds;
    while (!condition()) {
        if (timeIntervalSinceReferenceDate() > deadline)
            return false;
        VThread::sleep(0.005);
    }
    return true;
}

// Answers the status it is given; counts its steps and the threads they ran on.
class VTestTarget : public VThreadWorkerTarget {
    V_OBJECT(VTestTarget, VThreadWorkerTarget)
public:
    void prepareStep() override { ++m_prepared; }
    void endStep() override { ++m_ended; }
    int32_t runStep() override
    {
        {
            std::lock_guard<std::mutex> locker(m_mutex);
            m_threads.insert(VThread::currentThreadId());
        }
        int steps = ++m_steps;
        if (m_busy)
            VThread::sleep(0.001);
        if (m_doneAfter && steps >= m_doneAfter)
            return kStepDone;
        return m_status;
    }
    size_t threadsSeen()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_threads.size();
    }

    int32_t m_status = kStepContinue;
    int m_doneAfter = 0;
    bool m_busy = false;
    std::atomic<int> m_steps { 0 };
    std::atomic<int> m_prepared { 0 };
    std::atomic<int> m_ended { 0 };
    std::mutex m_mutex;
    std::set<uint64_t> m_threads;
};

VSmartPtr<VTestTarget> target(int32_t status, int doneAfter = 0, bool busy = false)
{
    auto made = newObject<VTestTarget>();
    made->m_status = status;
    made->m_doneAfter = doneAfter;
    made->m_busy = busy;
    return made;
}

}

TEST(VThreadWorkerPoolTest, QueueTakesOnlyADueHeadAndDropsFinishedItems)
{
    auto queue = newObject<VThreadWorkerQueue>();
    EXPECT_DOUBLE_EQ(queue->readIdleTime(), 100.0);
    EXPECT_EQ(queue->take(), nullptr);
    EXPECT_NEAR(queue->readIdleTime(), 0.01, 1e-9);

    auto first = VThreadWorker::workerWithTarget(target(1), "first");
    auto second = VThreadWorker::workerWithTarget(target(1), "second");
    queue->putFront(first);
    queue->putFront(second);
    EXPECT_EQ(queue->count(), 2);
    // New items go to the front.
    EXPECT_EQ(queue->take(), second);
    second->setNotBefore(timeIntervalSinceReferenceDate() + 3600);
    queue->putBack(second);
    EXPECT_EQ(queue->take(), first);
    // An item that is not due blocks the queue.
    queue->putBack(first);
    EXPECT_EQ(queue->take(), nullptr);
    EXPECT_EQ(queue->count(), 2);
    // A cancelled head is dropped; the item behind it comes next.
    second->cancel();
    EXPECT_EQ(queue->take(), first);
    EXPECT_EQ(queue->count(), 1);
    first->cancel();
    queue->putBack(first);
    EXPECT_EQ(queue->take(), nullptr);
    EXPECT_EQ(queue->count(), 0);
}

TEST(VThreadWorkerPoolTest, StartsFourIdleThreadsAndKeepsThem)
{
    VSmartPtr<VThreadWorkerPool> pool = VThreadWorkerPool::startedPool();
    ASSERT_TRUE(waitUntil([&] { return pool->threadCount() == 4; }, 20));
    // Two adjustments of an idle pool remove nothing. Idle time is counted
    // in polls, so on a machine so loaded that the 10 ms polls take several
    // times longer the pool may add threads; it sheds them again.
    double end = timeIntervalSinceReferenceDate() + 2.2;
    while (timeIntervalSinceReferenceDate() < end) {
        EXPECT_GE(pool->threadCount(), 4);
        VThread::sleep(0.05);
    }
    EXPECT_TRUE(waitUntil([&] { return pool->threadCount() == 4; }, 60));
    pool->cancel();
    EXPECT_EQ(pool->threadCount(), 0);
}

TEST(VThreadWorkerPoolTest, GrowsToEightUnderLoadAndShrinksWhenIdle)
{
    VSmartPtr<VThreadWorkerPool> pool = VThreadWorkerPool::startedPool();
    std::vector<VSmartPtr<VThreadWorker>> items;
    std::vector<VSmartPtr<VTestTarget>> targets;
    for (int i = 0; i < 10; ++i) {
        targets.push_back(target(VThreadWorkerTarget::kStepContinue, 0, true));
        items.push_back(VThreadWorker::workerWithTarget(targets.back(), "busy"));
        pool->addWorker(items.back());
    }
    EXPECT_EQ(pool->workerCount(), 10);
    ASSERT_TRUE(waitUntil([&] { return pool->threadCount() == 8; }, 30));
    // Eight busy threads: no ninth.
    double end = timeIntervalSinceReferenceDate() + 1.5;
    while (timeIntervalSinceReferenceDate() < end) {
        EXPECT_EQ(pool->threadCount(), 8);
        VThread::sleep(0.05);
    }
    // An item returning 0 keeps its thread: the running ones stay on one
    // thread each.
    int running = 0;
    for (const auto& made : targets) {
        if (made->m_steps > 0) {
            ++running;
            EXPECT_EQ(made->threadsSeen(), 1u);
            int ended = made->m_ended;
            int prepared = made->m_prepared;
            EXPECT_GE(prepared, ended);
            EXPECT_LE(prepared, ended + 2);
        }
    }
    EXPECT_EQ(running, 8);
    for (const auto& item : items)
        item->cancel();
    ASSERT_TRUE(waitUntil([&] { return pool->threadCount() == 4; }, 60));
    EXPECT_TRUE(waitUntil([&] { return pool->workerCount() == 0; }, 10));
    pool->cancel();
}

TEST(VThreadWorkerPoolTest, YieldingItemsComeBackAndFinishedOnesAreDropped)
{
    VSmartPtr<VThreadWorkerPool> pool = VThreadWorkerPool::startedPool();
    auto yielding = target(1, 40);
    double start = timeIntervalSinceReferenceDate();
    pool->addWorker(VThreadWorker::workerWithTarget(yielding, "yielding"));
    auto once = target(VThreadWorkerTarget::kStepDone);
    pool->addWorker(VThreadWorker::workerWithTarget(once, "once"));
    // The one-step item may already be done and dropped; the yielding one,
    // forty steps of at least 10 ms, is still there.
    EXPECT_GE(pool->workerCount(), 1);
    EXPECT_LE(pool->workerCount(), 2);
    ASSERT_TRUE(waitUntil([&] { return pool->workerCount() == 0; }, 30));
    EXPECT_EQ(once->m_steps.load(), 1);
    EXPECT_EQ(yielding->m_steps.load(), 40);
    EXPECT_EQ(yielding->m_prepared.load(), 40);
    EXPECT_EQ(yielding->m_ended.load(), 40);
    // Each give-way waits at least 10 ms before the item is taken again.
    EXPECT_GE(timeIntervalSinceReferenceDate() - start, 39 * 0.01);
    pool->cancel();
}

TEST(VThreadWorkerPoolTest, AStoppedPoolAcceptsNothingAndStopsABusyItem)
{
    VSmartPtr<VThreadWorkerPool> pool = VThreadWorkerPool::startedPool();
    auto forever = target(VThreadWorkerTarget::kStepContinue);
    pool->addWorker(VThreadWorker::workerWithTarget(forever, "forever"));
    ASSERT_TRUE(waitUntil([&] { return forever->m_steps > 10; }, 20));
    pool->cancel();
    EXPECT_TRUE(pool->isStopped());
    int steps = forever->m_steps;
    pool->addWorker(VThreadWorker::workerWithTarget(target(2), "late"));
    EXPECT_EQ(pool->workerCount(), 0);
    EXPECT_EQ(forever->m_steps.load(), steps);
}

TEST(VThreadWorkerPoolTest, TheProcessPoolComesFromTheRegistry)
{
    VSmartPtr<VThreadWorkerPool> pool = VThreadWorkerPool::instance();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(VThreadWorkerPool::instance(), pool);
    auto once = target(VThreadWorkerTarget::kStepDone);
    VThreadWorker::submit(VThreadWorker::workerWithTarget(once, "submitted"));
    EXPECT_TRUE(waitUntil([&] { return once->m_steps == 1; }, 20));
    for (const char* name : { VThreadWorkerQueue::kClassName, VThreadWorkerThread::kClassName, VThreadWorker::kClassName })
        EXPECT_NE(VClassFactory::sharedFactory()->createImplementation(true, name, 0), nullptr) << name;
    pool->cancel();
}
