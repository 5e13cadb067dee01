/*
 * Gathers bytes from a source in a ring and releases them only once the minimum fill is there.
 * Both read and waitReadable first call fill, which does the reading on the caller's thread under
 * the mutex. Only the wait on the source runs unlocked.
 */
#include "foundation/net/VSourceStreamBuffer.h"

VSourceStreamBuffer::VSourceStreamBuffer(const VSmartPtr<VInputStream>& source, uint64_t capacity)
    : m_source(source)
{
    m_ring.setCapacity(capacity);
}

VSourceStreamBuffer::~VSourceStreamBuffer() = default;

void VSourceStreamBuffer::setMinimumFill(uint64_t n)
{
    VMutexLocker locker(m_mutex);
    m_minimumFill = n;
}

VResult VSourceStreamBuffer::fill()
{
    if (!m_source)
        return kVResultFail;
    // One pass may stop where the ring wraps, so the loop goes on until the minimum is reached.
    // With the minimum already held the source is not asked, and its end or failure shows only
    // after the ring has dropped below it.
    while (m_ring.freeSpace() > 0 && m_ring.count() < m_minimumFill) {
        uint64_t room = m_ring.contiguousWriteLength();
        uint64_t got = 0;
        VResult result = m_source->read(m_ring.writePointer(), room, &got);
        // Tested before the general failure check, because this code is negative too but only
        // means "nothing now".
        if (result == kVResultSocketEmpty)
            return kVResultOK;
        if (result < 0)
            return result;
        if (got > room)
            got = room;
        // A source that answers success with nothing (a second reader of a
        // doubler, an empty streaming buffer) has nothing now either; asking
        // it again at once would never end.
        if (got == 0)
            return kVResultOK;
        m_ring.didWrite(int64_t(got));
    }
    return kVResultOK;
}

VResult VSourceStreamBuffer::read(void* buffer, uint64_t length, uint64_t* count)
{
    VMutexLocker locker(m_mutex);
    VResult filled = fill();
    if (filled < 0)
        return filled;
    // The minimum gates the start of a read, not its size: with a minimum of 4 and 6 bytes held, a
    // read of 3 delivers 3, and the next one must first gather a fourth byte.
    if (m_ring.count() < m_minimumFill)
        return kVResultSocketEmpty;
    uint64_t take = length < m_ring.count() ? length : m_ring.count();
    m_ring.read(buffer, take);
    if (count)
        *count = take;
    return kVResultOK;
}

VResult VSourceStreamBuffer::waitReadable(double timeoutSeconds)
{
    VMutexLocker locker(m_mutex);
    VResult filled = fill();
    if (filled < 0)
        return filled;
    if (m_ring.count() >= m_minimumFill)
        return kVResultOK;
    // A reference of its own keeps the source alive while the mutex is free.
    VSmartPtr<VInputStream> source = m_source;
    locker.unlock();
    VResult result = source->waitReadable(timeoutSeconds);
    locker.relock();
    if (isCancelled())
        return kVResultCancelled;
    // The ring is not filled again here, so a read after kVResultOK may still find too few bytes
    // and answer kVResultSocketEmpty.
    return result;
}
