#pragma once

#include "agent/KTAgentSettings.h"
#include "agent/MKTAgent.h"
#include "agent/MKTAgentDefaults.h"
#include "Engine/KTP/Modules/Printer/MKTAgentPrinterManager.h"
#include "agent/client/KTAgentDaemonEndpoint.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/modules/RPC/VRPCClient.h"
#include "foundation/threads/VOutboxMutex.h"

#include <cstdint>
#include <functional>
#include <vector>

// The agent application's agent: it forwards every command to the service
// over the local RPC socket and holds the last state the service pushed. It
// checks in with "updateState" (login session, user, role, managed launch and
// the user server's endpoint), then keeps what "updateState" and
// "servicesUpdate" carry and turns the other service messages into its
// signals. While the service does not answer it tries again every second;
// when more than ten seconds have passed since the session started (or since
// the last message of a connection that broke) it gives up with didFail -2.
// The service's "shutdown" is final: didFail -3.
//
// Threads: the RPC client's thread "VRPCClient" only does the socket work;
// its events are posted to the main thread without waiting, and every handler
// and every signal runs there. Commands may come from any thread. One
// recursive mutex guards every field; signals, the task runner and calls into
// the RPC client are queued under it and made after its outermost release,
// so a listener may call into anything.
//
// Only requests that the service answers arm a reply timer: a request that
// is never answered must not end a healthy connection.
class KTATask;

class KTAgentRPCClient : public VObject, public MKTAgent, public MKTAgentPrinterManager {
    V_OBJECT(KTAgentRPCClient, VObject, MKTAgent, MKTAgentPrinterManager)
public:
    // Seconds on a monotonic clock.
    using Clock = std::function<double()>;
    // Runs a hub task that the service handed over ("executeTask").
    using TaskRunner = std::function<void(const VSmartPtr<KTAgentRPCClient>&, const VSmartPtr<VDictionary>& params)>;

    static constexpr double kConnectTimeout = 15.0;
    static constexpr double kRetryInterval = 1.0;
    static constexpr double kGiveUpInterval = 10.0;
    static constexpr double kCheckInReplyTimeout = 15.0;
    static constexpr double kShortReplyTimeout = 15.0;
    static constexpr double kReplyTimeout = 30.0;
    // The service's gateway check runs on the system's URL loading, which
    // gives up after 60 s; the answer gets 5 s more.
    static constexpr double kGatewayCheckReplyTimeout = 65.0;

    KTAgentRPCClient(const VSmartPtr<KTAgentDaemonEndpoint>& daemonEndpoint, const VSmartPtr<VString>& endpoint1,
        bool isManagedLaunch, const VSmartPtr<VString>& role, const VSmartPtr<MKTAgentDefaults>& defaults,
        const VSmartPtr<VString>& agentToken);
    ~KTAgentRPCClient() override;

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
    void checkSettingsPasswordRequest(const VSmartPtr<VString>& password) override;
    void launchGUIAgent(const VSmartPtr<VObject>& sessionID, const VSmartPtr<VObject>& params) override;

    // MKTAgentPrinterManager.
    void addPrinter(const VSmartPtr<VString>& humanName, const VSmartPtr<VString>& systemName) override;
    void removePrinter(const VSmartPtr<VString>& systemName) override;
    // The service's answer to each request reaches these listeners on the
    // RPC thread, outside the client's lock: 0 for success, -1 for a failure.
    void addResultListener(const VSmartPtr<VSelectorMethod<int32_t>>& listener) override;
    void removeResultListenersOfTarget(const void* targetIdentity) override;

    void setTaskRunner(TaskRunner runner);
    // Seams for tests: the clock of the give-up window and the pause
    // between attempts.
    void setClockForTesting(Clock clock);
    void setRetryIntervalForTesting(double seconds);

    // The reply time-out a request of that name gets: -1 (none) unless the
    // service answers it.
    static double replyTimeoutForMessage(const VString* name);

    // The dispatcher of the service's messages (main thread; public for the
    // fuzz target).
    void dispatch(const VSmartPtr<VDictionary>& message);

    // Runs a hub task that the service handed over, found by its tag among
    // the registered tasks (main thread); every record goes back with
    // "taskResults" unless the request discards them. Used when no task
    // runner is set.
    void executeTask(const VSmartPtr<VDictionary>& params);
    // The tasks running, by token (main thread).
    VSmartPtr<VDictionary> runningTasks();

private:
    // Tasks still running report to nobody.
    void detachTasks();
    void onTaskResult(VSmartPtr<KTATask> task, VSmartPtr<VDictionary> result, bool finished);
    void onTaskResultOnMainThread(VSmartPtr<KTATask> task, VSmartPtr<VDictionary> result, bool finished);
    void connect();
    void disconnect();
    void retry();
    void send(const VSmartPtr<VDictionary>& message);
    void sendCheckIn();
    void storeServices(const VDictionary* message);
    // Under the mutex: the message's changes, its signals deferred.
    void dispatchLocked(const VSmartPtr<VDictionary>& message);
    double now();

    // The RPC client's events, on its thread, and their main-thread halves.
    void rpcConnected(VSmartPtr<VRPCClient> client, int32_t result);
    void rpcMessage(VSmartPtr<VRPCClient> client, VSmartPtr<VDictionary> message);
    void rpcFailure(VSmartPtr<VRPCClient> client, int32_t result);
    void onConnected(VSmartPtr<VRPCClient> client, int32_t result);
    void onMessage(VSmartPtr<VRPCClient> client, VSmartPtr<VDictionary> message);
    void onFailure(VSmartPtr<VRPCClient> client, int32_t result);

    VOutboxMutex m_mutex;
    std::vector<VSmartPtr<VSelectorMethod<int32_t>>> m_printerListeners;
    VSmartPtr<KTAgentDaemonEndpoint> m_daemonEndpoint;
    VSmartPtr<VRPCClient> m_rpcClient;
    bool m_stopped = true;
    bool m_sessionNotified = false;
    bool m_failed = false;
    double m_firstFailureTime = -1.0;
    bool m_isManagedLaunch;
    bool m_isRunning = false;
    VSmartPtr<VString> m_machineUID;
    VSmartPtr<VString> m_machineName;
    VSmartPtr<VString> m_productID;
    VSmartPtr<VString> m_productVersion;
    KTAgentState m_connectionState = kKTAgentStateNoService;
    VSmartPtr<VString> m_agentToken;
    VSmartPtr<KTAgentSettings> m_settings;
    VSmartPtr<VArray> m_services;
    VSmartPtr<VArray> m_remoteClients;
    VSmartPtr<VArray> m_localUDPEndpoints;
    VSmartPtr<VString> m_endpoint1;
    VSmartPtr<VString> m_role;
    VSmartPtr<MKTAgentDefaults> m_defaults;
    TaskRunner m_taskRunner;
    VSmartPtr<VMutableDictionary> m_runningTasks;
    Clock m_clock;
    double m_retryInterval = kRetryInterval;
};
