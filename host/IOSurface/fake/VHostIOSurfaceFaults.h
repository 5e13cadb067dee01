#pragma once

#include <cstdint>

// Faults that tests inject into the surface calls, and what they read back.
// Process-wide; any thread.
class VHostIOSurfaceFaults {
public:
    // The next count creations answer null.
    static void failCreations(int32_t count);
    // The next count locks answer kVHostIOReturnError.
    static void failLocks(int32_t count);
    // Surfaces alive now.
    static int64_t liveSurfaces();
    // Clears every injected fault.
    static void reset();
};
