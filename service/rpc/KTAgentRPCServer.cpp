/*
 * Serves the agent processes of the login sessions over a listening socket and links them to the
 * one MKTAgent that the service runs. A client is at first only connected; its updateState message
 * checks it in, and until then its other messages are dropped. A request has its rights checked on
 * arrival, then its work is posted to the main thread, where it calls the agent; the agent's
 * signals travel the other way, as messages to checked-in clients. Tasks and chats that find no
 * agent wait in tables under m_mutex while the kick-starter is asked for one. After stop, posted
 * work no longer runs.
 */
#include "service/rpc/KTAgentRPCServer.h"

#include "Engine/KTP/Modules/Printer/KTVirtualPrinterManager.h"
#include "agent/KTASettingsAuthController.h"
#include "agent/KTAgentRPCMessages.h"
#include "agent/KTAgentServiceDesc.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "agent/MKTAgentSessionAgents.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VNotification.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VURL.h"
#include "foundation/threads/VMainThread.h"
#include "foundation/threads/VThread.h"
#include "host/OpenDirectory/VHostOpenDirectory.h"
#include "host/Security/Authorization/VHostAuthorization.h"
#include "platform/mac/Location/VLocation.h"
#include "platform/mac/Sessions/VSystemSessionMac.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"
#include "agent/KTAgentKickstarter.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

const char* const kModule = "KTAgentRPCServer";

// Guards installedFactory. A static inside a function is built on first use, so a factory can be
// installed even while the statics of other units are still being set up.
std::mutex& factoryMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The process-wide default, which the constructor reads when its environment brings no factory.
// Touch it only with factoryMutex held.
KTAgentRPCServer::AgentFactory& installedFactory()
{
    static KTAgentRPCServer::AgentFactory factory;
    return factory;
}

bool equals(const VString* name, VString* constant)
{
    return name && name->isEqual(constant);
}

// A message on the wire is a dictionary whose kKTAgentRPC_msg entry holds its name; handleMessage
// reads the same entry of what comes in. Callers add their own entries to the mutable result
// before sending.
VSmartPtr<VMutableDictionary> messageNamed(VString* name)
{
    VSmartPtr<VMutableDictionary> message = VMutableDictionary::dictionary();
    message->setObjectForKey(name, kKTAgentRPC_msg);
    return message;
}

// The keys that a user who is neither root nor an administrator may always
// change: how the agent application looks in that user's own session. Every
// other key takes root, an administrator or the settings password.
VString* const* userKeys(size_t* count)
{
    // The pointers are read on the first call and not during static initialization, when constants
    // of another unit might not be set yet.
    static VString* const keys[] = {
        kKTAgentKey_hide_tray_icon_if_not_controlled,
    };
    *count = sizeof keys / sizeof keys[0];
    return keys;
}

bool isUserKey(const VString* key)
{
    // The list is walked and not compared by hand, so a further user key needs only a new line in
    // userKeys. A null key is no user key and therefore counts as protected.
    size_t count = 0;
    VString* const* keys = userKeys(&count);
    for (size_t i = 0; i < count; ++i) {
        if (key && key->isEqual(keys[i]))
            return true;
    }
    return false;
}

// The longest master password the service hashes.
constexpr int64_t kMaxMasterPasswordLength = 1024;
// The longest administrator's name of an authorization the service checks.
constexpr int64_t kMaxAdminNameLength = 256;

bool sameText(const VString* a, const VString* b)
{
    // A missing text matches nothing, not even another missing one, so an absent hash can never
    // count as a right password.
    const char* x = a ? a->UTF8String() : nullptr;
    const char* y = b ? b->UTF8String() : nullptr;
    if (!x || !y)
        return false;
    size_t length = strlen(x);
    if (length != strlen(y))
        return false;
    // The comparison takes the same time wherever the texts differ.
    unsigned char difference = 0;
    // Differences are collected with no early exit. For "ab" and "ac" the first step gives 0 and
    // the second 0x62 ^ 0x63 = 1, so the result is not 0 and the texts differ; once a bit is set,
    // no later character clears it.
    for (size_t i = 0; i < length; ++i)
        difference |= static_cast<unsigned char>(x[i] ^ y[i]);
    return difference == 0;
}

// The secrets of the settings that an agent of that kind is not sent: root's
// agents get every one; the console user's the access code and the proxy
// credentials its windows show, never the lock's hash; any other user's none.
std::vector<VString*> withheldKeys(bool root, bool consoleUser)
{
    // An empty list means that nothing is held back.
    if (root)
        return {};
    // With uid 501 at the console, uid 501 goes without the password hash and the encrypted access
    // code, and uid 502 also without the plain access code and both proxy credentials. statePush
    // removes these keys on the way out and setSettingsFrom puts back what did not return, so both
    // have to use this one list; otherwise a secret that was not sent would be erased by the next
    // change.
    std::vector<VString*> keys = { kKTAgentKey_settings_password_hash, kKTAgentAccessCodeCrypted };
    if (!consoleUser) {
        for (VString* key : { kKTAgentAccessCode, kKTAgentKey_proxy_password, kKTAgentKey_proxy_username })
            keys.push_back(key);
    }
    return keys;
}

// Whether the settings are locked with a password and the password is it.
bool isSettingsPassword(const KTAgentSettings* settings, const VString* password)
{
    // With any lock type other than a password no password is right, even if a hash is still
    // stored.
    if (!settings || !password
        || KTASettingsAuthController::authTypeForText(settings->stringForKey(kKTAgentKey_settings_password_type).get())
            != KTASettingsAuthController::kAuthTypePassword)
        return false;
    // The password is hashed and the hashes are compared, as the settings hold only the hash. An
    // empty stored hash is rejected, so a lock whose password was never set cannot be opened by
    // any input.
    VSmartPtr<VString> stored = settings->stringForKey(kKTAgentKey_settings_password_hash);
    VSmartPtr<VString> hash = KTASettingsAuthController::passwordHash(password);
    return stored && stored->length() > 0 && hash && sameText(hash.get(), stored.get());
}

// Goes from the uid to the directory record, since membership is asked by name. A failed lookup of
// either kind counts as not being an administrator.
bool directoryAdministrator(uid_t uid)
{
    VHostODUserRecord record;
    if (!VHostOpenDirectory::copyUserRecordByID(uint32_t(uid), &record))
        return false;
    bool member = false;
    return VHostOpenDirectory::isAdministrator(record.name, &member) && member;
}

}

// A closure for the main thread that keeps the server alive until it ran.
class KTAgentRPCServer::Work final : public VObject {
    V_OBJECT(Work, VObject)
public:
    explicit Work(std::function<void()> body) : m_body(std::move(body)) { }
    void run()
    {
        // The body moves into a local, so what it captured, the server and often a client, is
        // released when run returns and not only when this object goes.
        std::function<void()> body = std::move(m_body);
        if (body)
            body();
    }

private:
    std::function<void()> m_body;
};

// MARK: - Life cycle

KTAgentRPCServer::KTAgentRPCServer(const VSmartPtr<VServerSocket>& listeningSocket,
    const VSmartPtr<VString>& productID, const VSmartPtr<VString>& clientID, const VSmartPtr<VString>& versionText,
    const VSmartPtr<MKTAgentDefaults>& defaults, Environment environment)
    : m_productID(productID)
    , m_productVersion(versionText)
    , m_connectedClients(VMutableSet::set())
    , m_checkedInAgents(VMutableDictionary::dictionary())
    , m_delayedTasks(VMutableDictionary::dictionary())
    , m_delayedChatMessages(VMutableDictionary::dictionary())
    , m_defaults(defaults)
    , m_environment(std::move(environment))
{
    // The environment's factory comes before the installed one. The installed one is copied under
    // the lock but called after it is released, so a factory that itself calls setAgentFactory
    // does not deadlock.
    AgentFactory factory = m_environment.agentFactory;
    if (!factory) {
        std::lock_guard<std::mutex> lock(factoryMutex());
        factory = installedFactory();
    }
    if (factory)
        m_agent = factory(productID, clientID, versionText, defaults);
    if (!m_agent)
        logMessage(kModule, this, 1, "no agent to serve: none was made.");

    // The listeners are attached before startSession below, so signals raised while the session
    // starts already reach this object.
    if (m_agent) {
        m_agent->stateUpdatedSignal().addMemberListener(this, &KTAgentRPCServer::onAgentStateUpdated);
        m_agent->servicesUpdatedSignal().addMemberListener(this, &KTAgentRPCServer::onServicesUpdated);
        m_agent->chatPacketReceivedSignal().addMemberListener(this, &KTAgentRPCServer::onAgentChatMessage);
        m_agent->sessionAgentTaskRequestedSignal().addMemberListener(this, &KTAgentRPCServer::executeTask);
        m_agent->locationRequestedSignal().addMemberListener(this, &KTAgentRPCServer::requestLocation);
        m_agent->gatewayCheckRepliedSignal().addMemberListener(this, &KTAgentRPCServer::sendCheckGatewayReply);
        m_agent->loginPassCheckRepliedSignal().addMemberListener(this, &KTAgentRPCServer::sendCheckLoginPassReply);
    }

    // Without a listening socket the RPC server is still made, over an empty list, but it is not
    // started further down. The rest of the class can then work with messages handed in directly.
    VSmartPtr<VMutableArray> sockets = VMutableArray::array();
    if (listeningSocket)
        sockets->addObject(listeningSocket.get());
    m_rpcServer = VRPCServer::create(sockets);
    m_rpcServer->clientConnectedSignal().addMemberListener(this, &KTAgentRPCServer::clientConnected);
    m_rpcServer->clientDisconnectedSignal().addMemberListener(this, &KTAgentRPCServer::clientDisconnected);
    m_rpcServer->messageSignal().addMemberListener(this, &KTAgentRPCServer::handleMessage);
    m_rpcServer->failureSignal().addMemberListener(this, &KTAgentRPCServer::socketFailure);

    m_timer = VTimer::scheduledTimer(VSelectorWithTarget::create(this, &KTAgentRPCServer::onTimer), true,
        kTimerInterval);

    // The agent's session starts before the socket is served, so the first client to check in
    // meets an agent whose session has been started.
    if (m_agent)
        m_agent->startSession();
    if (listeningSocket)
        m_rpcServer->start();

    VSmartPtr<VNotificationCenter> center = VNotificationCenter::defaultCenter();
    center->addObserver(VSelectorWithTarget::create(this, &KTAgentRPCServer::printDebugInfo), VSTR("printDebugInfo"));
    center->addObserver(VSelectorWithTarget::create(this, &KTAgentRPCServer::onConsoleSessionChanged),
        VString::stringWithUTF8String(kVConsoleSessionChangedNotification));
    m_observing = true;
    m_printerUseCount = 0;
    m_printerHolds.clear();
}

