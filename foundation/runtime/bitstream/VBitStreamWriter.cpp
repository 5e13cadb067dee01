#include "foundation/runtime/bitstream/VBitStreamWriter.h"

#include <cstring>

VBitStreamWriter::VBitStreamWriter()
    : m_bytes(VTRawArray<uint8_t>::kGrowPowerOfTwo | VTRawArray<uint8_t>::kNeverShrink)
{
}

VBitStreamWriter::~VBitStreamWriter() = default;

void VBitStreamWriter::grow(uint64_t room)
{
    uint64_t needed = m_count + room;
    uint64_t size = m_bytes.count() ? m_bytes.count() : 64;
    while (size < needed)
        size *= 2;
    m_bytes.setCount(size);
}

VResult VBitStreamWriter::writeWide(int32_t n, uint64_t value, int32_t width)
{
    if (n > width) {
        // The bits above the value's width are zeros.
        VResult zeros = writeRun(n - width, 0);
        if (zeros.m_code < 0)
            return zeros;
        n = width;
    }
    if (n > 32) {
        (void)put(n - 32, value >> 32);
        n = 32;
    }
    return put(n, value);
}

VResult VBitStreamWriter::writeRun(int64_t count, uint8_t fill)
{
    while (count > 0) {
        int32_t n = count < 8 ? int32_t(count) : 8;
        VResult result = put(n, fill);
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
        VResult result = put(8, bytes[i]);
        if (result.m_code < 0)
            return result;
    }
    return kVResultOK;
}

VResult VBitStreamWriter::appendByte(uint8_t byte)
{
    if (m_count + 1 > m_bytes.count())
        grow(1);
    m_bytes.items()[m_count++] = byte;
    return kVResultOK;
}

VResult VBitStreamWriter::appendBytes(const uint8_t* bytes, int64_t count)
{
    if (count <= 0)
        return kVResultOK;
    if (m_count + uint64_t(count) > m_bytes.count())
        grow(uint64_t(count));
    memcpy(m_bytes.items() + m_count, bytes, size_t(count));
    m_count += uint64_t(count);
    return kVResultOK;
}

VResult VBitStreamWriter::appendByteRepeated(uint8_t byte, int64_t count)
{
    if (count <= 0)
        return kVResultOK;
    if (m_count + uint64_t(count) > m_bytes.count())
        grow(uint64_t(count));
    memset(m_bytes.items() + m_count, byte, size_t(count));
    m_count += uint64_t(count);
    return kVResultOK;
}
