#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"

// One armed timer of the chat; invalidate stops it for good (safe more than
// once).
class KTChatTimer : public VObject {
    V_OBJECT(KTChatTimer, VObject)
public:
    virtual void invalidate() = 0;
};

// The time of the chat model: the wall-clock time that stamps and hashes own
// messages and spaces history requests, and the one-shot timers that end the
// remote typing state. The system clock reads the wall clock and arms
// foundation timers, which fire on the main thread; tests replace it with a
// clock they move by hand. Main thread only.
class KTChatClock : public VObject {
    V_OBJECT(KTChatClock, VObject)
public:
    static VSmartPtr<KTChatClock> systemClock();

    // Seconds since 2001-01-01 00:00:00 UTC.
    virtual double now();
    // The handler runs once after that many seconds unless the timer was
    // invalidated first.
    virtual VSmartPtr<KTChatTimer> scheduleTimer(double seconds, const VSmartPtr<VSelectorBase>& handler);
};
