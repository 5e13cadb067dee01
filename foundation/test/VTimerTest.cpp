/*
 * Checks timers that fire on the main thread, and the calendar and clock functions. A timer test
 * schedules a callback on VTestTimerTarget and then pumps the main thread, without which no firing
 * would be delivered; the target records the time of each call for the test to compare. Calendar
 * times are seconds counted from the start of 2001 in UTC, so earlier moments are negative. One
 * test changes the process-wide time zone and has to put it back.
 */
#include "foundation/threads/VTimer.h"

#include "foundation/threads/VThread.h"
#include "foundation/threads/VTime.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

class VTestTimerTarget : public VObject {
    V_OBJECT(VTestTimerTarget, VObject)
public:
    // The time is taken before the simulated work, so the distance between two entries includes
    // the whole of the earlier callback.
    void fired(VTimer* timer)
    {
        m_times.push_back(monotonicMicroseconds());
        // Once false it stays false, so a single call on a wrong thread is enough to fail the
        // test.
        m_onMain = m_onMain && VThread::isMainThread();
        m_lastTimer = timer;
        if (m_workSeconds > 0)
            VThread::sleep(m_workSeconds);
        // Counts the current call too: with 4, the fourth callback invalidates the timer from
        // inside. The default of -1 never matches a size.
        if (int32_t(m_times.size()) == m_invalidateAfter)
            timer->invalidate();
    }

    std::vector<VTime> m_times;
    bool m_onMain = true;
    VTimer* m_lastTimer = nullptr;
    double m_workSeconds = 0;
    int32_t m_invalidateAfter = -1;
};

VSmartPtr<VSelectorBase> firedSelector(VTestTimerTarget* target)
{
    return VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(target, &VTestTimerTarget::fired));
}

TEST(VTimerTest, OneShotFiresOnceOnTheMainThread)
{
    auto target = newObject<VTestTimerTarget>();
    VTime start = monotonicMicroseconds();
    // Used only to compare addresses, since the timer may be gone by then.
    VTimer* raw;
    {
        // Nobody keeps the timer: the pending firing does.
        VSmartPtr<VTimer> timer = VTimer::scheduledTimer(firedSelector(target.get()), false, 0.05);
        raw = timer.get();
    }
    ASSERT_TRUE(pumpMainThreadUntil([&] { return target->m_times.size() == 1; }));
    EXPECT_GE((target->m_times[0] - start).m_timeMCS, 50000);
    EXPECT_TRUE(target->m_onMain);
    EXPECT_EQ(target->m_lastTimer, raw);
    // Twice the interval, so a wrong second firing would show up.
    pumpMainThreadFor(0.1);
    EXPECT_EQ(target->m_times.size(), 1u);
    // The pending firing held the last reference and has to drop it after the call.
    EXPECT_EQ(VObject::liveObjectCount("VTimer"), 0);
}

TEST(VTimerTest, RepeatingTimerFiresAtItsIntervalAfterEachCallback)
{
    auto target = newObject<VTestTimerTarget>();
    target->m_workSeconds = 0.02;
    target->m_invalidateAfter = 4;
    VTime start = monotonicMicroseconds();
    VSmartPtr<VTimer> timer = VTimer::scheduledTimer(firedSelector(target.get()), true, 0.05);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return target->m_times.size() == 4; }));
    // Each interval counts from the end of the previous callback.
    EXPECT_GE((target->m_times[0] - start).m_timeMCS, 50000);
    // 20 ms of work plus the 50 ms interval give at least 70 ms between two starts. Counting from
    // the start of the callback would give about 50.
    for (size_t index = 1; index < target->m_times.size(); ++index)
        EXPECT_GE((target->m_times[index] - target->m_times[index - 1]).m_timeMCS, 70000) << index;
    // Invalidated from inside its fourth callback, it schedules no more.
    pumpMainThreadFor(0.15);
    // The 150 ms of pumping are more than two periods of 70 ms, so a fifth call would have
    // arrived.
    EXPECT_EQ(target->m_times.size(), 4u);
    timer = nullptr;
    EXPECT_EQ(VObject::liveObjectCount("VTimer"), 0);
}

