#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vfuzz {

// The reader of a structured input: bytes, little-endian numbers and runs
// taken from the front. Past the end it yields zeros and empty runs, so a
// target reads whatever layout it expects from any input and a short input
// simply ends in zeros.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t u16()
    {
        uint16_t low = byte();
        return uint16_t(low | (uint16_t(byte()) << 8));
    }
    uint32_t u32()
    {
        uint32_t low = u16();
        return low | (uint32_t(u16()) << 16);
    }
    // At most length bytes: fewer where the input ends first.
    std::vector<uint8_t> take(size_t length)
    {
        size_t count = std::min(length, size - std::min(at, size));
        std::vector<uint8_t> bytes(data + at, data + at + count);
        at += count;
        return bytes;
    }
};

}