KTAgentRPCServer::~KTAgentRPCServer()
{
    logMessage(kModule, this, 3, "~KTAgentRPCServer start");
    // Does nothing more than a repeated stop if the owner has stopped the server already.
    stop(true);
    if (m_observing)
        VNotificationCenter::defaultCenter()->removeObserver(this);
    // These three signals are not detached by stop, so they have to go here, before the object
    // they point to is gone. stop detaches the other four.
    if (m_agent) {
        m_agent->locationRequestedSignal().removeTarget(this);
        m_agent->gatewayCheckRepliedSignal().removeTarget(this);
        m_agent->loginPassCheckRepliedSignal().removeTarget(this);
    }
    VMutexLocker locker(m_mutex);
    m_delayedTasks->removeAllObjects();
    logMessage(kModule, this, 3, "~KTAgentRPCServer finish");
}

void KTAgentRPCServer::setAgentFactory(AgentFactory factory)
{
    std::lock_guard<std::mutex> lock(factoryMutex());
    installedFactory() = std::move(factory);
}

void KTAgentRPCServer::startAgent()
{
    if (m_agent)
        m_agent->start();
}

// Ends the service in a fixed order: new work is blocked, shared state is taken out under the
// mutex, the printers are removed, the agents are told to shut down and given time, and then the
// RPC server and the agent's session are stopped. A second call finds the members already taken
// and skips those parts.
void KTAgentRPCServer::stop(bool notifyAgents)
{
    VMutexLocker locker(m_mutex);
    // Set before anything is torn down: work queued by post checks this flag when it runs and is
    // then dropped.
    m_stopped = true;
    // The server is moved out of its member, so from here on send finds none and drops messages.
    // The shutdown messages below therefore go through this local pointer.
    VSmartPtr<VRPCServer> rpcServer = std::move(m_rpcServer);
    VSmartPtr<VMutableArray> checkedIn = m_checkedInAgents->allKeys();
    VSmartPtr<VTimer> timer = std::move(m_timer);
    // A printer queue the service added goes with it, whoever still uses it.
    std::vector<VSmartPtr<VString>> addedPrinters;
    // Several agents may hold the same queue, so the names are gathered without duplicates. With
    // holds {A: "p", "p"} and {B: "p"} the list ends as just "p", and it is removed once.
    for (auto& hold : m_printerHolds) {
        for (const VSmartPtr<VString>& name : hold.second) {
            bool known = false;
            for (const VSmartPtr<VString>& added : addedPrinters)
                known = known || VObject::isEqualObjects(added.get(), name.get());
            if (!known)
                addedPrinters.push_back(name);
        }
    }
    m_printerHolds.clear();
    m_printerUseCount = 0;
    // Released before the slow part. Callbacks of the RPC server take this mutex, and holding it
    // through the pause would block them.
    locker.unlock();
    // Removed directly and not through post, which would drop the work now that m_stopped is set.
    if (!addedPrinters.empty()) {
        VSmartPtr<KTVirtualPrinterManager> manager = printerManager();
        for (const VSmartPtr<VString>& name : addedPrinters) {
            logMessage(kModule, this, 3, "removing printer [%N] at stop.", name.get());
            if (manager)
                (void)manager->removePrinter(name);
        }
    }

    if (rpcServer) {
        if (notifyAgents) {
            logMessage(kModule, this, 2, "stopping all connected agents");
            for (int64_t i = 0; i < checkedIn->count(); ++i) {
                // The keys of the check-in table are the client objects themselves; the values are
                // their records.
                VSmartPtr<VRPCServerClient> client(vCast<VRPCServerClient>(checkedIn->rawObjectAtIndex(i)));
                VSmartPtr<VDictionary> shutdown = messageNamed(kKTAgentRPC_shutdown);
                if (m_environment.sender)
                    m_environment.sender(client, shutdown);
                else
                    rpcServer->sendMessage(client, shutdown);
            }
            // The agents get a second to read it; with none there is
            // nothing to wait for.
            if (checkedIn->count() > 0) {
                // One pause serves all agents, as the messages have been handed over before it
                // starts. Without it the sockets would close while agents may still be reading.
                if (m_environment.sleep)
                    m_environment.sleep(kShutdownPause);
                else
                    VThread::sleep(kShutdownPause);
            }
            logMessage(kModule, this, 2, "stopped all connected agents");
        } else {
            logMessage(kModule, this, 3, "stopping, but not sending shutdown");
        }
        // The RPC server is stopped first and its signals are detached after, so the listeners are
        // still attached while it stops.
        rpcServer->stop();
        rpcServer->clientConnectedSignal().removeTarget(this);
        rpcServer->clientDisconnectedSignal().removeTarget(this);
        rpcServer->messageSignal().removeTarget(this);
        rpcServer->failureSignal().removeTarget(this);
    }
    // rpcServer is set only in the call that took it, so the session is stopped once even though
    // the destructor calls stop again.
    if (m_agent && rpcServer) {
        m_agent->stateUpdatedSignal().removeTarget(this);
        m_agent->servicesUpdatedSignal().removeTarget(this);
        m_agent->chatPacketReceivedSignal().removeTarget(this);
        m_agent->sessionAgentTaskRequestedSignal().removeTarget(this);
        m_agent->stopSession();
    }
    if (timer)
        timer->invalidate();
}

// MARK: - Connections

void KTAgentRPCServer::clientConnected(VSmartPtr<VRPCServer>, VSmartPtr<VRPCServerClient> client)
{
    if (!client)
        return;
    logMessage(kModule, this, 3, "RPC: client %p connected.", static_cast<void*>(client.get()));
    VMutexLocker locker(m_mutex);
    // Being in this set is what checkIn requires before it writes a record, so a client enters it
    // here before its first message can succeed.
    m_connectedClients->addObject(client);
}

// Undoes everything a connection holds: its place in the set, its queued login checks, its printer
// uses and its check-in record. A client that had checked in also causes a short ban of its role
// and a new list for the agent.
void KTAgentRPCServer::clientDisconnected(VSmartPtr<VRPCServer>, VSmartPtr<VRPCServerClient> client)
{
    if (!client)
        return;
    logMessage(kModule, this, 3, "RPC: client %p disconnected.", static_cast<void*>(client.get()));
    VMutexLocker locker(m_mutex);
    m_connectedClients->removeObject(client.get());
    // Login checks still waiting are dropped with the entry. When the answer to the running one
    // arrives, sendCheckLoginPassReply finds no entry and starts nothing further.
    m_loginChecks.erase(client.get());
    // The agent's uses of the printer end with it, "removePrinter" or not.
    VSmartPtr<VString> unusedPrinter;
    // One use is released per turn, and a name comes back only when the total reaches 0. If the
    // client holds 2 of 3 uses, the total goes 3, 2, 1 and the queue stays; if it holds 2 of 2,
    // the second turn yields the name to remove.
    for (VSmartPtr<VString> last; releasePrinterUse(client.get(), &last);) {
        if (last)
            unusedPrinter = last;
    }
    if (unusedPrinter) {
        logMessage(kModule, this, 3, "removing printer [%N] of a departed agent.", unusedPrinter.get());
        VSmartPtr<KTAgentRPCServer> protectedThis(this);
        post([protectedThis, unusedPrinter] { (void)protectedThis->printerManager()->removePrinter(unusedPrinter); });
    }
    // No record means that the client never checked in, so there is no role to ban and the list of
    // agents has not changed.
    VSmartPtr<VDictionary> record = m_checkedInAgents->objectForKeyAs<VDictionary>(client.get());
    if (!record)
        return;
    // The local smart pointer keeps the record alive after its removal. The mutex is released
    // before the kick-starter is called, since that object takes a mutex of its own.
    m_checkedInAgents->removeObjectForKey(client.get());
    locker.unlock();

    logMessage(kModule, this, 3, "postmortem: %N", record.get());
    VSmartPtr<VString> sessionID = record->objectForKeyAsString(kKTAgentRPC_systemSessionID);
    if (sessionID) {
        logMessage(kModule, this, 3, "banning agent for 5 sec");
        // While the ban lasts, the kick-starter posts no start notification, so an agent that dies
        // at once is not restarted in a tight loop.
        if (VSmartPtr<KTAgentKickstarter> starter = kickstarter())
            (void)starter->banRole(sessionID, record->objectForKeyAsString(kKTAgentRPC_role), kDisconnectBan);
    }
    VSmartPtr<KTAgentRPCServer> protectedThis(this);
    post([protectedThis] { protectedThis->handAgentsToAgentServer(); });
}

void KTAgentRPCServer::socketFailure(VSmartPtr<VRPCServer>, int32_t result)
{
    // The failure is only logged and passed on; whether to stop or replace the server is left to
    // the listeners of m_socketFailed.
    logMessage(kModule, this, 2, "RPCServer failed on socket with %d", result);
    m_socketFailed.invoke(VSmartPtr<KTAgentRPCServer>(this), result);
}

// MARK: - Messages

void KTAgentRPCServer::handleMessage(VSmartPtr<VRPCServer>, VSmartPtr<VRPCServerClient> client,
    VSmartPtr<VObject> object)
{
    // Anything that is not a dictionary with a text name is dropped without an answer.
    VSmartPtr<VDictionary> message(vCast<VDictionary>(object.get()));
    if (!message || !client)
        return;
    VSmartPtr<VString> name = message->objectForKeyAsString(kKTAgentRPC_msg);
    if (!name)
        return;
    logMessage(kModule, this, 3, "RPC: got message: %N", name.get());
    // The one message taken from a client that has not checked in, because it is the check-in
    // itself.
    if (equals(name.get(), kKTAgentRPC_updateState)) {
        checkIn(client, message.get());
        return;
    }
    {
        // The gate for all other messages: without a record the sender's session is unknown and
        // has not been compared with its uid.
        VMutexLocker locker(m_mutex);
        if (!m_checkedInAgents->objectForKey(client.get())) {
            locker.unlock();
            logMessage(kModule, this, 2, "RPC: [%N] from client %p (uid %d, pid %d) before check-in, dropped.",
                name.get(), static_cast<void*>(client.get()), int32_t(client->user()), int32_t(client->process()));
            return;
        }
    }
    dispatch(client, name, message);
}

