#pragma once

#include "agent/KTAgentAccessCodeSettings.h"
#include "agent/KTAgentKickstarter.h"
#include "platform/mac/ScreenLocker/VScreenLocker.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"
#include "agent/KTAgentSettings.h"
#include "service/server/KTATimeBan.h"
#include "service/server/KTAgentServerAuthRequest.h"
#include "service/server/KTAgentServerSessionInfo.h"
#include "service/server/MKTAgentServer.h"
#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/base/VCallback.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VOutboxMutex.h"
#include "foundation/threads/VRunLoop.h"
#include "foundation/threads/VThread.h"
#include "foundation/modules/HTTPProto/VHTTPAsyncServer.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "platform/mac/Bonjour/VBonjourPublisher.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class KTAgentConnNotifier;
class KTAgentSessionSnapshot;
class KTGSConnection;
class KTHyperClock;
class KTHyperConnection;
class KTHyperSettings;
class KTHyperTimer;
class VHTTPAsyncServer;
class VHTTPRequest;
class VInputStream;
class VNotification;
class VSocketEndpoint;
class VOutputStream;
class VServerSocket;
class VSocketAddress;
class VSocketEndpoint;
class VSocket;
class VWebSocketInputStream;
class VWebSocketOutputStream;

// The service's server for incoming remote sessions. Every viewer's stream
// becomes a protocol server (KTPServer) with the authentication policy of its
// kind of connection; the agent server then decides each authentication:
// banned parties are refused, attempts that follow a failure are spaced one
// per second, credentials are checked by type and failures counted into the
// time bans.
//
// Thread: start runs the thread "KTAgentServer" with its own run loop, on
// which the "pendingauth" timer and the protocol servers live. One recursive
// mutex guards every field; every operation and every handler takes it for
// its whole run, whichever thread the protocol transport calls on. stop ends
// the thread and its protocol servers but keeps the bans, the queues and the
// authenticated parties, so a later start carries on with them.
//
// Calls out: under the mutex the agent server only decides and reads. Every
// call that acts on a protocol server (an answer, a method list, the link to
// an agent, a stop, a removal of its listeners) and every signal of its own
// is queued on the mutex (VOutboxMutex) and made by the same thread once it
// has let go of it. From a protocol server it reads under the mutex only the
// facts that take no lock held across a call (KTPServer says which), and
// setSessionInfo, which takes the server's lock only to store. Protocol
// servers raise their signals with no lock held, so the order is always
// agent server, then protocol server. The system password check runs on a
// worker of the thread pool with no lock held; its verdict is posted back to
// the server's run loop (before start, it is made on the calling thread once
// the mutex is let go). So do the user look-ups of an accepted system
// account (whose sessions it owns, who is an administrator): the decision
// under the mutex reads a snapshot of the sessions (KTAgentSessionSnapshot)
// that holds the answers, for every accepted viewer. A pass of the agent
// queue creates its login sessions, makes its look-ups and reads the screen
// locker after the mutex is let go, then decides under it from what it read;
// the agents it would hand a viewer to are probed (a connect of up to 0.5 s)
// with no lock held, and the requests that waited for a probe are decided
// again under the mutex. The screen locker and the sessions' readings of a
// screen lock or of a console disconnect are made after the release as well.
// Under the mutex the agent server still reads its settings and time bans,
// which have no lock of their own. The kick-starter, which takes its own lock
// and reads the sessions, is asked for agents after the release, and its
// refusal is taken under the mutex again.
//
// Direct connections: while "enable_direct_connections" and the direct
// settings allow them, a TCP listener on "direct_port" and one VUDP listener
// per interface address (re-scanned every 5 s) take viewers of the local
// network, checked against the allow and deny lists, and the two are
// announced as "_zira._tcp." and "_zira._udp.". The listeners, the interface
// timer, the announcements and the local web-socket server all live on the
// server's thread.
//
// Brokered connections: connectTunnel lists a peer connection set-up
// (KTHyperConnection) and starts it on the server's thread; once
// established its stream becomes a protocol server of hubServers.
//
// Session records: every session that reached its login session keeps a
// record under its protocol server's token, which outlives a dropped
// connection for "zira_session_reconnect_timeout" seconds ("sessexpire"
// checks every second). From the records and the active servers come the
// remote clients of the agent applications and the list that the connection
// notifier reports to the hub. The screen lock of one viewer is held until
// that viewer unlocks or ends.
//
// Ownership: the agent server holds its protocol servers and peer connection
// set-ups and subscribes to their events; stop (and the destructor) drop
// those subscriptions.
class KTAgentServer : public MKTAgentServerDesktop {
    V_OBJECT(KTAgentServer, MKTAgentServerDesktop)
public:
    using Clock = std::function<int64_t()>;

