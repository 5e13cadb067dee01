#pragma once

#include "foundation/base/VObject.h"
#include "foundation/threads/VRunLoop.h"

#include <chrono>
#include <thread>

namespace vfuzz {

// Turns the loop in short steps until the condition holds or the seconds
// pass; answers whether it held. A turn of the loop lasts as long as it is
// given, so an input waits for what it waits for and no longer.
template <class Condition> bool turnUntil(VRunLoop* loop, Condition condition, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        (void)loop->runWithTimeout(0.0001);
    }
    return true;
}

// Turns the loop until no object of the class is left and no thread is
// running, within the seconds; answers whether that came. The transport's
// threads let go of a server as they end, and the live count falls as the
// destructor starts, so waiting for the threads as well is waiting for the
// one that ran the destructor: nothing of one input runs into the next,
// where the leak check would find an object half destroyed.
inline bool turnUntilGone(VRunLoop* loop, const char* className, double seconds)
{
    return turnUntil(
        loop,
        [className] {
            return VObject::liveObjectCount(className) == 0 && VObject::liveObjectCount("VThreadPosix") == 0;
        },
        seconds);
}

// As turnUntilGone, for a target whose objects run on threads of their own
// and no loop of the target's: it yields between looks.
inline bool awaitGone(const char* className, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (VObject::liveObjectCount(className) != 0 || VObject::liveObjectCount("VThreadPosix") != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

}
