#pragma once

#include "foundation/threads/VRunLoop.h"

#include <chrono>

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

}
