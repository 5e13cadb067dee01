#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VRunLoop.h"

// One armed timer of the peer connection set-up; invalidate stops it for
// good (safe more than once). Used on the loop it was armed on.
class KTHyperTimer : public VObject {
    V_OBJECT(KTHyperTimer, VObject)
public:
    KTHyperTimer() = default;
    ~KTHyperTimer() override = default;

    virtual void invalidate() = 0;
};

// Where the timers of the peer connection set-up come from. Its limits run
// from seconds to minutes, so a test replaces the clock with one it moves
// by hand instead of waiting. The system clock arms the run loop's own
// timers; a timer's handler runs on the loop's thread with the loop and the
// timer's id, as the loop's timers do.
class KTHyperClock : public VObject {
    V_OBJECT(KTHyperClock, VObject)
public:
    KTHyperClock() = default;
    ~KTHyperClock() override = default;

    // The clock of the run loops.
    static VSmartPtr<KTHyperClock> systemClock();

    // Arms a timer on the loop: the handler runs after interval seconds,
    // again every interval when it repeats, until the timer is invalidated.
    // name names the timer on the loop and must outlive it.
    virtual VSmartPtr<KTHyperTimer> addTimer(const VSmartPtr<VRunLoop>& runLoop,
        const VSmartPtr<VRunLoopTimerHandler>& handler, double interval, bool repeats, const char* name);
};
