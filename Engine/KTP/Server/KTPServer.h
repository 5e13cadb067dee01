#pragma once

#include <atomic>

#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/Protocol/KTPMessage.h"
#include "Engine/KTP/Protocol/KTPMessages.h"
#include "Engine/KTP/Server/KTPServerAuthCredentials.h"
#include "Engine/KTP/Server/KTPServerModule.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "Engine/KTP/Server/KTPServerUserProxy.h"
#include "foundation/base/VCallback.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/MNetworkRateInfo.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VOutboxMutex.h"
#include "foundation/threads/VRunLoop.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class KTPServerAuthDH;
class KTPServerModule;
class KTPRelayServer;
class VServerSocket;
class VSocketDispatcherVirtual;
class VSocketVirtual;
class KTPServerUserProxyR2U;
class KTPServerUserProxyU2R;
class KTPServerAuthDH2;
class VNotification;


// The server end of one KTP connection. A host builds one per accepted byte
// stream and starts it; the server owns the connection's two halves, reads
// the channel-0 control records and answers them, keeps the session's state,
// and tells the host what happened only through its signals.
//
// Modes, fixed at construction: 0, the agent application's user server (the
// peer is the service; its network figures come from KTPC_ProxyRate, and
// only here do the service's credentials and peer information count); 1, the
// service outside direct mode (remote-control records need encryption, the
// ping timer runs); 2, the service in direct mode (remote-control records
// need encryption). Mode 0 trusts its peer completely: the user server that
// builds it accepts only connections from the service's uid.
//
// Threads: records arrive on the receive side's reader thread and are handled
// one at a time, in order, under the server's recursive lock. Transport
// failures, peer information and credentials are posted to the server's run
// loop, and the "ping" and "ni" timers run there, each under the same lock.
// Host operations take the lock; the stops they ask for are deferred to the
// main thread. Listeners are connected before start. The transport halves
// hold the server through their listeners until the server stops: a host
// ends every server with stop (failures stop it by themselves).
//
// Calls out: no signal is raised under the lock. What a record, a timer or a
// host operation raises is queued on the lock (VOutboxMutex) and raised by
// the same thread once it has let go of the lock, in the order raised, before
// the next record is read; so a host listener may take its own mutex and call
// back into the server. Under the lock the server calls only into its
// transport halves and the parts it creates, which never call back into it
// synchronously (they post to its run loop): the order is server, then part,
// and never the other way. What may wait for a peer, for a part's own
// threads (which may be calling into the server) or for a call under way
// into the server is made with the lock let go of: a running module's
// accept, a new module's start and the connect of the link to the agent
// (the lock is let go of around them, and what changed meanwhile is looked
// at again); the packets for the agent (queued under the lock and written
// after it, in their order, one writer at a time); the screen locker's
// answer for the agent (asked before the lock is taken); and, queued on the
// lock and made after it, a relay's start, the removal of a module's or a
// relay's listener and its stop, the cancels of the sockets, the dispatcher
// and the halves when the server stops, and the cancel of the link to the
// agent with the removal of its listener. The halves of that link take only
// a lock of their own, never held across a call, and are disconnected under
// the server's. The server's own records to the viewer are queued under the
// lock and written after it by one writer at a time in the queue's order;
// a thread that finds a writer at work leaves its records to it, and a
// viewer that lets more than kViewerOutboxLimit wait is too slow and its
// session fails. Where the viewer's stream changes (the varint framing,
// multiplexed packets, encryption, the dispatcher, a relay in place, the
// error before a refusal's stop) what is queued is written first, under the
// lock, as is the buffer the switch to multiplexed packets drains; and a
// channel's open result is written before its module starts, so its data
// follows it. The getters a host reads under its own mutex (intent,
// isAuthenticated, authenticationTime, sessionToken, targetSessionID,
// relayPort, sessionState, params) and setSessionInfo take no lock held
// across a call, so they never wait for a record being handled.
//
// Authentication: the server checks the form of what the peer sends and
// leaves the verdict to the host. The peer's intent, the method list offered
// (sendAuthMethods), the chosen method and its Diffie-Hellman exchange lead
// to authRequested with the presented credentials; the host answers with
// answerAskAuth (or continueAfterAskAuth after the local user answered), and
// a granted result carries the session's 64-byte secret. Records 6 and 18
// switch both directions to encrypted record streams keyed with the
// parameters' key or the key of the second exchange; once on, it stays on.
class KTPServer : public VObject {
    V_OBJECT(KTPServer, VObject)
public:
    enum : int32_t {
        kModeUserServer = 0,
        kModeService = 1,
        kModeServiceDirect = 2,
    };
    enum : int32_t {
        kSessionNew = 0,
        kSessionActive = 1,
        kSessionClosing = 2,
    };

