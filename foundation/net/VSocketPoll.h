#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class MRunLoopSourceNative;

// One readiness report of a wait: the source pointer that was registered (for
// a kernel timer, its opaque value) and its event flags (1 readable,
// 2 writable, 4 error, 8 end of file, 16 kernel timer).
struct VSocketPollEvent {
    void* source;
    int32_t flags;
};

// The readiness poller beneath an event loop: interest in the readability and
// writability of native sources, a wait with a time-out that reports which
// sources became ready, a wake-up that any thread can use to end a wait early,
// and optional kernel timers. Each event loop owns one; one thread waits on it
// at a time, every other operation may come from any thread, and changes made
// during a wait apply to that wait. A loop holds its own mutex while it calls
// the poller, never the reverse.
class VSocketPoll : public VObject {
    V_OBJECT(VSocketPoll, VObject)
public:
    // A new poller: the first implementation registered for "VSocketPoll".
    static VSmartPtr<VSocketPoll> create();

    virtual bool supportsSource(MObject* source) = 0;
    // Adds interest in bit 1 (read) and/or bit 2 (write).
    virtual VResult add(MRunLoopSourceNative* source, int events) = 0;
    // Makes the interest exactly the given bits.
    virtual VResult modify(MRunLoopSourceNative* source, int events) = 0;
    // Drops all interest in the source.
    virtual VResult remove(MRunLoopSourceNative* source) = 0;
    // Waits up to the time-out and fills at most 64 records; 0 when it
    // produced records, -102 when none, else a failure code.
    virtual VResult wait(VSocketPollEvent* records, int capacity, int64_t* count, int64_t timeoutMicroseconds) = 0;
    virtual bool supportsWakeUp();
    virtual void wakeUp();
    virtual bool supportsTimers();
    virtual VResult addTimer(uint64_t* id, bool repeats, void* value, double intervalSeconds);
    virtual VResult removeTimer(uint64_t id);

protected:
    VSocketPoll() = default;
    ~VSocketPoll() override = default;
};
