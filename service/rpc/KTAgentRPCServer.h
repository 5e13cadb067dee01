#pragma once

#include "Engine/KTP/Modules/Printer/KTVirtualPrinterManager.h"
#include "agent/MKTAgent.h"
#include "agent/MKTAgentDefaults.h"
#include "foundation/base/VCallback.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VSet.h"
#include "foundation/modules/RPC/VRPCServer.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VTimer.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"
#include "agent/KTAgentKickstarter.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>
#include <sys/types.h>

class KTAgentSettings;
class VNotification;

// The service's end of the local RPC with the agent applications (one or two
// per login session). It owns the service's agent (an MKTAgent made by the
// agent factory) and the foundation RPC server on the service's socket. Each
// agent application checks in with "updateState" for one login session and
// one role ("task", the GUI agent, or "remoteControl"); the check-in is
// refused with "shutdown" unless the session exists and is the peer's own
// (root only for the login window), the user is the session's, the user
// server's socket is the peer's, no agent of that role is there already,
// and, for an agent the service launched, the kick-starter allows it. Every
// message of a checked-in agent becomes a call on the agent; before check-in
// only "updateState" is heard. Messages that change what the service does
// come only from root, the console session's user or an administrator. The
// service holds the settings lock: settings from a peer that is neither root
// nor an administrator change only the user's own keys, or every key when
// the lock is "password" and the message carries the master password that
// checks against the stored hash; with the lock "disabled" nothing. A change
// that carries an administrator's authorization (the name and password the
// agent application was given) has an administrator's rights once the
// service has checked it through the directory itself. A refusal answers the
// sender with "settingsRefused" in its state push. The same peers may ask
// whether a password is the master password ("checkSettingsPasswordRequest"),
// which their agents cannot tell without the hash they are never sent.
// Secrets of the settings go to root's agents and (what its windows show)
// the console user's only.
//
// The table of checked-in agents (connection -> agent record
// {"systemSessionID", "role", "user", "token", "ep1", "uid"}) goes to the
// agent's server for incoming sessions after every change.
//
// Threads: messages, connects and disconnects arrive on the thread
// "VRPCServer"; their bookkeeping is done there under the mutex, which
// guards every table; the agent calls and the answers they need are then
// posted to the main thread in arrival order, after the mutex is released,
// so each connection receives its messages in the order of its requests.
// No signal, agent call or send is made under the mutex: what it guards is
// copied out first, and the calls are made after the release.
// The agent's events arrive on the thread that raises them. The timer and
// the notifications run on the main thread; construct, stop and destroy on
// the main thread.
class KTAgentRPCServer : public VObject {
    V_OBJECT(KTAgentRPCServer, VObject)
public:
    using AgentFactory = std::function<VSmartPtr<MKTAgent>(const VSmartPtr<VString>& productID,
        const VSmartPtr<VString>& clientID, const VSmartPtr<VString>& versionText,
        const VSmartPtr<MKTAgentDefaults>& defaults)>;
    using SettingsChangedSignal = VCallback<VSmartPtr<KTAgentRPCServer>, VSmartPtr<MKTAgent>>;
    using SocketFailedSignal = VCallback<VSmartPtr<KTAgentRPCServer>, int32_t>;

    // What the server works with; every empty field takes the process's own.
    struct Environment {
        // Empty: the factory installed with setAgentFactory.
        AgentFactory agentFactory;
        VSmartPtr<KTAgentKickstarter> kickstarter;
        VSmartPtr<VSystemSessionsManager> sessions;
        VSmartPtr<KTVirtualPrinterManager> printerManager;
        // Whether the user of that uid is an administrator.
        std::function<bool(uid_t)> isAdministrator;
        // Whether an administrator's name and password check, as the
        // authorization services check an external form.
        std::function<bool(const char* name, const char* password)> checkAdminAuthorization;
        // Where messages to agents go instead of the RPC server (tests that
        // drive handleMessage without sockets).
        std::function<void(const VSmartPtr<VRPCServerClient>&, const VSmartPtr<VDictionary>&)> sender;
        // How stop waits for the agents to read "shutdown".
        std::function<void(double)> sleep;
        // Seconds since 2001-01-01 00:00 UTC, for the waits of delayed tasks.
        std::function<double()> clock;
    };

