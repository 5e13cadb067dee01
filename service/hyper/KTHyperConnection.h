#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VIOPlistStream.h"
#include "foundation/net/VIOStream.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocket.h"
#include "foundation/threads/VRunLoop.h"

#include <cstdint>
#include <map>
#include <vector>

class KTHyperClock;
class KTHyperMessage;
class KTHyperNATPunch;
class KTHyperP2P;
class KTHyperPeerInfo;
class KTHyperProto;
class KTHyperSettings;
class KTHyperTimer;
class KTHyperUDP;
class VAESCryptorECB;
class VArray;
class VDictionary;
class VInputStream;
class VMutableArray;
class VMutableData;
class VOutputStream;
class VSocket;
class VSocketEndpoint;
class VSocketVUDP;
class VString;

// One peer connection set-up of a hub-brokered session: it meets the viewer
// on the tunnel servers (KTHyperProto), exchanges peer records and
// candidates, discovers UDP endpoints (KTHyperUDP), runs the hello
// (KTHyperP2P), offers TCP entry points, accepts a VUDP connection, checks
// each direct stream with a block only the two computers can make, and
// otherwise relays through the tunnel server. It ends with one stream pair
// and its mode (established) or one failure (failed).
//
// Without a target machine UID this computer answers: the set-up takes the
// server role. With one it reaches that computer (the agent) as the viewer
// does: the client role, which sends the candidates and the "p2p" and
// "starttunnel" requests, connects to the agent's TCP candidates and VUDP
// endpoint, and asks for the relay when no direct stream passes. Bound to the run
// loop given to start (the agent server's): every message, completion,
// timer and signal arrives there, so the object takes no lock and raises its
// signals with none held; a listener may call back into it at once. The owner
// hooks both signals before start and releases the object after either;
// release stops it, and streams already handed over stay open. Log lines go
// to the module "KTHyperConn" at debug level.
class KTHyperConnection : public VObject {
    V_OBJECT(KTHyperConnection, VObject)
public:
    enum Mode : int32_t { kModeUnknown = 0, kModeTCP = 1, kModeVUDP = 2, kModeTunnel = 3, kModeWSLocal = 4 };

    // (connection, input, output)
    using EstablishedSignal = VCallback<KTHyperConnection*, VSmartPtr<VInputStream>, VSmartPtr<VOutputStream>>;
    // (connection, result code)
    using FailedSignal = VCallback<KTHyperConnection*, int32_t>;

    static constexpr double kFailSeconds = 120.0;
    static constexpr double kDiscoverySeconds = 15.0;
    // The client role's wait for a checked direct stream ("tcpfail").
    static constexpr double kDirectStreamSeconds = 15.0;
    // The lowest version of the agent the client role speaks with.
    static constexpr int32_t kVersionTooOld = -10052;
    // The local NAT punch of the client role.
    static constexpr int64_t kPunchFirstPort = 1000;
    static constexpr int64_t kPunchPortCount = 64535;
    static constexpr int32_t kPunchTimeToLive = 5;
    static constexpr uint64_t kCheckBlockSize = 1024;
    // Connections under check on one entry point at a time; more are closed.
    static constexpr size_t kMaxChecksPerListener = 4;
    // Candidates of the viewer that are used at most.
    static constexpr int64_t kMaxCandidates = 64;

    // params is kept for the owner, which reads it back once established.
    KTHyperConnection(const VSmartPtr<VString>& token, const VSmartPtr<VArray>& tunnels,
        const VSmartPtr<VString>& hubSessionId, const VSmartPtr<VString>& ownMachineUID,
        const VSmartPtr<VString>& targetMachineUID, const VSmartPtr<KTHyperSettings>& settings,
        const VSmartPtr<VObject>& params);
    ~KTHyperConnection() override;

    // Where the timers come from (the run loop's unless set); before start.
    void setClock(const VSmartPtr<KTHyperClock>& clock);
    // The ports the client role's NAT punch covers (kPunchFirstPort and
    // kPunchPortCount unless set), so that a harness that makes many
    // connections need not send the whole range each time; before start.
    void setNATPunchPortsForTesting(int64_t firstPort, int64_t portCount)
    {
        m_punchFirstPort = firstPort;
        m_punchPortCount = portCount;
    }
    // 0 when the tunnel connections were started, else -1 and nothing more.
    [[nodiscard]] VResult start(const VSmartPtr<VRunLoop>& runLoop);
    // Once only; no failure is reported afterwards.
    void stop();