// Only writes the log; the client hears nothing. A branch whose sender waits for a reply must send
// one itself, as the settings change and the settings password check do.
void KTAgentRPCServer::refuse(const VRPCServerClient* client, const VString* name, const char* reason)
{
    logMessage(kModule, this, 2, "RPC: [%N] from client %p (uid %d, pid %d) ignored: %s.", name,
        static_cast<const void*>(client), int32_t(client->user()), int32_t(client->process()), reason);
}

void KTAgentRPCServer::dispatch(const VSmartPtr<VRPCServerClient>& client, const VSmartPtr<VString>& name,
    const VSmartPtr<VDictionary>& message)
{
    // Each closure below holds this reference, so the server outlives work that is still queued.
    // The rights are judged here, when the message arrives, and the result travels with the
    // closure.
    VSmartPtr<KTAgentRPCServer> protectedThis(this);
    const VString* n = name.get();
    static constexpr const char* kNotAllowed = "only root, the console user or an administrator may";

    if (equals(n, kKTAgentRPC_start)) {
        if (!rightsOf(client.get()).mayControl())
            return refuse(client.get(), n, kNotAllowed);
        // The agent is started first, so both the list of session agents and the listeners of the
        // settings signal meet an agent that has been told to run.
        post([protectedThis] {
            if (protectedThis->m_agent)
                protectedThis->m_agent->start();
            protectedThis->handAgentsToAgentServer();
            protectedThis->raiseSettingsChanged();
        });
    } else if (equals(n, kKTAgentRPC_stop)) {
        if (!rightsOf(client.get()).mayControl())
            return refuse(client.get(), n, kNotAllowed);
        post([protectedThis] {
            if (protectedThis->m_agent)
                protectedThis->m_agent->stop();
            protectedThis->raiseSettingsChanged();
        });
    } else if (equals(n, kKTAgentRPC___crash__)) {
        // Stricter than the other commands: the console user and administrators are refused too.
        if (client->user() != 0)
            return refuse(client.get(), n, "only root may");
        post([protectedThis] {
            if (protectedThis->m_agent)
                protectedThis->m_agent->crashDaemon();
        });
    } else if (equals(n, kKTAgentRPCMessageSetSettings)) {
        Rights rights = rightsOf(client.get());
        if (!rights.mayControl()) {
            refuse(client.get(), n, kNotAllowed);
            // Besides the log entry the sender gets the settings that remain, so its window does
            // not keep showing values that were never stored.
            post([protectedThis, client] { protectedThis->sendSettingsRefused(client); });
            return;
        }
        VSmartPtr<VDictionary> values = message->objectForKeyAs<VDictionary>(kKTAgentRPCMessageSetSettingsParamSettings);
        // Settings replace the agent's as a whole: a message without them
        // would reset every setting.
        if (!values)
            return refuse(client.get(), n, "no settings dictionary");
        // The lengths are limited here, before the text is hashed or checked on the main thread,
        // so an oversized message costs little.
        VSmartPtr<VString> password = message->objectForKeyAsString(kKTAgentRPCMessageSetSettingsParamPassword);
        if (password && password->length() > kMaxMasterPasswordLength)
            return refuse(client.get(), n, "master password too long");
        AdminAuthorization admin { message->objectForKeyAsString(kKTAgentRPCMessageSetSettingsParamAdminName),
            message->objectForKeyAsString(kKTAgentRPCMessageSetSettingsParamAdminPassword) };
        if ((admin.name && admin.name->length() > kMaxAdminNameLength)
            || (admin.password && admin.password->length() > kMaxMasterPasswordLength))
            return refuse(client.get(), n, "administrator authorization too long");
        post([protectedThis, client, values, rights, password, admin] {
            protectedThis->setSettingsFrom(client, values, rights, password, admin);
        });
    } else if (equals(n, kKTAgentRPC_setLocations)) {
        VSmartPtr<VNumber> statusNumber = message->objectForKeyAsNumber(kKTAgentRPC_status);
        // A missing status counts as 0.
        int32_t status = statusNumber ? statusNumber->intValue() : 0;
        VSmartPtr<VArray> dictionaries = message->objectForKeyAsArray(kKTAgentRPC_locations);
        // Stays null when the message has no list, while an empty list gives an empty array, so
        // the agent can tell the two apart. Entries that do not parse as a location are left out.
        VSmartPtr<VMutableArray> locations;
        if (dictionaries) {
            locations = VMutableArray::array();
            for (int64_t i = 0; i < dictionaries->count(); ++i) {
                VSmartPtr<VLocation> location
                    = VLocation::locationWithDictionary(vCast<VDictionary>(dictionaries->rawObjectAtIndex(i)));
                if (location)
                    locations->addObject(location.get());
            }
        }
        post([protectedThis, status, locations] {
            if (protectedThis->m_agent)
                protectedThis->m_agent->setLocations(status, locations);
        });
    } else if (equals(n, kKTAgentRPC_chatMessage)) {
        VSmartPtr<VDictionary> packet = message->objectForKeyAs<VDictionary>(kKTAgentRPC_message);
        // The acknowledgement is sent even when the packet is missing or there is no agent, so the
        // sender does not wait for it in vain.
        post([protectedThis, client, packet] {
            if (packet && protectedThis->m_agent)
                protectedThis->m_agent->sendChatPacket(packet);
            protectedThis->sendNamed(client, kKTAgentRPC_ack);
        });
    } else if (equals(n, kKTAgentRPC_taskResults)) {
        VSmartPtr<VDictionary> results = message->objectForKeyAs<VDictionary>(kKTAgentRPC_results);
        post([protectedThis, client, results] {
            if (protectedThis->m_agent)
                protectedThis->m_agent->sendTaskResults(results);
            protectedThis->sendNamed(client, kKTAgentRPC_ack);
        });
    } else if (equals(n, kKTAgentRPCMessageMachineRename)) {
        if (!rightsOf(client.get()).mayControl())
            return refuse(client.get(), n, kNotAllowed);
        VSmartPtr<VString> newName = message->objectForKeyAsString(kKTAgentRPC_name);
        post([protectedThis, newName] {
            if (protectedThis->m_agent)
                protectedThis->m_agent->renameMachine(newName);
        });
    } else if (equals(n, kKTAgentRPC_addPrinter) || equals(n, kKTAgentRPC_removePrinter)) {
        // Adding and removing share one path, and the flag picks the direction. The reply is sent
        // by printerRequest once the work is done.
        printerRequest(client, equals(n, kKTAgentRPC_addPrinter), message->objectForKeyAsString(kKTAgentRPC_systemName),
            message->objectForKeyAsString(kKTAgentRPC_humanName));
    } else if (equals(n, kKTAgentRPC_enableSAS)) {
        // Nothing: the secure attention sequence does not exist here.
    } else if (equals(n, kKTAgentRPC_changeComputerID)) {
        if (!rightsOf(client.get()).mayControl())
            return refuse(client.get(), n, kNotAllowed);
        post([protectedThis] {
            if (protectedThis->m_agent)
                protectedThis->m_agent->changeComputerID();
        });
    } else if (equals(n, kKTAgentRPC_sessionAction)) {
        bool mayControl = rightsOf(client.get()).mayControl();
        // The sender's session comes from its check-in record and not from this message, because
        // that one was compared with the owner of the session. sessionActionFrom relies on it.
        VSmartPtr<VString> ownSessionID;
        {
            VMutexLocker locker(m_mutex);
            if (VDictionary* record = vCast<VDictionary>(m_checkedInAgents->objectForKey(client.get()).get()))
                ownSessionID = record->objectForKeyAsString(kKTAgentRPC_systemSessionID);
        }
        post([protectedThis, client, message, mayControl, ownSessionID] {
            protectedThis->sessionActionFrom(client, message, mayControl, ownSessionID);
        });
    } else if (equals(n, kKTAgentRPC_checkGatewayRequest)) {
        VSmartPtr<VString> text = message->objectForKeyAsString(kKTAgentRPC_url);
        // A URL that does not parse goes on as none: the agent answers it
        // with "no connection" rather than leaving the requester waiting.
        VSmartPtr<VURL> url = text ? VURL::URLWithString(text) : nullptr;
        // The client goes along as the requester; the agent hands it back with the result, and
        // sendCheckGatewayReply answers it.
        post([protectedThis, client, url] {
            if (protectedThis->m_agent)
                protectedThis->m_agent->checkGatewayRequest(url, client);
        });
    } else if (equals(n, kKTAgentRPC_checkLoginPassRequest)) {
        loginPassRequest(client, message->objectForKeyAsString(kKTAgentRPC_username),
            message->objectForKeyAsString(kKTAgentRPC_password));
    } else if (equals(n, kKTAgentRPC_checkSettingsPasswordRequest)) {
        // Answered for the peers that may change settings with the password;
        // any other, or a password longer than any the service hashes, hears
        // it is wrong.
        VSmartPtr<VString> password = message->objectForKeyAsString(kKTAgentRPC_password);
        // The password is cleared and the branch goes on. A null password is never right, so the
        // client gets the same -1 as for a wrong one instead of no reply.
        if (!rightsOf(client.get()).mayControl()) {
            refuse(client.get(), n, kNotAllowed);
            password = nullptr;
        } else if (password && password->length() > kMaxMasterPasswordLength) {
            refuse(client.get(), n, "master password too long");
            password = nullptr;
        }
        post([protectedThis, client, password] { protectedThis->settingsPasswordCheckFrom(client, password); });
    } else if (equals(n, kKTAgentRPC_launchGUIAgent)) {
        VSmartPtr<VString> sessionID = message->objectForKeyAsString(kKTAgentRPC_launchGUIAgentParamSessionID);
        VSmartPtr<VArray> params = message->objectForKeyAsArray(kKTAgentRPC_launchGUIAgentParamParams);
        post([protectedThis, sessionID, params] {
            if (protectedThis->m_agent)
                protectedThis->m_agent->launchGUIAgent(sessionID, params);
        });
    } else if (equals(n, kKTAgentRPC_closeSettingsAgents)) {
        // Nothing: the service keeps no settings agents.
    } else {
        // An unknown name is logged and ignored, with no reply to the sender.
        logMessage(kModule, this, 3, "RPC: unknown message [%N], dropped.", n);
    }
}

// MARK: - Check-in

