#pragma once

#include <atomic>
#include <cstdint>

// The counters that the surface calls share with the fault hooks.
namespace VHostIOSurfacePrivate {
extern std::atomic<int32_t> creationFailures;
extern std::atomic<int32_t> lockFailures;
extern std::atomic<int64_t> liveSurfaces;

// True (and one fault used) when a fault of the counter is pending.
inline bool takeFault(std::atomic<int32_t>& counter)
{
    int32_t pending = counter.load();
    while (pending > 0) {
        if (counter.compare_exchange_weak(pending, pending - 1))
            return true;
    }
    return false;
}
}