    // Attempts that follow a failure by less than this wait for a tick.
    static constexpr int64_t kAuthSpacingMicros = 1000000;
    static constexpr double kPendingAuthInterval = 1.0;
    // Bounds of the pending queue, per party and in total.
    static constexpr size_t kMaxPendingPerParty = 16;
    static constexpr size_t kMaxPendingTotal = 256;
    // The answer to a viewer that finds a queue full: the service is busy,
    // the viewer may try again later (not a ban).
    static constexpr int32_t kAuthResultBusy = -11;
    // System password checks running at once on workers; the others wait,
    // up to kMaxPendingTotal.
    static constexpr int32_t kMaxPasswordChecks = 2;
    // The key under which web-socket viewers whose address is unknown are
    // banned and spaced; one whose address is known shares the record of
    // that address with its direct connections.
    static constexpr const char* kLocalWebSocketPartyKey = "ws://localhost";
    static constexpr int32_t kErrorSessionLimit = -10138;
    static constexpr int32_t kErrorDisplayCaptured = -10125;
    static constexpr double kSessionExpireInterval = 1.0;
    // 9997 to 10019, the ports the set-up tries when the settings name none.
    static constexpr int64_t kFirstDefaultHyperPort = 9997;
    static constexpr int64_t kLastDefaultHyperPort = 10019;

    KTAgentServer();
    ~KTAgentServer() override;

    // MKTAgentServerDesktop.
    void start() override;
    void stop() override;
    void setSessionAgents(const VSmartPtr<VObject>& agents) override;
    void setSettings(const VSmartPtr<KTAgentSettings>& settings, bool chatEnabled, bool informerDisabled) override;
    void setLocalServices(const VSmartPtr<VObject>& services) override;
    // The agent object that the printer channel of every session served here
    // asks for the virtual printer (an MKTAgentPrinterManager), or null.
    void setPrinterAgent(const VSmartPtr<VObject>& agent);
    void connectTunnel(const VSmartPtr<VString>& token, const VSmartPtr<VArray>& tunnels,
        const VSmartPtr<VString>& hubSessionID, const VSmartPtr<KTPServerParams>& params) override;
    void sessionAction(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& action,
        const VSmartPtr<VObject>& parameter) override;

    // The options of one set-up from the settings and the parameters: the
    // port lists of "listen_udp_ports" and "listen_tcp_ports" (elements that
    // are no integer port 1-65535 are skipped and logged), UDP and local TCP
    // by "disable_udp" and "disable_local_tcp", the extra candidates, the
    // hub's cipher and key, the process-wide proxies.
    static VSmartPtr<KTHyperSettings> hyperSettings(const KTAgentSettings* settings, KTPServerParams* params);
    // On the server's thread: hooks the set-up's two signals and starts it.
    void startHyperConnection(VSmartPtr<KTHyperConnection> hyper);
    void onHyperConnectionEstablished(KTHyperConnection* hyper, VSmartPtr<VInputStream> input,
        VSmartPtr<VOutputStream> output);
    void onHyperFailed(KTHyperConnection* hyper, int32_t result);
    size_t hyperConnectionCount();
    VSmartPtr<VArray> hyperConnections();
    // Where the set-ups' timers come from (the run loop's unless set).
    void setHyperClockForTesting(const VSmartPtr<KTHyperClock>& clock);
    // The hub connection of the connection reports (the shared one unless set).
    void setHubConnectionForTesting(const VSmartPtr<KTGSConnection>& connection);

    // The policy of a brokered session: fills the requirement flags, the ask
    // flag and the access code of params from its user info and the settings;
    // answers whether system credentials are offered.
    bool applyBrokeredPolicy(const VSmartPtr<KTPServerParams>& params);
    // The access code of params for direct and brokered sessions (none in
    // mode 2).
    void applyAccessCode(const VSmartPtr<KTPServerParams>& params);
    // The offered method list of a policy, in offer order.
    static VSmartPtr<VArray> authMethodsForParams(KTPServerParams* params, bool allowSystemCredentials);
    static KTAgentAccessCodeSettings accessCodeInfo(const KTAgentSettings* settings);

