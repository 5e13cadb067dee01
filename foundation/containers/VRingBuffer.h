#pragma once

#include <cstdint>

// The circular byte buffer under every buffering stream, the source-stream
// buffer, the virtual sockets and the reliable-UDP streams. It is a plain
// record embedded in its owner, sized once at the owner's construction with
// setCapacity and grown only by write.
//
// The stored bytes run from the read offset forward, wrapping at the end of
// the storage. The contiguous-run accessors let a producer read from a device
// straight into the free run (contiguousWriteLength, writePointer, didWrite)
// and a consumer write out of the stored run (contiguousReadLength,
// readPointer, skip) without an intermediate copy.
//
// Not thread-safe: the streams that share one between a thread and its
// readers guard it with their own mutex.
class VRingBuffer {
public:
    VRingBuffer() = default;
    // Storage of exactly the given capacity, empty.
    explicit VRingBuffer(uint64_t capacity);
    ~VRingBuffer();

    VRingBuffer(const VRingBuffer&) = delete;
    VRingBuffer& operator=(const VRingBuffer&) = delete;

    // Resizes to the smallest power of two of at least n and at least 8,
    // keeping the stored bytes in order from offset 0; a capacity below the
    // stored count is refused with a log line.
    void setCapacity(uint64_t n);
    // setCapacity that hands the old storage to the caller instead of
    // freeing it, for a consumer that still writes out of it; the caller
    // frees it with freeMemory. Null when nothing was replaced.
    uint8_t* setCapacityKeepingStorage(uint64_t n);

    // Appends n bytes, growing first when they do not fit.
    void write(const void* bytes, uint64_t n);
    // Copies n bytes out and consumes them; n must not exceed count.
    void read(void* buffer, uint64_t n);
    // Consumes n bytes; n must not exceed count; n <= 0 does nothing.
    void skip(int64_t n);

    // The readable run at the read offset; its offset through the pointer.
    uint64_t contiguousReadLength(uint64_t* offset = nullptr) const;
    uint8_t* readPointer() const { return m_storage + m_readOffset; }
    // The free run at the write offset; it ends at the end of the storage, or
    // at the read offset when the stored bytes wrap.
    uint64_t contiguousWriteLength(uint64_t* offset = nullptr) const;
    uint8_t* writePointer() const { return m_storage + m_writeOffset; }
    // Commits n bytes written at writePointer; n <= 0 does nothing.
    void didWrite(int64_t n);

    uint64_t count() const { return m_count; }
    uint64_t capacity() const { return m_capacity; }
    uint64_t freeSpace() const { return m_capacity - m_count; }
    // Empties the buffer and keeps the storage.
    void reset();

private:
    uint64_t m_capacity = 0;
    uint8_t* m_storage = nullptr;
    uint64_t m_readOffset = 0;
    uint64_t m_writeOffset = 0;
    uint64_t m_count = 0;
};
