/*
 * Reads the system's monotonic and wall clocks and converts between calendar fields and seconds
 * counted from 2001. The two conversions go through the C library's calendar functions, which
 * count from 1970, so one subtracts the same offset that the other adds. Nothing here keeps state
 * of its own; local time depends on the process's time zone.
 */
#include "foundation/threads/VTime.h"

#include <cmath>
#include <ctime>
#include <sys/time.h>

namespace {

// Seconds from 1970-01-01 to 2001-01-01 UTC: 11323 days of 86400 seconds.
constexpr int64_t kReferenceDateOffset = 978307200;

}

uint64_t monotonicNanoseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

VTime monotonicMicroseconds() { return VTime { int64_t(monotonicNanoseconds() / 1000u) }; }

int64_t currentTimeMicroseconds()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return int64_t(now.tv_sec) * 1000000 + int64_t(now.tv_usec);
}

double currentTimeSince1970()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return double(now.tv_sec) + double(now.tv_usec) / 1000000.0;
}

double timeFromComponents(int32_t day, int32_t month, int32_t year, int32_t hour, int32_t minute, int32_t second,
    bool utc)
{
    struct tm fields = {};
    fields.tm_mday = day;
    // struct tm counts months from 0 and years from 1900, so January 2001 is stored as 0 and 101.
    fields.tm_mon = month - 1;
    fields.tm_year = year - 1900;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    // NOTE: the UTC conversion must not touch the process's time zone: other
    // threads read it for their log stamps.
    time_t instant = utc ? timegm(&fields) : mktime(&fields);
    return double(int64_t(instant) - kReferenceDateOffset);
}

void componentsFromTime(bool utc, double secondsSinceReferenceDate, int32_t* day, int32_t* month, int32_t* year,
    int32_t* hour, int32_t* minute, int32_t* second, int32_t* weekday)
{
    double since1970 = std::trunc(secondsSinceReferenceDate + double(kReferenceDateOffset));
    // Instants beyond what the calendar functions take are held at their ends.
    if (!(since1970 > -67767976233316800.0))
        since1970 = -67767976233316800.0;
    if (since1970 > 67767976233316800.0)
        since1970 = 67767976233316800.0;
    time_t instant = time_t(since1970);
    struct tm fields = {};
    if (utc)
        gmtime_r(&instant, &fields);
    else
        localtime_r(&instant, &fields);
    if (day)
        *day = fields.tm_mday;
    if (month)
        *month = fields.tm_mon + 1;
    if (year)
        *year = fields.tm_year + 1900;
    if (hour)
        *hour = fields.tm_hour;
    if (minute)
        *minute = fields.tm_min;
    if (second)
        *second = fields.tm_sec;
    if (weekday)
        *weekday = fields.tm_wday;
}
