#pragma once

#include "foundation/base/VResult.h"

#include <bit>
#include <cstdint>
#include <cstring>

// The zigzag varint of every protocol message: a signed 64-bit value is first
// mapped so that small magnitudes of either sign get small codes (0 -> 0,
// -1 -> 1, 1 -> 2, -2 -> 3 ...), then written in groups of 7 bits, least
// significant first, every byte but the last with its high bit set. A varint
// is 1 to 10 bytes long. Every peer of the protocol depends on this coding, so
// it never changes.
inline constexpr int kVarIntMaxLength = 10;

inline constexpr uint64_t zigzagEncode(int64_t value)
{
    return (uint64_t(value) << 1) ^ uint64_t(value >> 63);
}

inline constexpr int64_t zigzagDecode(uint64_t code)
{
    return int64_t((code >> 1) ^ (0 - (code & 1)));
}

// Writes the varint of value to out (room for kVarIntMaxLength bytes) and
// answers its length.
inline int encodeVarInt(int64_t value, uint8_t* out)
{
    uint64_t code = zigzagEncode(value);
    int n = 0;
    while (code >= 0x80) {
        out[n++] = uint8_t(code | 0x80);
        code >>= 7;
    }
    out[n++] = uint8_t(code);
    return n;
}

// The same coding without a branch per byte, for writers that have room for
// kVarIntMaxLength bytes at out (it may store bytes past the varint's end, up
// to that room). The first eight groups are spread into one little-endian
// word.
inline int encodeVarIntUnbounded(int64_t value, uint8_t* out)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word is stored in little-endian order");
    uint64_t code = zigzagEncode(value);
    uint64_t word = (code & 0x7F) | ((code << 1) & 0x7F00) | ((code << 2) & 0x7F0000) | ((code << 3) & 0x7F000000)
        | ((code << 4) & 0x7F00000000ull) | ((code << 5) & 0x7F0000000000ull) | ((code << 6) & 0x7F000000000000ull)
        | ((code << 7) & 0x7F00000000000000ull);
    if (code < (uint64_t(1) << 56)) {
        int n = (int(std::bit_width(code | 1)) + 6) / 7;
        word |= 0x8080808080808080ull & ((uint64_t(1) << (8 * (n - 1))) - 1);
        memcpy(out, &word, sizeof(word));
        return n;
    }
    word |= 0x8080808080808080ull;
    memcpy(out, &word, sizeof(word));
    uint64_t rest = code >> 56;
    if (rest < 0x80) {
        out[8] = uint8_t(rest);
        return 9;
    }
    out[8] = uint8_t(rest | 0x80);
    out[9] = uint8_t(rest >> 7);
    return 10;
}

// The length of the varint at the start of bytes: one more than the index of
// the first byte below 0x80, or -1 when none lies within length.
int64_t varIntByteCount(const uint8_t* bytes, uint64_t length);

// The read cursor over one received message. A plain record on the parser's
// stack; the bytes belong to the caller. Readers store their value only on
// success: -10 (insufficient data) leaves the position where it was, -4
// (overflow, the value does not fit the destination) moves it past the varint.
struct VReadByteBuffer {
    const uint8_t* bytes = nullptr;
    uint64_t length = 0;
    uint64_t position = 0;

    // A null value skips the varint. A varint that runs on past ten bytes has
    // no place in 64 bits and is refused like a cut-off one.
    static VResult readVarInt64(VReadByteBuffer& record, int64_t* value);
    static VResult readVarLong(VReadByteBuffer& record, long* value);
    static VResult readVarUInt64(VReadByteBuffer& record, uint64_t* value);
    static VResult readVarUInt32(VReadByteBuffer& record, uint32_t* value);
};
