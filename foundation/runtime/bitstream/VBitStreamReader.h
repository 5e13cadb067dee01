#pragma once

#include "foundation/base/VResult.h"

#include <cstdint>

// Reads a fixed byte range bit by bit, most significant bit first: the
// counterpart of VBitStreamWriter. A plain record without a lock; the bytes
// stay the caller's.
//
// Bit reads answer 0, -10 ("Insufficient data") when fewer bits remain than
// asked for (nothing moves then), and -1 for a count of 0 or less or above
// the output's width (the output is then 0). Byte reads work on whole bytes
// at the byte index and ignore the bit position.
struct VBitStreamReader {
    const uint8_t* data = nullptr;
    int32_t size = 0;
    int32_t index = 0;
    int32_t bitsLeft = 8;

    void init(const uint8_t* bytes, int32_t length)
    {
        data = bytes;
        size = length > 0 ? length : 0;
        index = 0;
        bitsLeft = 8;
    }

    VResult readBits8(int32_t n, uint8_t* out);
    VResult readBits16(int32_t n, uint16_t* out);
    VResult readBits32(int32_t n, uint32_t* out);
    VResult readBits64(int32_t n, uint64_t* out);
    VResult peekBits8(int32_t n, uint8_t* out);
    // count times readBits8 (8); stops at the first failure.
    VResult readBitBytes(uint8_t* bytes, int32_t count);
    VResult readByte(uint8_t* out);
    VResult readRawBytes(uint8_t* bytes, int32_t count);
    VResult peekRawBytes(uint8_t* bytes, int32_t count);
    VResult skipBytes(int32_t count);
    VResult skipBits(int64_t n);

    const uint8_t* currentPointer() const { return data + index; }
    int32_t byteIndex() const { return index; }
    int32_t bitsLeftInByte() const { return bitsLeft; }
    int32_t bytesRemaining() const { return size - index; }
    // Bits not yet read.
    int64_t bitsRemaining() const
    {
        return index < size ? int64_t(size - index - 1) * 8 + bitsLeft : 0;
    }

private:
    VResult readBits(int32_t n, int32_t width, uint64_t* out, bool move);
};