    // Builds, subscribes and starts the protocol server of one stream.
    VSmartPtr<KTPServer> createProtocolServer(const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output, const VSmartPtr<VSocket>& socket,
        const VSmartPtr<KTPServerParams>& params, bool allowSystemCredentials);
    // A brokered stream whose peer connection is established.
    VSmartPtr<KTPServer> onHyperEstablished(const VSmartPtr<KTPServerParams>& params, const char* modeName,
        const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
        const VSmartPtr<VSocket>& socket);
    // A stream of the local web-socket server, from the peer given if known.
    VSmartPtr<KTPServer> onWebSocketStream(const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output, const VSmartPtr<VSocketEndpoint>& peer = nullptr);

    // Protocol-server events.
    void checkSingleSession(VSmartPtr<KTPServer> server);
    void onAuthRequest(VSmartPtr<KTPServer> server, VSmartPtr<KTPServerAuthCredentials> credentials);
    void onAskAuthResponse(VSmartPtr<KTPServer> server, int32_t result);
    void onStartUserAgentRequest(VSmartPtr<KTPServer> server, VSmartPtr<KTPServerAuthCredentials> credentials,
        VSmartPtr<VString> sessionID);
    void onSessionActive(VSmartPtr<KTPServer> server, bool active);
    void onProtocolServerFinished(VSmartPtr<KTPServer> server, int32_t result);
    // Stops the server and drops it from the lists; its record stays for a
    // reconnection unless the viewer closed (0 or -10108).
    void endSession(const VSmartPtr<KTPServer>& server, int32_t result);
    void onPendingAuthTimer(VRunLoop* loop, int32_t timer);
    // From a password check's worker: its verdict goes to the server's run
    // loop (at once without one), where finishPasswordCheck answers.
    void postPasswordCheckResult(const VSmartPtr<KTAgentServerAuthRequest>& request);
    void finishPasswordCheck(VSmartPtr<KTAgentServerAuthRequest> request);
    // The same for the session look-ups of an accepted system account.
    void postSessionLookup(const VSmartPtr<KTAgentServerAuthRequest>& request);
    void finishSessionLookup(VSmartPtr<KTAgentServerAuthRequest> request);

    // The login sessions a viewer with these credentials may choose from:
    // dictionaries {"sessionID", "username", "domain", "longUsername",
    // "isConsole", "isRoot", "protocol"}, and {"sessionID": "__newSession__"}
    // last when a new login session may be made; none without a console
    // session for credentials other than system ones.
    // The directory's look-ups for them are made before the mutex is taken.
    VSmartPtr<VArray> sessionsForUser(const VSmartPtr<KTPServerAuthCredentials>& credentials);

