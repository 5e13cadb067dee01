/*
 * Computes a clock from a pair of base points, the clock value and the monotonic time at which it
 * held, plus a speed ratio. Callers pass in the monotonic time; starting, unfreezing and changing
 * the speed of a moving clock set new base points.
 */
#include "Engine/KTP/KTPRecordingClock.h"

#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VTime.h"

#include <cstdint>

VSmartPtr<KTPClockSource> KTPClockSource::systemSource()
{
    static VSmartPtr<KTPClockSource> source = newObject<KTPClockSource>();
    return source;
}

int64_t KTPClockSource::nowMicroseconds() { return monotonicMicroseconds().m_timeMCS; }

void KTPClockSource::wait(VCondition* condition, VMutex* lockedMutex, double seconds)
{
    (void)condition->wait(lockedMutex, seconds);
}

void KTPRecordingClock::start(int64_t base, int64_t now)
{
    m_running = true;
    m_base = base;
    m_wallBase = now;
    // A clock frozen before it ran holds its start until it continues.
    if (m_frozen)
        m_frozenValue = base;
}

// With base 1000000, wall base 5000000 and speed 2/1, a now of 5500000 gives 1000000 + 500000 * 2
// = 2000000.
int64_t KTPRecordingClock::value(int64_t now) const
{
    if (m_frozen)
        return m_frozenValue;
    if (!m_running)
        return 0;
    // Wide enough for any span times any speed; a clock past the range of
    // the timestamps stays at its end.
    __int128 value = __int128(m_base) + (__int128(now) - m_wallBase) * m_numerator / m_denominator;
    if (value > INT64_MAX)
        return INT64_MAX;
    if (value < INT64_MIN)
        return INT64_MIN;
    return int64_t(value);
}

void KTPRecordingClock::freeze(int64_t now)
{
    if (m_frozen)
        return;
    m_frozenValue = value(now);
    m_frozen = true;
}

void KTPRecordingClock::unfreeze(int64_t now)
{
    if (!m_frozen)
        return;
    m_frozen = false;
    m_base = m_frozenValue;
    m_wallBase = now;
}

VResult KTPRecordingClock::setSpeed(int64_t numerator, int64_t denominator, int64_t now)
{
    if (numerator <= 0 || denominator <= 0)
        return kVResultFail;
    // Rebasing first keeps the time already elapsed at the old speed. A frozen clock needs none,
    // because unfreeze rebases it.
    if (m_running && !m_frozen) {
        m_base = value(now);
        m_wallBase = now;
    }
    m_numerator = numerator;
    m_denominator = denominator;
    return kVResultOK;
}

// At speed 2/1, 3000000 clock microseconds last 1.5 seconds.
double KTPRecordingClock::wallSeconds(int64_t clockMicroseconds) const
{
    return double(clockMicroseconds) * double(m_denominator) / double(m_numerator) / 1000000.0;
}
