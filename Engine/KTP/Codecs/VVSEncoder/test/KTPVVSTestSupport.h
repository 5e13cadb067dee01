#pragma once

#include "foundation/runtime/bitstream/VBitStreamWriter.h"

#include <cstdint>
#include <string>
#include <vector>

// The bits a writer completed, as a string of '0' and '1', after padding it
// with zeros so that its partial byte counts too; only the first count bits.
inline std::string bitsOf(VBitStreamWriter* writer, size_t count)
{
    (void)writer->writeZeroBits(32);
    std::string bits;
    for (int64_t i = 0; i < writer->length() && bits.size() < count; ++i) {
        for (int32_t b = 7; b >= 0 && bits.size() < count; --b)
            bits.push_back((writer->bytes()[i] >> b) & 1 ? '1' : '0');
    }
    return bits;
}

// Bits at a position of a byte string.
inline uint32_t bitsAt(const std::vector<uint8_t>& bytes, size_t position, int32_t count)
{
    uint32_t value = 0;
    for (int32_t i = 0; i < count; ++i, ++position)
        value = (value << 1) | ((bytes[position >> 3] >> (7 - (position & 7))) & 1);
    return value;
}
