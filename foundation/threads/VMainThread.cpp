/*
 * Runs closures on the main thread, queued, waited for or delayed, through a reference-counted
 * executor that performs at most once. The executor holds the selector's target from its making
 * until the run is over, and a queued task drops its executor reference after use.
 */
#include "foundation/threads/VMainThread.h"

#include "host/Foundation/VHostMainThread.h"

VObjectExecutor* VObjectExecutor::initWithSelector(const VSmartPtr<VSelectorBase>& selector)
{
    auto executor = new VObjectExecutor(selector);
    if (selector)
        selector->retainTarget();
    return executor;
}

void VObjectExecutor::perform()
{
    if (m_performed || !m_selector)
        return;
    // Set before the call, so that a nested perform returns at once and the target is released
    // only once.
    m_performed = true;
    m_selector->perform();
    m_selector->releaseTarget();
}

void VObjectExecutor::performDelayed(double delay)
{
    // This reference belongs to the delayed task, so the caller may release its own right away.
    retain();
    VHostMainThread::performAfterDelay(
        [this]() {
            perform();
            release();
        },
        delay);
}

namespace {

// The platform keeps the executor until it has run; the task holds that
// reference and drops it after perform.
void queueExecutor(VObjectExecutor* executor, bool wait)
{
    auto run = [executor]() {
        executor->perform();
        executor->release();
    };
    if (wait)
        VHostMainThread::performAndWait(run);
    else
        VHostMainThread::perform(run);
}

}

void performOnMainThread(const VSmartPtr<VSelectorBase>& closure, bool wait)
{
    if (!closure)
        return;
    if (wait && VHostMainThread::isMainThread()) {
        // Waiting here for a queued task would block the very thread that has to run it. The copy
        // keeps the closure alive if the call clears the caller's holder.
        VSmartPtr<VSelectorBase> protectedClosure = closure;
        protectedClosure->perform();
        return;
    }
    queueExecutor(VObjectExecutor::initWithSelector(closure), wait);
}

void performOnMainThreadAfterDelay(const VSmartPtr<VSelectorBase>& closure, double delay)
{
    if (!closure)
        return;
    VObjectExecutor* executor = VObjectExecutor::initWithSelector(closure);
    if (VHostMainThread::isMainThread()) {
        executor->performDelayed(delay);
    } else {
        // The delay starts when the main thread takes the request, as the
        // platform counts it.
        VHostMainThread::perform([executor, delay]() {
            executor->performDelayed(delay);
            executor->release();
        });
        return;
    }
    executor->release();
}
