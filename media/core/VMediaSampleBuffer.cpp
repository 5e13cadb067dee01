/*
 * Holds the bytes of media samples and recycles their storage through a pool. A pooled buffer
 * receives its array from takeBuffer, and its destructor moves the array back into the free list,
 * so the storage outlives the buffer object. The free list is shared between threads and is
 * touched under the pool's mutex, except in the pool's own destructor.
 */
#include "media/core/VMediaSampleBuffer.h"

#include <cstring>
#include <new>

VMediaSampleBuffer::VMediaSampleBuffer() = default;

VMediaSampleBuffer::VMediaSampleBuffer(const void* bytes, uint64_t length)
{
    setBytes(bytes, length);
}

VMediaSampleBuffer::~VMediaSampleBuffer() = default;

void VMediaSampleBuffer::setBytes(const void* bytes, uint64_t length)
{
    m_storage.setCount(length);
    // With null bytes the buffer is sized but nothing is copied in.
    if (bytes && length)
        memcpy(m_storage.items(), bytes, length);
}

void VMediaSampleBuffer::setLength(uint64_t length)
{
    m_storage.setCount(length);
}

void VMediaSampleBuffer::appendBytes(const void* bytes, uint64_t length)
{
    if (!length)
        return;
    // The old count is where the new bytes go: 4 bytes added to 10 land at offset 10 and make 14.
    // items() is read after setCount, because growing may move the storage.
    uint64_t start = m_storage.count();
    m_storage.setCount(start + length);
    if (bytes)
        memcpy(m_storage.items() + start, bytes, length);
    else
        memset(m_storage.items() + start, 0, length);
}

void VMediaSampleBuffer::appendByte(uint8_t byte)
{
    m_storage.append(byte);
}

void VMediaSampleBuffer::appendZeros(uint64_t count)
{
    appendBytes(nullptr, count);
}

VMediaSampleBufferPooled::VMediaSampleBufferPooled(VMediaSampleBufferPool* pool, VTRawArray<uint8_t>&& storage)
    : m_pool(pool)
{
    m_storage = std::move(storage);
    m_storage.setFlags(VTRawArray<uint8_t>::kGrowPowerOfTwo | VTRawArray<uint8_t>::kNeverShrink);
}

VMediaSampleBufferPooled::~VMediaSampleBufferPooled()
{
    // Emptied first, so the next taker starts at length 0.
    m_storage.setCount(0);
    m_pool->giveBack(std::move(m_storage));
}

VMediaSampleBufferPool::VMediaSampleBufferPool() = default;

VMediaSampleBufferPool::~VMediaSampleBufferPool()
{
    // The list owns its arrays through plain pointers, so they have to be deleted by hand.
    for (VTRawArray<uint8_t>* storage : m_free)
        delete storage;
}

VSmartPtr<VMediaSampleBufferPooled> VMediaSampleBufferPool::takeBuffer()
{
    VTRawArray<uint8_t> storage;
    {
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        if (!m_free.isEmpty()) {
            // The array returned last is reused first: with three free, index 2 is taken. An empty
            // list leaves storage new and empty.
            VTRawArray<uint8_t>* last = m_free[m_free.count() - 1];
            m_free.setCount(m_free.count() - 1);
            storage = std::move(*last);
            delete last;
        }
    }
    return newObject<VMediaSampleBufferPooled>(this, std::move(storage));
}

uint64_t VMediaSampleBufferPool::freeCount()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    return m_free.count();
}

void VMediaSampleBufferPool::giveBack(VTRawArray<uint8_t>&& storage)
{
    // Allocated before the lock is taken, which keeps the locked part to the append.
    VTRawArray<uint8_t>* kept = new VTRawArray<uint8_t>(std::move(storage));
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    m_free.append(kept);
}
