#pragma once

#include "foundation/net/MMultichannelDest.h"
#include "foundation/net/MMultichannelSource.h"
#include "foundation/net/MNetworkRateInfo.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VUDPPacket.h"
#include "foundation/threads/VCondition.h"

#include <atomic>
#include <cstdint>
#include <memory>

class VData;
class VMutableArray;
class VMutableData;
class VOutputStream;
class VUDPClock;
class VUDPDestStream;
class VUDPReceiver;
class VUDPRecvQueue;
class VUDPSender;

// A socket whose connections run the reliable-UDP protocol over one UDP
// socket. It either connects to one peer or listens; a listening socket makes
// one connected VSocketVUDP per peer that asks and hands them out through
// accept. Beyond the byte stream of the socket interface, a connection
// carries stream channels and messages (MMultichannelSource,
// MMultichannelDest), reports its rate (MNetworkRateInfo), and can encrypt
// each direction with a session key: enableReadEncryption, then the answer
// that the peer waits for, flush, and enableWriteEncryption.
//
// Every connection has a sender (its own thread) and a receive queue; one
// receive thread per UDP socket (VUDPReceiver) calls the handlers below. To an
// event loop a VUDP socket is a poll source: it computes its readiness and
// performs its observers when data or a connection to accept has come.
//
// Threads: the receive thread (handlers), the sender's thread (its failure
// callback) and application threads enter the socket; its recursive mutex
// guards every field and is never held while the sender is stopped, the
// receiver's lock is taken, or observers are performed. Time comes from the
// clock given with setClock (the system's by default), which the connections
// that a listening socket accepts share.
class VSocketVUDP final : public VServerSocket,
                          public MRunLoopSourcePoll,
                          public MMultichannelSource,
                          public MMultichannelDest,
                          public MNetworkRateInfo {
public:
    static constexpr char kClassName[] = "VSocketVUDP";
    static VClassKey classKey() { return kClassName; }
    VClassKey className() const override { return kClassName; }
    VObject* object() override { return this; }
    void destroy() override { VObject::destroy(); }
    // The loop's source interfaces, "MRunLoopSource" included, answer through
    // the poll interface.
    void* castTo(VClassKey key) override;

    enum : int32_t {
        kStateIdle = 0,
        kStateConnecting = 1,
        kStateConnected = 2,
        kStateClosed = 3,
        kStateListening = 4,
        kStateFailed = 5,
    };

    // The size of a connection's streams and the most connections a listening
    // socket keeps whose peer has not been heard from since its request.
    static constexpr uint64_t kStreamRingSize = 131072;
    static constexpr uint64_t kMaxPendingHandshakes = 32;
    // The most connections a listening socket keeps that nobody has accepted
    // yet, heard from or not: each holds a sender thread and its streams, so
    // a listener whose owner stops accepting ignores further requests, as a
    // full backlog does.
    static constexpr uint64_t kMaxUnaccepted = 64;

    // Null when binding fails.
    static VSmartPtr<VSocketVUDP> createBound(const VSmartPtr<VSocketEndpoint>& endpoint);
    static VSmartPtr<VSocketVUDP> createWithSocket(const VSmartPtr<VSocket>& udpSocket);

    explicit VSocketVUDP(const VSmartPtr<VSocket>& udpSocket);
    ~VSocketVUDP() override;

    VSmartPtr<VString> description() const override;

    // Before connect or listen.
    void setClock(const VSmartPtr<VUDPClock>& clock);

    VResult bind(const VSmartPtr<VSocketEndpoint>& endpoint) override;
    VResult connect(const VSmartPtr<VSocketEndpoint>& endpoint) override;
    VResult receive(void* buffer, uint64_t size, uint64_t* length, VSmartPtr<VSocketEndpoint>* sender) override;
    VResult send(const void* bytes, uint64_t length, uint64_t* sent, const VSocketEndpoint* destination) override;
    VResult read(void* buffer, uint64_t size, uint64_t* length, VSmartPtr<VSocketEndpoint>* sender) override;
    VResult write(const void* bytes, uint64_t length, uint64_t* sent, const VSocketEndpoint* destination) override;
    VResult waitConnected(double timeout) override;
    VResult waitReadable(double timeout) override;
    VResult waitWritable(double timeout) override;
    VResult waitReadableOrWritable(bool* readable, bool* writable, double timeout) override;
    VSmartPtr<VSocketEndpoint> localEndpoint() override;
    VSmartPtr<VSocketEndpoint> peerEndpoint() override;
    void cancel() override;
    int32_t descriptor() override;
    uint64_t totalWritten() override;
    VResult listen(int32_t backlog) override;
    VResult accept(VSmartPtr<VSocket>* socket) override;

    int64_t poll(int32_t event) override { return pollEvents(event); }

    // The poll of the event loop: event bits 1 readable and 2 writable in,
    // 1, 2, 4 (error) and 8 (end of stream) out. Never blocks.
    virtual int64_t pollEvents(int32_t events);
    VResult read(int64_t* channel, void* buffer, uint64_t length, uint64_t* count) override;
    VResult readMessage(int64_t* channel, int64_t* value, VSmartPtr<VMutableData>* data) override;
    VResult writeMessage(int32_t channel, const void* bytes, uint64_t length, double time) override;
    VSmartPtr<VOutputStream> streamForChannel(uint64_t channel) override;
    VNetworkRate rateInfo() override;

    // The 16-byte session key.
    void enableReadEncryption(const VSmartPtr<VData>& key);
    void enableWriteEncryption(const VSmartPtr<VData>& key);
    // Waits until the peer holds everything written so far; without the
    // socket's lock, so that acknowledgements keep coming in.
    void flush();

    int32_t connectionState();
    int32_t storedError();
    // The connection's sender, for diagnostics; empty while idle or
    // listening.
    VSmartPtr<VUDPSender> sender();

    // Handlers of the receive thread.
    void handleConnRequest(const VUDPPacket& packet, const VSmartPtr<VSocketEndpoint>& from);
    void handleConnAccepted(const VUDPPacket& packet, const VSmartPtr<VSocketEndpoint>& from);
    void handleConnRejected(const VUDPPacket& packet, const VSmartPtr<VSocketEndpoint>& from);
    void handleData(VUDPPacket& packet);
    void handleAck(const VUDPPacket& packet);
    void handleShift(const VUDPPacket& packet);
    void handleDisconnect();
    void receiverFailed(int32_t code);

private:
    void senderFailed(int32_t code);
    // Stores the failure and stops the sender, outside the mutex.
    void failWithCode(int32_t code);
    void writeHandshake(VUDPPacketType type, const VSocketEndpoint* to);
    void performObservers();
    VResult readLocked(int64_t* channel, void* buffer, uint64_t length, uint64_t* count);
    VResult pollReadable(double timeout);
    // Whether a listening socket may take one more connection that has not
    // finished its handshake.
    bool mayAcceptHandshake();
    // The peer has been heard from, or the connection is gone: it no longer
    // counts against its listener's handshakes.
    void leaveHandshake();

    VConditionInline m_readCondition;
    VSmartPtr<VCondition> m_writeCondition;
    VSmartPtr<VSocket> m_udpSocket;
    int32_t m_state = kStateIdle;
    bool m_closed = false;
    int32_t m_error = 0;
    VSmartPtr<VUDPSender> m_sender;
    VSmartPtr<VUDPReceiver> m_receiver;
    VSmartPtr<VSocketEndpoint> m_peer;
    VSmartPtr<VUDPDestStream> m_defaultStream;
    VSmartPtr<VUDPRecvQueue> m_recvQueue;
    VSmartPtr<VMutableArray> m_acceptQueue;
    VSmartPtr<VUDPClock> m_clock;
    // How many of a listener's connections have heard nothing from their
    // peer since its request, shared by the listener and those connections.
    // A count and not a list of them, so that a connection that is closed or
    // let go is gone at once and not when the next request comes.
    std::shared_ptr<std::atomic<uint64_t>> m_handshakes;
    std::atomic<bool> m_awaitingPeer { false };
    uint64_t m_lastBytesTaken = 0;
    VUDPPacket* m_ackRecord;
};