    // Target login sessions and agent starts. A request waits in the agent
    // queue until the agent application of its login session and role has
    // checked in; the kick-starter is asked once per session (3 s delay) and
    // the wait ends with -3 after 60 s.
    static constexpr double kAgentWaitTimeout = 60.0;
    // How long a viewer waits for an agent that no longer answers to check
    // out before it is handed to that agent all the same.
    static constexpr double kEndingAgentWait = 2.0;
    static constexpr double kKickstartDelay = 3.0;
    static constexpr const char* kNewSessionID = "__newSession__";
    // Queues one pass over the agent queue, made once the mutex is let go:
    // the login sessions it must create and the user look-ups it needs are
    // made with no lock held, then it decides under the mutex from what they
    // found.
    void processAgentAuthQueue();
    void startAgentForRequest(const VSmartPtr<KTAgentServerAuthRequest>& request,
        const VSmartPtr<VSystemSessionsManager>& tracker, VMutableArray* done);
    VSmartPtr<VSystemSession> matchSessionForUser(const VSmartPtr<VSystemSessionsManager>& tracker,
        const VSmartPtr<KTPServerAuthCredentials>& credentials, int32_t* code, const VSmartPtr<VString>& wantedID);
    VSmartPtr<VArray> allowedSessions(const VArray* sessions, const VSmartPtr<VString>& user,
        const VSmartPtr<VObject>& token, bool fileTransfer, bool* userHasSession);
    VSmartPtr<VSystemSession> findVirtualConsoleSession(bool* locked);
    // The user-server endpoint of the checked-in agent (only "unix:" ones),
    // with its session, user, console flag and the uid it checked in with.
    // Given ending, an agent whose socket no longer answers is ending (its
    // check-out is on its way) and is passed over; ending tells that one was.
    // Whether a socket answers is read from the probes of the running queue
    // pass: an agent not yet probed is asked for (the pass probes it with no
    // lock held), and probePending tells that the answer waits for it.
    VSmartPtr<VSocketEndpoint> findSessionAgent(const VSmartPtr<VString>& sessionID, VString* role,
        VSmartPtr<VString>* agentSessionID, VSmartPtr<VString>* agentUser, bool* isConsole, int64_t* agentUID,
        bool* ending = nullptr, bool* probePending = nullptr);
    void startAgentForInformer(const VSmartPtr<VString>& sessionID);
    // The kick-starter refused the request's agent (asked after the
    // release): a request still waiting ends its wait with -4.
    void kickstartRefused(const VSmartPtr<KTAgentServerAuthRequest>& request);
    void checkAuthQueue(VRunLoop* loop, int32_t timer);
    // Ends the agent wait of every request whose 60 s have passed by the
    // server's clock (what the requests' timers do in real time).
    void expireAgentWaits();
    size_t agentAuthQueueCount();
    void setKickstarterForTesting(const VSmartPtr<KTAgentKickstarter>& kickstarter);
    void setSessionsForTesting(const VSmartPtr<VSystemSessionsManager>& sessions);
    void setScreenLockerForTesting(const VSmartPtr<VScreenLocker>& locker);
    // Whether an agent's socket takes a connection (a connect of up to
    // 0.5 s); null restores the real probe.
    using AgentProbe = std::function<bool(const VSmartPtr<VSocketEndpoint>& endpoint)>;
    void setAgentProbeForTesting(AgentProbe probe);

    // Session records.
    void updateSessionInfo(const VSmartPtr<KTPServer>& server, const VSmartPtr<VString>& sessionID,
        const VSmartPtr<KTPServerAuthCredentials>& credentials, int64_t duration);
    // Drops the records disconnected longer than the reconnect time-out;
    // true when one went.
    bool expireSessionInfos();
    void onSessionExpireTimer(VRunLoop* loop, int32_t timer);
    VSmartPtr<KTAgentServerSessionInfo> sessionInfoForToken(const VData* token);
    VSmartPtr<KTAgentServerSessionInfo> sessionInfoForEmail(const VString* email);
    VSmartPtr<KTAgentServerSessionInfo> sessionInfoForServer(const KTPServer* server);
    VSmartPtr<VArray> sessionInfos();
    // The remote client of an authenticated server, for the agent
    // applications; null before authentication.
    VSmartPtr<VDictionary> sessionDictionary(KTPServer* server);
    // One record as the hub sees it.
    VSmartPtr<VDictionary> hubSessionDictionary(const KTAgentServerSessionInfo* record);
    // The remote clients to the agent applications and the records to the
    // connection notifier.
    void updateConnInfo();
    VSmartPtr<KTAgentConnNotifier> connNotifier();

    // Screen locks of viewers, from the protocol servers' "lockScreen" and
    // "unlockScreen" notifications; each answer goes back to the asking
    // server. The screen locker and the sessions are called with no lock
    // held: neither these nor lockScreen and unlockScreen are called under
    // the mutex.
    void onLockScreenRequest(VNotification* notification);
    void onUnlockScreenRequest(VNotification* notification);
    VResult lockScreen(const VSmartPtr<VString>& message, bool* locked);
    VResult unlockScreen();
    VSmartPtr<KTPServer> screenLockHolder();

    // The key of a server's party for bans, spacing and authenticated parties.
    std::string partyKeyForServer(KTPServer* server);

