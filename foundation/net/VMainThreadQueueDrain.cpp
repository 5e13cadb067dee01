#include "foundation/net/VMainThreadQueueDrain.h"

#include "foundation/net/VIOLoop.h"
#include "host/Foundation/VHostMainThread.h"

namespace {

// The drain that the main-thread queue wakes; only touched on the main thread
// (attach, detach) and read by the wake-up handler under the queue's lock.
VMainThreadQueueDrain* gAttached = nullptr;

}

VSmartPtr<VMainThreadQueueDrain> VMainThreadQueueDrain::attach(const VSmartPtr<VIOLoop>& loop)
{
    if (gAttached)
        gAttached->detach();
    VSmartPtr<VMainThreadQueueDrain> drain = newObject<VMainThreadQueueDrain>();
    drain->m_loop = loop;
    drain->m_drainClosure = VSelectorWithTarget::create(drain.get(), &VMainThreadQueueDrain::drain);
    drain->m_delayedClosure = VSelectorWithTarget::create(drain.get(), &VMainThreadQueueDrain::drainDelayed);
    gAttached = drain.get();
    // The handler holds the drain, so a wake-up never finds it gone.
    VSmartPtr<VMainThreadQueueDrain> held = drain;
    VHostMainThread::setWakeUpHandler([held]() { held->post(); });
    // Work queued before the loop took over.
    drain->post();
    return drain;
}

VMainThreadQueueDrain::~VMainThreadQueueDrain()
{
    if (gAttached == this)
        gAttached = nullptr;
}

void VMainThreadQueueDrain::detach()
{
    if (gAttached == this) {
        gAttached = nullptr;
        // Replacing the handler drops its reference to this drain.
        VSmartPtr<VMainThreadQueueDrain> protectedThis(this);
        VHostMainThread::setWakeUpHandler(nullptr);
    }
    VMutexLocker locker(m_mutex);
    VSmartPtr<VIOLoop> loop = static_cast<VSmartPtr<VIOLoop>&&>(m_loop);
    m_loop = nullptr;
    locker.unlock();
    if (loop)
        loop->cancelPerformsForTarget(this);
}

void VMainThreadQueueDrain::post()
{
    // One drain in the loop's queue at a time, however much work is queued.
    if (m_posted.exchange(true))
        return;
    VMutexLocker locker(m_mutex);
    VSmartPtr<VIOLoop> loop = m_loop;
    locker.unlock();
    if (!loop || loop->isStopped()) {
        m_posted = false;
        return;
    }
    loop->performSelector(m_drainClosure, false);
}

void VMainThreadQueueDrain::drain()
{
    m_posted = false;
    VHostMainThread::runPending();
    scheduleNext();
}

void VMainThreadQueueDrain::drainDelayed()
{
    {
        VMutexLocker locker(m_mutex);
        m_scheduledAt = -1;
    }
    drain();
}

void VMainThreadQueueDrain::scheduleNext()
{
    double next = VHostMainThread::secondsUntilNextTask();
    if (next < 0)
        return;
    if (next == 0) {
        post();
        return;
    }
    VMutexLocker locker(m_mutex);
    VSmartPtr<VIOLoop> loop = m_loop;
    double due = VIOLoop::nowSeconds() + next;
    if (!loop || (m_scheduledAt >= 0 && m_scheduledAt <= due))
        return;
    m_scheduledAt = due;
    locker.unlock();
    loop->performSelectorAfterDelay(m_delayedClosure, next);
}
