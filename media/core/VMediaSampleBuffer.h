#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTRawArray.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VMediaSampleBufferPool;

// The payload of a media sample: a growable byte array whose capacity is the
// smallest power of two from 8 that holds the length (doubling as it grows;
// a plain payload also gives storage back below half of it). Subclasses that
// wrap a platform frame override bytes, mutableBytes and length.
//
// No lock: one thread fills a payload, then it is shared read-only.
class VMediaSampleBuffer : public VObject {
    V_OBJECT(VMediaSampleBuffer, VObject)
public:
    VMediaSampleBuffer();
    // Storage for length bytes, copied from bytes when given.
    VMediaSampleBuffer(const void* bytes, uint64_t length);
    ~VMediaSampleBuffer() override;

    virtual const uint8_t* bytes() const { return m_storage.items(); }
    virtual uint8_t* mutableBytes() { return m_storage.items(); }
    virtual uint64_t length() const { return m_storage.count(); }

    uint64_t capacity() const { return m_storage.capacity(); }
    // Resizes to length and copies the bytes when given.
    void setBytes(const void* bytes, uint64_t length);
    void setLength(uint64_t length);
    void appendBytes(const void* bytes, uint64_t length);
    void appendByte(uint8_t byte);
    void appendZeros(uint64_t count);

protected:
    VTRawArray<uint8_t> m_storage { VTRawArray<uint8_t>::kGrowPowerOfTwo };
};

// A payload from a VMediaSampleBufferPool. While in use it holds a reference
// to its pool; when its last reference goes, its storage (length 0, capacity
// kept) goes back onto the pool's free list, so that converters and encoders
// reuse storage instead of allocating for every block.
class VMediaSampleBufferPooled : public VMediaSampleBuffer {
    V_OBJECT(VMediaSampleBufferPooled, VMediaSampleBuffer)
public:
    VMediaSampleBufferPooled(VMediaSampleBufferPool* pool, VTRawArray<uint8_t>&& storage);
    ~VMediaSampleBufferPooled() override;

private:
    VSmartPtr<VMediaSampleBufferPool> m_pool;
};

// Recycles payload storage: takeBuffer answers a pooled payload over the most
// recently returned storage (last in, first out), or over new empty storage.
// Any thread: every operation takes the pool's recursive mutex. Payloads in
// use keep the pool alive; destroying the pool frees its free storage.
class VMediaSampleBufferPool : public VObject {
    V_OBJECT(VMediaSampleBufferPool, VObject)
public:
    VMediaSampleBufferPool();
    ~VMediaSampleBufferPool() override;

    VSmartPtr<VMediaSampleBufferPooled> takeBuffer();
    uint64_t freeCount();

private:
    friend class VMediaSampleBufferPooled;
    void giveBack(VTRawArray<uint8_t>&& storage);

    VMutexInlineRec m_mutex;
    VTRawArray<VTRawArray<uint8_t>*> m_free;
};
