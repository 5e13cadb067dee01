#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VRingBuffer.h"
#include "foundation/io/MStreamSeeking.h"
#include "foundation/io/VInputStream.h"
#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"

class VThread;

// A read-ahead input stream: a reader thread of its own ("VStreamingBuffer")
// fills a ring from the source, and read hands out what the ring holds.
//
// read answers -102 while the ring is empty and the source lasts, and -103
// once the ring is empty and the source has ended or failed, so the blocking
// reads of the stream model wait for the reader thread and end at the
// source's end. The end of the source is not a cancellation: bytes read
// ahead are never lost to it.
//
// The reader thread and the readers meet under the buffer's mutex and its
// condition; the source is read without the mutex held.
class VStreamingBuffer : public VInputStream, public MStreamSeeking {
    V_OBJECT(VStreamingBuffer, VInputStream, MStreamSeeking)
public:
    // Starts the reader thread; the ring holds the next power of two of at
    // least ringSize bytes.
    VStreamingBuffer(const VSmartPtr<VInputStream>& source, uint64_t ringSize);
    ~VStreamingBuffer() override;

    VResult waitReadable(double timeoutSeconds) override;
    VResult read(void* buffer, uint64_t length, uint64_t* count) override;
    void cancel() override;

    // Passed to the source when it can seek, else -1. The ring keeps what it
    // holds.
    VResult seekToOffset(int64_t offset) override;
    int64_t offset() override;
    int64_t seekToEnd() override;

private:
    void readerBody();

    VMutexInlineRec m_mutex;
    VConditionInline m_dataAvailable;
    VSmartPtr<VInputStream> m_source;
    VRingBuffer m_ring;
    bool m_sourceEnded = false;
    VSmartPtr<VThread> m_readerThread;
    double m_lastStatusTime = 0;
    uint64_t m_bytesSinceStatus = 0;
    double m_readSecondsSinceStatus = 0;
};