    static constexpr double kTimerInterval = 1.0;
    static constexpr double kDisconnectBan = 5.0;
    static constexpr double kShutdownPause = 1.0;
    // Login checks of one connection that may wait behind the running one.
    static constexpr size_t kMaxQueuedLoginChecks = 4;
    // A task waits this long for the GUI agent of its session.
    static constexpr double kDelayedTaskTimeout = 30.0;
    static constexpr int32_t kStatusAgentMissing = -15000;
    // A task without a login session and no console session to send it to.
    static constexpr int32_t kStatusNoSession = -5;
    // The hub decides how many chat packets come: each key keeps the newest
    // ones only, as it does the newest tasks.
    static constexpr int64_t kMaxDelayedPerKey = 256;
    // The hub names the login session of a task: tasks wait for the agents
    // of at most this many sessions at once (a Mac has a few), and one for
    // yet another session fails at once rather than growing the table and
    // the kick-starter's at the hub's pace.
    static constexpr int64_t kMaxDelayedSessions = 64;
    static constexpr const char* kAnyConsoleSession = "anyConsoleSession";

    // The listening socket may be null (no agent can connect).
    KTAgentRPCServer(const VSmartPtr<VServerSocket>& listeningSocket, const VSmartPtr<VString>& productID,
        const VSmartPtr<VString>& clientID, const VSmartPtr<VString>& versionText,
        const VSmartPtr<MKTAgentDefaults>& defaults, Environment environment = Environment());
    ~KTAgentRPCServer() override;

    // The factory of the service's agent, installed once by the agent's own
    // code; servers made afterwards use it.
    static void setAgentFactory(AgentFactory factory);

    // Starts the agent (hub connection, listeners).
    void startAgent();
    // Stops serving; with notify every checked-in agent is sent "shutdown"
    // first and given a second to read it (no pause when there is none).
    void stop(bool notifyAgents);
    VSmartPtr<MKTAgent> agent() const { return m_agent; }

    // After the agent was started or stopped, after new settings, after
    // every state update; on the main thread but for state updates, which
    // come on the agent's thread.
    SettingsChangedSignal& settingsChangedSignal() { return m_settingsChanged; }
    SocketFailedSignal& socketFailedSignal() { return m_socketFailed; }

    // The handlers of the RPC server's events, public so that tests and the
    // fuzz target can drive them with connections of their own.
    void clientConnected(VSmartPtr<VRPCServer> server, VSmartPtr<VRPCServerClient> client);
    void clientDisconnected(VSmartPtr<VRPCServer> server, VSmartPtr<VRPCServerClient> client);
    void handleMessage(VSmartPtr<VRPCServer> server, VSmartPtr<VRPCServerClient> client, VSmartPtr<VObject> object);
    void socketFailure(VSmartPtr<VRPCServer> server, int32_t result);

    // The first checked-in connection of the session whose record has the
    // role (a record without role has every role), or null.
    VSmartPtr<VRPCServerClient> findClient(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& role);
    // The first checked-in connection of the session, whatever its role.
    VSmartPtr<VRPCServerClient> findAgentInSession(const VSmartPtr<VString>& sessionID);
    // Copies of the tables.
    VSmartPtr<VDictionary> checkedInAgents();
    int64_t connectedClientCount();
    int64_t printerUseCount();
    // The virtual printer for one user of it, counted with the agents'
    // requests: added for the first, removed after the last; a remove by a
    // holder (an agent's connection, null for the service's own sessions)
    // that holds no use fails. An agent's uses end with its connection, and
    // every use ends at stop, which removes a printer still added. done gets
    // the printing system's result (0 or negative) on the main thread.
    void requestPrinter(bool add, const VSmartPtr<VString>& systemName, const VSmartPtr<VString>& humanName,
        std::function<void(int32_t)> done, const void* holder = nullptr);
    // The "updateState" push as an agent of that uid receives it (the access
    // code and the proxy credentials only for root and the console session's
    // user, the lock's hash only for root); main thread.
    VSmartPtr<VDictionary> statePush(uid_t recipient);

    // The delivery of the agent's events, public for tests and the fuzz
    // target.
    void onAgentChatMessage(VSmartPtr<VDictionary> packet);
    void executeTask(VSmartPtr<MKTAgent> agent, VSmartPtr<VDictionary> task);
    void requestLocation(VSmartPtr<MKTAgent> agent);
    // The 1 s timer's body: delayed tasks that waited too long fail.
    void onTimer();
    void onConsoleSessionChanged(VNotification* notification);
    // Copies: session id -> delayed entries.
    VSmartPtr<VDictionary> delayedTasks();
    VSmartPtr<VDictionary> delayedChatMessages();

private:
    class Work;
    // Rights of one peer, as the directory and the session tracker tell.
    struct Rights {
        bool root = false;
        bool consoleUser = false;
        bool administrator = false;
        bool mayControl() const { return root || consoleUser || administrator; }
        bool mayChangeProtected() const { return root || administrator; }
    };
    // The administrator's authorization a settings change may carry.
    struct AdminAuthorization {
        VSmartPtr<VString> name;
        VSmartPtr<VString> password;
    };
    struct LoginChecks {
        bool running = false;
        std::deque<std::pair<VSmartPtr<VString>, VSmartPtr<VString>>> waiting;
    };