    // Direct connections.
    static constexpr int32_t kListenBacklog = 100;
    static constexpr double kInterfaceRescanInterval = 5.0;
    static constexpr double kAcceptRetryDelay = 0.1;
    // Connections that have not authenticated yet, from one address and in
    // all: a direct or web-socket connection beyond either bound is closed
    // at accept, with one log line a minute. Each must send its hello within
    // the first time and be let in within the second from its hello.
    static constexpr int32_t kMaxUnauthenticatedPerAddress = 16;
    static constexpr int32_t kMaxUnauthenticated = 256;
    static constexpr double kHelloTimeout = 10.0;
    static constexpr double kAuthTimeout = 30.0;
    static constexpr int64_t kRefusalLogInterval = 60000000;
    void setUnauthenticatedLimits(int32_t perAddress, int32_t total);
    void setPreAuthTimeouts(double hello, double auth);
    // Whether one more unauthenticated connection from the address keeps
    // within the bounds; pending counts those of the address (and in all)
    // that the caller holds beside the protocol servers. Logs a refusal.
    bool admitsUnauthenticated(const VSocketAddress* address, int32_t pendingFromAddress = 0,
        int32_t pendingInAll = 0);
    int32_t unauthenticatedCount();
    // A TCP socket on the any-address and port for the local web-socket
    // server, which the server thread starts; before start. 0, or -1 when
    // the port is taken, or the failure to listen.
    [[nodiscard]] VResult listenWebSocket(int32_t port) override;
    // On the server's thread: opens, reopens or closes the listeners and
    // announcements as the settings ask.
    void startDirectListeners();
    void startVUDPListeners();
    void closeDirectListeners();
    void onLocalAccept(VSmartPtr<VServerSocket> listener, int32_t result, VSmartPtr<VSocket> socket);
    void onBonjourPublished(VSmartPtr<VBonjourPublisherService> service, VResult result);
    void onWebSocketOpened(VSmartPtr<VHTTPAsyncServer> server, VSmartPtr<VHTTPRequest> request,
        VSmartPtr<VWebSocketInputStream> input, VSmartPtr<VWebSocketOutputStream> output);
    void onInterfaceTimer(VRunLoop* loop, int32_t timer);
    // The record in DNS TXT wire form: "uid=" and the UID when one is given,
    // "os=macOS", then "ktp=1" and "ktp_ft=1" by the flags. A string longer
    // than 255 bytes cannot be written and is left out.
    static VSmartPtr<VData> bonjourTXTRecord(const VString* uid, bool remoteControl, bool fileTransfer);
    // Whether an address text of the allow or deny list names the address.
    static bool addressListContains(const VArray* list, const VSocketAddress* address);

    // Events.
    VCallback<VSmartPtr<KTAgentServer>, VSmartPtr<KTPServer>, VSmartPtr<KTPServerAuthCredentials>> serverWantsAuth;
    // The local addresses of the VUDP listeners, whenever the set changes.
    VCallback<VSmartPtr<KTAgentServer>, VSmartPtr<VArray>> localUDPEndpointsChanged;
    VCallback<VSmartPtr<KTAgentServer>, VSmartPtr<VArray>> remoteClientsChanged;
    // The screen of that login session is to be locked.
    VCallback<VSmartPtr<KTAgentServer>, VSmartPtr<VString>> lockWorkstationRequested;
    // Every verdict given to a protocol server, after it was given.
    VCallback<VSmartPtr<KTPServer>, int32_t> authAnswered;

    // Inspection and test support.
    bool isRunning();
    VSmartPtr<VThread> thread();
    VSmartPtr<VRunLoop> runLoop();
    KTATimeBan* timeBan() { return m_timeBan.get(); }
    size_t pendingAuthCount();
    bool isPartyAuthenticated(const std::string& key);
    VSmartPtr<VArray> hubServers();
    VSmartPtr<VArray> localServers();
    void setClockForTesting(Clock clock);
    void setAppNapForTesting(const VSmartPtr<VObject>& appNap);
    // A record of a session that has no server: {"user" (its e-mail), "sessionID"}.
    void setSessionRecordForTesting(const VSmartPtr<VData>& token, const VSmartPtr<VDictionary>& record);

    void disableAppNap();
    void enableAppNapIfIdle();

