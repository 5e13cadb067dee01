#include "foundation/runtime/bitstream/VBitStreamWriter.h"

#include <cstring>

VBitStreamWriter::VBitStreamWriter()
    : m_bytes(VTRawArray<uint8_t>::kGrowPowerOfTwo | VTRawArray<uint8_t>::kNeverShrink)
{
}

VBitStreamWriter::~VBitStreamWriter() = default;

VResult VBitStreamWriter::writeBits(int32_t n, uint64_t value, int32_t width)
{
    if (n <= 0)
        return kVResultOK;
    if (n > width) {
        // The bits above the value's width are zeros.
        VResult zeros = writeRun(n - width, 0);
        if (zeros.m_code < 0)
            return zeros;
        n = width;
    }
    reserveMore(uint64_t(n) / 8 + 1);
    uint64_t count = m_bytes.count();
    uint8_t* out = m_bytes.items();
    uint32_t partial = m_partialByte;
    int32_t used = m_bitCount;
    while (n > 0) {
        int32_t m = n < 8 - used ? n : 8 - used;
        n -= m;
        uint32_t bits = uint32_t(value >> n) & ((1u << m) - 1);
        partial |= bits << (8 - (used + m));
        used += m;
        if (used == 8) {
            out[count++] = uint8_t(partial);
            partial = 0;
            used = 0;
        }
    }
    m_bytes.setCount(count);
    m_partialByte = uint8_t(partial);
    m_bitCount = used;
    return kVResultOK;
}

VResult VBitStreamWriter::writeRun(int64_t count, uint8_t fill)
{
    while (count > 0) {
        int32_t n = count < 8 ? int32_t(count) : 8;
        VResult result = writeBits(n, fill, 8);
        if (result.m_code < 0)
            return result;
        count -= n;
    }
    return kVResultOK;
}

VResult VBitStreamWriter::writeZeroValue(int32_t n)
{
    if (n <= 8)
        return writeBits8(n, 0);
    if (n <= 16)
        return writeBits16(n, 0);
    if (n <= 32)
        return writeBits32(n, 0);
    return writeBits64(n, 0);
}

VResult VBitStreamWriter::writeBytes(const uint8_t* bytes, int64_t count)
{
    for (int64_t i = 0; i < count; ++i) {
        VResult result = writeBits(8, bytes[i], 8);
        if (result.m_code < 0)
            return result;
    }
    return kVResultOK;
}

VResult VBitStreamWriter::appendByte(uint8_t byte)
{
    m_bytes.append(byte);
    return kVResultOK;
}

VResult VBitStreamWriter::appendBytes(const uint8_t* bytes, int64_t count)
{
    if (count <= 0)
        return kVResultOK;
    uint64_t at = m_bytes.count();
    m_bytes.setCount(at + uint64_t(count));
    memcpy(m_bytes.items() + at, bytes, size_t(count));
    return kVResultOK;
}

VResult VBitStreamWriter::appendByteRepeated(uint8_t byte, int64_t count)
{
    if (count <= 0)
        return kVResultOK;
    uint64_t at = m_bytes.count();
    m_bytes.setCount(at + uint64_t(count));
    memset(m_bytes.items() + at, byte, size_t(count));
    return kVResultOK;
}
