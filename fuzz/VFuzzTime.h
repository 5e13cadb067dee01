#pragma once

#include "foundation/base/VClassFactory.h"
#include "host/Foundation/VHostMainThread.h"

// Time for the targets whose product defers work to the main thread: a
// socket that lingers before its last release, a closure queued for later.
// libFuzzer counts an input's allocations against its frees and, when they
// differ, runs a full leak check after it, which costs far more than the
// input. Deferred releases that fall due in a later input (or never, where
// nothing drains the main thread) make every input differ; with this clock
// they fall due, and run, before the input ends.
namespace vfuzz {

inline double& deferredClock()
{
    static double seconds = 1000000.0;
    return seconds;
}

inline double deferredNow() { return deferredClock(); }

// Once, before the first input: the main thread's delays and the class
// factory's lingering releases run on a clock of the target's.
inline void useDeferredClock()
{
    VHostMainThread::useTestClock();
    VClassFactory::sharedFactory()->setTimeSource(&deferredNow, nullptr);
}

// On the main thread, at the end of an input: moves the clock on by the
// time and runs what is due, including what that work queues in turn.
inline void runDeferred(double seconds = 3600.0)
{
    deferredClock() += seconds;
    VHostMainThread::advanceClockForTesting(seconds);
    for (int rounds = 0; rounds < 16 && VHostMainThread::runPending() > 0; ++rounds)
        continue;
}

// Declared first in an input: what its objects deferred runs after they are
// gone, however the input returns.
struct DeferredScope {
    DeferredScope() = default;
    DeferredScope(const DeferredScope&) = delete;
    DeferredScope& operator=(const DeferredScope&) = delete;
    ~DeferredScope() { runDeferred(); }
};

}
