#pragma once

#include "Engine/KTP/Server/KTPServerParams.h"
#include "agent/KTAgentSettings.h"
#include "agent/MKTAgent.h"
#include "agent/MKTAgentSessionAgents.h"
#include "service/server/MKTAgentServer.h"
#include "foundation/base/VCallback.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VMutex.h"
#include "platform/mac/Bonjour/VBonjourPublisher.h"
#include "service/discovery/KTAgentServiceUpdater.h"

#include <cstdint>
#include <functional>

class KTATask;
class KTATimeBan;
class KTAgentServer;
class KTGSConnection;
class KTGSConnectivityCheck;
class KTGSMessage;
class KTPServer;
class KTPServerAuthCredentials;
class VTimer;

// The service's agent: the MKTAgent that the RPC server forwards every agent
// request to. It holds the settings in force, drives the shared hub
// connection (configured, registered and followed through its states), keeps
// the long poll "agentaction" going while the hub connection is Connected and
// dispatches the hub's actions, creates and drives the server for incoming
// sessions (the class registry's "MKTAgentServer"; without one there are no
// remote sessions), and raises the MKTAgent signals.
//
// The hub connection, its messages, the poll and the timers belong to the
// main thread; commands that arrive on another thread (the RPC server's) are
// moved there, and the accessors read under the agent's mutex. One agent per
// service, made by the RPC server; stop (also run by the destructor) lets go
// of the hub connection and the agent server.
class KTAgent : public VObject, public MKTAgent, public MKTAgentSessionAgents {
    V_OBJECT(KTAgent, VObject, MKTAgent, MKTAgentSessionAgents)
public:
    static constexpr double kActionPollTimeout = 90.0;
    static constexpr double kAccessCodeInterval = 60.0;
    static constexpr double kTaskTimeout = 60.0;
    static constexpr int32_t kBonjourPort = 5850;
    // The party of a brokered session whose request names no requester.
    static constexpr const char* kUnknownRequester = "unknown-requester";

    using AuthRequestSignal = VCallback<VSmartPtr<KTPServer>, VSmartPtr<KTPServerAuthCredentials>>;

    KTAgent();
    KTAgent(const VSmartPtr<VString>& productID, const VSmartPtr<VString>& clientName,
        const VSmartPtr<VString>& productVersion, const VSmartPtr<VArray>& capabilities,
        const VSmartPtr<KTAgentSettings>& settings);
    ~KTAgent() override;

    // MKTChatDelegate.
    bool isConnected() override;
    bool isLoggedIn() override;
    bool isHubActive() override;
    VSmartPtr<VString> selfUID() override;
    void sendChatPacket(const VSmartPtr<VDictionary>& packet) override;

    // MKTAgent.
    void startSession() override;
    void stopSession() override;
    KTAgentState connectionState() override;
    void start() override;
    void stop() override;
    void setSettings(const VSmartPtr<KTAgentSettings>& settings) override;
    void setLocations(int32_t status, const VSmartPtr<VArray>& locations) override;
    void crashDaemon() override;
    void sendTaskResults(const VSmartPtr<VDictionary>& results) override;
    void renameMachine(const VSmartPtr<VString>& name) override;
    void changeComputerID() override;
    void sessionAction(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& action,
        const VSmartPtr<VObject>& actionParam) override;
    bool isRunning() override;
    VSmartPtr<VString> machineUID() override;
    VSmartPtr<VString> machineName() override;
    VSmartPtr<KTAgentSettings> settings() override;
    VSmartPtr<VString> productID() override;
    VSmartPtr<VString> productVersion() override;
    VSmartPtr<VArray> services() override;
    VSmartPtr<VArray> remoteClients() override;
    VSmartPtr<VArray> localUDPEndpoints() override;
    void checkGatewayRequest(const VSmartPtr<VURL>& url, const VSmartPtr<VObject>& requester) override;
    void checkLoginPassRequest(const VSmartPtr<VString>& username, const VSmartPtr<VString>& password,
        const VSmartPtr<VObject>& requester) override;
    void launchGUIAgent(const VSmartPtr<VObject>& sessionID, const VSmartPtr<VObject>& params) override;

    // MKTAgentSessionAgents.
    void setSessionAgents(const VSmartPtr<VDictionary>& agents) override;

    // Whether two settings differ in what decides the hub connection (the
    // gateway, the appcast, the proxy and whether cloud connections are on).
    static bool networkSettingsDiffer(const KTAgentSettings* a, const KTAgentSettings* b);
    // The permissions that go to the hub with "register".
    static VSmartPtr<VMutableDictionary> hubPermissions(const KTAgentSettings* settings);

    // The hub's request to ask the local user (protocol server, credentials).
    AuthRequestSignal& authRequestSignal() { return m_authRequest; }

