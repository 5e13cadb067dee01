#pragma once

#include "testing/main/VTestWait.h"

#include <cstddef>

namespace vfuzz {

// Declared first in an input, after its one-time setup: the threads the
// input starts have ended before it returns, however it returns. A thread of
// the product that is joined or let go still runs its last steps after its
// owner is gone (the release of what it held, the C library's own per-thread
// state), and libFuzzer counts what they free against the next input: an
// input that waits for its threads to end leaves nothing behind for the leak
// check to find.
struct ThreadScope {
    size_t count = testThreadCount();
    ThreadScope() = default;
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;
    ~ThreadScope() { (void)waitForThreadCount(count, 5.0); }
};

}
