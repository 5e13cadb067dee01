#pragma once

#include "host/Foundation/NSObject.h"

#include <cstdint>
#include <functional>

// Messages sent to a Cocoa object after a delay, and their cancellation, as
// the platform's performSelector:withObject:afterDelay: and
// cancelPreviousPerformRequestsWithTarget: do. A request retains its target
// and argument until it has run or is cancelled; it runs on the main thread
// through the main-thread executor, in due order.
//
// The delay is measured on a clock: the monotonic clock, or one that a test
// sets and moves on with advanceClockForTesting, which then runs what fell
// due. Any thread may ask; the requests run on the main thread.
class NSDelayedPerform {
public:
    using Clock = std::function<double()>;

    static void performSelectorAfterDelay(NSObject* target, SEL selector, NSObject* argument, double delay);
    // Drops every request aimed at the target that has not run yet.
    static void cancelPreviousPerformRequestsWithTarget(NSObject* target);
    // Requests waiting for the target (all of them for null).
    static uint64_t pendingCount(const NSObject* target = nullptr);

    // A test clock that starts at 0: delays no longer pass by themselves.
    static void useTestClock();
    // On the main thread: moves the test clock on and runs the requests that
    // are due by then.
    static void advanceClockForTesting(double seconds);
    // Back to the monotonic clock; waiting requests are dropped.
    static void resetForTesting();
};
