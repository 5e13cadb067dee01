/*
 * Chains single delayed calls on the main thread into a timer: each firing runs the callback and,
 * if the timer repeats, schedules the next.
 */
#include "foundation/threads/VTimer.h"

#include "foundation/threads/VMainThread.h"

VTimer::VTimer(const VSmartPtr<VSelectorBase>& selector, bool repeats, double interval)
    : m_interval(interval)
    , m_selector(selector)
    , m_repeats(repeats)
{
}

VSmartPtr<VTimer> VTimer::scheduledTimer(const VSmartPtr<VSelectorBase>& selector, bool repeats, double interval)
{
    VSmartPtr<VTimer> timer(new VTimer(selector, repeats, interval));
    timer->schedule();
    return timer;
}

void VTimer::schedule()
{
    // The pending firing holds the timer through the closure's retainTarget.
    performOnMainThreadAfterDelay(VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &VTimer::fire)),
        m_interval);
}

void VTimer::fire()
{
    VMutexLocker locker(m_mutex);
    if (m_invalid)
        return;
    VSmartPtr<VSelectorBase> selector = m_selector;
    // Released so that the callback can call invalidate on this timer.
    locker.unlock();
    if (selector)
        selector->performWithObject(this);
    // m_invalid is read again because the callback or another thread may have invalidated the
    // timer meanwhile.
    locker.relock();
    if (m_repeats && !m_invalid)
        schedule();
}

void VTimer::invalidate()
{
    VMutexLocker locker(m_mutex);
    m_invalid = true;
}