void KTAgentRPCServer::checkIn(const VSmartPtr<VRPCServerClient>& client, const VDictionary* message)
{
    VSmartPtr<VString> sessionID = message->objectForKeyAsString(kKTAgentRPC_systemSessionID);
    VSmartPtr<VString> user = message->objectForKeyAsString(kKTAgentRPC_user);
    VSmartPtr<VString> role = message->objectForKeyAsString(kKTAgentRPC_role);
    VSmartPtr<VString> token = message->objectForKeyAsString(kKTAgentRPC_agentToken);
    VSmartPtr<VString> endpoint1 = message->objectForKeyAsString(kKTAgentRPC_endpoint1);
    VSmartPtr<KTAgentRPCServer> protectedThis(this);

    // The session is the key for finding agents and for waiting tasks, so a client without one
    // could never be reached.
    if (!sessionID) {
        logMessage(kModule, this, 3, "no system session ID, telling agent to shutdown.");
        post([protectedThis, client] { protectedThis->sendNamed(client, kKTAgentRPC_shutdown); });
        return;
    }
    VSmartPtr<VNumber> managedNumber = message->objectForKeyAsNumber(kKTAgentRPC_isManagedLaunch);
    bool managed = managedNumber && managedNumber->intValue() != 0;
    logMessage(kModule, this, 3, "systemSessionID [%N], is managed [%d], role [%N].", sessionID.get(), int32_t(managed),
        role.get());

    bool allowed = true;
    if (managed) {
        logMessage(kModule, this, 3, "managed agent, asking kickstarter for permission.");
        VSmartPtr<KTAgentKickstarter> starter = kickstarter();
        // Only a managed launch asks for permission, and with no kick-starter it is allowed. An
        // agent started in another way goes straight to the checks of its identity.
        if (starter && !starter->isStartAllowed(sessionID, user, role))
            allowed = false;
    }
    if (allowed) {
        if (VSmartPtr<VString> reason = peerRefusal(client.get(), sessionID.get(), user.get(), endpoint1.get())) {
            logMessage(kModule, this, 1, "check-in of client %p (uid %d, pid %d) for session [%N] refused: %N.",
                static_cast<void*>(client.get()), int32_t(client->user()), int32_t(client->process()), sessionID.get(),
                reason.get());
            allowed = false;
        }
    }
    if (allowed) {
        // The search and the insertion share one hold of the mutex, so two agents checking in
        // together cannot both be recorded. findClient locks it again, which requires a mutex that
        // its owner may lock twice.
        VMutexLocker locker(m_mutex);
        // A repeated check-in of the same client for the same session and role also finds its own
        // record here and is told to shut down.
        if (findClient(sessionID, role)) {
            logMessage(kModule, this, 3, "agent with role [%N] is already running in session [%N].", role.get(),
                sessionID.get());
            allowed = false;
        } else if (!m_connectedClients->containsObject(client.get())) {
            // Gone while its check-in was read: nothing to record.
            return;
        } else {
            // Optional values are stored only when present. A missing role has a meaning:
            // findClient takes such an agent for any role, and guiAgents counts it as a GUI agent.
            VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
            record->setObjectForKey(sessionID, kKTAgentRPC_systemSessionID);
            if (role)
                record->setObjectForKey(role, kKTAgentRPC_role);
            if (user)
                record->setObjectForKey(user, kKTAgentRPC_user);
            if (token)
                record->setObjectForKey(token, VSTR("token"));
            if (endpoint1)
                record->setObjectForKey(endpoint1, VSTR("ep1"));
            // This uid is the connection's own and not a value that the message claims.
            record->setObjectForKey(VNumber::numberWithLongLong(int64_t(client->user())), VSTR("uid"));
            m_checkedInAgents->setObjectForKey(record, client);
        }
    }
    if (!allowed) {
        logMessage(kModule, this, 3, "checkin is not allowed, sending shutdown request.");
        post([protectedThis, client] { protectedThis->sendNamed(client, kKTAgentRPC_shutdown); });
        return;
    }
    // The agent has arrived, so the kick-starter can drop this role from the starts it still has
    // pending.
    if (VSmartPtr<KTAgentKickstarter> starter = kickstarter())
        starter->stopStarting(sessionID, role);
    // The client gets the state first and then whatever waited for its session, so it knows the
    // settings before it runs a task. Last, the agent receives the table that now includes this
    // client.
    post([protectedThis, client, sessionID] {
        if (protectedThis->m_stopped)
            return;
        protectedThis->send(client, protectedThis->statePush(client->user()));
        protectedThis->deliverDelayedMessages(client, sessionID);
        protectedThis->handAgentsToAgentServer();
    });
}

// Compares what the message claims with what the system knows: the connection's uid, the owner of
// the session and the file behind the agent's own socket. Returns null when all of it agrees,
// otherwise the reason for the log.
VSmartPtr<VString> KTAgentRPCServer::peerRefusal(const VRPCServerClient* client, const VString* sessionID,
    const VString* user, const VString* endpoint1)
{
    VSmartPtr<VSystemSessionsManager> tracker = sessions();
    VSmartPtr<VSystemSession> session
        = tracker ? tracker->sessionWithID(VSmartPtr<VString>(const_cast<VString*>(sessionID))) : nullptr;
    if (!session)
        return VSTR("no such session");
    const VSystemSessionMac* mac = vCast<VSystemSessionMac>(session.get());
    // The owner's uid is known only for the platform's own session type; without it nothing can be
    // compared, so the client is refused.
    if (!mac)
        return VSTR("the session's owner is unknown");
    uid_t peer = client->user();
    if (session->isRoot()) {
        // The login window: its agents run as root and it has no ordinary
        // user to compare.
        if (peer != 0)
            return VSTR("only root checks in for the login window");
    } else {
        // The sign is tested before the cast: an unknown owner of -1 would otherwise become
        // 4294967295 and could equal a real uid_t.
        if (mac->userID() < 0 || uid_t(mac->userID()) != peer)
            return VSTR("the session is another user's");
        // The name is compared as well as the uid, and a name missing on either side is a refusal.
        VSmartPtr<VString> owner = session->username();
        if (!user || !owner || !user->isEqual(owner.get()))
            return VSTR("the user is not the session's");
    }
    if (endpoint1) {
        // "unix:" and the socket's absolute path ("unix://" before it also),
        // read as the URL that the agent server connects to later: the
        // agent's own socket lies under "Application Support", which the URL
        // text carries escaped.
        std::string text = endpoint1->UTF8String() ? endpoint1->UTF8String() : "";
        std::string path;
        if (text.rfind("unix://", 0) == 0) {
            VSmartPtr<VURL> url = VURL::URLWithString(VSmartPtr<VString>(const_cast<VString*>(endpoint1)));
            VSmartPtr<VString> scheme = url ? url->scheme() : nullptr;
            VSmartPtr<VString> urlPath = url ? url->path() : nullptr;
            if (scheme && scheme->compareCString("unix") == 0 && urlPath && urlPath->UTF8String())
                path = urlPath->UTF8String();
        } else if (text.rfind("unix:", 0) == 0) {
            path = text.substr(5);
        }
        // Also catches a URL that did not parse, since path is then still empty. A relative path
        // would depend on the working directory of the service.
        if (path.empty() || path[0] != '/')
            return VSTR("the user server is no local socket");
        struct stat status;
        // lstat does not follow a symbolic link, so a link in place of the socket fails the type
        // test even if it points to one. The socket has to belong to the same uid as the
        // connection.
        if (lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != peer)
            return VSTR("the user server's socket is not the agent's");
    }
    return nullptr;
}

// Returns -1 when there is no tracker, no console session or a session of another type. Callers
// must test the sign before they compare it with a uid_t.
int32_t KTAgentRPCServer::consoleUID()
{
    VSmartPtr<VSystemSessionsManager> tracker = sessions();
    VSmartPtr<VSystemSession> console = tracker ? tracker->consoleSession() : nullptr;
    const VSystemSessionMac* mac = vCast<VSystemSessionMac>(console.get());
    return mac ? mac->userID() : -1;
}

// Root needs no further lookups, so its other two flags keep their defaults. For anyone else the
// console is compared and the directory is asked each time, so a change of console user or of
// membership counts from the next message on.
KTAgentRPCServer::Rights KTAgentRPCServer::rightsOf(const VRPCServerClient* client)
{
    Rights rights;
    uid_t uid = client->user();
    rights.root = uid == 0;
    if (rights.root)
        return rights;
    int32_t console = consoleUID();
    rights.consoleUser = console >= 0 && uid_t(console) == uid;
    rights.administrator = m_environment.isAdministrator ? m_environment.isAdministrator(uid) : directoryAdministrator(uid);
    return rights;
}

// MARK: - Requests

void KTAgentRPCServer::setSettingsFrom(const VSmartPtr<VRPCServerClient>& client, const VSmartPtr<VDictionary>& values,
    Rights rights, const VSmartPtr<VString>& password, const AdminAuthorization& admin)
{
    if (m_stopped || !m_agent)
        return;
    VSmartPtr<KTAgentSettings> current = m_agent->settings();
    // The new settings start from the message alone and replace the current ones, so a key that
    // the sender leaves out falls back to its default, except for the withheld ones restored
    // below.
    VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(m_defaults);
    settings->addEntriesFromDictionary(values.get());
    // An agent that was never shown a secret sends none back; the secret it
    // could not see stays.
    for (VString* key : withheldKeys(rights.root, rights.consoleUser)) {
        // A secret that the sender did supply is kept as a change. The encrypted access code is
        // never restored here; its plain counterpart stands for it.
        if (key->isEqual(kKTAgentAccessCodeCrypted) || values->objectForKey(key))
            continue;
        // An encrypted access code in the message counts as a new access code, so the old plain
        // one must not be put beside it.
        if (key->isEqual(kKTAgentAccessCode) && values->objectForKey(kKTAgentAccessCodeCrypted))
            continue;
        settings->setValueForKey(current ? current->props()->objectForKey(key) : nullptr, key);
    }
    // Judged after the secrets are restored; otherwise a secret merely missing from the message
    // would look like a protected change and lead to a refusal.
    const char* reason = settingsRefusal(current.get(), settings.get(), rights, password.get());
    // An administrator's authorization from the agent application gives the
    // change an administrator's rights once the service has checked it
    // itself; it is checked only for a change that needs it, and nothing of
    // it is kept.
    if (reason && admin.name && admin.password && !rights.mayChangeProtected()) {
        const char* name = admin.name->UTF8String();
        const char* secret = admin.password->UTF8String();
        // A copy is raised to administrator, so the gain ends with this one change and the
        // sender's own rights stay as they were.
        Rights authorized = rights;
        authorized.administrator = name && secret
            && (m_environment.checkAdminAuthorization
                    ? m_environment.checkAdminAuthorization(name, secret)
                    : VHostAuthorization::checkExternalForm(name, secret) == kVHostAuthorizationSuccess);
        if (authorized.administrator)
            reason = settingsRefusal(current.get(), settings.get(), authorized, password.get());
        else
            reason = "the administrator's authorization did not check";
    }
    if (reason) {
        logMessage(kModule, this, 1, "RPC: settings of client %p (uid %d, pid %d) refused: %s.",
            static_cast<void*>(client.get()), int32_t(client->user()), int32_t(client->process()), reason);
        sendSettingsRefused(client);
        return;
    }
    logMessage(kModule, this, 3, "%N", settings.get());
    // The settings are stored before the signal and the push, so both the listeners and the
    // clients see the new values.
    m_agent->setSettings(settings);
    raiseSettingsChanged();
    pushStateToCheckedIn();
}