    void checkIn(const VSmartPtr<VRPCServerClient>& client, const VDictionary* message);
    VSmartPtr<VString> peerRefusal(const VRPCServerClient* client, const VString* sessionID, const VString* user,
        const VString* endpoint1);
    Rights rightsOf(const VRPCServerClient* client);
    void refuse(const VRPCServerClient* client, const VString* name, const char* reason);
    void dispatch(const VSmartPtr<VRPCServerClient>& client, const VSmartPtr<VString>& name,
        const VSmartPtr<VDictionary>& message);
    void setSettingsFrom(const VSmartPtr<VRPCServerClient>& client, const VSmartPtr<VDictionary>& values,
        Rights rights, const VSmartPtr<VString>& password, const AdminAuthorization& admin);
    void sendSettingsRefused(const VSmartPtr<VRPCServerClient>& client);
    // Answers whether the password opens the lock of the current settings.
    void settingsPasswordCheckFrom(const VSmartPtr<VRPCServerClient>& client, const VSmartPtr<VString>& password);
    // Why settings of a peer with those rights are not applied, or null.
    const char* settingsRefusal(const KTAgentSettings* current, const KTAgentSettings* wanted, Rights rights,
        const VString* password);
    void sessionActionFrom(const VSmartPtr<VRPCServerClient>& client, const VSmartPtr<VDictionary>& message,
        bool mayControl, const VSmartPtr<VString>& ownSessionID);
    void printerRequest(const VSmartPtr<VRPCServerClient>& client, bool add, const VSmartPtr<VString>& systemName,
        const VSmartPtr<VString>& humanName);
    void loginPassRequest(const VSmartPtr<VRPCServerClient>& client, const VSmartPtr<VString>& username,
        const VSmartPtr<VString>& password);

    // Runs the closure on the main thread after everything posted before it.
    void post(std::function<void()> work);
    void send(const VSmartPtr<VRPCServerClient>& client, const VSmartPtr<VDictionary>& message);
    void sendNamed(const VSmartPtr<VRPCServerClient>& client, VString* name);
    // The push to every checked-in connection.
    void pushStateToCheckedIn();
    void handAgentsToAgentServer();
    void raiseSettingsChanged();
    VSmartPtr<VSystemSessionsManager> sessions();
    VSmartPtr<KTAgentKickstarter> kickstarter();
    int32_t consoleUID();

    // The agent's events.
    void onAgentStateUpdated(VSmartPtr<MKTAgent> agent);
    void onServicesUpdated(VSmartPtr<MKTAgent> agent);
    void sendCheckGatewayReply(VSmartPtr<VObject> requester, KTAgentState state);
    void sendCheckLoginPassReply(VSmartPtr<VObject> requester, VResult result);
    // The delivery at check-in.
    void deliverDelayedMessages(const VSmartPtr<VRPCServerClient>& client, const VSmartPtr<VString>& sessionID);
    double now();
    void failTask(const VDictionary* task, int32_t status);
    // Connections of checked-in agents whose record has the role "task" or none.
    std::vector<VSmartPtr<VRPCServerClient>> guiAgents();
    void appendDelayed(VMutableDictionary* table, VString* key, VObject* entry);
    void printDebugInfo(VNotification* notification);

    // Under the mutex: ends one use of the holder's; false when it holds
    // none. removed is the printer to remove when that was the last use.
    bool releasePrinterUse(const void* holder, VSmartPtr<VString>* removed);
    VSmartPtr<KTVirtualPrinterManager> printerManager();

    VSmartPtr<VString> m_productID;
    VSmartPtr<VString> m_productVersion;
    VSmartPtr<VRPCServer> m_rpcServer;
    VSmartPtr<MKTAgent> m_agent;
    VSmartPtr<VMutableSet> m_connectedClients;
    VSmartPtr<VMutableDictionary> m_checkedInAgents;
    VSmartPtr<VMutableDictionary> m_delayedTasks;
    VSmartPtr<VMutableDictionary> m_delayedChatMessages;
    VSmartPtr<VTimer> m_timer;
    int64_t m_printerUseCount = 0;
    // The printer names each holder added and has not removed, one per use.
    std::map<const void*, std::vector<VSmartPtr<VString>>> m_printerHolds;
    VSmartPtr<MKTAgentDefaults> m_defaults;
    SettingsChangedSignal m_settingsChanged;
    SocketFailedSignal m_socketFailed;

    // Guards every table. Nothing is called out under it: no signal, no
    // agent call, no send and no call into the kick-starter or the agent
    // server; what it guards is copied out and the calls made after.
    VMutexInlineRec m_mutex;
    Environment m_environment;
    std::map<const VRPCServerClient*, LoginChecks> m_loginChecks;
    std::atomic<bool> m_stopped { false };
    bool m_observing = false;
};
