/*
 * Turns bit writes of any length into calls of put, which stores a whole 8-byte word at the
 * cursor, so grow keeps that much space behind the completed bytes. Counts too large for put are
 * split here, highest bits first, while the append calls copy bytes at the cursor and leave the
 * partial byte alone.
 */
#include "foundation/runtime/bitstream/VBitStreamWriter.h"

#include <cstring>

VBitStreamWriter::VBitStreamWriter()
    : m_bytes(VTRawArray<uint8_t>::kGrowPowerOfTwo | VTRawArray<uint8_t>::kNeverShrink)
{
    grow(8);
}

VBitStreamWriter::~VBitStreamWriter() = default;

void VBitStreamWriter::grow(uint64_t room)
{
    // Kept as an offset because resizing can move the storage, so both pointers are rebuilt after
    // setCount. With 57 bytes used of 64 the cursor is past the limit of 56, and grow(8) needs 65,
    // so the size doubles to 128 and the limit becomes 120.
    uint64_t used = m_cursor ? uint64_t(m_cursor - m_bytes.items()) : 0;
    uint64_t needed = used + room;
    uint64_t size = m_bytes.count() ? m_bytes.count() : 64;
    while (size < needed || size < used + 8)
        size *= 2;
    m_bytes.setCount(size);
    m_cursor = m_bytes.items() + used;
    m_limit = m_bytes.items() + size - 8;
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
    // Upper part first: for n of 36, put takes 4 bits of value >> 32 and then the low 32.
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
    if (m_cursor > m_limit)
        grow(8);
    *m_cursor++ = byte;
    return kVResultOK;
}

VResult VBitStreamWriter::appendBytes(const uint8_t* bytes, int64_t count)
{
    if (count <= 0)
        return kVResultOK;
    grow(uint64_t(count));
    memcpy(m_cursor, bytes, size_t(count));
    m_cursor += count;
    return kVResultOK;
}

VResult VBitStreamWriter::appendByteRepeated(uint8_t byte, int64_t count)
{
    if (count <= 0)
        return kVResultOK;
    grow(uint64_t(count));
    memset(m_cursor, byte, size_t(count));
    m_cursor += count;
    return kVResultOK;
}
