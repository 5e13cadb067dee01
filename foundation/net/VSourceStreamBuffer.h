#pragma once

#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VRingBuffer.h"
#include "foundation/io/VInputStream.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

// An input stream that reads ahead from its source into a ring and hands
// bytes to its reader only once a minimum amount has gathered (one byte unless
// set), so that a reader sees whole units of a size it chooses. Reading fills
// the ring from the source on the caller's thread; there is no thread of its
// own. Bytes still in the ring when the source ends, fewer than the minimum,
// are not delivered: the end is answered instead.
//
// Any thread may use it; the ring and the minimum are guarded by the stream's
// own mutex, which is let go while waiting on the source. Cancelling the
// stream does not reach the source.
class VSourceStreamBuffer : public VInputStream {
    V_OBJECT(VSourceStreamBuffer, VInputStream)
public:
    // The ring holds the next power of two at or above max(8, capacity).
    VSourceStreamBuffer(const VSmartPtr<VInputStream>& source, uint64_t capacity);
    ~VSourceStreamBuffer() override;

    // n must not exceed the ring's capacity, or reads never deliver.
    void setMinimumFill(uint64_t n);

    VResult waitReadable(double timeoutSeconds) override;
    VResult read(void* buffer, uint64_t length, uint64_t* count) override;

private:
    // Reads from the source into the ring until the minimum is there, the
    // ring is full or the source has nothing now; called with the mutex held.
    VResult fill();

    VMutexInlineRec m_mutex;
    VSmartPtr<VInputStream> m_source;
    VRingBuffer m_ring;
    uint64_t m_minimumFill = 1;
};
