/*
 * Reads bits from a byte buffer, highest bit of a byte first, and also copies whole bytes. The
 * position is index, the current byte, together with bitsLeft, the number of its low bits still
 * unread, which is 8 at the start of a byte. The bit reads and peekBits8 go through readBits,
 * while the byte calls work from index and leave bitsLeft as it is.
 */
#include "foundation/runtime/bitstream/VBitStreamReader.h"

#include <cstring>

// Sets out to 0 before the checks, so a failed read still gives the callers a defined value to
// narrow. The position advances in local copies and is stored back when move is true, which lets
// the same loop serve for peeking.
VResult VBitStreamReader::readBits(int32_t n, int32_t width, uint64_t* out, bool move)
{
    *out = 0;
    if (n <= 0 || n > width)
        return kVResultFail;
    if (bitsRemaining() < n)
        return kVResultInsufficientData;
    uint64_t value = 0;
    int32_t at = index;
    int32_t left = bitsLeft;
    while (n > 0) {
        int32_t m = n < left ? n : left;
        n -= m;
        // Takes the top m unread bits and places them above the n bits still to come. With n = 10
        // and bitsLeft = 5, the first pass shifts 5 bits up by 5 and the second adds the next
        // byte's top 5, leaving 3 unread.
        uint64_t bits = (uint64_t(data[at]) >> (left - m)) & ((1u << m) - 1);
        value |= bits << n;
        left -= m;
        if (left == 0) {
            ++at;
            left = 8;
        }
    }
    if (move) {
        index = at;
        bitsLeft = left;
    }
    *out = value;
    return kVResultOK;
}

VResult VBitStreamReader::readBits8(int32_t n, uint8_t* out)
{
    uint64_t value;
    VResult result = readBits(n, 8, &value, true);
    *out = uint8_t(value);
    return result;
}

VResult VBitStreamReader::readBits16(int32_t n, uint16_t* out)
{
    uint64_t value;
    VResult result = readBits(n, 16, &value, true);
    *out = uint16_t(value);
    return result;
}

VResult VBitStreamReader::readBits32(int32_t n, uint32_t* out)
{
    uint64_t value;
    VResult result = readBits(n, 32, &value, true);
    *out = uint32_t(value);
    return result;
}

VResult VBitStreamReader::readBits64(int32_t n, uint64_t* out)
{
    return readBits(n, 64, out, true);
}

VResult VBitStreamReader::peekBits8(int32_t n, uint8_t* out)
{
    uint64_t value;
    VResult result = readBits(n, 8, &value, false);
    *out = uint8_t(value);
    return result;
}

VResult VBitStreamReader::readBitBytes(uint8_t* bytes, int32_t count)
{
    // A failure part way leaves the earlier bytes written and consumed.
    for (int32_t i = 0; i < count; ++i) {
        VResult result = readBits8(8, bytes + i);
        if (result.m_code < 0)
            return result;
    }
    return kVResultOK;
}

VResult VBitStreamReader::readByte(uint8_t* out)
{
    if (bytesRemaining() < 1)
        return kVResultInsufficientData;
    *out = data[index++];
    return kVResultOK;
}

VResult VBitStreamReader::readRawBytes(uint8_t* bytes, int32_t count)
{
    VResult result = peekRawBytes(bytes, count);
    if (result.m_code >= 0 && count > 0)
        index += count;
    return result;
}

VResult VBitStreamReader::peekRawBytes(uint8_t* bytes, int32_t count)
{
    if (count < 0)
        return kVResultFail;
    if (bytesRemaining() < count)
        return kVResultInsufficientData;
    // memcpy must not be given a null pointer, even for zero bytes.
    if (count)
        memcpy(bytes, data + index, size_t(count));
    return kVResultOK;
}

VResult VBitStreamReader::skipBytes(int32_t count)
{
    if (count < 0)
        return kVResultFail;
    if (bytesRemaining() < count)
        return kVResultInsufficientData;
    index += count;
    return kVResultOK;
}

VResult VBitStreamReader::skipBits(int64_t n)
{
    if (n < 0)
        return kVResultFail;
    if (bitsRemaining() < n)
        return kVResultInsufficientData;
    // Counts from the start of the current byte: with bitsLeft = 5 and n = 10 it is 3 + 10 = 13,
    // so index moves on by 1 and bitsLeft becomes 8 - 5 = 3.
    int64_t consumed = int64_t(8 - bitsLeft) + n;
    index += int32_t(consumed / 8);
    bitsLeft = 8 - int32_t(consumed % 8);
    return kVResultOK;
}
