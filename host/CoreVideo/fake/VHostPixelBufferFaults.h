#pragma once

#include <cstdint>

// Faults that tests inject into the pixel-buffer calls, and what they read
// back. Process-wide; any thread.
class VHostPixelBufferFaults {
public:
    // The next count creations answer kVHostCVReturnAllocationFailed.
    static void failCreations(int32_t count);
    // The next count base-address locks answer kVHostCVReturnError.
    static void failLocks(int32_t count);
    // The next count unlocks answer kVHostCVReturnError (the lock is still released).
    static void failUnlocks(int32_t count);
    static int64_t liveBuffers();
    static void reset();
};
