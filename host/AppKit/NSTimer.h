#pragma once

#include "host/Foundation/NSObject.h"

#include <functional>

// A timer of the main run loop: it fires its block after the interval, and
// again every interval while it repeats, until invalidated. It runs on the
// clock of the delayed performs (NSDelayedPerform), so tests move it on with
// their test clock. The run loop holds the timer while it is scheduled; the
// block is dropped at invalidate. Main thread only.
class NSTimer : public NSObject {
public:
    using Block = std::function<void(NSTimer* timer)>;

    // A new scheduled timer; the caller holds the reference it answers.
    static NSTimer* scheduledTimerWithTimeInterval(double interval, bool repeats, Block block);

    void invalidate();
    bool isValid() const { return m_valid; }
    double timeInterval() const { return m_interval; }
    // Fires now (the block runs once) without changing the schedule.
    void fire();

private:
    NSTimer(double interval, bool repeats, Block block);
    ~NSTimer() override = default;
    void timerDidFire(NSObject*);
    void schedule();

    double m_interval;
    bool m_repeats;
    bool m_valid = true;
    Block m_block;
};
