/*
 * Runs cooperative work items on a small set of threads that grows and shrinks with the load. An
 * item enters at the head of the shared queue; a worker thread takes it, runs steps until it gives
 * way, ends or is cancelled, and puts it back at the tail. Finished items stay linked until they
 * reach the head. Empty polls add up as idle time in the queue, from which the monitor decides
 * whether to add or remove a thread. Shutdown refuses new items, joins the workers and then the
 * monitor, and empties the queue last.
 */
#include "foundation/threads/VThreadWorkerPool.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/system/VDate.h"
#include "foundation/threads/VThread.h"

#include <utility>

namespace {

// Also the idle time credited for each empty take and the delay of an item that gave way. Sleep
// and credit must stay equal, or the idle share loses its meaning.
constexpr double kPollSeconds = 0.01;
// A poll that took this long means the machine is badly overloaded.
constexpr double kEpicSleepSeconds = 0.05;
// The idle share is not divided by the time elapsed, so the thresholds below fit only a check
// about once a second: at 2.0 a fully idle thread would read as nearly 2.0.
constexpr double kAdjustSeconds = 1.0;
constexpr double kGrowBelowIdleShare = 0.3;
constexpr double kShrinkAboveIdleShare = 0.8;

}

VSmartPtr<VThreadWorker> VThreadWorker::workerWithTarget(const VSmartPtr<VThreadWorkerTarget>& target, const char* name)
{
    auto item = newObject<VThreadWorker>();
    item->m_target = target;
    item->m_name = name ? name : "";
    return item;
}

void VThreadWorker::submit(const VSmartPtr<VThreadWorker>& item)
{
    if (VSmartPtr<VThreadWorkerPool> pool = VThreadWorkerPool::instance())
        pool->addWorker(item);
}

void VThreadWorker::cancel() { setFinished(); }

void VThreadWorker::setFinished()
{
    VTMutexLocker locker(m_itemMutex);
    m_finished = true;
}

bool VThreadWorker::isFinished()
{
    VTMutexLocker locker(m_itemMutex);
    return m_finished;
}

const char* VThreadWorker::name()
{
    VTMutexLocker locker(m_itemMutex);
    return m_name;
}

VSmartPtr<VThreadWorkerTarget> VThreadWorker::target()
{
    VTMutexLocker locker(m_itemMutex);
    return m_target;
}

double VThreadWorker::notBefore()
{
    VTMutexLocker locker(m_itemMutex);
    return m_notBefore;
}

void VThreadWorker::setNotBefore(double seconds)
{
    VTMutexLocker locker(m_itemMutex);
    m_notBefore = seconds;
}

void VThreadWorkerQueue::putFront(const VSmartPtr<VThreadWorker>& item)
{
    VTMutexLocker locker(m_queueMutex);
    // The item stays counted while it runs, until take drops it as finished or clear empties the
    // queue. It has a single link, guarded by the queue's mutex, so it must not be added again
    // while queued or running.
    ++m_count;
    item->m_next = m_head;
    if (!m_head)
        m_tail = item.get();
    m_head = item;
}

// Leaves m_count alone, because take did not subtract the item when it handed it out.
void VThreadWorkerQueue::putBack(const VSmartPtr<VThreadWorker>& item)
{
    VTMutexLocker locker(m_queueMutex);
    item->m_next = nullptr;
    if (m_tail)
        m_tail->m_next = item;
    else
        m_head = item;
    m_tail = item.get();
}

VSmartPtr<VThreadWorker> VThreadWorkerQueue::take()
{
    double now = timeIntervalSinceReferenceDate();
    VTMutexLocker locker(m_queueMutex);
    while (m_head) {
        VSmartPtr<VThreadWorker> head = m_head;
        // A finished head is dropped even before it is due. An item that gave way at 100.00 is
        // held until after 100.01, so a take at 100.005 stops here and returns empty.
        bool finished = head->isFinished();
        if (!finished && head->notBefore() >= now)
            break;
        m_head = std::move(head->m_next);
        if (!m_head)
            m_tail = nullptr;
        if (finished) {
            --m_count;
            continue;
        }
        return head;
    }
    m_idleTime += kPollSeconds;
    return nullptr;
}

