#pragma once

#include <cstdint>

// The index that every search answers for "absent": the largest signed 64-bit value.
inline constexpr uint64_t VNotFound = 9223372036854775807ull;

// A range of units, members or bytes: {location, length}.
struct VRange {
    uint64_t location = 0;
    uint64_t length = 0;

    constexpr uint64_t end() const { return location + length; }
    constexpr bool operator==(const VRange&) const = default;
};

inline constexpr VRange VMakeRange(uint64_t location, uint64_t length)
{
    return VRange { location, length };
}
