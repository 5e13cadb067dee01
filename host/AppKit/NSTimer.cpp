/*
 * Runs a block once or repeatedly on top of delayed performs, each of which calls timerDidFire
 * once, so a repeating timer requests the next one every time. The m_valid flag gates firing;
 * invalidate clears it, drops the block and cancels the pending request.
 */
#include "host/AppKit/NSTimer.h"

#include "host/AppKit/NSDelayedPerform.h"

NSTimer::NSTimer(double interval, bool repeats, Block block)
    : m_interval(interval > 0.0001 ? interval : 0.0001)
    , m_repeats(repeats)
    , m_block(std::move(block))
{
}

NSTimer* NSTimer::scheduledTimerWithTimeInterval(double interval, bool repeats, Block block)
{
    NSTimer* timer = new NSTimer(interval, repeats, std::move(block));
    timer->schedule();
    return timer;
}

void NSTimer::schedule()
{
    NSDelayedPerform::performSelectorAfterDelay(this, NS_SELECTOR(NSTimer, timerDidFire), nullptr, m_interval);
}

void NSTimer::timerDidFire(NSObject*)
{
    if (!m_valid)
        return;
    // The block may invalidate or release the timer; the request's own
    // reference keeps it alive until this returns.
    if (m_repeats)
        schedule();
    // The next round is already requested, so a block that calls invalidate cancels that too.
    fire();
    if (!m_repeats)
        invalidate();
}

void NSTimer::fire()
{
    // Copied because invalidate, called from inside the block, clears m_block while it runs.
    Block block = m_block;
    if (m_valid && block)
        block(this);
}

void NSTimer::invalidate()
{
    if (!m_valid)
        return;
    m_valid = false;
    m_block = nullptr;
    NSDelayedPerform::cancelPreviousPerformRequestsWithTarget(this);
}
