#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTRawArray.h"
#include "foundation/net/MNetworkRateInfo.h"
#include "foundation/net/VUDPDestStream.h"
#include "foundation/net/VUDPPacket.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class MVUDPCC;
class VAESCryptorCBC;
class VCondition;
class VData;
class VMutableArray;
class VSocket;
class VSocketEndpoint;
class VThread;
class VUDPCC;
class VUDPClock;

// The sending half of one reliable-UDP connection. It owns the connection's
// output streams (one per stream channel), the queue of data packets and
// message fragments sent and not yet covered by a cumulative acknowledgement,
// and the thread "VUDPSender", which opens the connection, turns stream bytes
// into data packets as the congestion window and the peer's window allow,
// retransmits, sends keep-alives and sequence shifts, and gives the
// connection up when the peer stops answering.
//
// Stream data is reliable and ordered. Message fragments go out once: a lost
// fragment abandons its message, and the peer is told to skip it, but never
// past a data packet that the peer has not received in order.
//
// Threads: the sender's own; the connection's receive thread (onAck,
// sendAck); application threads (streams, messages, flush, rateInfo). The
// recursive mutex guards every field; the thread holds it except while it
// waits, and flush and stop let it go while they sleep or join. The sender
// takes a stream's mutex under its own. Failure callbacks are called on the
// sender's thread after the mutex is released, so they may take the
// connection's lock and stop the sender.
//
// Every timer reads the clock given at creation.
class VUDPSender : public VObject {
    V_OBJECT(VUDPSender, VObject)
public:
    // The figures a test or a diagnostic reads at one moment.
    struct State {
        int64_t bytesInFlight;
        int64_t packetsInFlight;
        int64_t congestionWindow;
        int64_t slowStartThreshold;
        int64_t peerWindow;
        int32_t inRecovery;
        uint16_t recoverySeq;
        uint16_t nextSeq;
        uint16_t nextStamp;
        uint64_t queued;
        double srtt;
        double rtoTimeout;
        double rtoDeadline;
        double keepAliveDeadline;
        int64_t keepAliveCount;
        bool ackPending;
    };

    // socket: the UDP socket shared with the receive thread; mss: the largest
    // packet; window: the peer's receive window. A null clock is the system's.
    VUDPSender(const VSmartPtr<VSocket>& socket, const VSmartPtr<VSocketEndpoint>& peer, int64_t mss, int64_t window,
        const VSmartPtr<VUDPClock>& clock = nullptr);
    ~VUDPSender() override;

    void start();
    // Ends the thread and closes every stream; joins the thread unless called
    // on it.
    void stop();
    void sendConnectRequest(int64_t window);
    void connectAccepted();
    void setWindow(int64_t window);
    // The stream of the channel, made on first use.
    // The bounds of the connection's streams (4 MiB each, 32 MiB together
    // unless changed), which tests may lower.
    const VSmartPtr<VUDPStreamLimits>& streamLimits() const { return m_streamLimits; }
    VSmartPtr<VUDPDestStream> streamForChannel(uint64_t channel, const VSmartPtr<VCondition>& spaceCondition,
        uint64_t ringSize);
    // Queues the message as fragments with consecutive sequence numbers: 0.
    // A stopped or failed sender takes none (-1); a message that would make
    // the queue too long for the sequence numbers to order is refused with
    // -110.
    VResult sendMessage(uint16_t channel, const void* bytes, uint64_t length, double time);
    // Sends the acknowledgement that the receive queue built, at once or after
    // a short delay; its times are filled in here.
    VResult sendAck(VUDPPacket& ack, bool force, bool fromReader);
    void onAck(const VUDPPacket& ack);
    // Every data packet with payload and every fragment written from now on
    // is encrypted with the 16-byte key; null switches it off.
    void setWriteKey(const VSmartPtr<VData>& key);
    // Waits until the streams are empty and the peer holds every data packet,
    // so that whatever was written before is delivered as it was framed.
    void flush();
    VNetworkRate rateInfo();
    int64_t bytesTaken();