TEST(VTimerTest, InvalidateBeforeTheFirstFiring)
{
    auto target = newObject<VTestTimerTarget>();
    VSmartPtr<VTimer> timer = VTimer::scheduledTimer(firedSelector(target.get()), true, 0.02);
    timer->invalidate();
    // The test and the pending firing hold one reference each. invalidate does not withdraw that
    // firing; when it comes due it lets go of the timer without calling the target.
    EXPECT_EQ(timer->retainCount(), 2);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return timer->retainCount() == 1; }));
    EXPECT_TRUE(target->m_times.empty());
}

TEST(VTimeTest, CalendarComponents)
{
    int32_t day, month, year, hour, minute, second, weekday;
    componentsFromTime(true, 0, &day, &month, &year, &hour, &minute, &second, &weekday);
    EXPECT_EQ(day, 1);
    EXPECT_EQ(month, 1);
    EXPECT_EQ(year, 2001);
    EXPECT_EQ(hour, 0);
    EXPECT_EQ(minute, 0);
    EXPECT_EQ(second, 0);
    // 1 January 2001 was a Monday, so Monday is 1.
    EXPECT_EQ(weekday, 1);
    EXPECT_EQ(timeFromComponents(1, 1, 2001, 0, 0, 0, true), 0);

    // Beyond 2038 and before 1970.
    double later = timeFromComponents(29, 2, 2100, 23, 59, 58, true);
    componentsFromTime(true, later, &day, &month, &year, &hour, &minute, &second, &weekday);
    EXPECT_EQ(year, 2100);
    // 2100 is divisible by 100 but not by 400 and so has no 29 February; the date rolls over to 1
    // March.
    EXPECT_EQ(month, 3);
    EXPECT_EQ(day, 1);
    // From 1970 to 2001 there are 11323 days, and 11323 * 86400 = 978307200.
    EXPECT_EQ(timeFromComponents(1, 1, 1970, 0, 0, 0, true), -978307200);
    componentsFromTime(true, -978307201, &day, &month, &year, nullptr, nullptr, &second, nullptr);
    // One second earlier is 23:59:59 on 31 December 1969. The null arguments are parts the caller
    // does not want.
    EXPECT_EQ(year, 1969);
    EXPECT_EQ(second, 59);
    // Fractions are cut toward zero, so half a second before 1970 is 1970.
    componentsFromTime(true, -978307200.5, nullptr, nullptr, &year, nullptr, nullptr, &second, nullptr);
    EXPECT_EQ(year, 1970);
    EXPECT_EQ(second, 0);
    componentsFromTime(true, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(VTimeTest, UTCConversionLeavesTheTimeZoneAlone)
{
    const char* saved = getenv("TZ");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    std::string savedZone = saved ? saved : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    // 2020-01-15 12:00 is 17:00 UTC in New York's winter.
    double utc = timeFromComponents(15, 1, 2020, 12, 0, 0, true);
    double local = timeFromComponents(15, 1, 2020, 12, 0, 0, false);
    // Noon in New York comes five hours after noon in UTC, so the local reading is the larger by
    // 18000 seconds.
    EXPECT_EQ(local - utc, 5 * 3600);
    EXPECT_STREQ(getenv("TZ"), "America/New_York");
    int32_t hour;
    componentsFromTime(false, utc, nullptr, nullptr, nullptr, &hour, nullptr, nullptr, nullptr);
    // The other way round, 12:00 UTC is 7:00 in New York.
    EXPECT_EQ(hour, 7);
    // A variable that was absent is removed again, because later tests in this process read the
    // same environment.
    if (saved)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(VTimeTest, Clocks)
{
    VTime a = monotonicMicroseconds();
    uint64_t nanoseconds = monotonicNanoseconds();
    VTime b = monotonicMicroseconds();
    EXPECT_LE(a, b);
    // Both functions read the same clock, the nanoseconds later. The extra 1 absorbs what the
    // division cuts off.
    EXPECT_LE(uint64_t(a.m_timeMCS), nanoseconds / 1000 + 1);
    double wall = currentTimeSince1970();
    // time() returns whole seconds and may lag by almost one, hence the wide bound.
    EXPECT_NEAR(wall, double(time(nullptr)), 2.0);
    EXPECT_NEAR(double(currentTimeMicroseconds()) / 1e6, wall, 1.0);
}

}