void KTAgentRPCServer::sendSettingsRefused(const VSmartPtr<VRPCServerClient>& client)
{
    // The sender is answered with the settings that stay.
    VSmartPtr<VMutableDictionary> push = VMutableDictionary::dictionaryWithDictionary(statePush(client->user()).get());
    push->setObjectForKey(VNumber::numberWithBool(true), kKTAgentRPC_settingsRefused);
    send(client, push);
}

const char* KTAgentRPCServer::settingsRefusal(const KTAgentSettings* current, const KTAgentSettings* wanted,
    Rights rights, const VString* password)
{
    if (rights.mayChangeProtected())
        return nullptr;
    // The lock is read from the current settings and not from the wanted ones, so a change cannot
    // lift the lock that it is judged by.
    int32_t lock = KTASettingsAuthController::authTypeForText(
        current ? current->stringForKey(kKTAgentKey_settings_password_type).get() : nullptr);
    // Tested before the keys are compared, so with this lock even a change of the user's own keys
    // is refused.
    if (lock == KTASettingsAuthController::kAuthTypeDisabled)
        return "configuration changes are disabled, only root or an administrator may";
    // Which keys change, the user's own apart.
    const VDictionary* before = current ? current->props() : nullptr;
    const VDictionary* after = wanted->props();
    bool protectedChange = false;
    // Both dictionaries are walked, because a key may exist on one side only: walking the old one
    // finds removed keys and the new one added keys.
    for (const VDictionary* side : { before, after }) {
        VSmartPtr<VMutableArray> keys = side ? side->allKeys() : nullptr;
        for (int64_t i = 0; keys && i < keys->count() && !protectedChange; ++i) {
            const VString* key = vCast<VString>(keys->rawObjectAtIndex(i));
            if (!key || isUserKey(key))
                continue;
            VSmartPtr<VObject> was = before ? before->objectForKey(key) : nullptr;
            VSmartPtr<VObject> will = after ? after->objectForKey(key) : nullptr;
            // A key missing on one side gives null there and differs from any value. If only the
            // tray icon key goes from false to true, it was skipped above, protectedChange stays
            // false and no password is asked for.
            if (!VObject::isEqualObjects(was.get(), will.get()))
                protectedChange = true;
        }
    }
    if (!protectedChange)
        return nullptr;
    if (lock != KTASettingsAuthController::kAuthTypePassword)
        return "only root or an administrator may change these settings";
    if (!isSettingsPassword(current, password))
        return "the master password is missing or wrong";
    return nullptr;
}

void KTAgentRPCServer::settingsPasswordCheckFrom(const VSmartPtr<VRPCServerClient>& client,
    const VSmartPtr<VString>& password)
{
    if (m_stopped || !m_agent)
        return;
    VSmartPtr<KTAgentSettings> current = m_agent->settings();
    // A null password, which dispatch passes for a sender that may not ask, gives false here.
    bool right = isSettingsPassword(current.get(), password.get());
    logMessage(kModule, this, 2, "RPC: settings password of client %p (uid %d, pid %d) checked: %s.",
        static_cast<void*>(client.get()), int32_t(client->user()), int32_t(client->process()),
        right ? "right" : "wrong");
    VSmartPtr<VMutableDictionary> reply = messageNamed(kKTAgentRPC_checkSettingsPasswordReply);
    // The client reads 0 as right and -1 as wrong.
    reply->setObjectForKey(VNumber::numberWithInt(right ? 0 : -1), kKTAgentRPC_result);
    send(client, reply);
}

void KTAgentRPCServer::sessionActionFrom(const VSmartPtr<VRPCServerClient>& client,
    const VSmartPtr<VDictionary>& message, bool mayControl, const VSmartPtr<VString>& ownSessionID)
{
    if (m_stopped || !m_agent)
        return;
    VSmartPtr<VString> sessionID = message->objectForKeyAsString(kKTAgentRPC_sessionID);
    VSmartPtr<VString> action = message->objectForKeyAsString(kKTAgentRPC_action);
    if (!mayControl) {
        // The agent of the login session a remote session views (its
        // connections informer) may act on that remote session.
        bool informer = false;
        VSmartPtr<VArray> remoteClients = m_agent->remoteClients();
        // Both ids have to match in the same entry: the remote session to act on, and the login
        // session that this client checked in for. If either id is missing, the loop does not run
        // and the request is refused.
        for (int64_t i = 0; sessionID && ownSessionID && remoteClients && i < remoteClients->count(); ++i) {
            const VDictionary* remote = vCast<VDictionary>(remoteClients->rawObjectAtIndex(i));
            if (remote && VObject::isEqualObjects(remote->objectForKey(kKTAgentRPC_sessionID).get(), sessionID.get())
                && VObject::isEqualObjects(remote->objectForKey(kKTAgentRPC_systemSessionID).get(), ownSessionID.get()))
                informer = true;
        }
        if (!informer)
            return refuse(client.get(), kKTAgentRPC_sessionAction,
                "only root, the console user, an administrator or the viewed session's agent may");
    }
    m_agent->sessionAction(sessionID, action, message->objectForKey(kKTAgentRPC_actionParam));
}

VSmartPtr<KTVirtualPrinterManager> KTAgentRPCServer::printerManager()
{
    // A manager from the environment replaces the shared one. It is looked up on each use and not
    // kept.
    return m_environment.printerManager ? m_environment.printerManager : KTVirtualPrinterManager::sharedInstance();
}

void KTAgentRPCServer::printerRequest(const VSmartPtr<VRPCServerClient>& client, bool add,
    const VSmartPtr<VString>& systemName, const VSmartPtr<VString>& humanName)
{
    VSmartPtr<KTAgentRPCServer> protectedThis(this);
    requestPrinter(add, systemName, humanName, [protectedThis, client, add](int32_t answer) {
        // The reply carries the name of the request, so the client can match them, and turns the
        // result code into 1 for success or 0 for failure.
        VSmartPtr<VMutableDictionary> reply = messageNamed(add ? kKTAgentRPC_addPrinter : kKTAgentRPC_removePrinter);
        reply->setObjectForKey(VNumber::numberWithInt(answer >= 0 ? 1 : 0), kKTAgentRPC_printerResult);
        protectedThis->send(client, reply);
    }, client.get());
}

// Takes one use from the holder and one from the total, and returns false if the holder has none.
// The caller must hold m_mutex. A holder with no uses left is erased, so the table keeps no entry
// for departed clients.
bool KTAgentRPCServer::releasePrinterUse(const void* holder, VSmartPtr<VString>* removed)
{
    auto found = m_printerHolds.find(holder);
    if (found == m_printerHolds.end() || found->second.empty() || m_printerUseCount <= 0)
        return false;
    *removed = found->second.back();
    found->second.pop_back();
    if (found->second.empty())
        m_printerHolds.erase(found);
    // While others still use the queue the name is cleared, which tells the caller to leave the
    // printer alone. Only the step from 1 to 0 returns it.
    if (--m_printerUseCount > 0)
        *removed = nullptr;
    return true;
}

void KTAgentRPCServer::requestPrinter(bool add, const VSmartPtr<VString>& systemName,
    const VSmartPtr<VString>& humanName, std::function<void(int32_t)> done, const void* holder)
{
    enum class Step { Add, Remove, None };
    Step step = Step::None;
    int32_t result = 0;
    {
        // The counting is done at once under the mutex, and only the slow call to the printer
        // manager is posted. Two requests arriving together therefore cannot both see a count of
        // 0.
        VMutexLocker locker(m_mutex);
        if (add) {
            // Only the first use adds the queue. With two agents asking in turn the count goes 0,
            // 1, 2: the first gets Step::Add and the second Step::None with result 0, which
            // printerRequest reports as success.
            if (m_printerUseCount == 0)
                step = Step::Add;
            ++m_printerUseCount;
            m_printerHolds[holder].push_back(systemName);
        } else {
            VSmartPtr<VString> last;
            // A holder can give back only its own uses. Without one it gets kVResultFail, and the
            // uses of others are untouched.
            if (!releasePrinterUse(holder, &last))
                result = kVResultFail;
            else if (last)
                step = Step::Remove;
        }
    }
    if (step == Step::Add)
        logMessage(kModule, this, 3, "adding printer [%N].", systemName.get());
    if (step == Step::Remove)
        logMessage(kModule, this, 3, "removing printer [%N].", systemName.get());
    VSmartPtr<KTAgentRPCServer> protectedThis(this);
    post([protectedThis, step, result, systemName, humanName, done = std::move(done)] {
        int32_t answer = result;
        VSmartPtr<KTVirtualPrinterManager> manager = protectedThis->printerManager();
        if (step == Step::Add)
            answer = manager ? manager->addPrinter(systemName, humanName).code() : kVResultFail;
        else if (step == Step::Remove)
            answer = manager ? manager->removePrinter(systemName).code() : kVResultFail;
        if (done)
            done(answer);
    });
}

void KTAgentRPCServer::loginPassRequest(const VSmartPtr<VRPCServerClient>& client, const VSmartPtr<VString>& username,
    const VSmartPtr<VString>& password)
{
    {
        VMutexLocker locker(m_mutex);
        LoginChecks& checks = m_loginChecks[client.get()];
        if (checks.running) {
            // A full queue refuses the new request and keeps the older ones; the client gets no
            // reply to it.
            if (checks.waiting.size() >= kMaxQueuedLoginChecks) {
                locker.unlock();
                return refuse(client.get(), kKTAgentRPC_checkLoginPassRequest, "too many checks waiting");
            }
            // One check at a time per connection: the next waits for the
            // answer to this one.
            checks.waiting.emplace_back(username, password);
            return;
        }
        // The flag stays set while queued checks follow each other and is cleared by
        // sendCheckLoginPassReply when none is left, so a non-empty queue always has a check
        // running ahead of it.
        checks.running = true;
    }
    VSmartPtr<KTAgentRPCServer> protectedThis(this);
    post([protectedThis, client, username, password] {
        if (protectedThis->m_agent && !protectedThis->m_stopped)
            protectedThis->m_agent->checkLoginPassRequest(username, password, client);
    });
}