    // Error codes of the error record and of the failure signal.
    static constexpr int32_t kErrorAuthentication = -10102;
    static constexpr int32_t kErrorDisconnectRequested = -10108;
    static constexpr int32_t kErrorNoSuitableUserSession = -10131;
    static constexpr int32_t kErrorUserDisconnect = -10135;
    static constexpr int32_t kErrorWrongAuthMethod = -10107;
    static constexpr int32_t kErrorSessionChange = -10118;
    static constexpr int32_t kErrorSessionFinished = -10128;
    static constexpr int32_t kErrorNoAgent = -10136;
    // What the agent is asked for and what acknowledgements are requested
    // at, in microseconds.
    static constexpr int64_t kModuleNetInfoInterval = 100000;
    static constexpr int64_t kAckRequestInterval = 500000;
    // The shortest "ni proxy" interval the agent may ask for, microseconds.
    static constexpr int64_t kMinProxyNetInfoInterval = 10000;
    static constexpr double kProxyConnectTimeout = 2.0;
    // The host's verdict that the agent of the login session must be started
    // first.
    static constexpr int32_t kAuthResultStartUserAgent = -100;
    static constexpr uint64_t kSessionSecretLength = 64;

    static constexpr double kPingInterval = 5.0;
    static constexpr double kNetworkInfoInterval = 1.0;
    static constexpr int64_t kPingIdleLimit = 30000000;
    static constexpr double kDelayedStopSeconds = 5.0;

    // How often the hello and authentication deadlines are checked.
    static constexpr double kPreAuthCheckInterval = 1.0;

    // What the records queued for the viewer may hold together, each counted
    // with kViewerRecordOverhead for its framing and place in the queue.
    static constexpr uint64_t kViewerOutboxLimit = 256 * 1024;
    static constexpr uint64_t kViewerRecordOverhead = 16;

    // The monotonic clock in microseconds that the idle checks read.
    using Clock = std::function<int64_t()>;

    KTPServer(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output, const VSmartPtr<VSocket>& listeningSocket,
        const VSmartPtr<KTPServerParams>& params, int32_t mode);
    ~KTPServer() override;

    void start();
    // Stops everything; safe to call more than once.
    void stop();
    VSmartPtr<KTPServerParams> params();
    void setSessionInfo(const VSmartPtr<VString>& description, const VSmartPtr<VObject>& object, bool lockAvailable);
    void disconnectByUser();
    void terminateByExternalRequest();

    // The receive side's record event, on its reader thread.
    virtual VResult onPacket(int32_t type, const uint8_t* body, uint64_t length);
    virtual VResult onOpenChannel(int64_t channel, const uint8_t* parameters, uint64_t length);
    virtual VResult onCloseChannel(int64_t channel);

    VResult handleControlMessage(int32_t type, const uint8_t* body, uint64_t length);
    void failWithError(int32_t code);
    VResult sendError(int32_t code, const char* text);
    void sendServerInfo();
    void startMultichannel();

    // The method list of the parameters, fitted to the client's version and
    // intent, as record 12; a negative code sends the error (code, text)
    // instead. Once per intent, from an intentReceived listener or by the
    // server itself when there is none.
    void sendAuthMethods(int32_t code, const char* text);
    // The host's verdict on the credentials of authRequested. Mode 0 passes
    // it to the service; in the service it stores the login-session list and
    // sends the result record, or for -100 asks for the user agent first.
    void answerAskAuth(int32_t result, const VSmartPtr<VArray>& sessions, bool needStartUserAgent);
    // The service's verdict after the local user answered an ask-the-user
    // method; resumes the receive side in every case.
    void continueAfterAskAuth(int32_t result);
    // Record 16; a result of 0 carries the session secret and authenticates.
    void sendAuthResult(int32_t result);

