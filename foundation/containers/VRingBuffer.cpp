/*
 * Keeps bytes in a circular store described by a read offset, a write offset and a count.
 * Producers fill the free run and commit it with didWrite, consumers drain the stored run and
 * release it with skip, and write and read are loops or pairs of those same steps. Equal offsets
 * mean either empty or full, so the count decides between them. Growing copies the bytes to new
 * storage in order, which invalidates pointers obtained earlier.
 */
#include "foundation/containers/VRingBuffer.h"

#include "foundation/base/VCharacters.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VMemory.h"

#include <cstring>

VRingBuffer::VRingBuffer(uint64_t capacity)
    : m_capacity(capacity)
    , m_storage(capacity ? static_cast<uint8_t*>(allocateMemory(size_t(capacity))) : nullptr)
{
}

VRingBuffer::~VRingBuffer()
{
    freeMemoryIfNotNull(m_storage);
}

void VRingBuffer::setCapacity(uint64_t n)
{
    if (uint8_t* old = setCapacityKeepingStorage(n))
        freeMemory(old);
}

uint8_t* VRingBuffer::setCapacityKeepingStorage(uint64_t n)
{
    uint64_t capacity = nextPowerOfTwoAtLeast8(size_t(n));
    if (!m_storage) {
        m_storage = static_cast<uint8_t*>(allocateMemory(size_t(capacity)));
        m_capacity = capacity;
        m_readOffset = m_writeOffset = m_count = 0;
        return nullptr;
    }
    if (capacity < m_count) {
        logMessage("VRingBuffer", this, 3, "trying to resize lower, ignoring");
        return nullptr;
    }
    uint8_t* storage = static_cast<uint8_t*>(allocateMemory(size_t(capacity)));
    // read lowers m_count to zero as it drains the old storage, so the count is saved first and
    // restored below.
    uint64_t count = m_count;
    read(storage, count);
    uint8_t* old = m_storage;
    m_storage = storage;
    m_capacity = capacity;
    m_readOffset = 0;
    m_count = count;
    // A full buffer has its write offset wrapped to 0, since an offset equal to the capacity would
    // point past the storage.
    m_writeOffset = count == capacity ? 0 : count;
    return old;
}

void VRingBuffer::write(const void* bytes, uint64_t n)
{
    if (n == 0)
        return;
    if (m_capacity - m_count < n)
        setCapacity(m_count + n);
    const uint8_t* source = static_cast<const uint8_t*>(bytes);
    // With capacity 8, read offset 4 and write offset 6, writing 5 bytes puts 2 at the end and,
    // once didWrite has wrapped the offset, 3 at the start.
    uint64_t run = contiguousWriteLength();
    if (run > n)
        run = n;
    memcpy(writePointer(), source, size_t(run));
    didWrite(int64_t(run));
    if (run < n) {
        memcpy(writePointer(), source + run, size_t(n - run));
        didWrite(int64_t(n - run));
    }
}

void VRingBuffer::read(void* buffer, uint64_t n)
{
    uint8_t* out = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        uint64_t run = contiguousReadLength();
        // Asking for more than is stored is a caller error; stop rather than
        // spin on an empty buffer.
        if (run == 0)
            return;
        if (run > n)
            run = n;
        memcpy(out, readPointer(), size_t(run));
        skip(int64_t(run));
        out += run;
        n -= run;
    }
}

void VRingBuffer::skip(int64_t n)
{
    if (n <= 0)
        return;
    // n never exceeds the capacity, so one subtraction wraps the offset.
    m_readOffset += uint64_t(n);
    // Subtraction rather than a mask, because the constructor accepts capacities that are not
    // powers of two.
    if (m_readOffset >= m_capacity)
        m_readOffset -= m_capacity;
    m_count -= uint64_t(n);
}

uint64_t VRingBuffer::contiguousReadLength(uint64_t* offset) const
{
    if (offset)
        *offset = m_readOffset;
    // With capacity 8, read offset 6 and count 5, end is 11, so the run is cut to 2 and the other
    // 3 bytes follow from offset 0.
    uint64_t end = m_readOffset + m_count;
    return (end < m_capacity ? end : m_capacity) - m_readOffset;
}

uint64_t VRingBuffer::contiguousWriteLength(uint64_t* offset) const
{
    if (offset)
        *offset = m_writeOffset;
    // Must come first: when full, the offsets are equal and the last line would report free room.
    // It also covers a buffer without storage.
    if (m_count == m_capacity)
        return 0;
    if (m_writeOffset < m_readOffset)
        return m_readOffset - m_writeOffset;
    return m_capacity - m_writeOffset;
}

void VRingBuffer::didWrite(int64_t n)
{
    if (n <= 0)
        return;
    m_writeOffset += uint64_t(n);
    if (m_writeOffset >= m_capacity)
        m_writeOffset -= m_capacity;
    m_count += uint64_t(n);
}

void VRingBuffer::reset()
{
    m_readOffset = m_writeOffset = m_count = 0;
}