    static const char* modeKey(int32_t mode);
    static const char* modeName(int32_t mode);
    const char* modeDisplayName() const { return modeName(m_mode); }
    int32_t mode() const { return m_mode; }
    // {"mode", "tunnel_info"}.
    VSmartPtr<VDictionary> tunnelInfo() const;
    // The listener of the checked TCP stream (mode 1; the connected socket in
    // the client role), the VUDP socket (mode 2), else null.
    VSmartPtr<VSocket> establishedSocket() const;
    const VSmartPtr<VObject>& params() const { return m_params; }
    const VSmartPtr<KTHyperProto>& proto() const { return m_proto; }
    const VSmartPtr<KTHyperPeerInfo>& peerInfo() const { return m_peerInfo; }
    const VSmartPtr<VAESCryptorECB>& cryptor() const { return m_cryptor; }
    const VSmartPtr<KTHyperUDP>& udpDiscovery() const { return m_udp; }
    const VSmartPtr<KTHyperP2P>& p2p() const { return m_p2p; }
    size_t listenerCount() const { return m_listeners.size(); }
    // Client role: TCP connects still pending, and the discovery socket's
    // time-to-live as read before the NAT punch (-1 when not read).
    size_t pendingTCPConnectCount() const { return m_tcpClients.size(); }
    int64_t originalTimeToLive() const { return m_originalTTL; }
    const VSmartPtr<KTHyperNATPunch>& natPunch() const { return m_natPunch; }
    bool isClientRole() const { return m_targetMachineUID.get() != nullptr; }
    bool isStopped() const { return m_stopped; }

    // The message handler of the server role, as the proto's reader hands
    // messages on.
    void handleMessageAsServer(const VSmartPtr<KTHyperMessage>& message, const VSmartPtr<VIOPlistStream>& stream);
    // The message handler of the client role.
    void handleMessageAsClient(const VSmartPtr<KTHyperMessage>& message, const VSmartPtr<VIOPlistStream>& stream);
    // The candidates of one scheme as endpoints (numeric hosts only).
    VSmartPtr<VArray> candidateEndpoints(const VArray* candidates, const char* scheme);

    // The direct-stream check block: 1024 enciphered bytes, or null (no
    // cryptor, or UID and token too long for the block).
    VSmartPtr<VMutableData> buildDirectStreamBlock();
    // 0 when the block is the peer's, else -1 or -10.
    VResult checkDirectStreamBlock(const void* bytes, uint64_t length);
    // The check on a socket accepted here (reads first) or connected from
    // here (writes first).
    void startServerDirectStream(const VSmartPtr<VSocket>& socket);
    void startClientDirectStream(const VSmartPtr<VSocket>& socket);

    EstablishedSignal& establishedSignal() { return m_establishedSignal; }
    FailedSignal& failedSignal() { return m_failedSignal; }

private:
    struct Listener {
        VSmartPtr<VServerSocket> socket;
        VSmartPtr<VSocketEndpoint> endpoint;
        size_t underCheck = 0;
    };

    VSmartPtr<VDictionary> buildClientInfo() const;
    void onProtoFailed(KTHyperProto* proto, int32_t result);
    void onMessage(KTHyperProto* proto, VSmartPtr<KTHyperMessage> message, VSmartPtr<VIOPlistStream> stream);
    void onMessageWritten(KTHyperProto* proto, VSmartPtr<KTHyperMessage> message, VSmartPtr<VIOPlistStream> stream);
    void onFailTimer(VRunLoop* runLoop, int32_t timerId);
    void parsePeerInfo(const VDictionary* payload);
    void makeCryptor();
    VResult startUDPDiscovery();
    void onUDPDiscoveryFinished(KTHyperUDP* udp, int64_t kind, VSmartPtr<VArray> candidates);
    void onUDPDiscoveryFailed(KTHyperUDP* udp);
    void startP2PIfReady();
    void sendCandidates(const VSmartPtr<VArray>& candidates, int64_t nat);
    void createP2P();
    void onP2PAcknowledged(KTHyperP2P* p2p, VSmartPtr<VSocketEndpoint> endpoint);
    void onP2PFailed(KTHyperP2P* p2p);
    void onP2PAcked(const VSmartPtr<VSocketEndpoint>& endpoint);
    void handleCandidatesAsClient(const VDictionary* payload);
    void handleP2PReply(const VDictionary* payload);
    void startNATPunch();
    void onNATPunchEnded(KTHyperNATPunch* punch);
    void connectTCPCandidates();
    void onLocalTCPConnect(VSmartPtr<VSocket> socket, int32_t result);
    void onUDPConnectResult(VSmartPtr<VSocket> socket, int32_t result);
    void armDirectStreamTimer();
    void cancelDirectStreamTimer();
    void onDirectStreamTimeout(VRunLoop* runLoop, int32_t timerId);
    void startTunnel();
    void dropClientStreams();
    VSmartPtr<VArray> startTCPEntryPoints(const VSmartPtr<VArray>& candidates);
    void onLocalTCPAccept(VSmartPtr<VServerSocket> listener, int32_t result, VSmartPtr<VSocket> socket);
    void onVUDPAccept(VSmartPtr<VServerSocket> listener, int32_t result, VSmartPtr<VSocket> socket);
    void handleP2PMessage(const VSmartPtr<KTHyperMessage>& message, const VSmartPtr<VIOPlistStream>& stream);
    void onServerDirectStreamRead(VSmartPtr<VIOStream> stream, VSmartPtr<VMutableData> data, int32_t result);
    void onServerDirectStreamWritten(VSmartPtr<VIOStream> stream, int32_t result);
    void onClientDirectStreamRead(VSmartPtr<VIOStream> stream, VSmartPtr<VMutableData> data, int32_t result);
    // A server-side check that failed: that stream is closed, its
    // listener accepts again, and the set-up goes on.
    void dropServerStream(const VSmartPtr<VIOStream>& stream);
    void established(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output, int32_t mode);
    void fail(int32_t result);
    void stopUDP();
    void stopTCP();
    void cancelFailTimer();
    Listener* listenerOf(const VServerSocket* socket);

