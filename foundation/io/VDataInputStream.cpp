/*
 * Serves reads and seeks from one block of memory by moving a position between 0 and the length
 * under the mutex. The read that finds nothing left sets a flag that ends the stream, and
 * resetWithBytes clears it.
 */
#include "foundation/io/VDataInputStream.h"

#include "foundation/containers/VData.h"

#include <cstring>

VDataInputStream::VDataInputStream() = default;

VDataInputStream::VDataInputStream(const VSmartPtr<VData>& data) : m_source(data)
{
    if (data) {
        m_bytes = data->bytes();
        m_length = data->length();
    }
}

// Null bytes force the length to 0, and read then answers -1 rather than the end of the stream.
VDataInputStream::VDataInputStream(const void* bytes, uint64_t length)
    : m_bytes(static_cast<const uint8_t*>(bytes)), m_length(bytes ? length : 0)
{
}

VDataInputStream::~VDataInputStream() = default;

VSmartPtr<VDataInputStream> VDataInputStream::inputStreamWithData(const VSmartPtr<VData>& data)
{
    return newObject<VDataInputStream>(data);
}

VSmartPtr<VDataInputStream> VDataInputStream::inputStreamWithBytes(const void* bytes, uint64_t length)
{
    return newObject<VDataInputStream>(bytes, length);
}

void VDataInputStream::resetWithBytes(const void* bytes, uint64_t length)
{
    VMutexLocker lock(m_mutex);
    m_source.reset();
    m_bytes = static_cast<const uint8_t*>(bytes);
    m_length = bytes ? length : 0;
    m_position = 0;
    m_atEnd = false;
}

VResult VDataInputStream::waitReadable(double)
{
    return 0;
}

VResult VDataInputStream::read(void* buffer, uint64_t length, uint64_t* count)
{
    VMutexLocker lock(m_mutex);
    if (!m_bytes)
        return -1;
    if (m_atEnd)
        return kVResultEOF;
    if (m_position < m_length) {
        uint64_t available = m_length - m_position;
        // With 10 bytes, position 8 and a request for 4, take is 2 and the result is still 0; the
        // next read reports the end.
        uint64_t take = length < available ? length : available;
        if (take)
            memcpy(buffer, m_bytes + m_position, take);
        m_position += take;
        if (count)
            *count = take;
        return 0;
    }
    m_atEnd = true;
    if (count)
        *count = 0;
    return kVResultEOF;
}

VResult VDataInputStream::seekToOffset(int64_t offset)
{
    VMutexLocker lock(m_mutex);
    if (offset < 0 || uint64_t(offset) > m_length)
        return kVResultInvalidArguments;
    m_position = uint64_t(offset);
    return 0;
}

int64_t VDataInputStream::offset()
{
    VMutexLocker lock(m_mutex);
    return int64_t(m_position);
}

// Leaves the end flag alone: until a read sets it, seeking back makes the bytes readable again.
int64_t VDataInputStream::seekToEnd()
{
    VMutexLocker lock(m_mutex);
    m_position = m_length;
    return int64_t(m_length);
}