    // The service's link to the agent of the target login session: the
    // socket endpoint of the agent's user server. With ask-the-user
    // credentials the link starts at once and the agent is given them.
    // Every link the service makes to an agent carries the session's limits
    // (observe mode, whether remote control is allowed) in a credentials
    // packet before any channel: the ask-the-user method on a link to an
    // agent given here, else method 0, which tells the agent that the
    // service has authenticated the session. In mode 0 channels that
    // need authentication are refused until such credentials came (or the
    // local user granted the asked ones), where the parameters ask for
    // authentication for remote control.
    void setProxyEndpoint(const VSmartPtr<VSocketEndpoint>& endpoint);
    // The user that must own the agent's end of a local link (-1: any); a
    // link to a socket of another user is refused, as the agent that checked
    // in is not the one listening there. Set before setProxyEndpoint.
    void setProxyPeerUser(int64_t user);
    // The host's lock-screen state, passed to the agent while a link runs.
    void sendCurtainModeStatus(int32_t result, bool locked);
    bool isProxyRunning();
    // The local port of the first relay, 0 without one.
    uint16_t relayPort();
    // The "ni proxy" timer's body, on the run loop.
    void proxyNetworkInfoTimerFired(VRunLoop* loop, int32_t timer);

    int32_t mode() const { return m_mode; }
    bool isStopped();
    int32_t sessionState();
    bool helloReceived();
    bool usesVarintFraming();
    bool isNewClient();
    int32_t intent();
    bool isVirtualOrRDPSession();
    VSmartPtr<VString> selectedSessionID();
    // A copy: the handling thread may replace it meanwhile.
    KTPClientInfo clientInfo();
    VSmartPtr<KTPTransportSrc> transportSrc();
    VSmartPtr<KTPTransportDest> transportDest();
    bool isEncrypted();
    // Read without the lock, so that a host may count its unauthenticated
    // connections under its own mutex.
    bool isAuthenticated();
    bool authAttempted();
    VSmartPtr<KTPServerAuthCredentials> credentials();
    // The monotonic time of the last granted authentication, 0 before one.
    int64_t authenticationTime();
    bool needStartUserAgent();
    // The 64 random bytes made at construction that a granted viewer gets
    // as its session token (to come back with), and the login session that
    // setSessionInfo named.
    VSmartPtr<VData> sessionToken();
    VSmartPtr<VString> targetSessionID();

    // Timer bodies, on the run loop (public so that tests can tick them with
    // a clock of their own).
    void pingTimerFired(VRunLoop* loop, int32_t timer);
    // Closes a connection whose hello or granted authentication is later
    // than the parameters allow (helloTimeout, authTimeout).
    void preAuthTimerFired(VRunLoop* loop, int32_t timer);
    bool isPreAuthTimerRunning();
    void networkInfoTimerFired(VRunLoop* loop, int32_t timer);
    bool isPingTimerRunning();
    bool isNetworkInfoTimerRunning();

    void setClockForTesting(Clock clock);
    void setDelayedStopSecondsForTesting(double seconds);
    // The stored login-session list and the encryption flag, which the
    // authentication steps set.
    void setSessionListForTesting(const VSmartPtr<VArray>& sessions);
    void setEncryptedForTesting(bool encrypted);
    void setAuthenticatedForTesting(bool authenticated);
    void setAuthenticationTimeForTesting(int64_t time);
    void setIntentForTesting(int32_t intent);

