/*
 * Turns a relative wait in seconds into the absolute deadline that pthread_cond_timedwait needs,
 * and maps its outcome to result codes; the inline form forwards to the same static function.
 */
#include "foundation/threads/VCondition.h"

#include <cerrno>
#include <sys/time.h>

VResult VCondition::waitWithTimeout(pthread_cond_t* condition, pthread_mutex_t* lockedMutex, double seconds)
{
    if (seconds < 0) {
        pthread_cond_wait(condition, lockedMutex);
        return 0;
    }
    // The deadline is counted on the wall clock in whole milliseconds, as the
    // condition variable's default clock reads it.
    struct timeval now;
    gettimeofday(&now, nullptr);
    // At 10 s and 900000 us, a wait of 0.25 gives 10000 + 250 + 900 = 11150, so the deadline is 11
    // s and 150000000 ns.
    int64_t deadline = int64_t(now.tv_sec) * 1000 + int64_t(seconds * 1000.0) + int64_t(now.tv_usec) / 1000;
    struct timespec absolute;
    absolute.tv_sec = time_t(deadline / 1000);
    absolute.tv_nsec = long((deadline % 1000) * 1000000);
    int error = pthread_cond_timedwait(condition, lockedMutex, &absolute);
    if (error == 0)
        return 0;
    if (error == ETIMEDOUT)
        return kVResultTimeout;
    return kVResultFail;
}

VResult VConditionInline::waitWithTimeout(pthread_mutex_t* lockedMutex, double seconds)
{
    return VCondition::waitWithTimeout(&m_condition, lockedMutex, seconds);
}
