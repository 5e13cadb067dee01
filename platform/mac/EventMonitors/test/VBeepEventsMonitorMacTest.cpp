/*
 * Checks that one system beep reaches the subscriber of each running beep monitor exactly once,
 * whether it is posted as a distributed notification or rung as an X bell. TwoMonitors starts two
 * monitors with a counter each, the test causes beeps, and the main thread is pumped until the
 * counters have caught up. Waiting through counted() accepts a count that is too high, so the
 * exact comparisons after it are what catch a doubled beep.
 */
#include "platform/mac/EventMonitors/VBeepEventsMonitorMac.h"

#include "host/notify/VHostNotify.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestXvfb.h"

#include <gtest/gtest.h>

namespace {

class BeepCounter : public VObject {
    V_OBJECT(BeepCounter, VObject)
public:
    void beep(MBeepEventsMonitor* monitor)
    {
        ++count;
        last = monitor;
    }
    int count = 0;
    MBeepEventsMonitor* last = nullptr;
};

// Two running beep monitors with one subscriber each.
struct TwoMonitors {
    TwoMonitors()
    {
        for (int i = 0; i < 2; ++i) {
            monitors[i] = newObject<VBeepEventsMonitorMac>();
            counters[i] = newObject<BeepCounter>();
            monitors[i]->beepSignal().addMemberListener(counters[i].get(), &BeepCounter::beep);
            monitors[i]->startMonitoring();
        }
    }
    // Runs also when a failed ASSERT leaves the test early. The first test has stopped monitors[0]
    // by then, so stopping must tolerate a second call.
    ~TwoMonitors()
    {
        for (int i = 0; i < 2; ++i) {
            monitors[i]->stopMonitoring();
            monitors[i]->beepSignal().removeTarget(counters[i].get());
        }
    }
    bool counted(int expected) const { return counters[0]->count >= expected && counters[1]->count >= expected; }

    VSmartPtr<VBeepEventsMonitorMac> monitors[2];
    VSmartPtr<BeepCounter> counters[2];
};

}

TEST(VBeepEventsMonitorMacTest, OneBeepCallsTheSubscribersOfEveryMonitorOnce)
{
    TwoMonitors both;
    ASSERT_TRUE(VHostDistributedNotificationPost(VBeepEventsMonitorMac::kSystemBeepNotification));
    ASSERT_TRUE(pumpMainThreadUntil([&] { return both.counted(1); }));
    // A marker posted after the beep arrives after it: nothing more came.
    bool marker = false;
    // The observer writes to a local by reference, so it is removed below before that local goes
    // out of scope.
    int32_t token = VHostDistributedNotificationAddObserver("kt.test.marker", [&](const VHostNotifyMessage&) {
        marker = true;
    });
    ASSERT_TRUE(VHostDistributedNotificationPost("kt.test.marker"));
    ASSERT_TRUE(pumpMainThreadUntil([&] { return marker; }));
    pumpMainThreadUntil([] { return VHostMainThread::pendingCount() == 0; }, 2);
    VHostDistributedNotificationRemoveObserver(token);
    EXPECT_EQ(both.counters[0]->count, 1);
    EXPECT_EQ(both.counters[1]->count, 1);
    // Each signal passes its own monitor, so the counters must hold two different pointers.
    EXPECT_EQ(both.counters[0]->last, static_cast<MBeepEventsMonitor*>(both.monitors[0].get()));
    EXPECT_EQ(both.counters[1]->last, static_cast<MBeepEventsMonitor*>(both.monitors[1].get()));

    // A stopped monitor hears nothing; the other one still does.
    both.monitors[0]->stopMonitoring();
    ASSERT_TRUE(VHostDistributedNotificationPost(VBeepEventsMonitorMac::kSystemBeepNotification));
    ASSERT_TRUE(pumpMainThreadUntil([&] { return both.counters[1]->count == 2; }));
    EXPECT_EQ(both.counters[0]->count, 1);
}

TEST(VBeepEventsMonitorMacTest, TheXBellIsTheSystemBeep)
{
    // Declared before the monitors, so the X server starts first and, by reverse destruction,
    // outlives them.
    VTestXvfb xvfb;
    ASSERT_TRUE(xvfb.running());
    TwoMonitors both;
    ASSERT_EQ(runTestCommand({ testPython(), KT_CURSOR_CLIENT_SCRIPT, "bell", "2" }), 0);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return both.counted(2); }));
    // One more bell, counted once more by each: the two before were not doubled.
    ASSERT_EQ(runTestCommand({ testPython(), KT_CURSOR_CLIENT_SCRIPT, "bell", "1" }), 0);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return both.counted(3); }));
    EXPECT_EQ(both.counters[0]->count, 3);
    EXPECT_EQ(both.counters[1]->count, 3);
}
