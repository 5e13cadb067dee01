#pragma once

#include "Engine/KTP/KTPMultichannelDest.h"
#include "foundation/base/VCallback.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/MMultichannelDest.h"
#include "foundation/net/MNetworkRateInfo.h"
#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>
#include <deque>
#include <vector>

class MOutputStreamGather;
class VOutputStream;
class VThread;

// Turns the output streams of many channels into the one multiplexed byte
// stream of a KTP connection. Each channel has a KTPMultichannelDest that
// buffers what its module writes; one writer thread ("KTPMultichannelWriter")
// frames the buffered bytes into channel-data packets of at most 65536
// payload bytes, sends queued control packets after every packet, serves
// urgent streams (priority 9 or more) first and, among the others, the
// stream created first, and writes it all to the connection's output stream.
// From the peer's flight records it derives the round-trip time and the
// receive rate of the connection.
//
// Any thread may call any operation; the recursive mutex (shared with the
// channel streams, which take it to wake the writer) guards every field and
// is released around every write of the output stream. Lock order: the
// writer's mutex, then a stream's. The failure signal fires once, on the
// writer thread with the mutex held, unless the writer was cancelled. The
// thread keeps the writer alive until it ends; cancel ends it.
class KTPMultichannelWriter : public VObject, public MMultichannelDest, public MNetworkRateInfo {
    V_OBJECT(KTPMultichannelWriter, VObject, MMultichannelDest, MNetworkRateInfo)
public:
    using FailureSignal = VCallback<int32_t>;

    // The control packets that may wait for the connection at one time.
    static constexpr uint64_t kMaxControlQueueBytes = 1 << 20;

    explicit KTPMultichannelWriter(const VSmartPtr<VOutputStream>& output);
    ~KTPMultichannelWriter() override;

    // Round-trip time, smoothed receive rate, the bytes buffered in every
    // channel stream, and the monotonic now.
    VNetworkRate rateInfo() override;
    // The channel's stream, made on first use.
    VSmartPtr<VOutputStream> streamForChannel(uint64_t channel) override;
    // Messages are not carried: -1.
    VResult writeMessage(int32_t channel, const void* bytes, uint64_t length, double time) override;

    // The most the channel streams may buffer, each and all together, before
    // their producers wait (4 MiB and 32 MiB unless set).
    void setBufferLimits(int64_t perChannel, int64_t perConnection);
    int64_t bufferedTotal() const { return m_mutex->bufferedTotal.load(); }

    // Starts the writer thread; does nothing once started.
    void start();
    VSmartPtr<KTPMultichannelDest> channelStream(int64_t channel);
    // Appends complete control packets ([u8 type][varint channel][varint
    // length][payload] each) and wakes the thread: -4 for a packet longer
    // than 8192 bytes (it could never leave), -1 for bytes that are no whole
    // packets.
    VResult queueControlPacket(const void* bytes, uint64_t length);
    void setFlightTracking(bool on);
    bool isFlightTracking();
    // The peer's KTPC_FlightRecord.
    void onFlightRecord(uint32_t bytesReceived, uint32_t lastDataTime, uint32_t sendTime);
    // Payload bytes written that the peer's last flight record did not count
    // yet, as a signed 32-bit number.
    int32_t bytesInFlight();
    // Channel payload bytes written, framing and control packets not counted.
    int64_t payloadBytesWritten();
    int64_t inFlightCount();
    void logStatistics();
    // Closes every channel stream and stops the thread; does not wait.
    void cancel();

    template <class Target, class Method> void addAsyncFailureListener(Target* target, Method method)
    {
        VTMutexLocker<VMutex> locker(*m_mutex);
        m_failureSignal.addAsyncMemberListener(target, method);
    }
    template <class Target, class Method> void addFailureListener(Target* target, Method method)
    {
        VTMutexLocker<VMutex> locker(*m_mutex);
        m_failureSignal.addMemberListener(target, method);
    }
    template <class Target> void removeFailureListeners(const Target* target)
    {
        VTMutexLocker<VMutex> locker(*m_mutex);
        m_failureSignal.removeTarget(target);
    }

private:
    friend class KTPMultichannelDest;

    struct InFlight {
        int64_t total;
        int32_t channel;
        int64_t time;
    };

    // Under the mutex: sets the work-pending flag and wakes the thread.
    void wake();
    void threadBody();
    VResult sendControlQueue();
    VResult sendChannelData();
    // 1 when a chunk went out, 0 when the stream had nothing, or a failure.
    VResult writeChunk(KTPMultichannelDest* stream);
    // writeChunk on an output that writes gathered runs.
    VResult writeChunkGathered(KTPMultichannelDest* stream, MOutputStreamGather* gather);
    bool anyStreamHasData();
    int64_t bufferedLocked();
    void reportFailure(int32_t code);

    VSmartPtr<KTPMultichannelLock> m_mutex;
    VConditionInline m_condition;
    VSmartPtr<VOutputStream> m_output;
    VSmartPtr<VThread> m_thread;
    bool m_cancelled = false;
    bool m_flightTracking = false;
    bool m_workPending = false;
    std::vector<int64_t> m_channels;
    std::vector<VSmartPtr<KTPMultichannelDest>> m_streams;
    std::vector<uint8_t> m_controlQueue;
    std::deque<InFlight> m_inFlight;
    // The writer thread's packet under construction.
    std::vector<uint8_t> m_packet;
    std::vector<uint8_t> m_controlRun;
    int64_t m_payloadWritten = 0;
    int64_t m_rtt = 0;
    int64_t m_rate = 0;
    int64_t m_statisticsBytes = 0;
    int64_t m_statisticsTime = 0;
    int64_t m_lastFlightRecordTime = 0;
    uint32_t m_previousReceived = 0;
    uint32_t m_previousLastData = 0;
    uint32_t m_previousSendTime = 0;
    int64_t m_wrapBase = 0;
    FailureSignal m_failureSignal;
};
