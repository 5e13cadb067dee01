#pragma once

#include "host/Foundation/VHostMainThread.h"
#include "testing/main/VTestWait.h"

#include <functional>

// Runs the main thread's queued and delayed performs until condition holds or
// the deadline passes; answers whether it held. Call it on the main thread
// (the thread the tests run on).
inline bool pumpMainThreadUntil(const std::function<bool()>& condition, double timeoutSeconds = 10.0)
{
    return waitUntil(condition, timeoutSeconds, [] {
        if (VHostMainThread::runPending() == 0)
            VHostMainThread::waitForWork(0.002);
    });
}

// Runs the main thread's performs as they fall due, for the given time.
inline void pumpMainThreadFor(double seconds) { VHostMainThread::runFor(seconds); }
