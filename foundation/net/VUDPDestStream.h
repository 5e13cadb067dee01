#pragma once

#include <atomic>

#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VRingBuffer.h"
#include "foundation/io/MOutputStreamFlush.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/MOutputStreamBufferInfo.h"
#include "foundation/net/MStreamPriority.h"
#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

// The wake-up of a reliable-UDP sender's thread. Its lock is a leaf: writers
// signal it while they hold their stream's lock, and the sender while it holds
// its own, and nothing else is ever taken under it. A signal that comes while
// the thread is busy is kept, so the thread's next wait returns at once.
class VUDPWakeEvent {
public:
    VUDPWakeEvent() = default;
    VUDPWakeEvent(const VUDPWakeEvent&) = delete;
    VUDPWakeEvent& operator=(const VUDPWakeEvent&) = delete;

    void signal()
    {
        VMutexLocker locker(m_mutex);
        m_signalled = true;
        m_condition.broadcast();
    }

    // Returns when signalled or after the time; the signal is used up.
    void wait(double seconds)
    {
        VMutexLocker locker(m_mutex);
        if (!m_signalled)
            (void)m_condition.wait(m_mutex, seconds);
        m_signalled = false;
    }

private:
    VMutexInlineRec m_mutex;
    VConditionInline m_condition;
    bool m_signalled = false;
};

// What bounds the send streams of one reliable-UDP connection: the bytes
// buffered in all of them, and the limits per stream and per connection.
class VUDPStreamLimits : public VObject {
    V_OBJECT(VUDPStreamLimits, VObject)
public:
    std::atomic<int64_t> bufferedTotal { 0 };
    std::atomic<int64_t> channelLimit { int64_t(4) << 20 };
    std::atomic<int64_t> sessionLimit { int64_t(32) << 20 };

    // Takes up to wanted bytes of room from the connection's total in one
    // step, at most channelRoom: what it took.
    uint64_t reserve(uint64_t wanted, int64_t channelRoom);
};

// The output stream of one stream channel of a reliable-UDP connection. The
// application writes into its ring; the sender's thread takes the bytes out a
// packet at a time. Every time bytes leave the ring, and on close, the space
// condition is broadcast: the connection waits on it for writability and
// waitForSpace for room. The ring holds at most the channel limit, and all
// streams of the connection together at most the connection limit: a writer
// that finds no room waits, its bytes going in as the sender sends, so a peer
// that stops acknowledging holds its producers back instead of growing the
// rings. A stream whose writer must not wait (the session's records, written
// under its own lock on its loop) refuses a write that does not fit whole
// (-4) instead, once told so.
//
// Any thread may write; the stream's recursive mutex guards the ring. The
// sender takes a stream's mutex while it holds its own, never the other way.
class VUDPDestStream : public VOutputStream,
                       public MOutputStreamBufferInfo,
                       public MOutputStreamFlush,
                       public MStreamPriority {
    V_OBJECT(VUDPDestStream, VOutputStream, MOutputStreamBufferInfo, MOutputStreamFlush, MStreamPriority)
public:
    // senderWake is the owning sender's, which outlives the stream's use of it:
    // the sender closes its streams before it goes.
    VUDPDestStream(uint64_t channel, VUDPWakeEvent* senderWake, const VSmartPtr<VCondition>& spaceCondition,
        uint64_t ringSize, const VSmartPtr<VUDPStreamLimits>& limits = nullptr);
    ~VUDPDestStream() override;

    // Takes every byte, waiting for room: 0, or -3 once the stream is closed,
    // because nothing would ever carry bytes written after that (some bytes
    // may have gone in before); -4 for a write without room on a stream that
    // refuses what does not fit.
    VResult write(const void* bytes, uint64_t length) override;
    void setRefusesWhatDoesNotFit(bool refuses);
    // Takes what there is room for now, without waiting (the socket's send,
    // whose caller holds the connection's lock): 0 with the count taken, -101
    // for none, -3 once closed.
    VResult writeSome(const void* bytes, uint64_t length, uint64_t* written);
    void close() override;
    void cancel() override;

    // Waits, in steps of 0.01 s, until the sender has taken every byte: 0, or
    // -3 when the stream closes first.
    VResult flush() override;
    void setPriority(int32_t priority) override;
    int32_t priority() override;
    int64_t bufferedBytes() override;
    VResult waitForSpace(int64_t limit, int64_t timeout) override;

    // -101 when the ring has no free space or the stream no room under its
    // limits, else 0: the connection's gate for the socket's send.
    VResult canWrite();
    // Copies up to n bytes out of the ring for the sender; the count taken.
    uint64_t take(uint8_t* buffer, uint64_t n);
    uint64_t channel() const { return m_channel; }

private:
    // Under the mutex: room under the stream's and the connection's limits,
    // at most wanted, taken from the connection's total.
    uint64_t reserveRoom(uint64_t wanted);
    void put(const uint8_t* bytes, uint64_t length);

    VMutexInlineRec m_mutex;
    VRingBuffer m_ring;
    VSmartPtr<VUDPStreamLimits> m_limits;
    VUDPWakeEvent* m_senderWake;
    VSmartPtr<VCondition> m_spaceCondition;
    // What waitForSpace waits on with this stream's mutex: the shared space
    // condition is waited on with the connection's mutex, and one condition
    // must not be waited on with two mutexes at once.
    VConditionInline m_roomCondition;
    uint64_t m_channel;
    int32_t m_priority = 5;
    bool m_refusesWhatDoesNotFit = false;
};