    // Listeners of the failure of the connection, called with the code.
    template <class Target, class Method> void addFailureListener(Target* target, Method method)
    {
        VMutexLocker locker(m_mutex);
        m_failureCallbacks.addMemberListener(target, method);
    }

    State state();
    // The queued record of that sequence number, copied; false when none.
    bool queuedPacket(uint16_t seq, VUDPPacket* copy);

private:
    void threadBody();
    // One turn of the thread; a failure code to report, or 0.
    int32_t turn(double* turnTime);
    VResult writePacket(const VUDPPacket& record);
    VResult sendQueued(VUDPPacket* record, double now);
    VResult fastRetransmit(VUDPPacket* record, double now);
    // A failure code, or 0.
    int32_t sendKeepAlive(double now);
    VResult sendPass(double now, int64_t* written);
    VUDPPacket* newDataPacket();
    VUDPPacket* takeRecord();
    void recycle(VUDPPacket* record);
    void leaveFlight(VUDPPacket* record);
    void markLost(VUDPPacket* record, double now, bool* retransmitted);
    void shiftCheck();
    void rttSample(double sample);
    VResult writeAck(VUDPPacket& ack, double now);
    void armTimers(double now);
    bool threadRunning();
    uint32_t dataSegment() const;
    uint32_t fragmentSegment() const;
    // Whether the acknowledgement's ranges fit the queue; logs the fault.
    bool rangesValid(const VUDPPacket& ack);

    VMutexInlineRec m_mutex;
    VUDPWakeEvent m_wake;
    // What the connection's streams may hold, each and together.
    VSmartPtr<VUDPStreamLimits> m_streamLimits = newObject<VUDPStreamLimits>();
    int64_t m_bytesTaken = 0;
    VSmartPtr<VUDPClock> m_clock;
    double m_startTime;
    int64_t m_mss;
    VSmartPtr<VSocketEndpoint> m_peer;
    VSmartPtr<VSocket> m_socket;
    VSmartPtr<VThread> m_thread;
    // Both change by one packet at a time on every pass: grown by powers of
    // two, they are not reallocated on each.
    VTRawArray<VUDPPacket*> m_sendQueue { VTRawArray<VUDPPacket*>::kGrowPowerOfTwo };
    VTRawArray<VUDPPacket*> m_pool { VTRawArray<VUDPPacket*>::kGrowPowerOfTwo };
    int64_t m_bytesInFlight = 0;
    int64_t m_packetsInFlight = 0;
    uint16_t m_recoverySeq = 0;
    uint16_t m_lastCumSeq = 0;
    uint16_t m_lastAckStamp = 0;
    int64_t m_burstLimit = 4;
    int32_t m_inRecovery = 0;
    int64_t m_peerWindow;
    uint16_t m_nextSeq = 1;
    uint16_t m_nextStamp = 1;
    double m_lastAckSent = -1;
    double m_lastArrival = -1;
    uint16_t m_lastAckedCumSeq = 0;
    bool m_ackPending = false;
    VUDPPacket* m_pendingAck;
    double m_alpha = 0.125;
    double m_beta = 0.25;
    double m_srtt = 0;
    double m_rttvar = 0;
    double m_rto = 0;
    double m_rtoTimeout = 1.0;
    double m_rtoDeadline = -1;
    VUDPPacket* m_keepAlive;
    int64_t m_keepAliveCount = 0;
    double m_keepAliveDeadline = -1;
    VSmartPtr<VUDPCC> m_ccObject;
    MVUDPCC* m_cc;
    VUDPPacket* m_connectRequest = nullptr;
    double m_connectDeadline = 0;
    int64_t m_connectAttempts = 0;
    VSmartPtr<VMutableArray> m_streams;
    int64_t m_priorityCursor = 0;
    int64_t m_streamCursor = 0;
    VSmartPtr<VData> m_writeKey;
    VSmartPtr<VAESCryptorCBC> m_writeCryptor;
    VCallback<int32_t> m_failureCallbacks;
    // Set once a failure has been reported; the thread then ends.
    bool m_failed = false;
    bool m_stopped = false;
    uint8_t m_buffer[kVUDPPacketBufferSize];
};
