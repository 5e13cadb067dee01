/*
 * Holds a media time whose flags word decides whether it counts: a default-constructed time is
 * invalid, and make sets the valid flag.
 */
#pragma once

#include <cstdint>

// A media time as the platform keeps it: value / timescale seconds.
enum : uint32_t { kVHostCMTimeFlagsValid = 1 };

struct VHostCMTime {
    int64_t value = 0;
    int32_t timescale = 0;
    uint32_t flags = 0;
    int64_t epoch = 0;

    // make(3003, 30000) is 0.1001 seconds; epoch stays 0.
    static VHostCMTime make(int64_t value, int32_t timescale)
    {
        VHostCMTime time;
        time.value = value;
        time.timescale = timescale;
        time.flags = kVHostCMTimeFlagsValid;
        return time;
    }
    static VHostCMTime invalid() { return VHostCMTime(); }
    bool isValid() const { return (flags & kVHostCMTimeFlagsValid) != 0; }
};
