#pragma once

#include <cstdint>

// The foundation's clocks. The monotonic clock measures durations that must
// not jump when the wall clock is set (rate accounting, activity stamps, media
// timing); the wall clock stamps log entries and dates and measures the
// deadlines of the event loop, the transport and deferred releases.

// A monotonic instant or a duration in microseconds. Its zero is arbitrary, so
// only differences of two instants mean anything.
struct VTime {
    int64_t m_timeMCS = 0;

    double seconds() const { return double(m_timeMCS) / 1000000.0; }

    friend VTime operator-(VTime a, VTime b) { return VTime { a.m_timeMCS - b.m_timeMCS }; }
    friend VTime operator+(VTime a, VTime b) { return VTime { a.m_timeMCS + b.m_timeMCS }; }
    friend bool operator==(VTime a, VTime b) { return a.m_timeMCS == b.m_timeMCS; }
    friend bool operator<(VTime a, VTime b) { return a.m_timeMCS < b.m_timeMCS; }
    friend bool operator<=(VTime a, VTime b) { return a.m_timeMCS <= b.m_timeMCS; }
    friend bool operator>(VTime a, VTime b) { return a.m_timeMCS > b.m_timeMCS; }
    friend bool operator>=(VTime a, VTime b) { return a.m_timeMCS >= b.m_timeMCS; }
};

VTime monotonicMicroseconds();
uint64_t monotonicNanoseconds();

// Microseconds and seconds since 1970-01-01 00:00:00 UTC.
int64_t currentTimeMicroseconds();
double currentTimeSince1970();

// The instant of the calendar fields (month 1-12, year in full) as seconds
// since 2001-01-01 00:00:00 UTC, read as UTC or as local time (daylight saving
// decided by the system).
double timeFromComponents(int32_t day, int32_t month, int32_t year, int32_t hour, int32_t minute, int32_t second,
    bool utc);

// The calendar fields of an instant given as seconds since 2001-01-01, in UTC
// or local time; each field is stored only where its pointer is given (month
// 1-12, year in full, weekday 0-6 from Sunday).
void componentsFromTime(bool utc, double secondsSinceReferenceDate, int32_t* day, int32_t* month, int32_t* year,
    int32_t* hour, int32_t* minute, int32_t* second, int32_t* weekday);