// MARK: - Sending

void KTAgentRPCServer::post(std::function<void()> work)
{
    VSmartPtr<KTAgentRPCServer> protectedThis(this);
    // The flag is tested when the work runs and not when it is queued, so work already waiting on
    // the main thread is dropped as well once stop has begun.
    VSmartPtr<Work> closure = newObject<Work>([protectedThis, work = std::move(work)] {
        // Once stopped, the agent hears nothing more.
        if (!protectedThis->m_stopped)
            work();
    });
    performOnMainThread(VSelectorWithTarget::create(closure.get(), &Work::run), false);
}

void KTAgentRPCServer::send(const VSmartPtr<VRPCServerClient>& client, const VSmartPtr<VDictionary>& message)
{
    if (!client || !message)
        return;
    if (m_environment.sender) {
        m_environment.sender(client, message);
        return;
    }
    // The pointer is copied under the mutex and used outside it, so stop can take the member away
    // without destroying the server in the middle of a send. After stop it is null and the message
    // is dropped.
    VSmartPtr<VRPCServer> rpcServer;
    {
        VMutexLocker locker(m_mutex);
        rpcServer = m_rpcServer;
    }
    if (rpcServer)
        rpcServer->sendMessage(client, message);
}

void KTAgentRPCServer::sendNamed(const VSmartPtr<VRPCServerClient>& client, VString* name)
{
    send(client, messageNamed(name));
}

// Builds the full state for one recipient. It cannot be shared between clients, because the
// secrets it leaves out depend on the recipient's uid. Without an agent it still reports a stopped
// state with empty settings.
VSmartPtr<VDictionary> KTAgentRPCServer::statePush(uid_t recipient)
{
    VSmartPtr<VMutableDictionary> push = messageNamed(kKTAgentRPC_updateState);
    MKTAgent* agent = m_agent.get();
    push->setObjectForKey(VNumber::numberWithBool(agent && agent->isRunning()), kKTAgentRPC_isRunning);
    push->setObjectForKey(VNumber::numberWithInt(agent ? agent->connectionState() : kKTAgentStateStopped),
        kKTAgentRPC_connectionState);
    if (VSmartPtr<VString> uid = agent ? agent->machineUID() : nullptr)
        push->setObjectForKey(uid, kKTAgentRPC_machineUID);
    VSmartPtr<KTAgentSettings> settings = agent ? agent->settings() : nullptr;
    int32_t console = consoleUID();
    VSmartPtr<VMutableDictionary> props = settings ? settings->propsForSending() : VMutableDictionary::dictionary();
    // The sign test matters here too: with no console user, console is -1 and nobody but root is
    // shown the access code.
    for (VString* key : withheldKeys(recipient == 0, console >= 0 && uid_t(console) == recipient))
        props->removeObjectForKey(key);
    push->setObjectForKey(props, kKTAgentRPC_agentSettings);
    if (VSmartPtr<VArray> remoteClients = agent ? agent->remoteClients() : nullptr)
        push->setObjectForKey(remoteClients, kKTAgentRPC_remoteClients);
    if (VSmartPtr<VArray> endpoints = agent ? agent->localUDPEndpoints() : nullptr) {
        VSmartPtr<VMutableArray> pairs = VMutableArray::array();
        for (int64_t i = 0; i < endpoints->count(); ++i) {
            const VSocketEndpoint* endpoint = vCast<VSocketEndpoint>(endpoints->rawObjectAtIndex(i));
            VSmartPtr<VSocketAddress> address = endpoint ? endpoint->address() : nullptr;
            VSmartPtr<VString> text = address ? address->stringValue() : nullptr;
            if (!text)
                continue;
            VSmartPtr<VMutableArray> pair = VMutableArray::array();
            pair->addObject(text.get());
            pair->addObject(VNumber::numberWithLongLong(endpoint->port()).get());
            pairs->addObject(pair.get());
        }
        push->setObjectForKey(pairs, kKTAgentRPC_localUDPEndpoints);
    }
    if (m_productID)
        push->setObjectForKey(m_productID, kKTAgentRPC_productID);
    if (m_productVersion)
        push->setObjectForKey(m_productVersion, kKTAgentRPC_productVersion);
    if (VSmartPtr<VString> machineName = agent ? agent->machineName() : nullptr)
        push->setObjectForKey(machineName, kKTAgentRPC_machineName);
    return push;
}

void KTAgentRPCServer::pushStateToCheckedIn()
{
    // The clients are copied under the mutex and served after it is released. The smart pointers
    // keep them alive even if one disconnects in the meantime.
    std::vector<VSmartPtr<VRPCServerClient>> clients;
    {
        VMutexLocker locker(m_mutex);
        VSmartPtr<VMutableArray> keys = m_checkedInAgents->allKeys();
        for (int64_t i = 0; i < keys->count(); ++i)
            clients.emplace_back(vCast<VRPCServerClient>(keys->rawObjectAtIndex(i)));
    }
    for (const VSmartPtr<VRPCServerClient>& client : clients)
        send(client, statePush(client->user()));
}

void KTAgentRPCServer::handAgentsToAgentServer()
{
    if (!m_agent || m_stopped)
        return;
    // Only an agent whose object implements MKTAgentSessionAgents wants the list; for others the
    // cast gives null and nothing is passed. It receives a copy of the table, so it needs no lock
    // of this class.
    MKTAgentSessionAgents* sink = vCast<MKTAgentSessionAgents>(m_agent->object());
    if (sink)
        sink->setSessionAgents(checkedInAgents());
}

void KTAgentRPCServer::raiseSettingsChanged()
{
    m_settingsChanged.invoke(VSmartPtr<KTAgentRPCServer>(this), m_agent);
}

VSmartPtr<VSystemSessionsManager> KTAgentRPCServer::sessions()
{
    return m_environment.sessions ? m_environment.sessions : VSystemSessionsManager::shared();
}

VSmartPtr<KTAgentKickstarter> KTAgentRPCServer::kickstarter()
{
    return m_environment.kickstarter ? m_environment.kickstarter : KTAgentKickstarter::instance();
}

// MARK: - Tables

VSmartPtr<VRPCServerClient> KTAgentRPCServer::findClient(const VSmartPtr<VString>& sessionID,
    const VSmartPtr<VString>& role)
{
    // Safe to call with the mutex already held, as checkIn does; callers without it get it here.
    VMutexLocker locker(m_mutex);
    VSmartPtr<VMutableArray> keys = m_checkedInAgents->allKeys();
    for (int64_t i = 0; i < keys->count(); ++i) {
        VObject* client = keys->rawObjectAtIndex(i);
        const VDictionary* record = vCast<VDictionary>(m_checkedInAgents->objectForKey(client).get());
        if (!record)
            continue;
        // An agent that gave no role matches any role asked for, while a recorded role has to be
        // equal. An agent with no role in session "257" therefore receives tasks for "257" and
        // also blocks a second agent there.
        VSmartPtr<VString> recordRole = record->objectForKeyAsString(kKTAgentRPC_role);
        if (recordRole && !VObject::isEqualObjects(recordRole.get(), role.get()))
            continue;
        if (!VObject::isEqualObjects(record->objectForKey(kKTAgentRPC_systemSessionID).get(), sessionID.get()))
            continue;
        return VSmartPtr<VRPCServerClient>(vCast<VRPCServerClient>(client));
    }
    return nullptr;
}

// Ignores the role and returns the first match, for callers to whom any agent of the session will
// do.
VSmartPtr<VRPCServerClient> KTAgentRPCServer::findAgentInSession(const VSmartPtr<VString>& sessionID)
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VMutableArray> keys = m_checkedInAgents->allKeys();
    for (int64_t i = 0; i < keys->count(); ++i) {
        VObject* client = keys->rawObjectAtIndex(i);
        const VDictionary* record = vCast<VDictionary>(m_checkedInAgents->objectForKey(client).get());
        if (record && VObject::isEqualObjects(record->objectForKey(kKTAgentRPC_systemSessionID).get(), sessionID.get()))
            return VSmartPtr<VRPCServerClient>(vCast<VRPCServerClient>(client));
    }
    return nullptr;
}

VSmartPtr<VDictionary> KTAgentRPCServer::checkedInAgents()
{
    VMutexLocker locker(m_mutex);
    return VMutableDictionary::dictionaryWithDictionary(m_checkedInAgents.get());
}

int64_t KTAgentRPCServer::connectedClientCount()
{
    VMutexLocker locker(m_mutex);
    return m_connectedClients->count();
}

int64_t KTAgentRPCServer::printerUseCount()
{
    VMutexLocker locker(m_mutex);
    return m_printerUseCount;
}

// MARK: - The agent's events

void KTAgentRPCServer::onAgentStateUpdated(VSmartPtr<MKTAgent> agent)
{
    logMessage(kModule, this, 3, "agent did update state %d", agent ? int32_t(agent->connectionState()) : -1);
    pushStateToCheckedIn();
    raiseSettingsChanged();
}

void KTAgentRPCServer::onServicesUpdated(VSmartPtr<MKTAgent> agent)
{
    VSmartPtr<VArray> services = agent ? agent->services() : nullptr;
    if (!services)
        return;
    // One message serves all clients, since the services hold nothing that depends on the
    // recipient.
    VSmartPtr<VMutableDictionary> update = messageNamed(kKTAgentRPC_servicesUpdate);
    update->setObjectForKey(KTAgentServiceDesc::arrayFromServices(services.get()), kKTAgentRPC_services);
    std::vector<VSmartPtr<VRPCServerClient>> clients;
    {
        VMutexLocker locker(m_mutex);
        VSmartPtr<VMutableArray> keys = m_checkedInAgents->allKeys();
        for (int64_t i = 0; i < keys->count(); ++i)
            clients.emplace_back(vCast<VRPCServerClient>(keys->rawObjectAtIndex(i)));
    }
    for (const VSmartPtr<VRPCServerClient>& client : clients)
        send(client, update);
}

