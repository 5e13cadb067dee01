#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VRingBuffer.h"
#include "foundation/io/MOutputStreamGather.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/MOutputStreamBufferInfo.h"
#include "foundation/net/MStreamPriority.h"
#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"

#include <atomic>
#include <cstdint>
#include <vector>

class KTPMultichannelWriter;

// The writer's recursive mutex, which its channel streams share, and a flag
// the writer thread sets (under the mutex) while it waits for work: a
// producer takes the writer's mutex to wake it only then, because a writer
// that is not waiting looks at every stream before it waits. It also keeps
// what bounds the streams of one connection: the bytes buffered in all of
// them and the limits per channel and per connection.
class KTPMultichannelLock : public VMutex {
    V_OBJECT(KTPMultichannelLock, VMutex)
public:
    std::atomic<bool> writerSleeping { false };
    std::atomic<int64_t> bufferedTotal { 0 };
    std::atomic<int64_t> channelLimit { int64_t(4) << 20 };
    std::atomic<int64_t> sessionLimit { int64_t(32) << 20 };
};

// The output stream of one channel of a KTPMultichannelWriter. write copies
// the bytes into a ring and wakes the writer. The ring holds at most the
// channel limit, and all streams of the writer together at most the
// connection limit: a producer that finds no room waits, its bytes going in
// as the writer sends, so a peer that stops reading holds its producers back
// instead of growing the buffers (a proxy stops reading its agent link). On
// channel 0, whose records the session writes under its own lock on its run
// loop, a record that does not fit is refused whole (-4) instead. Producers
// may keep their backlog smaller through bytesBuffered and waitForSpace.
// Bytes given to writeRaw go out unframed, ahead of every channel's packets;
// they too are refused beyond the channel limit.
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

    // -3 once the stream is closed (some bytes may have gone in before);
    // otherwise takes every byte, waiting for room as long as it takes.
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
    // For the writer, which holds its own mutex: the first bytes of the data
    // ring, at most max, as one or two runs (the second empty unless they
    // wrap). They stay in the ring, and their storage stays put even when a
    // producer grows the ring meanwhile, until sentData consumes them.
    uint64_t peekData(uint64_t max, VByteRun* first, VByteRun* second);
    void sentData(uint64_t n);
    uint64_t takeRaw(uint8_t* out, uint64_t max);
    bool hasRaw();
    bool hasData();
    // Under the writer's mutex, when the writer goes away.
    void detachFromWriter();
    void wakeWriter();
    // Under the stream's mutex: the bytes a producer may add now.
    uint64_t roomForProducer();
    // Under the stream's mutex: takes up to wanted bytes (all of them or
    // none when whole) of the room left in the stream and the connection,
    // counting them in the connection's total at once.
    uint64_t reserveRoom(uint64_t wanted, bool whole);

    VMutexInlineRec m_mutex;
    // Held by a producer for its whole write: producers copy into the free
    // part of the data ring without the stream's mutex, so that the writer
    // can take bytes meanwhile, and only a producer ever grows the ring.
    VMutexInlineRec m_producerMutex;
    VConditionInline m_spaceCondition;
    VRingBuffer m_data;
    // The bytes at the front of the data ring that the writer is sending
    // from the ring's storage, and the storages a growth replaced meanwhile,
    // freed once the send is over.
    uint64_t m_sending = 0;
    std::vector<uint8_t*> m_retired;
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
