#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/containers/VTRawArray.h"

#include <bit>
#include <cstdint>
#include <cstring>

// Packs values of any bit width into a growing byte buffer, most significant
// bit first: the screen codec's entropy coder writes its code words with it.
// A byte enters the buffer only once its eighth bit is written; bits still
// in the partial byte are not part of the output (length counts whole bytes).
//
// A bit count above the value's width writes the extra high bits as zeros.
// The appendByte family adds whole bytes straight to the buffer and is used
// only at byte boundaries. One thread uses a writer at a time.
class VBitStreamWriter : public VObject {
    V_OBJECT(VBitStreamWriter, VObject)
public:
    VBitStreamWriter();
    ~VBitStreamWriter() override;

    // The low n bits of the value, highest first; nothing for n of 0 or less.
    VResult writeBits8(int32_t n, uint8_t value) { return n <= 8 ? put(n, value) : writeWide(n, value, 8); }
    VResult writeBits16(int32_t n, uint16_t value) { return n <= 16 ? put(n, value) : writeWide(n, value, 16); }
    VResult writeBits32(int32_t n, uint32_t value) { return n <= 32 ? put(n, value) : writeWide(n, value, 32); }
    VResult writeBits64(int32_t n, uint64_t value) { return n <= 32 ? put(n, value) : writeWide(n, value, 64); }
    // n zero bits through the narrowest writer that holds n bits.
    VResult writeZeroValue(int32_t n);
    // Each byte as 8 bits.
    VResult writeBytes(const uint8_t* bytes, int64_t count);
    VResult writeZeroBits(int64_t count) { return writeRun(count, 0); }
    VResult writeOneBits(int64_t count) { return writeRun(count, 0xff); }

    VResult appendByte(uint8_t byte);
    VResult appendBytes(const uint8_t* bytes, int64_t count);
    VResult appendByteRepeated(uint8_t byte, int64_t count);

    // The number of completed bytes, and the bytes themselves.
    int64_t length() const { return int64_t(m_cursor - m_bytes.items()); }
    const uint8_t* bytes() const { return m_bytes.items(); }
    int32_t bitCount() const { return m_bitCount; }

private:
    // An unaligned 64-bit store; its type keeps the compiler from taking it
    // for a write of the writer's own fields.
    typedef uint64_t __attribute__((aligned(1))) UnalignedWord;

    // Up to 32 bits: the partial byte's bits and the new ones make at most
    // 39 bits. They are stored highest first as one big-endian word, of
    // which the completed bytes are kept and the next one becomes the
    // partial byte; the storage always has room for the whole word.
    VResult put(int32_t n, uint64_t value)
    {
        if (n <= 0)
            return kVResultOK;
        if (m_cursor > m_limit)
            grow(8);
        uint64_t bits = value & ((uint64_t(1) << n) - 1);
        int32_t held = m_bitCount + n;
        // The partial byte's bits sit at the top already; the new ones go
        // right below them.
        uint64_t top = (uint64_t(m_partialByte) << 56) | (bits << (64 - held));
        *reinterpret_cast<UnalignedWord*>(m_cursor)
            = std::endian::native == std::endian::little ? __builtin_bswap64(top) : top;
        int32_t completed = held >> 3;
        m_cursor += completed;
        m_bitCount = held & 7;
        // The byte after the completed ones: the new partial byte, zero in
        // its unused low bits.
        m_partialByte = uint32_t(top >> (56 - completed * 8)) & 0xff;
        return kVResultOK;
    }
    // More bits than put takes, or than the value has (those are zeros).
    VResult writeWide(int32_t n, uint64_t value, int32_t width);
    VResult writeRun(int64_t count, uint8_t fill);
    // Room for at least room more bytes after the completed ones; the
    // array's count is its usable size, doubled as it fills.
    void grow(uint64_t room);

    VTRawArray<uint8_t> m_bytes;
    // The end of the completed bytes, and the last place where a whole word
    // still fits.
    uint8_t* m_cursor = nullptr;
    uint8_t* m_limit = nullptr;
    // The bits of the byte being filled, from bit 7 downwards.
    uint32_t m_partialByte = 0;
    int32_t m_bitCount = 0;
};