void KTAgentRPCServer::sendCheckGatewayReply(VSmartPtr<VObject> requester, KTAgentState state)
{
    // The requester is the client that dispatch gave to the agent. A requester of another type was
    // not sent from here and is ignored.
    VSmartPtr<VRPCServerClient> client(vCast<VRPCServerClient>(requester.get()));
    if (!client)
        return;
    VSmartPtr<VMutableDictionary> reply = messageNamed(kKTAgentRPC_checkGatewayReply);
    // Negative states are reported as 0, so a state of -3 reaches the client as 0.
    reply->setObjectForKey(VNumber::numberWithInt(state < 0 ? 0 : state), kKTAgentRPC_result);
    send(client, reply);
}

void KTAgentRPCServer::sendCheckLoginPassReply(VSmartPtr<VObject> requester, VResult result)
{
    VSmartPtr<VRPCServerClient> client(vCast<VRPCServerClient>(requester.get()));
    if (!client)
        return;
    VSmartPtr<VMutableDictionary> reply = messageNamed(kKTAgentRPC_checkLoginPassReply);
    reply->setObjectForKey(VNumber::numberWithInt(result.code()), kKTAgentRPC_result);
    // The answer leaves before the next check is posted, so the replies of one connection keep the
    // order of its requests.
    send(client, reply);

    std::pair<VSmartPtr<VString>, VSmartPtr<VString>> next;
    {
        VMutexLocker locker(m_mutex);
        auto found = m_loginChecks.find(client.get());
        // The client has disconnected and its queue went with it.
        if (found == m_loginChecks.end())
            return;
        if (found->second.waiting.empty()) {
            found->second.running = false;
            return;
        }
        // With requests A, B and C, A runs while B and C wait; A's answer posts B, B's answer
        // posts C, and C's answer finds the queue empty and clears the flag.
        next = std::move(found->second.waiting.front());
        found->second.waiting.pop_front();
    }
    VSmartPtr<KTAgentRPCServer> protectedThis(this);
    post([protectedThis, client, next] {
        if (protectedThis->m_agent && !protectedThis->m_stopped)
            protectedThis->m_agent->checkLoginPassRequest(next.first, next.second, client);
    });
}

// MARK: - Delivery to agents

double KTAgentRPCServer::now()
{
    // Tasks are stamped and expired by this one clock, so an environment that replaces it controls
    // both.
    return m_environment.clock ? m_environment.clock() : timeIntervalSinceReferenceDate();
}

std::vector<VSmartPtr<VRPCServerClient>> KTAgentRPCServer::guiAgents()
{
    std::vector<VSmartPtr<VRPCServerClient>> clients;
    VMutexLocker locker(m_mutex);
    VSmartPtr<VMutableArray> keys = m_checkedInAgents->allKeys();
    for (int64_t i = 0; i < keys->count(); ++i) {
        VObject* client = keys->rawObjectAtIndex(i);
        const VDictionary* record = vCast<VDictionary>(m_checkedInAgents->objectForKey(client).get());
        if (!record)
            continue;
        VSmartPtr<VString> role = record->objectForKeyAsString(kKTAgentRPC_role);
        // An agent without a role counts as a GUI agent, in line with findClient; agents with any
        // role but the task role are left out.
        if (!role || role->isEqual(kKTAgentRPC_roleTask))
            clients.emplace_back(vCast<VRPCServerClient>(client));
    }
    return clients;
}

// Entries are kept in order of arrival, so index 0 is the oldest and the one dropped when a list
// is too long. The caller must hold m_mutex.
void KTAgentRPCServer::appendDelayed(VMutableDictionary* table, VString* key, VObject* entry)
{
    VSmartPtr<VMutableArray> entries = table->objectForKeyAs<VMutableArray>(key);
    if (!entries) {
        entries = VMutableArray::array();
        table->setObjectForKey(entries, key);
    }
    entries->addObject(entry);
}

// Reports a task as finished with an error, so its requester does not wait forever. The token and
// the action are copied from the task so that the result can be matched to it.
void KTAgentRPCServer::failTask(const VDictionary* task, int32_t status)
{
    if (!task || !m_agent)
        return;
    VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
    if (VSmartPtr<VObject> token = task->objectForKey(VSTR("token")))
        result->setObjectForKey(token, VSTR("token"));
    if (VSmartPtr<VObject> action = task->objectForKey(kKTAgentRPC_action))
        result->setObjectForKey(action, kKTAgentRPC_action);
    result->setObjectForKey(VNumber::numberWithBool(true), VSTR("finished"));
    result->setObjectForKey(VNumber::numberWithInt(status), kKTAgentRPC_status);
    m_agent->sendTaskResults(result);
}

void KTAgentRPCServer::requestLocation(VSmartPtr<MKTAgent> agent)
{
    if (!agent)
        return;
    VSmartPtr<KTAgentSettings> settings = agent->settings();
    if (!settings || !settings->boolForKey(kKTAgentLocationReporting))
        agent->setLocations(-8, nullptr);
    if (connectedClientCount() == 0) {
        logMessage(kModule, this, 3, "no clients to request location info");
        // With nobody connected no answer could come back, so the agent is told at once. Otherwise
        // the answers arrive later as setLocations messages.
        agent->setLocations(-1, nullptr);
        return;
    }
    VSmartPtr<VDictionary> request = messageNamed(kKTAgentRPC_requestLocation);
    for (const VSmartPtr<VRPCServerClient>& client : guiAgents())
        send(client, request);
}

void KTAgentRPCServer::executeTask(VSmartPtr<MKTAgent>, VSmartPtr<VDictionary> task)
{
    logMessage(kModule, this, 3, "agent execute task");
    if (!task)
        return;
    VSmartPtr<VString> sessionID = task->objectForKeyAsString(kKTAgentRPC_systemSessionID);
    if (!sessionID) {
        // A task that names no login session is the console's.
        VSmartPtr<VSystemSessionsManager> tracker = sessions();
        VSmartPtr<VSystemSession> console = tracker ? tracker->consoleSession() : nullptr;
        sessionID = console ? console->sessionID() : nullptr;
        if (!sessionID) {
            logMessage(kModule, this, 2, "task without session and no console session, failing it.");
            failTask(task.get(), kStatusNoSession);
            return;
        }
    }
    // An agent is there, so the task goes out directly and enters no table. Its results return as
    // a taskResults message.
    if (VSmartPtr<VRPCServerClient> client = findClient(sessionID, kKTAgentRPC_roleTask)) {
        VSmartPtr<VMutableDictionary> message = messageNamed(kKTAgentRPC_executeTask);
        message->setObjectForKey(task, kKTAgentRPC_params);
        send(client, message);
        return;
    }
    logMessage(kModule, this, 3, "delaying task and invoking kickstarter.");
    VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
    entry->setObjectForKey(task, VSTR("taskParams"));
    // The time of arrival is kept with the task, and onTimer measures its wait from it.
    entry->setObjectForKey(VNumber::numberWithDouble(now()), VSTR("waitTimeStart"));
    VSmartPtr<VDictionary> dropped;
    bool tooManySessions = false;
    {
        VMutexLocker locker(m_mutex);
        // The limit on sessions applies only to a new key; a session that already has waiting
        // tasks may add more even when the table is full.
        tooManySessions = !m_delayedTasks->objectForKey(sessionID.get())
            && m_delayedTasks->count() >= kMaxDelayedSessions;
        if (!tooManySessions) {
            appendDelayed(m_delayedTasks.get(), sessionID.get(), entry.get());
            VSmartPtr<VMutableArray> entries = m_delayedTasks->objectForKeyAs<VMutableArray>(sessionID.get());
            // One task over the limit pushes out the oldest, not the new one. It is only
            // remembered here and failed after the mutex is released, because failTask calls the
            // agent.
            if (entries->count() > kMaxDelayedPerKey) {
                if (const VDictionary* oldest = vCast<VDictionary>(entries->rawObjectAtIndex(0)))
                    dropped = oldest->objectForKeyAs<VDictionary>(VSTR("taskParams"));
                entries->removeObjectAtIndex(0);
            }
        }
    }
    if (tooManySessions) {
        logMessage(kModule, this, 2, "tasks already wait for %lld sessions, failing the task for %s.",
            static_cast<long long>(kMaxDelayedSessions), sessionID->UTF8String() ? sessionID->UTF8String() : "");
        failTask(task.get(), kStatusAgentMissing);
        return;
    }
    if (dropped)
        failTask(dropped.get(), kStatusAgentMissing);
    // Asked for only once the task is in the table. An agent that checks in quickly then finds it
    // in deliverDelayedMessages.
    if (VSmartPtr<KTAgentKickstarter> starter = kickstarter())
        (void)starter->startAgent(sessionID, kKTAgentRPC_roleTask, 0);
}

void KTAgentRPCServer::onTimer()
{
    // Expired tasks are collected under the mutex and failed after it, so the agent is never
    // called with the mutex held.
    std::vector<VSmartPtr<VDictionary>> expired;
    {
        VMutexLocker locker(m_mutex);
        if (m_delayedTasks->count() == 0)
            return;
        double time = now();
        VSmartPtr<VMutableArray> keys = m_delayedTasks->allKeys();
        for (int64_t k = 0; k < keys->count(); ++k) {
            VObject* key = keys->rawObjectAtIndex(k);
            VSmartPtr<VMutableArray> entries = m_delayedTasks->objectForKeyAs<VMutableArray>(key);
            // Walked from the end, so a removal does not shift the entries still to be visited. A
            // key without a list starts at -1 and skips the loop.
            for (int64_t i = entries ? entries->count() - 1 : -1; i >= 0; --i) {
                const VDictionary* entry = vCast<VDictionary>(entries->rawObjectAtIndex(i));
                VSmartPtr<VNumber> start = entry ? entry->objectForKeyAsNumber(VSTR("waitTimeStart")) : nullptr;
                // A task that has waited exactly kDelayedTaskTimeout stays and is removed on a
                // later run. An entry with no start time could never expire, so it is removed at
                // once.
                if (start && time - start->doubleValue() <= kDelayedTaskTimeout)
                    continue;
                logMessage(kModule, this, 3, "cleaning task for systemSessionID %N.", key);
                if (VSmartPtr<VDictionary> task = entry ? entry->objectForKeyAs<VDictionary>(VSTR("taskParams")) : nullptr)
                    expired.push_back(task);
                entries->removeObjectAtIndex(i);
            }
            // Empty lists are removed, because executeTask counts the keys of this table against
            // kMaxDelayedSessions.
            if (!entries || entries->count() == 0)
                m_delayedTasks->removeObjectForKey(key);
        }
    }
    for (const VSmartPtr<VDictionary>& task : expired)
        failTask(task.get(), kStatusAgentMissing);
}

