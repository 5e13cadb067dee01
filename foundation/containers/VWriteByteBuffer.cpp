/*
 * Collects written bytes in an inline array until a write does not fit, then moves them to a
 * growable data object and sends later writes through a stream over it. A buffer made on a
 * caller's stream skips both stores and writes straight through.
 */
#include "foundation/containers/VWriteByteBuffer.h"

#include "foundation/containers/VData.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/io/VDataOutputStream.h"

#include <cstring>

VWriteByteBuffer::VWriteByteBuffer() = default;

// With inline mode off from the start, m_spillData stays null, which is how the other methods
// recognise this case.
VWriteByteBuffer::VWriteByteBuffer(const VSmartPtr<VOutputStream>& outputStream)
    : m_inlineMode(false)
    , m_spillStream(outputStream)
{
}

VWriteByteBuffer::~VWriteByteBuffer() = default;

VResult VWriteByteBuffer::writeBytes(const void* bytes, uint64_t n)
{
    if (m_inlineMode) {
        // Subtracting cannot wrap, whereas adding a huge n to the length could. With 10 bytes
        // left, a write of 10 stays inline and one of 11 goes whole to the stream.
        if (n <= kInlineCapacity - m_inlineLength) {
            if (bytes)
                memcpy(m_inlineBytes + m_inlineLength, bytes, size_t(n));
            else
                memset(m_inlineBytes + m_inlineLength, 0, size_t(n));
            m_inlineLength += n;
            return kVResultOK;
        }
        // The switch is one-way. The inline bytes must seed the data before the stream is used, or
        // the order would break; pointers from an earlier bytes() call no longer follow the
        // content.
        m_inlineMode = false;
        m_spillData = VMutableData::dataWithBytes(m_inlineBytes, m_inlineLength);
        m_spillStream = VDataOutputStream::outputStreamWithData(m_spillData);
    }
    if (bytes)
        return m_spillStream->write(bytes, n);
    VResult result = kVResultOK;
    // Null bytes mean n zeros, as in the inline case; a failure stops the loop with the earlier
    // zeros already written.
    const uint8_t zero = 0;
    for (uint64_t i = 0; i < n; ++i) {
        result = m_spillStream->write(&zero, 1);
        if (result.isFailure())
            return result;
    }
    return result;
}

VResult VWriteByteBuffer::writeVarIntSlowly(int64_t value)
{
    uint8_t code[kVarIntMaxLength];
    int n = encodeVarInt(value, code);
    // Buffered, the whole varint goes in one copy; the bytes are the same as
    // when written one at a time.
    if (m_spillData || m_inlineMode)
        return writeBytes(code, uint64_t(n));
    VResult result = kVResultOK;
    for (int i = 0; i < n; ++i) {
        result = writeBytes(code + i, 1);
        if (V_FAILED(result))
            return result;
    }
    return result;
}

// Null when writing straight to a caller's stream, where length() likewise stays 0.
const uint8_t* VWriteByteBuffer::bytes() const
{
    if (m_inlineMode)
        return reinterpret_cast<const uint8_t*>(m_inlineBytes);
    return m_spillData ? m_spillData->bytes() : nullptr;
}

uint64_t VWriteByteBuffer::length() const
{
    if (m_inlineMode)
        return m_inlineLength;
    return m_spillData ? m_spillData->length() : 0;
}

VResult VWriteByteBuffer::write(const void* bytes, uint64_t n)
{
    (void)writeBytes(bytes, n);
    return kVResultOK;
}
