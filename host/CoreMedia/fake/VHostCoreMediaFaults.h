#pragma once

#include <cstdint>

// Faults that tests inject into the CoreMedia calls. Process-wide; any thread.
class VHostCoreMediaFaults {
public:
    // The next count format-description creations answer
    // kVHostCMFormatDescriptionErrorAllocationFailed.
    static void failFormatDescriptions(int32_t count);
    // Data pointers into the block of this index (of any block buffer) fail
    // with kVHostCMBlockBufferBadPointerParameterErr; -1 turns this off.
    static void failDataPointerAtBlock(int32_t blockIndex);
    static void reset();
};
