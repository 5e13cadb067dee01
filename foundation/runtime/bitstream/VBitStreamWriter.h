#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/containers/VTRawArray.h"

#include <cstdint>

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
    VResult writeBits8(int32_t n, uint8_t value) { return writeBits(n, value, 8); }
    VResult writeBits16(int32_t n, uint16_t value) { return writeBits(n, value, 16); }
    VResult writeBits32(int32_t n, uint32_t value) { return writeBits(n, value, 32); }
    VResult writeBits64(int32_t n, uint64_t value) { return writeBits(n, value, 64); }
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
    int64_t length() const { return int64_t(m_bytes.count()); }
    const uint8_t* bytes() const { return m_bytes.items(); }
    int32_t bitCount() const { return m_bitCount; }

private:
    VResult writeBits(int32_t n, uint64_t value, int32_t width);
    VResult writeRun(int64_t count, uint8_t fill);
    // Room for count more bytes without a reallocation inside a write.
    void reserveMore(uint64_t count)
    {
        uint64_t needed = m_bytes.count() + count;
        if (needed > m_bytes.capacity())
            m_bytes.reserve(needed * 2 > 64 ? needed * 2 : 64);
    }

    VTRawArray<uint8_t> m_bytes;
    uint8_t m_partialByte = 0;
    int32_t m_bitCount = 0;
};