    VCallback<VSmartPtr<KTPServer>> intentReceived;
    VCallback<VSmartPtr<KTPServer>, VSmartPtr<KTPServerAuthCredentials>> authRequested;
    VCallback<VSmartPtr<KTPServer>, VSmartPtr<KTPServerAuthCredentials>, VSmartPtr<VString>> userAgentNeeded;
    VCallback<VSmartPtr<KTPServer>> clientInfoReceived;
    VCallback<VSmartPtr<KTPServer>, int32_t> askAuthAnswered;
    VCallback<VSmartPtr<KTPServer>> channelOpened;
    VCallback<VSmartPtr<KTPServer>, bool> sessionStateChanged;
    VCallback<VSmartPtr<KTPServer>, int32_t> failed;

private:
    int64_t now() const { return m_clock(); }
    VResult handleHello(const uint8_t* body, uint64_t length);
    VResult handleClientInfo(const uint8_t* body, uint64_t length);
    VResult handleSessionList();
    VResult handleSelectSession(const uint8_t* body, uint64_t length);
    VResult handleAuthenticationRecord(int32_t type, const uint8_t* body, uint64_t length);
    VResult handleIntent(const uint8_t* body, uint64_t length);
    VResult handleAuthRequest(const uint8_t* body, uint64_t length);
    VResult handleDHAnswer(int32_t type, const uint8_t* body, uint64_t length);
    VResult handleStartEncryption(int32_t type, const uint8_t* body, uint64_t length);
    VResult sendChallenge(KTPServerAuthDH* exchange);
    VResult refuseMethod(const char* logLine);
    VSmartPtr<KTPServerAuthCredentials> makeCredentials(int32_t type);
    // The credentials dictionary the service gives an agent link: the
    // session's user information with its limits on top.
    VSmartPtr<VDictionary> proxyCredentialsInfo();
    // The credentials of a new link; linkAsks for a link to an agent the
    // host found for an ask-the-user method, whose local user is asked
    // again (a link remade for the same session carries the grant the
    // service holds).
    void sendProxyCredentials(bool linkAsks);
    // Under the lock: queues a packet for the agent on the link that runs,
    // written after this thread's outermost release. A write may wait for an
    // agent that does not read, which the lock must not.
    void sendToAgent(std::function<void(KTPServerUserProxyR2U*)> send);
    void sendCredentialsToAgent(int32_t method);
    void flushAgentOutbox();
    void agentOpenFailed(KTPServerUserProxyR2U* link);
    void presentCredentials(const VSmartPtr<KTPServerAuthCredentials>& credentials);
    VResult handleSessionRecord(int32_t type, const uint8_t* body, uint64_t length);
    VResult handleOpenChannel(const uint8_t* body, uint64_t length);
    VResult handleCloseChannel(const uint8_t* body, uint64_t length);
    VResult sendOpenResult(int64_t channel, int32_t error);
    bool refusesForMissingAuth(KTPServerModule* module);
    void registerModuleChannel(KTPServerModule* module, int64_t channel);
    void startModule(const VSmartPtr<KTPServerModule>& module, int64_t channel);
    void onModuleFailure(VSmartPtr<KTPServerModule> module, int32_t code, VSmartPtr<VString> text);
    void moduleFailed(VSmartPtr<KTPServerModule> module, int32_t code, VSmartPtr<VString> text);
    void notifySessionActive(bool flag);
    void connectProxy();
    VResult handleStartRelay(const uint8_t* body, uint64_t length);
    VResult handleVirtualDispatcher();
    void channelZeroAccepted(VSmartPtr<VServerSocket> server, int32_t result, VSmartPtr<VSocket> socket);
    void relayAccepted(VSmartPtr<VServerSocket> server, int32_t result, VSmartPtr<VSocket> socket);
    void startRelay(VSmartPtr<VInputStream> input, VSmartPtr<VOutputStream> output, bool inPlace);
    void acceptedRelayFailed(KTPRelayServer* relay, int32_t code);
    void inPlaceRelayFailed(KTPRelayServer* relay, int32_t code);
    // Makes the link to the agent, true for the call that made it.
    bool startProxy(bool linkAsks);
    // With no lock held: the connected socket of the agent's user server,
    // owned by peerUser when that is not -1, or null.
    VSmartPtr<VSocket> connectToAgent(const VSmartPtr<VSocketEndpoint>& endpoint, int64_t peerUser);
    void stopProxy();
    void dropProxy();
    void onProxyLinkFailure(int32_t code);
    void proxyLinkFailed(int32_t code);
    void onProxyNetInfoRequest(int64_t interval);
    void proxyNetInfoRequested(int64_t interval);
    void onProxyAskAuthAnswer(int32_t result);
    void proxyAskAuthAnswered(int32_t result);
    void onProxySAS();
    void onProxyStateChange(bool set, VSmartPtr<VString> text);
    void proxyStateChanged(bool set, VSmartPtr<VString> text);
    void onProxyCurtainQuery();
    void proxyCurtainQueried();
    void onProxyUserFailure(int32_t code);
    void proxyUserFailed(int32_t code);
    // Under the lock: queue a record for the viewer, written after this
    // thread's outermost release (a write may wait for a viewer that does
    // not read, which the lock must not); a full queue fails the session.
    VResult sendRecord(int32_t type, const KTPMessage& record);
    VResult sendEmptyRecord(int32_t type);
    VResult queueViewerRecord(int32_t type, const uint8_t* body, uint64_t length);
    // Writes the queued records in order unless another thread is writing
    // them; with wait, returns only once they are all written.
    void writeViewerRecords(bool wait);
    void closeOnRequest(const char* logLine, int32_t code, const char* text);
    void delayedStop();
    void startTimersForChannel();
    void cancelTimers();

