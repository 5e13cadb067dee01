#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VRingBuffer.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/MOutputStreamBufferInfo.h"
#include "foundation/net/MStreamPriority.h"
#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"

#include <atomic>
#include <cstdint>

class KTPMultichannelWriter;

// The writer's recursive mutex, which its channel streams share, and a flag
// the writer thread sets (under the mutex) while it waits for work: a
// producer takes the writer's mutex to wake it only then, because a writer
// that is not waiting looks at every stream before it waits.
class KTPMultichannelLock : public VMutex {
    V_OBJECT(KTPMultichannelLock, VMutex)
public:
    std::atomic<bool> writerSleeping { false };
};

// The output stream of one channel of a KTPMultichannelWriter. write copies
// the bytes into a ring that grows as needed and wakes the writer; it never
// waits for the connection. Producers keep their backlog small themselves
// through bytesBuffered and waitForSpace. Bytes given to writeRaw go out
// unframed, ahead of every channel's packets.
//
// Any thread may write. The stream's recursive mutex guards its rings and
// fields; the writer takes it while it holds its own mutex, and a producer
// never holds it while it takes the writer's. The back pointer to the writer
// is guarded by the writer's mutex, which the stream shares, so a producer can
// wake the writer until the writer lets the stream go.
class KTPMultichannelDest : public VOutputStream, public MOutputStreamBufferInfo, public MStreamPriority {
    V_OBJECT(KTPMultichannelDest, VOutputStream, MOutputStreamBufferInfo, MStreamPriority)
public:
    static constexpr uint64_t kInitialRingSize = 131072;
    static constexpr int32_t kDefaultPriority = 5;
    // Streams of this priority or more are served before all others.
    static constexpr int32_t kUrgentPriority = 9;

    KTPMultichannelDest(KTPMultichannelWriter* writer, const VSmartPtr<KTPMultichannelLock>& writerMutex, int64_t channel,
        uint64_t ringSize);
    ~KTPMultichannelDest() override;

    // -3 once the stream is closed; otherwise takes every byte.
    VResult write(const void* bytes, uint64_t length) override;
    // Marks the stream closed, forgets the writer and wakes every producer
    // waiting for space.
    void close() override;
    void cancel() override { close(); }
    virtual VResult writeRaw(const void* bytes, uint64_t length);
    void setPriority(int32_t priority) override;
    int32_t priority() override;
    // The bytes of both rings.
    virtual int64_t bytesBuffered();
    int64_t bufferedBytes() override { return bytesBuffered(); }
    // When the data ring holds more than limit bytes, waits once, at most
    // timeout microseconds, for the writer to take bytes or the stream to
    // close: 0 when limit bytes or fewer are left, -101 when more are, -3
    // once closed.
    VResult waitForSpace(int64_t limit, int64_t timeout) override;
    // The monotonic time of the last write, in microseconds.
    int64_t lastWriteTime();
    int64_t channel() const { return m_channel; }

private:
    friend class KTPMultichannelWriter;

    // For the writer, which holds its own mutex: moves up to max bytes of
    // the data (or raw) ring to out and answers how many.
    uint64_t takeData(uint8_t* out, uint64_t max);
    uint64_t takeRaw(uint8_t* out, uint64_t max);
    bool hasRaw();
    bool hasData();
    // Under the writer's mutex, when the writer goes away.
    void detachFromWriter();
    void wakeWriter();

    VMutexInlineRec m_mutex;
    // Held by a producer for its whole write: producers copy into the free
    // part of the data ring without the stream's mutex, so that the writer
    // can take bytes meanwhile, and only a producer ever grows the ring.
    VMutexInlineRec m_producerMutex;
    VConditionInline m_spaceCondition;
    VRingBuffer m_data;
    VRingBuffer m_raw;
    const int64_t m_channel;
    int32_t m_priority = kDefaultPriority;
    int64_t m_lastWriteTime = 0;
    bool m_closed = false;
    // Producers waiting in waitForSpace; the writer wakes them only when
    // there are some.
    int32_t m_spaceWaiters = 0;
    // The lowest backlog a waiting producer asked for.
    int64_t m_spaceLimit = INT64_MAX;
    VSmartPtr<KTPMultichannelLock> m_writerMutex;
    KTPMultichannelWriter* m_writer;
};
