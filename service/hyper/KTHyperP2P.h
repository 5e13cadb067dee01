#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VIOUDPStream.h"
#include "foundation/threads/VRunLoop.h"

#include <cstdint>
#include <vector>

class KTHyperClock;
class KTHyperTimer;
class VAESCryptorECB;
class VArray;
class VDictionary;
class VMutableData;
class VRandomStream;
class VSocket;
class VSocketEndpoint;
class VString;

// The peer-to-peer hello over the socket of endpoint discovery. Every 20 ms
// the object sends a hello {"machine_uid", "is_ack" once the peer was heard,
// "token"} to each candidate endpoint of the peer, as a binary property list
// or, with a cryptor, AES-ECB enciphered in a frame (32-bit little-endian
// length, the list, 1 to 16 random bytes up to a whole number of blocks). A
// hello from the peer (its machine UID and the connection token) marks the
// peer heard and adds its endpoint to the candidates; an acknowledged hello
// names the endpoint at which the peer is reachable. Once acknowledged, the
// hellos go to that endpoint only. Without an acknowledgement within 5 s of
// the latest startConnectAttempts the object fails.
//
// Bound to its run loop: made, called and released there; datagrams and
// timers arrive on that loop, so the object takes no lock. The owner stops
// it before release. Log lines go to the module "KTHyperP2P" at debug level.
class KTHyperP2P : public VObject {
    V_OBJECT(KTHyperP2P, VObject)
public:
    // (p2p, endpoint); may come again with later acknowledged hellos.
    using AcknowledgedSignal = VCallback<KTHyperP2P*, VSmartPtr<VSocketEndpoint>>;
    using FailedSignal = VCallback<KTHyperP2P*>;

    static constexpr double kLimitSeconds = 5.0;
    static constexpr double kResendSeconds = 0.02;
    // Endpoints hellos go to at most, given ones and learnt ones together.
    static constexpr size_t kMaxCandidates = 64;

    // token, socket and cryptor may be null; blockSize is the cipher's (16).
    KTHyperP2P(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VString>& token, const VSmartPtr<VSocket>& socket,
        const VSmartPtr<VString>& ownMachineUID, const VSmartPtr<VString>& peerMachineUID,
        const VSmartPtr<VAESCryptorECB>& cryptor, uint32_t blockSize);
    ~KTHyperP2P() override;

    // Where the timers come from (the run loop's unless set).
    void setClock(const VSmartPtr<KTHyperClock>& clock);
    // Starts receiving hellos.
    void startPartyWait();
    // Adds the endpoints (VSocketEndpoint, may be null) to the candidates,
    // re-arms the 5 s limit and starts the hellos.
    void startConnectAttempts(const VSmartPtr<VArray>& endpoints);
    // Once only.
    void stop();

    // The hello dictionary of one datagram, or null when it is malformed.
    VSmartPtr<VDictionary> decodeDatagram(const void* bytes, uint64_t length);
    // The datagram of one hello (enciphered in its frame with a cryptor), or
    // null when it cannot be made.
    VSmartPtr<VMutableData> encodeHello(const VDictionary* hello);
    // One received datagram and its sender, as the socket's reader hands it on.
    void receiveDatagram(const VSmartPtr<VSocketEndpoint>& sender, const void* bytes, uint64_t length);

    const std::vector<VSmartPtr<VSocketEndpoint>>& candidates() const { return m_candidates; }
    bool heard() const { return m_heard; }
    const VSmartPtr<VSocketEndpoint>& acknowledgedEndpoint() const { return m_acknowledged; }
    bool isStopped() const { return m_stopped; }

    AcknowledgedSignal& acknowledgedSignal() { return m_acknowledgedSignal; }
    FailedSignal& failedSignal() { return m_failedSignal; }

private:
    void resend();
    void sendHello();
    // Answers false when the list is full.
    bool addCandidate(const VSmartPtr<VSocketEndpoint>& endpoint);
    void onDatagram(VSmartPtr<VIOUDPStream> stream, VSmartPtr<VSocketEndpoint> sender, VSmartPtr<VMutableData> data,
        int32_t result);
    void onResend(VRunLoop* runLoop, int32_t timerId);
    void onLimit(VRunLoop* runLoop, int32_t timerId);
    void cancelLimit();

    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VString> m_token;
    VSmartPtr<VSocket> m_socket;
    VSmartPtr<VString> m_ownMachineUID;
    VSmartPtr<VString> m_peerMachineUID;
    VSmartPtr<VAESCryptorECB> m_cryptor;
    uint32_t m_blockSize = 16;
    VSmartPtr<KTHyperClock> m_clock;
    std::vector<VSmartPtr<VSocketEndpoint>> m_candidates;
    bool m_heard = false;
    bool m_attemptsRequested = false;
    VSmartPtr<VSocketEndpoint> m_acknowledged;
    VSmartPtr<VIOUDPStream> m_stream;
    VSmartPtr<VRandomStream> m_random;
    VSmartPtr<KTHyperTimer> m_limitTimer;
    VSmartPtr<KTHyperTimer> m_resendTimer;
    bool m_stopped = false;
    VSmartPtr<VIOUDPStreamDatagramHandler> m_datagramHandler;
    AcknowledgedSignal m_acknowledgedSignal;
    FailedSignal m_failedSignal;
};