    // Listeners of the transport, each posted to the run loop.
    void onTransportPacket(int32_t type, const uint8_t* body, uint64_t length);
    void onSrcFailure(int32_t code);
    void onDestFailure(int32_t code);
    void onPeerInfo(VSmartPtr<VDictionary> info);
    void onCredentials(int32_t method, VSmartPtr<VDictionary> info);
    void srcFailed(int32_t code);
    void destFailed(int32_t code);
    void peerInfoReceived(VSmartPtr<VDictionary> info);
    void credentialsReceived(int32_t method, VSmartPtr<VDictionary> info);
    void injectSASNotification(VNotification* notification);

    // Raises a signal after this thread's outermost release of the lock (at
    // once without the lock), holding the server until then.
    template <class Signal, class... Args> void raise(Signal& signal, Args... arguments)
    {
        VSmartPtr<KTPServer> protectedThis(this);
        m_lock.defer([protectedThis, &signal, arguments...] { signal.invoke(protectedThis, arguments...); });
    }
    // Lets go of a module or a relay no longer listed: after this thread's
    // outermost release of the lock its listener is removed (a removal
    // waits for a call under way, which may be waiting for the lock) and it
    // is stopped (a stop may wait for a thread of its own that is calling
    // into this server). Its failures meanwhile find it unlisted and are
    // ignored.
    void retireAfterRelease(const VSmartPtr<KTPServerModule>& module);
    void retireAfterRelease(const VSmartPtr<KTPRelayServer>& relay);
    // Stops the server; true for the call that did.
    bool stopOnce();
    void updateFirstRelayPort();
    bool lockAvailable();

    // Held while a record, a timer or a host operation is handled. Under it
    // no signal is raised (raise defers it past the release) and only the
    // server's own parts are called, none of which calls back into it.
    VOutboxMutex m_lock;
    // Guards the fields that hosts read from under their own locks; taken
    // last and never held across a call.
    std::mutex m_stateLock;
    const int32_t m_mode;
    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VInputStream> m_input;
    VSmartPtr<VOutputStream> m_output;
    VSmartPtr<VSocket> m_listeningSocket;
    VSmartPtr<KTPServerParams> m_params;
    VSmartPtr<KTPTransportSrc> m_src;
    VSmartPtr<KTPTransportDest> m_dest;
    VSmartPtr<MNetworkRateInfo> m_rateInfo;
    VSmartPtr<VMutableArray> m_modules;
    // What the session's modules may hold together in frames not yet
    // complete.
    VSmartPtr<KTPReceiveBudget> m_receiveBudget = newObject<KTPReceiveBudget>();
    VSmartPtr<VMutableArray> m_relays;
    KTPMessage m_placeholderRecord;

    bool m_varintFraming = false;
    bool m_newClient = false;
    bool m_helloReceived = false;
    int32_t m_clientMajor = 0;
    int32_t m_clientMinor = 0;
    int32_t m_clientPatch = 0;