    // Inspection of the direct listeners (copies, under the mutex).
    int32_t tcpPort();
    int32_t vudpPort();
    VSmartPtr<VSocketEndpoint> tcpListenerEndpoint();
    VSmartPtr<VArray> vudpListenerEndpoints();

private:
    void threadMain();
    void queuePasswordCheck(const VSmartPtr<KTAgentServerAuthRequest>& request);
    void startPasswordChecks();
    void runAgentQueuePass();
    struct ScreenLockState;
    // Under the mutex: the requests' created sessions taken in, then the
    // queue decided from the pass's snapshot.
    void decidePass(const VSmartPtr<KTAgentSessionSnapshot>& snapshot, const ScreenLockState& lockState,
        const std::vector<VSmartPtr<KTAgentServerAuthRequest>>& creations,
        const std::vector<std::pair<VResult, VSmartPtr<VString>>>& created);
    void decideAgentQueue(const VSmartPtr<VSystemSessionsManager>& tracker);
    // Takes the finished requests out of the agent queue.
    void removeDoneRequests(VMutableArray* done);
    // The sessions offered to credentials, from a tracker whose answers need
    // no look-up (a snapshot for system accounts).
    VSmartPtr<VArray> offeredSessions(const VSmartPtr<KTPServerAuthCredentials>& credentials,
        const VSmartPtr<VSystemSessionsManager>& tracker);
    // The account names whose ownership a decision for credentials asks.
    static std::vector<VSmartPtr<VString>> usersOf(const VSmartPtr<KTPServerAuthCredentials>& credentials);
    // Offers the accepted viewer its sessions; for a system account the
    // look-ups are made on a worker first (sessions null), or were made by
    // its password check (sessions given).
    void offerSessions(const VSmartPtr<KTPServer>& server, const VSmartPtr<KTPServerAuthCredentials>& credentials,
        const VSmartPtr<VSystemSessionsManager>& sessions);
    void decideAuth(const VSmartPtr<KTPServer>& server, const VSmartPtr<KTPServerAuthCredentials>& credentials);
    void acceptAuth(const VSmartPtr<KTPServer>& server, const VSmartPtr<KTPServerAuthCredentials>& credentials,
        const VSmartPtr<VSystemSessionsManager>& sessions = nullptr);
    void finishAuth(const VSmartPtr<KTPServer>& server, const std::string& party, int32_t code);
    void answer(const VSmartPtr<KTPServer>& server, int32_t code, const VSmartPtr<VArray>& sessions, bool flag);
    void armPendingAuthTimer();
    // Both made after the mutex is let go (see the class comment).
    void unsubscribe(KTPServer* server);
    void stopServer(KTPServer* server);
    void linkToAgent(const VSmartPtr<KTPServer>& server, const VSmartPtr<VSocketEndpoint>& endpoint, int64_t agentUID);
    void sendCurtainStatus(const VSmartPtr<KTPServer>& server, int32_t result, bool locked);
    void deliverClients(uint64_t generation, const VSmartPtr<VArray>& clients);
    void endAgentWait(const VSmartPtr<KTPServer>& server, int32_t code);
    void expireRequest(const VSmartPtr<KTAgentServerAuthRequest>& request);
    void armAgentWait(const VSmartPtr<KTAgentServerAuthRequest>& request, const char* name);
    void onSessionsChanged(VNotification* notification);
    // The snapshot of the running queue pass, else the live tracker.
    VSmartPtr<VSystemSessionsManager> sessionTracker();
    VSmartPtr<VSystemSessionsManager> liveSessionTracker();
    VSmartPtr<KTAgentKickstarter> kickstarter();
    VSmartPtr<VDictionary> sessionListEntry(const VSystemSession* session);
    void armLocalAccept(const VSmartPtr<VServerSocket>& listener, const char* name);
    void retryLocalAccept(VSmartPtr<VServerSocket> listener);
    void closeVUDPListeners();
    void withdrawAnnouncements();
    void startWebSocketServer();
    void stopDirectWork();
    VSmartPtr<VBonjourPublisherService> announce(VBonjourPublisher* publisher, const char* type, int32_t port,
        const VSmartPtr<VData>& txt);

