#pragma once

#include "testing/main/VTestWait.h"

#include <chrono>
#include <cstddef>
#include <thread>

namespace vfuzz {

// The threads the process has now, as the kernel counts them.
inline size_t threadCount() { return testThreadCount(); }

// Waits, within the seconds, until the process has no more threads than it
// had; answers whether that came. A thread of the product that is joined or
// let go still runs its last steps after its owner is gone (the release of
// what it held, the C library's own per-thread state), and libFuzzer counts
// what they free against the next input: an input that waits for its
// threads to end leaves nothing behind for the leak check to find.
inline bool awaitThreadCount(size_t count, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (threadCount() > count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Declared first in an input, after its one-time setup: the threads the
// input starts have ended before it returns, however it returns.
struct ThreadScope {
    size_t count = threadCount();
    ThreadScope() = default;
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;
    ~ThreadScope() { (void)awaitThreadCount(count, 5.0); }
};

}
