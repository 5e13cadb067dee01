#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"

// One armed timer of the kick-starter; invalidate stops it for good (safe
// more than once, from any thread).
class KTAgentKickstarterTimer : public VObject {
    V_OBJECT(KTAgentKickstarterTimer, VObject)
public:
    virtual void invalidate() = 0;
};

// Where the kick-starter's timers come from. Its waits run from seconds to a
// minute, so a test replaces the clock with one it moves by hand. The system
// clock arms foundation timers, which fire on the main thread.
class KTAgentKickstarterClock : public VObject {
    V_OBJECT(KTAgentKickstarterClock, VObject)
public:
    static VSmartPtr<KTAgentKickstarterClock> systemClock();

    // A one-shot timer: the handler runs once on the main thread after that
    // many seconds, unless the timer was invalidated first. Any thread.
    virtual VSmartPtr<KTAgentKickstarterTimer> scheduleTimer(double seconds, const VSmartPtr<VSelectorBase>& handler);
};
