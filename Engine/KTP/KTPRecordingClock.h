#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VCondition;
class VMutex;

// The monotonic time that recordings and their playback read, in
// microseconds, and the wait that playback paces with. The system source
// follows the monotonic clock and waits on the condition; a test replaces it
// to drive the clock and to see every wait. Any thread.
class KTPClockSource : public VObject {
    V_OBJECT(KTPClockSource, VObject)
public:
    KTPClockSource() = default;
    ~KTPClockSource() override = default;

    // The shared source over the monotonic clock.
    static VSmartPtr<KTPClockSource> systemSource();

    virtual int64_t nowMicroseconds();
    // Waits on the condition (the mutex locked by the caller) for at most
    // seconds, or until it is signalled.
    virtual void wait(VCondition* condition, VMutex* lockedMutex, double seconds);
};

// The clock of a recording and of its playback: microseconds that advance
// with the monotonic time, scaled by a speed (numerator over denominator),
// and that stand still while frozen. Not locked: its owner guards it.
class KTPRecordingClock {
public:
    bool isRunning() const { return m_running; }
    bool isFrozen() const { return m_frozen; }
    int64_t numerator() const { return m_numerator; }
    int64_t denominator() const { return m_denominator; }

    // Starts (or restarts) at base, now being the monotonic time.
    void start(int64_t base, int64_t now);
    // The clock at the monotonic time now.
    int64_t value(int64_t now) const;
    void freeze(int64_t now);
    // Continues from the frozen value; nothing when not frozen.
    void unfreeze(int64_t now);
    // Changes the speed without a jump of the clock; -1 (and no change) for a
    // numerator or denominator that is not positive.
    VResult setSpeed(int64_t numerator, int64_t denominator, int64_t now);
    // A span of the clock as monotonic seconds at the current speed.
    double wallSeconds(int64_t clockMicroseconds) const;

private:
    bool m_running = false;
    bool m_frozen = false;
    int64_t m_base = 0;
    int64_t m_wallBase = 0;
    int64_t m_numerator = 1;
    int64_t m_denominator = 1;
    int64_t m_frozenValue = 0;
};