    bool m_encrypted = false;
    bool m_authRequired = false;
    bool m_authRequiredForRemoteControl = false;
    std::atomic<bool> m_authenticated { false };
    bool m_authAttempted = false;
    // Mode 0: the service said the session may use file transfer only.
    bool m_fileTransferOnly = false;
    int64_t m_startTime = 0;
    int64_t m_helloTime = 0;
    std::atomic<int32_t> m_intent { kKTPIntentNone };
    int32_t m_requestedMethod = -1;
    int32_t m_encryptionKind = 0;
    // The working method list, once sent.
    bool m_methodsSent = false;
    std::vector<int32_t> m_methods;
    VSmartPtr<KTPServerAuthDH> m_dh;
    VSmartPtr<KTPServerAuthDH2> m_dh2;
    VSmartPtr<KTPServerAuthCredentials> m_credentials;
    bool m_hasSessionSecret = false;
    uint8_t m_sessionSecret[kSessionSecretLength] = {};
    std::atomic<int64_t> m_authTime { 0 };
    bool m_needStartUserAgent = false;

    int64_t m_pendingChannel = -1;
    std::vector<uint8_t> m_pendingParameters;
    std::map<int64_t, std::string> m_channelParameters;
    bool m_netInfoRequested = false;
    bool m_acksRequested = false;
    VSmartPtr<KTPServerUserProxyR2U> m_proxyR2U;
    // Packets for the agent, queued under m_lock in the order made; the
    // queue's lock is taken last and never held across a call. The send
    // lock is held only by the thread that writes the queue, across the
    // writes, so the packets leave in the queue's order.
    struct AgentPacket {
        VSmartPtr<KTPServerUserProxyR2U> link;
        std::function<void(KTPServerUserProxyR2U*)> send;
    };
    std::mutex m_agentOutboxLock;
    std::deque<AgentPacket> m_agentOutbox;
    std::mutex m_agentSendLock;
    // Records for the viewer, queued under m_lock in the order made, each
    // with the sending half it was made for. The queue's lock is taken last
    // and never held across a write; the flag marks the one thread writing,
    // which takes the queue to its end.
    struct ViewerRecord {
        VSmartPtr<KTPTransportDest> dest;
        int32_t type = 0;
        std::vector<uint8_t> body;
    };
    std::mutex m_viewerOutboxLock;
    std::condition_variable m_viewerWritten;
    std::deque<ViewerRecord> m_viewerOutbox;
    uint64_t m_viewerOutboxBytes = 0;
    bool m_viewerWriting = false;
    VSmartPtr<KTPServerUserProxyU2R> m_proxyU2R;
    VSmartPtr<KTPTransportSrc> m_proxySrc;
    VSmartPtr<VSocketEndpoint> m_proxyEndpoint;
    int64_t m_proxyPeerUser = -1;
    uint16_t m_relayPort = 0;
    std::atomic<uint16_t> m_firstRelayPort { 0 };
    VSmartPtr<VSocketDispatcherVirtual> m_dispatcher;
    VSmartPtr<VSocketVirtual> m_channelZeroSocket;
    int32_t m_relayEncryption = 0;
    KTPClientInfo m_clientInfo;
    VSmartPtr<VArray> m_sessions;
    VSmartPtr<VString> m_selectedSession;
    bool m_virtualOrRDPSession = false;
    // The three under m_stateLock.
    VSmartPtr<VString> m_sessionDescription;
    VSmartPtr<VObject> m_sessionObject;
    bool m_lockAvailable = false;

    VRunLoopTimer m_networkInfoTimer;
    VRunLoopTimer m_proxyNetworkInfoTimer;
    VRunLoopTimer m_pingTimer;
    VRunLoopTimer m_preAuthTimer;
    int64_t m_pingSentTime = 0;

    // Read without the lock: the agent server asks every server for it under
    // its own mutex while a server may be calling out to it under this one.
    std::atomic<int32_t> m_sessionState { kSessionNew };
    bool m_stopped = true;
    bool m_stopDone = false;
    double m_delayedStopSeconds = kDelayedStopSeconds;
    Clock m_clock;
};
