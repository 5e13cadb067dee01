/*
 * Checks the two clocks that drive timers. The system clock's timers run on a real loop thread, so
 * their results come back through atomics and the timers are made and dropped on that loop. The
 * manual clock's timers run inside advance(), in order of due time, so a plain vector is enough.
 */
#include "service/hyper/KTHyperClock.h"

#include "KTHyperTestSupport.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"

#include <gtest/gtest.h>

#include <atomic>

// The system clock arms the loop's own timers: they fire on the loop's
// thread, and an invalidated one never fires.
TEST(KTHyperClock, SystemClockUsesTheLoop)
{
    VTestLoopThread loop;
    std::atomic<int> fired { 0 };
    std::atomic<bool> onLoop { false };
    VSmartPtr<KTHyperTimer> kept;
    VSmartPtr<KTHyperTimer> stopped;
    loop.runAndWait([&] {
        VSmartPtr<KTHyperClock> clock = KTHyperClock::systemClock();
        kept = clock->addTimer(loop.loop(), vTestHandler<VRunLoop*, int32_t>([&](VRunLoop* runLoop, int32_t) {
            onLoop = loop.isLoopThread() && runLoop == loop.loop().get();
            ++fired;
        }),
            0.01, false, "kept");
        stopped = clock->addTimer(loop.loop(),
            vTestHandler<VRunLoop*, int32_t>([&](VRunLoop*, int32_t) { fired += 100; }), 0.01, false, "stopped");
        // Done in the loop task that armed the timer, so it cannot have fired yet; one firing
        // would add 100 to the count.
        stopped->invalidate();
    });
    ASSERT_TRUE(kept && stopped);
    ASSERT_TRUE(waitUntil([&] { return fired.load() >= 1; }));
    // The wait ends at the first firing; this extra pass gives a callback already due its turn
    // before the count is compared.
    loop.runAndWait([] { });
    EXPECT_EQ(fired.load(), 1);
    EXPECT_TRUE(onLoop.load());
    loop.runAndWait([&] {
        kept->invalidate();
        kept = nullptr;
        stopped = nullptr;
    });
    (void)loop.stop();
}

TEST(KTHyperClock, ManualClockFiresInOrder)
{
    VSmartPtr<KTManualClock> clock = newObject<KTManualClock>();
    std::vector<int> order;
    VSmartPtr<KTHyperTimer> late = clock->addTimer(nullptr,
        vTestHandler<VRunLoop*, int32_t>([&](VRunLoop*, int32_t) { order.push_back(2); }), 5, false, "late");
    VSmartPtr<KTHyperTimer> tick = clock->addTimer(nullptr,
        vTestHandler<VRunLoop*, int32_t>([&](VRunLoop*, int32_t) { order.push_back(1); }), 2, true, "tick");
    clock->advance(4.9);
    EXPECT_EQ(order, (std::vector<int> { 1, 1 }));
    // Time is now 6.1: "late" was due at 5 and the third tick at 6, hence 2 before 1.
    clock->advance(1.2);
    EXPECT_EQ(order, (std::vector<int> { 1, 1, 2, 1 }));
    tick->invalidate();
    clock->advance(10);
    EXPECT_EQ(order.size(), 4u);
    EXPECT_EQ(clock->activeTimers(), 0);
}