    // Every locker of the members is an outbox locker: what is deferred on
    // the mutex runs after the outermost release. Under it no signal is
    // raised, no delegate called and no lock-holding object called, except
    // the leaves the class comment names: collect under it, call after.
    using VMutexLocker = VOutboxLocker;
    VOutboxMutex m_mutex;
    // The remote-client lists made (under m_mutex) and delivered (under
    // m_clientsDelivery, which is held while the listeners run and never
    // taken under m_mutex).
    uint64_t m_clientsGeneration = 0;
    std::mutex m_clientsDelivery;
    uint64_t m_clientsDelivered = 0;
    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VObject> m_appNap;
    bool m_appNapDisabled = false;
    int32_t m_tcpPort = -1;
    int32_t m_vudpPort = -1;
    VSmartPtr<VMutableArray> m_hyperConnections;
    VSmartPtr<VMutableArray> m_hubServers;
    VSmartPtr<VMutableArray> m_localServers;
    std::set<KTPServer*> m_webSocketServers;
    VSmartPtr<KTPServer> m_screenLockHolder;
    // The server whose lock is being shown (with no lock held), and whether
    // it ended meanwhile.
    VSmartPtr<KTPServer> m_screenLockPending;
    bool m_screenLockPendingEnded = false;
    VSmartPtr<VThread> m_thread;
    VSmartPtr<VDictionary> m_sessionAgents;
    VSmartPtr<VMutableArray> m_agentAuthQueue;
    VSmartPtr<KTAgentSettings> m_settings;
    bool m_chatEnabled = false;
    VSmartPtr<VArray> m_localServices;
    VSmartPtr<VObject> m_printerAgent;
    VSmartPtr<VMutableDictionary> m_sessionInfos;
    VSmartPtr<KTATimeBan> m_timeBan;
    std::set<std::string> m_authenticatedParties;
    int64_t m_lastAuthFailureTime = 0;
    VSmartPtr<VMutableArray> m_pendingAuthQueue;
    VSmartPtr<VMutableArray> m_passwordCheckQueue;
    int32_t m_passwordChecksRunning = 0;
    VRunLoopTimer m_pendingAuthTimer;
    bool m_informerDisabled = false;
    VSmartPtr<KTAgentConnNotifier> m_connNotifier;
    VSmartPtr<KTHyperTimer> m_sessionExpireTimer;
    VSmartPtr<KTHyperClock> m_hyperClock;
    VSmartPtr<KTGSConnection> m_hubConnectionForTesting;
    bool m_observingLocks = false;
    // The peer of each direct server, for the remote-client dictionaries.
    std::map<const KTPServer*, VSmartPtr<VSocketEndpoint>> m_peerEndpoints;
    // The peer address of each direct and web-socket server, kept until it
    // ends; those not yet authenticated count against the bounds.
    std::map<const KTPServer*, std::string> m_directAddresses;
    int32_t m_maxUnauthenticatedPerAddress = kMaxUnauthenticatedPerAddress;
    int32_t m_maxUnauthenticated = kMaxUnauthenticated;
    double m_helloTimeout = kHelloTimeout;
    double m_authTimeout = kAuthTimeout;
    int64_t m_lastRefusalLog = 0;
    bool m_refusalLogged = false;
    int64_t m_refusedSinceLog = 0;
    // Set by setClockForTesting: the protocol servers read the same clock.
    bool m_clockForTesting = false;
    VSmartPtr<KTAgentKickstarter> m_kickstarter;
    VSmartPtr<VSystemSessionsManager> m_sessions;
    // While a pass of the agent queue decides, the sessions it looked up,
    // the screen locker's state it read, the answers of the agents' sockets
    // it probed (by "ep1" URL), and the probes and requests that wait for
    // one.
    VSmartPtr<VSystemSessionsManager> m_passSnapshot;
    struct ScreenLockState {
        bool locked = false;
        VSmartPtr<VString> sessionID;
    };
    const ScreenLockState* m_passLockState = nullptr;
    const std::map<std::string, bool>* m_passProbes = nullptr;
    std::map<std::string, VSmartPtr<VSocketEndpoint>> m_passProbesWanted;
    std::vector<VSmartPtr<KTAgentServerAuthRequest>> m_passProbeWaiting;
    AgentProbe m_agentProbe;
    bool m_agentQueuePassQueued = false;
    VSmartPtr<VScreenLocker> m_screenLocker;
    std::set<KTPServer*> m_activeServers;
    bool m_observingSessions = false;
    Clock m_clock;
    VSmartPtr<VServerSocket> m_tcpListener;
    // Null while the VUDP listeners were never opened or have been closed.
    VSmartPtr<VMutableArray> m_vudpListeners;
    VRunLoopTimer m_interfaceTimer;
    VSmartPtr<VBonjourPublisherService> m_tcpAnnouncement;
    VSmartPtr<VBonjourPublisherService> m_udpAnnouncement;
    VSmartPtr<VServerSocket> m_webSocketListener;
    VSmartPtr<VHTTPAsyncServer> m_httpServer;
    // Listeners whose failed accept is logged and not yet recovered.
    std::set<VServerSocket*> m_acceptRetrying;
};
