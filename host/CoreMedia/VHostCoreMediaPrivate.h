#pragma once

#include <atomic>
#include <cstdint>

// The counters that the CoreMedia calls share with the fault hooks.
namespace VHostCoreMediaPrivate {
extern std::atomic<int32_t> formatDescriptionFailures;
extern std::atomic<int32_t> failingBlock;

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