    // The long poll and its replies (main thread).
    void startActionPoll(bool renew);
    void onAgentActionReply(KTGSMessage* message, VSmartPtr<VDictionary> reply);
    void onAgentActionTimeout(KTGSMessage* message);

    // Reports to the hub (main thread): the local endpoints after every
    // discovery pass, the login sessions on every change, the location when
    // an agent application answers; one request of each kind at a time, and
    // again after every reconnection.
    void localEndpoints(VSmartPtr<KTAgentServiceUpdater> updater, VSmartPtr<VArray> localServices);
    void onSystemSessionsChanged();
    VSmartPtr<VArray> systemSessionsList();
    void sendPendingUpdates();
    // The process-wide proxy of the settings' "proxy_mode".
    void applyProxySettings(const KTAgentSettings* settings);
    // Announces the service by Bonjour while it is connected to the hub and
    // the settings allow it; withdraws the announcement otherwise.
    void updateBonjour();

    // Hub tasks (main thread): the permission gate, then the task runs here or
    // goes to the GUI agent of a login session.
    void performTaskAction(const VSmartPtr<VDictionary>& action);
    bool startTask(const VSmartPtr<VDictionary>& action);
    // The screen lock of a login session, run by that session's agent.
    void onTaskWantsSessionAgent(const VSmartPtr<VString>& systemSessionID);
    // Whether the settings permit the hub task.
    static bool taskPermitted(const KTAgentSettings* settings, const VString* action);
    // The password checks' bans, per requesting uid.
    static constexpr double kPasswordCheckSpacing = 1.0;
    static constexpr int32_t kPasswordCheckBanned = -8;

    // Inspection and test support.
    VSmartPtr<KTAgentServiceUpdater> serviceUpdater() const { return m_servicesUpdater; }
    VSmartPtr<VBonjourPublisherService> bonjourService() const { return m_bonjourService; }
    VSmartPtr<VArray> hubServices() const { return m_services; }
    VSmartPtr<VDictionary> runningTasks() const;
    VSmartPtr<KTGSConnectivityCheck> gatewayCheck() const;
    // The monotonic clock, in microseconds, of the password checks' spacing
    // and bans.
    void setPasswordCheckClockForTesting(std::function<int64_t()> clock);
    double actionTimestamp() const { return m_actionTimestamp; }
    VSmartPtr<KTGSMessage> actionMessage() const { return m_actionMessage; }
    VSmartPtr<KTGSMessage> pongMessage() const { return m_pongMessage; }
    VSmartPtr<KTGSConnection> hubConnection() const { return m_hubConnection; }
    VSmartPtr<MKTAgentServerDesktop> agentServer() const { return m_agentServer; }
    // The session parameters of the last "tunnelconnect".
    VSmartPtr<KTPServerParams> lastTunnelParams() const { return m_lastTunnelParams; }
    void setActionPollTimeoutForTesting(double seconds) { m_actionPollTimeout = seconds; }
    // Polls started so far.
    uint64_t actionPollCount() const { return m_actionPollCount; }
    // Seconds since 2001-01-01: the test clock when set, else the hub
    // connection's clock when there is one.
    double now() const;
    void setWallClockForTesting(std::function<double()> clock) { m_wallClock = std::move(clock); }

    // The automatic access code: the check (at start, after every settings
    // change and once a minute) renews a code of mode 0 that is missing or
    // older than its lifetime; the code is two characters of
    // kAccessCodeLetters and then digits, from the random source.
    static constexpr const char* kAccessCodeLetters = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghikmnpqrstuvwxyz";
    static constexpr int32_t kAccessCodeLength = 6;
    void onAccessCodeTimer();
    VSmartPtr<VString> generateAccessCode(int32_t length);
    // The source of the code's bytes (a VRandomStream; the system's unless set).
    void setRandomSourceForTesting(const VSmartPtr<VObject>& source) { m_randomSource = source; }

private:
    void startOnMainThread();
    void stopOnMainThread();
    void applySettings(const VSmartPtr<KTAgentSettings>& settings);
    VSmartPtr<VURL> gatewayURL(const KTAgentSettings* settings) const;
    void takeHubConnection();
    void dropHubConnection();
    void configureHubConnection();
    void registerInfoToHub();
    void createAgentServer();
    void cancelHubRequests();
    void onGSConnectionStateChanged(KTGSConnection* connection);
    void onRemoteClientsChanged(VSmartPtr<KTAgentServer> server, VSmartPtr<VArray> clients);
    void onServerWantsAuth(VSmartPtr<KTAgentServer> server, VSmartPtr<KTPServer> protocolServer,
        VSmartPtr<KTPServerAuthCredentials> credentials);
    void onLocalEndpointsChanged(VSmartPtr<VArray> endpoints);
    // The agent server wants a login session's screen locked; any thread.
    void onLockWorkstationRequested(VSmartPtr<KTAgentServer> server, VSmartPtr<VString> sessionID);
    void applyHubACL();
    void handleTunnelConnect(const VSmartPtr<VDictionary>& reply);
    void raiseStateUpdated();