double VThreadWorkerQueue::readIdleTime()
{
    VTMutexLocker locker(m_queueMutex);
    double idle = m_idleTime;
    m_idleTime = 0;
    return idle;
}

int64_t VThreadWorkerQueue::count()
{
    VTMutexLocker locker(m_queueMutex);
    return m_count;
}

void VThreadWorkerQueue::clear()
{
    VTMutexLocker locker(m_queueMutex);
    // Unlinked one by one so that a long queue is not released recursively.
    while (m_head) {
        VSmartPtr<VThreadWorker> head = m_head;
        m_head = std::move(head->m_next);
    }
    m_tail = nullptr;
    m_count = 0;
}

VSmartPtr<VThreadWorkerThread> VThreadWorkerThread::threadWithQueue(const VSmartPtr<VThreadWorkerQueue>& queue)
{
    auto worker = newObject<VThreadWorkerThread>();
    worker->m_queue = queue;
    worker->m_thread = VThread::threadWithMember(worker.get(), &VThreadWorkerThread::run, "VThreadWorker", false);
    worker->m_thread->start();
    return worker;
}

bool VThreadWorkerThread::isIdle()
{
    VTMutexLocker locker(m_threadMutex);
    return !m_current;
}

void VThreadWorkerThread::stop()
{
    // The join comes after the mutex is released, because run must take it again after a step or a
    // sleep before it can end.
    VSmartPtr<VThread> thread;
    {
        VTMutexLocker locker(m_threadMutex);
        thread = std::move(m_thread);
    }
    if (!thread)
        return;
    thread->cancel();
    thread->join();
}

void VThreadWorkerThread::run()
{
    VSmartPtr<VThread> thread = VThread::currentThread();
    VTMutexLocker locker(m_threadMutex);
    while (!thread->isCancelled()) {
        m_current = m_queue->take();
        if (!m_current) {
            double start = timeIntervalSinceReferenceDate();
            locker.unlock();
            VThread::sleep(kPollSeconds);
            locker.relock();
            double slept = timeIntervalSinceReferenceDate() - start;
            if (slept > kEpicSleepSeconds)
                logMessage("VThreadWorkerThread", this, 1, "EPIC SLEEP %f", slept);
            continue;
        }
        VSmartPtr<VThreadWorker> item = m_current;
        thread->setSystemName(item->name());
        VSmartPtr<VThreadWorkerTarget> target = item->target();
        // Starts as continue so that the first step can run. If the thread is cancelled between
        // steps, the item stays unfinished and goes back for another thread.
        int32_t status = VThreadWorkerTarget::kStepContinue;
        // A cancelled item stops between steps.
        while (target && !thread->isCancelled() && !item->isFinished()
            && status == VThreadWorkerTarget::kStepContinue) {
            target->prepareStep();
            locker.unlock();
            status = target->runStep();
            locker.relock();
            target->endStep();
        }
        // Without a target no step could ever end the item, so it is marked finished for the queue
        // to drop instead of cycling.
        if (!target || status == VThreadWorkerTarget::kStepDone)
            item->setFinished();
        item->setNotBefore(timeIntervalSinceReferenceDate() + kPollSeconds);
        m_queue->putBack(item);
        m_current = nullptr;
        thread->setSystemName("VThreadWorker");
    }
    m_current = nullptr;
}

VSmartPtr<VThreadWorkerPool> VThreadWorkerPool::instance()
{
    VSmartPtr<VThreadWorkerPool> pool = VClassFactory::singleton<VThreadWorkerPool>();
    if (pool)
        pool->startMonitor();
    return pool;
}

VSmartPtr<VThreadWorkerPool> VThreadWorkerPool::startedPool()
{
    auto pool = newObject<VThreadWorkerPool>();
    pool->startMonitor();
    return pool;
}

VThreadWorkerPool::VThreadWorkerPool() : m_queue(newObject<VThreadWorkerQueue>()) { }

VThreadWorkerPool::~VThreadWorkerPool() { cancel(); }

void VThreadWorkerPool::startMonitor()
{
    VSmartPtr<VThread> monitor;
    {
        VTMutexLocker locker(m_poolMutex);
        if (m_monitor || m_stopped)
            return;
        m_monitor = VThread::threadWithMember(this, &VThreadWorkerPool::monitor, "VThreadWorkerPool", false);
        monitor = m_monitor;
    }
    monitor->start();
}