    VSmartPtr<VString> m_token;
    VSmartPtr<VArray> m_tunnels;
    VSmartPtr<VString> m_hubSessionId;
    VSmartPtr<VString> m_ownMachineUID;
    VSmartPtr<VString> m_targetMachineUID;
    VSmartPtr<KTHyperSettings> m_settings;
    VSmartPtr<VObject> m_params;
    VSmartPtr<KTHyperClock> m_clock;
    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<KTHyperProto> m_proto;
    VSmartPtr<KTHyperPeerInfo> m_peerInfo;
    VSmartPtr<VSocketEndpoint> m_ownExternal;
    VSmartPtr<KTHyperUDP> m_udp;
    VSmartPtr<KTHyperP2P> m_p2p;
    VSmartPtr<VArray> m_clientCandidates;
    int64_t m_clientNAT = 6;
    VSmartPtr<VArray> m_ownCandidates;
    int64_t m_ownNAT = 6;
    VSmartPtr<VArray> m_ownUDPCandidates;
    int64_t m_sentNAT = 6;
    VSmartPtr<VAESCryptorECB> m_cryptor;
    VSmartPtr<VSocketVUDP> m_vudpSocket;
    std::vector<Listener> m_listeners;
    // Accepted socket → the listener it came from.
    std::map<const VSocket*, VSmartPtr<VServerSocket>> m_accepted;
    VSmartPtr<VServerSocket> m_establishedListener;
    int32_t m_mode = kModeUnknown;
    VSmartPtr<VDictionary> m_tunnelStreamInfo;
    std::vector<VSmartPtr<VIOStream>> m_serverStreams;
    // Set once a server-side check is answered: the viewer takes the first
    // stream it reads an answer on, so only one is ever answered.
    bool m_serverAnswered = false;
    std::vector<VSmartPtr<VIOStream>> m_clientStreams;
    VSmartPtr<KTHyperTimer> m_failTimer;
    // Client role.
    VSmartPtr<VArray> m_peerCandidates;
    int64_t m_peerNAT = 6;
    VSmartPtr<VArray> m_peerTCPEndpoints;
    std::vector<VSmartPtr<VSocket>> m_tcpClients;
    int64_t m_originalTTL = -1;
    int64_t m_punchFirstPort = kPunchFirstPort;
    int64_t m_punchPortCount = kPunchPortCount;
    VSmartPtr<KTHyperNATPunch> m_natPunch;
    VSmartPtr<VSocketEndpoint> m_p2pLocalEndpoint;
    VSmartPtr<VSocketEndpoint> m_acknowledgedEndpoint;
    VSmartPtr<VSocketEndpoint> m_directRemote;
    VSmartPtr<VSocket> m_establishedClientSocket;
    VSmartPtr<KTHyperTimer> m_directStreamTimer;
    bool m_p2pRequested = false;
    bool m_tunnelRequested = false;
    VSmartPtr<VSocketConnectHandler> m_tcpConnectHandler;
    VSmartPtr<VSocketConnectHandler> m_udpConnectHandler;
    bool m_stopped = false;
    VSmartPtr<VServerSocketAcceptHandler> m_tcpAcceptHandler;
    VSmartPtr<VServerSocketAcceptHandler> m_vudpAcceptHandler;
    VSmartPtr<VIOStreamReadHandler> m_serverReadHandler;
    VSmartPtr<VIOStreamWriteCompletion> m_serverWriteHandler;
    VSmartPtr<VIOStreamReadHandler> m_clientReadHandler;
    EstablishedSignal m_establishedSignal;
    FailedSignal m_failedSignal;
};