    // Pieces the other parts of the agent fill: the reports to the hub,
    // tasks, proxies and the announcement.
    void startServiceDiscovery();
    void stopServiceDiscovery();
    void setLocationsOnMainThread(int32_t status, const VSmartPtr<VArray>& locations);
    void sendServicesUpdate();
    void sendSystemSessionsChange();
    void sendLocationUpdate();
    bool locationReportWaiting() const;
    void onServicesUpdated(KTGSMessage* message, VSmartPtr<VDictionary> reply);
    void onSystemSessionsChangeSent(KTGSMessage* message, VSmartPtr<VDictionary> reply);
    void onLocationUpdated(KTGSMessage* message, VSmartPtr<VDictionary> reply);
    void onSystemSessionsNotification();
    void onBonjourPublished(VSmartPtr<VBonjourPublisherService> service, VResult result);
    void sendUpdateAgentPostMortem();
    void onTaskProgress(VSmartPtr<KTATask> task, VSmartPtr<VDictionary> result, bool finished);
    void onTaskProgressOnMainThread(const VSmartPtr<KTATask>& task, const VSmartPtr<VDictionary>& result,
        bool finished);
    void sendImmediateTaskResult(int32_t status, const VSmartPtr<VString>& action, const VSmartPtr<VObject>& token);
    void onTaskMessageFinished(KTGSMessage* message, VSmartPtr<VDictionary> reply);
    void onChatReply(KTGSMessage* message, VSmartPtr<VDictionary> reply);
    void onMachineRenameReply(KTGSMessage* message, VSmartPtr<VDictionary> reply);
    void onGatewayCheckCompleted(int32_t state);
    void answerLoginPass(const VSmartPtr<VString>& username, const VSmartPtr<VString>& password,
        const VSmartPtr<VObject>& requester);

    mutable VMutexInlineRec m_mutex;
    VSmartPtr<VArray> m_capabilities;
    VSmartPtr<VString> m_productID;
    VSmartPtr<VString> m_clientName;
    VSmartPtr<VString> m_productVersion;
    VSmartPtr<KTAgentSettings> m_settings;
    VSmartPtr<VString> m_machineName;
    bool m_running = false;
    VSmartPtr<KTGSConnection> m_hubConnection;
    VSmartPtr<KTAgentServiceUpdater> m_servicesUpdater;
    // A copy of the updater's list for readers on other threads.
    VSmartPtr<VArray> m_localServices;
    VSmartPtr<KTGSMessage> m_actionMessage;
    VSmartPtr<KTGSMessage> m_servicesMessage;
    VSmartPtr<KTGSMessage> m_pongMessage;
    VSmartPtr<KTGSMessage> m_locationMessage;
    VSmartPtr<KTGSMessage> m_sessionsMessage;
    VSmartPtr<VMutableArray> m_chatMessages;
    VSmartPtr<VMutableArray> m_taskMessages;
    VSmartPtr<KTGSMessage> m_renameMessage;
    VSmartPtr<VString> m_pendingMachineName;
    VSmartPtr<MKTAgentServerDesktop> m_agentServer;
    VSmartPtr<VBonjourPublisherService> m_bonjourService;
    double m_actionTimestamp = 0;
    bool m_servicesPending = false;
    VSmartPtr<VArray> m_services;
    bool m_sessionsPending = false;
    VSmartPtr<VArray> m_systemSessions;
    int32_t m_locationStatus = 0;
    VSmartPtr<VArray> m_locations;
    // Whether an agent application gave a location status yet, and the
    // status of the last location report sent: a status alone is sent only
    // when it differs.
    bool m_locationGiven = false;
    bool m_locationStatusSent = false;
    int32_t m_lastLocationStatus = 0;
    VSmartPtr<VArray> m_remoteClients;
    VSmartPtr<VArray> m_localUDPEndpoints;
    VSmartPtr<VMutableDictionary> m_runningTasks;
    VSmartPtr<VTimer> m_accessCodeTimer;
    VSmartPtr<VObject> m_randomSource;
    VSmartPtr<VObject> m_gatewayCheckRequester;
    VSmartPtr<KTGSConnectivityCheck> m_gatewayCheck;
    VSmartPtr<KTATimeBan> m_passwordBans;
    std::function<int64_t()> m_passwordClock;
    std::function<double()> m_wallClock;
    AuthRequestSignal m_authRequest;
    double m_actionPollTimeout = kActionPollTimeout;
    uint64_t m_actionPollCount = 0;
    VSmartPtr<KTPServerParams> m_lastTunnelParams;
};