void VThreadWorkerPool::addWorker(const VSmartPtr<VThreadWorker>& item)
{
    VTMutexLocker locker(m_poolMutex);
    if (m_stopped || !item)
        return;
    m_queue->putFront(item);
}

int64_t VThreadWorkerPool::threadCount()
{
    VTMutexLocker locker(m_poolMutex);
    return int64_t(m_threads.size());
}

int64_t VThreadWorkerPool::workerCount()
{
    VTMutexLocker locker(m_poolMutex);
    return m_queue->count();
}

// Takes effect on the monitor's next pass. Threads missing from the minimum are created at once; a
// lower maximum only prevents growth and removes no thread by itself.
void VThreadWorkerPool::setThreadLimits(int64_t minimum, int64_t maximum)
{
    VTMutexLocker locker(m_poolMutex);
    m_minThreads = minimum;
    m_maxThreads = maximum;
}

bool VThreadWorkerPool::isStopped()
{
    VTMutexLocker locker(m_poolMutex);
    return m_stopped;
}

void VThreadWorkerPool::cancel()
{
    VSmartPtr<VThread> monitor;
    {
        VTMutexLocker locker(m_poolMutex);
        // Set under the mutex that addWorker and monitor hold when they check it, so no item or
        // thread is added once the workers are being stopped.
        m_stopped = true;
        for (const VSmartPtr<VThreadWorkerThread>& worker : m_threads)
            worker->stop();
        m_threads.clear();
        monitor = std::move(m_monitor);
    }
    // The monitor takes the pool's mutex on every pass, so it is joined
    // after the mutex is released.
    if (monitor && monitor.get() != VThread::currentThreadPointer()) {
        // Skipped when the monitor itself is the caller, since a thread cannot wait for its own
        // end.
        monitor->cancel();
        monitor->join();
    }
    // Must follow the joins: a stopping worker puts its item back, and an earlier clear would miss
    // it.
    m_queue->clear();
}

void VThreadWorkerPool::monitor()
{
    VSmartPtr<VThread> thread = VThread::currentThread();
    while (true) {
        VTMutexLocker locker(m_poolMutex);
        if (thread->isCancelled() || m_stopped)
            return;
        while (int64_t(m_threads.size()) < m_minThreads)
            m_threads.push_back(VThreadWorkerThread::threadWithQueue(m_queue));
        double now = timeIntervalSinceReferenceDate();
        if (now - m_lastCheck > kAdjustSeconds && !m_threads.empty()) {
            m_lastCheck = now;
            // Each empty take adds 0.01, so a thread idle for the whole second contributes about
            // 1.0. With four threads, one idle gives 0.25 and asks for a fifth, while two idle
            // give 0.5 and change nothing. At the default limits the first reading is at least 100
            // / 4 = 25, which cannot grow the pool.
            double idleShare = m_queue->readIdleTime() / double(m_threads.size());
            if (idleShare < kGrowBelowIdleShare && int64_t(m_threads.size()) < m_maxThreads) {
                logMessage("VThreadWorkerPool", this, 2, "added thread");
                m_threads.push_back(VThreadWorkerThread::threadWithQueue(m_queue));
            } else if (idleShare > kShrinkAboveIdleShare && int64_t(m_threads.size()) > m_minThreads) {
                for (auto it = m_threads.begin(); it != m_threads.end(); ++it) {
                    // The thread may still take an item between this test and stop; stop then
                    // waits for the step in hand, and the item returns to the queue.
                    if (!(*it)->isIdle())
                        continue;
                    logMessage("VThreadWorkerPool", this, 2, "removed thread");
                    (*it)->stop();
                    // The erased iterator is no longer valid, so the loop ends here, with one
                    // thread removed per check.
                    m_threads.erase(it);
                    break;
                }
            }
        }
        locker.unlock();
        VThread::sleep(kPollSeconds);
    }
}

V_REGISTER_CLASS(VThreadWorkerPool)
V_REGISTER_CLASS(VThreadWorkerQueue)
V_REGISTER_CLASS(VThreadWorkerThread)
V_REGISTER_CLASS(VThreadWorker)