void KTAgentRPCServer::onAgentChatMessage(VSmartPtr<VDictionary> packet)
{
    logMessage(kModule, this, 3, "agent did receive chat msg");
    if (!packet)
        return;
    // The packet is copied before the name is added, so the agent's own dictionary stays
    // unchanged.
    VSmartPtr<VMutableDictionary> message = VMutableDictionary::dictionaryWithDictionary(packet.get());
    message->setObjectForKey(kKTAgentRPC_chatMessage, kKTAgentRPC_msg);
    std::vector<VSmartPtr<VRPCServerClient>> clients = guiAgents();
    for (const VSmartPtr<VRPCServerClient>& client : clients)
        send(client, message);
    if (!clients.empty())
        return;
    // Only packets with an element of type "chat" are worth keeping and starting an agent for; any
    // other packet is dropped when nobody is there.
    bool isChat = false;
    VSmartPtr<VArray> content = packet->objectForKeyAsArray(VSTR("content"));
    for (int64_t i = 0; content && i < content->count(); ++i) {
        const VDictionary* element = vCast<VDictionary>(content->rawObjectAtIndex(i));
        if (element && VObject::isEqualObjects(element->objectForKey(VSTR("type")).get(), VSTR("chat")))
            isChat = true;
    }
    if (!isChat)
        return;
    logMessage(kModule, this, 3, "chat message and no session agents.");
    VSmartPtr<VSystemSessionsManager> tracker = sessions();
    VSmartPtr<VArray> users = tracker ? tracker->userSessions() : nullptr;
    VSmartPtr<VSystemSession> console = tracker ? tracker->consoleSession() : nullptr;
    VSmartPtr<VString> consoleID = console ? console->sessionID() : nullptr;
    VSmartPtr<VString> key;
    // With a user logged in and a console session known, the chat waits under that session's id.
    // Otherwise, at the login window for instance, it waits under the key for any session.
    if (users && users->count() > 0 && consoleID) {
        logMessage(kModule, this, 3, "delaying message and starting session agent in console session: %s.",
            consoleID->UTF8String());
        key = consoleID;
    } else {
        logMessage(kModule, this, 3, "no user sessions, delaying message in hope for session start.");
        key = VString::stringWithUTF8String(kAnyConsoleSession);
    }
    {
        VMutexLocker locker(m_mutex);
        appendDelayed(m_delayedChatMessages.get(), key.get(), packet.get());
        VSmartPtr<VMutableArray> entries = m_delayedChatMessages->objectForKeyAs<VMutableArray>(key.get());
        // Unlike a task, a chat that no longer fits is dropped without a report.
        while (entries->count() > kMaxDelayedPerKey)
            entries->removeObjectAtIndex(0);
    }
    // True only when the chat was stored for the console session. In the other case there is no
    // session to start an agent in, and onConsoleSessionChanged does it when a user appears.
    if (key == consoleID) {
        if (VSmartPtr<KTAgentKickstarter> starter = kickstarter())
            (void)starter->startAgent(consoleID, kKTAgentRPC_roleTask, 0);
    }
}

void KTAgentRPCServer::deliverDelayedMessages(const VSmartPtr<VRPCServerClient>& client,
    const VSmartPtr<VString>& sessionID)
{
    VSmartPtr<VArray> tasks;
    VSmartPtr<VArray> chats;
    VSmartPtr<VArray> anyChats;
    VSmartPtr<VString> anyKey = VString::stringWithUTF8String(kAnyConsoleSession);
    {
        // The lists are taken and removed in one hold of the mutex, so a task is either delivered
        // here or expired by onTimer, never both. The smart pointers keep the lists alive for the
        // sending below.
        VMutexLocker locker(m_mutex);
        if (sessionID) {
            tasks = m_delayedTasks->objectForKeyAsArray(sessionID.get());
            m_delayedTasks->removeObjectForKey(sessionID.get());
            chats = m_delayedChatMessages->objectForKeyAsArray(sessionID.get());
            m_delayedChatMessages->removeObjectForKey(sessionID.get());
        }
        // Chats kept for any session go to the first client to check in, whichever session it
        // belongs to.
        anyChats = m_delayedChatMessages->objectForKeyAsArray(anyKey.get());
        m_delayedChatMessages->removeObjectForKey(anyKey.get());
    }
    if (tasks) {
        logMessage(kModule, this, 3, "have delayed tasks for systemSessionID: [%N]:", sessionID.get());
        for (int64_t i = 0; i < tasks->count(); ++i) {
            const VDictionary* entry = vCast<VDictionary>(tasks->rawObjectAtIndex(i));
            VSmartPtr<VDictionary> task = entry ? entry->objectForKeyAs<VDictionary>(VSTR("taskParams")) : nullptr;
            if (!task)
                continue;
            VSmartPtr<VMutableDictionary> message = messageNamed(kKTAgentRPC_executeTask);
            message->setObjectForKey(task, kKTAgentRPC_params);
            send(client, message);
        }
    }
    // Wraps each packet in the same form as onAgentChatMessage does, so a delayed chat looks to
    // the client like one just received.
    auto sendChats = [&](const VArray* packets) {
        for (int64_t i = 0; packets && i < packets->count(); ++i) {
            const VDictionary* packet = vCast<VDictionary>(packets->rawObjectAtIndex(i));
            if (!packet)
                continue;
            VSmartPtr<VMutableDictionary> message = VMutableDictionary::dictionaryWithDictionary(packet);
            message->setObjectForKey(kKTAgentRPC_chatMessage, kKTAgentRPC_msg);
            send(client, message);
        }
    };
    if (chats) {
        logMessage(kModule, this, 3, "have delayed chat messages for systemSessionID: [%N]:", sessionID.get());
        sendChats(chats.get());
    }
    if (anyChats) {
        logMessage(kModule, this, 3, "have delayed chat messages for any session.");
        sendChats(anyChats.get());
    }
}

namespace {
// The login window and the window server's own sessions belong to root.
bool belongsToRoot(const VSystemSession* session)
{
    // Either sign is enough: a known uid of 0, or the window server's account name, whose uid is
    // not 0.
    const VSystemSessionMac* mac = vCast<VSystemSessionMac>(session);
    VSmartPtr<VString> user = session ? session->username() : nullptr;
    return (mac && mac->userID() == 0) || (user && user->isEqual(VSTR("_windowserver")));
}
}

void KTAgentRPCServer::onConsoleSessionChanged(VNotification*)
{
    if (m_stopped)
        return;
    VSmartPtr<VSystemSessionsManager> tracker = sessions();
    VSmartPtr<VArray> all = tracker ? tracker->sessions() : nullptr;
    VSmartPtr<VSystemSession> console = tracker ? tracker->consoleSession() : nullptr;
    for (int64_t i = 0; all && i < all->count(); ++i) {
        const VSystemSession* session = vCast<VSystemSession>(all->rawObjectAtIndex(i));
        // Looks for a root session that has lost the console, such as a login window left behind
        // after a user logged in.
        if (!session || !belongsToRoot(session) || session->isConsole())
            continue;
        VSmartPtr<VString> id = session->sessionID();
        logMessage(kModule, this, 3, "we have root, non console session %s.", id ? id->UTF8String() : "(null)");
        if (VSmartPtr<VRPCServerClient> client = findAgentInSession(id)) {
            logMessage(kModule, this, 3, "terminating rc agent with session %s", id ? id->UTF8String() : "(null)");
            // The agent gets no ban here; that follows in clientDisconnected once it has gone.
            sendNamed(client, kKTAgentRPC_shutdown);
        }
        // At most one such session is handled for each change of the console.
        break;
    }
    bool pending = false;
    {
        VMutexLocker locker(m_mutex);
        // Only looks whether chats wait and leaves them in the table; deliverDelayedMessages takes
        // them out when the agent started below checks in.
        pending = m_delayedChatMessages->objectForKey(VString::stringWithUTF8String(kAnyConsoleSession).get()) != nullptr;
    }
    if (pending) {
        // A root session is not a user who could read the chats, so they keep waiting for the next
        // change.
        if (!console || belongsToRoot(console.get())) {
            logMessage(kModule, this, 3, "we've pending messages, but current console session is root");
        } else {
            logMessage(kModule, this, 3, "have delayed chat messages for any user console session and it just appears.");
            logMessage(kModule, this, 3, "starting agent in this session: %N.", console.get());
            if (VSmartPtr<KTAgentKickstarter> starter = kickstarter())
                (void)starter->startAgent(console->sessionID(), kKTAgentRPC_roleTask, 0);
        }
    }
    // The access code follows the console: the new console user's agent
    // gets it and the previous one's loses it.
    pushStateToCheckedIn();
}

VSmartPtr<VDictionary> KTAgentRPCServer::delayedTasks()
{
    // The table is copied under the mutex, so the caller can walk the result without a lock while
    // tasks come and go.
    VMutexLocker locker(m_mutex);
    return VMutableDictionary::dictionaryWithDictionary(m_delayedTasks.get());
}

VSmartPtr<VDictionary> KTAgentRPCServer::delayedChatMessages()
{
    VMutexLocker locker(m_mutex);
    return VMutableDictionary::dictionaryWithDictionary(m_delayedChatMessages.get());
}

void KTAgentRPCServer::printDebugInfo(VNotification*)
{
    // Held for the whole dump, so the counts and the lists below describe the same moment.
    VMutexLocker locker(m_mutex);
    logMessage(kModule, this, 3, "agents connected: %d, checked in: %d", int32_t(m_connectedClients->count()),
        int32_t(m_checkedInAgents->count()));
    if (m_delayedTasks->count() > 0) {
        logMessage(kModule, this, 3, "delayed tasks:");
        VSmartPtr<VMutableArray> keys = m_delayedTasks->allKeys();
        for (int64_t i = 0; i < keys->count(); ++i)
            logMessage(kModule, this, 3, "[%N]: %N", keys->rawObjectAtIndex(i),
                m_delayedTasks->objectForKey(keys->rawObjectAtIndex(i)).get());
    }
    if (m_delayedChatMessages->count() > 0) {
        logMessage(kModule, this, 3, "delayed chat messages:");
        VSmartPtr<VMutableArray> keys = m_delayedChatMessages->allKeys();
        for (int64_t i = 0; i < keys->count(); ++i)
            logMessage(kModule, this, 3, "[%N]: %N", keys->rawObjectAtIndex(i),
                m_delayedChatMessages->objectForKey(keys->rawObjectAtIndex(i)).get());
    }
}
