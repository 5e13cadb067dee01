/*
 * Runs the service's agent: it ties together the hub connection, the agent server that takes
 * remote sessions, service discovery and the settings, and tells listeners when its state changes.
 * The calls start, stop and setSettings move to the main thread, where the work is done; getters
 * take m_mutex so that other threads can read. While the hub is connected one "agentaction" poll
 * stays open; its reply is dispatched by message type and the next poll follows. New settings
 * objects go through applySettings, which chooses between registering again and reconnecting.
 * stopOnMainThread takes down what startOnMainThread set up.
 */
#include "service/agent/KTAgent.h"

#include "agent/KTAgentBuildConstants.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettingsKeys.h"
#include "service/server/KTATimeBan.h"
#include "service/server/KTAgentServer.h"
#include "agent/tasks/KTATask.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VURL.h"
#include "foundation/threads/VTimer.h"
#include "host/Foundation/VHostMainThread.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"
#include "service/hub/KTGSConnection.h"
#include "service/discovery/KTAgentServiceUpdater.h"
#include "service/hub/KTGSConnectivityCheck.h"
#include "service/hub/KTGSMessage.h"
#include "service/rpc/KTAgentRPCServer.h"
#include "service/rpc/KTServicePrinterAgent.h"
#include "Engine/KTP/Server/KTPServerParams.h"

namespace {

constexpr const char* kModule = "KTAgent";

// The %N arguments of logMessage take a non-const pointer. The cast exists for logging and should
// not be used to change the object.
MObject* logged(const VObject* object)
{
    return const_cast<VObject*>(object);
}

VSmartPtr<KTAgentSettings> defaultSettings()
{
    return newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>()));
}

// A missing value equals only another missing value, so a setting that appears or disappears
// counts as a change. Otherwise the objects compare by content, not by address.
bool sameValue(const VObject* a, const VObject* b)
{
    if (!a || !b)
        return a == b;
    return a->isEqual(b);
}

}

// The identity used when the class is created without arguments. The two nulls make the other
// constructor take its default settings and the capabilities that belong to them.
KTAgent::KTAgent()
    : KTAgent(VSTR("com.velmor.ktagentmac"), VSTR("kta-m"), VSTR("1.5.15.22960/D"), nullptr, nullptr)
{
}

KTAgent::KTAgent(const VSmartPtr<VString>& productID, const VSmartPtr<VString>& clientName,
    const VSmartPtr<VString>& productVersion, const VSmartPtr<VArray>& capabilities,
    const VSmartPtr<KTAgentSettings>& settings)
    : m_productID(productID)
    , m_clientName(clientName)
    , m_productVersion(productVersion)
    , m_settings(settings ? settings : defaultSettings())
    , m_chatMessages(VMutableArray::array())
    , m_taskMessages(VMutableArray::array())
    , m_systemSessions(VMutableArray::array())
    , m_runningTasks(VMutableDictionary::dictionary())
{
    // Set here and not in the initialiser list because the fallback asks m_settings, which has to
    // be complete first.
    m_capabilities = capabilities ? capabilities : m_settings->defaults()->capabilities();
}

KTAgent::~KTAgent()
{
    stopOnMainThread();
    // Tasks still running send to nobody.
    VSmartPtr<VMutableArray> tasks = m_runningTasks->allValues();
    for (int64_t index = 0; tasks && index < tasks->count(); ++index)
        if (KTATask* task = vCast<KTATask>(tasks->rawObjectAtIndex(index)))
            task->removeResultTarget(this);
    if (m_gatewayCheck)
        m_gatewayCheck->completed().removeTarget(this);
}

// The test clock comes first if one is set, then the hub's clock, then the local one. The poll
// timestamp is sent to the hub, so the hub's own time is preferred whenever there is a connection.
double KTAgent::now() const
{
    if (m_wallClock)
        return m_wallClock();
    return m_hubConnection ? m_hubConnection->now() : timeIntervalSinceReferenceDate();
}

// MKTChatDelegate.

bool KTAgent::isConnected()
{
    return connectionState() == kKTAgentStateConnected;
}

// The agent has no login separate from the hub connection, so both questions have one answer.
bool KTAgent::isLoggedIn()
{
    return isConnected();
}

bool KTAgent::isHubActive()
{
    return true;
}

VSmartPtr<VString> KTAgent::selfUID()
{
    return nullptr;
}


// MKTAgent.

void KTAgent::startSession()
{
    // This just announces the session to the listeners and starts nothing; start does that.
    // stopSession, in contrast, really stops the agent.
    m_sessionStarted.invoke(VSmartPtr<MKTAgent>(this));
}

void KTAgent::stopSession()
{
    stop();
}

KTAgentState KTAgent::connectionState()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    // The order matters: a stopped agent reports stopped even if a hub connection is still held.
    // Without a hub connection the answer depends on whether direct connections are enabled.
    if (!m_running)
        return kKTAgentStateStopped;
    if (m_hubConnection)
        return m_hubConnection->state();
    return m_settings->boolForKey(kKTAgentKey_enable_direct_connections) ? kKTAgentStateDirectOnly
                                                                          : kKTAgentStateDisconnected;
}

void KTAgent::start()
{
    if (!VHostMainThread::isMainThread()) {
        // The block holds a strong reference, so the agent cannot be destroyed before the main
        // thread has run it. stop and setSettings do the same.
        VSmartPtr<KTAgent> protectedThis(this);
        VHostMainThread::perform([protectedThis] { protectedThis->startOnMainThread(); });
        return;
    }
    startOnMainThread();
}

void KTAgent::stop()
{
    if (!VHostMainThread::isMainThread()) {
        VSmartPtr<KTAgent> protectedThis(this);
        VHostMainThread::perform([protectedThis] { protectedThis->stopOnMainThread(); });
        return;
    }
    stopOnMainThread();
}

void KTAgent::setSettings(const VSmartPtr<KTAgentSettings>& settings)
{
    // A null is dropped here because the code behind applySettings uses the object without
    // checking it again.
    if (!settings)
        return;
    if (!VHostMainThread::isMainThread()) {
        VSmartPtr<KTAgent> protectedThis(this);
        VHostMainThread::perform([protectedThis, settings] { protectedThis->applySettings(settings); });
        return;
    }
    applySettings(settings);
}

void KTAgent::crashDaemon()
{
    // Logged first, since the trap ends the process on the spot and nothing after it runs.
    logMessage(kModule, this, 2, "crashing intentionally");
    __builtin_trap();
}


bool KTAgent::isRunning()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    return m_running;
}

VSmartPtr<VString> KTAgent::machineUID()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    // Asked from the hub connection each time, so the result is null while the agent holds none.
    return m_hubConnection ? m_hubConnection->machineUID() : nullptr;
}

VSmartPtr<VString> KTAgent::machineName()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    // A copy kept from the last connection or the last "name_changed" action. Unlike the machine
    // UID it remains after the hub connection is dropped.
    return m_machineName;
}

VSmartPtr<KTAgentSettings> KTAgent::settings()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    return m_settings;
}

VSmartPtr<VString> KTAgent::productID()
{
    return m_productID;
}

VSmartPtr<VString> KTAgent::productVersion()
{
    return m_productVersion;
}

VSmartPtr<VArray> KTAgent::remoteClients()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    return m_remoteClients;
}

VSmartPtr<VArray> KTAgent::localUDPEndpoints()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    return m_localUDPEndpoints;
}


void KTAgent::setSessionAgents(const VSmartPtr<VDictionary>& agents)
{
    // The pointer is copied under the lock and the server is called after it is released, so a
    // slow call does not keep other threads from the getters. The dictionary is copied too, so
    // later changes by the caller do not reach the server.
    VSmartPtr<MKTAgentServerDesktop> server;
    {
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        server = m_agentServer;
    }
    if (server)
        server->setSessionAgents(agents ? agents->copy() : nullptr);
}

// Start, stop and settings.

VSmartPtr<VURL> KTAgent::gatewayURL(const KTAgentSettings* settings) const
{
    VSmartPtr<VString> text = settings->stringForKey(kKTAgentSettingGSURL1New);
    // An empty text, one that does not parse and one without a scheme or a host all end at the
    // built-in address. A bare host name, for example, has no scheme and is therefore not used.
    VSmartPtr<VURL> url = text && text->length() ? VURL::URLWithString(text) : nullptr;
    if (!url || !url->scheme() || !url->host()) {
        logMessage(kModule, this, 3, "Bad primary URL, using default");
        url = VURL::URLWithString(VString::stringWithUTF8String(kKTAgentDefaultGatewayURL));
    }
    return url;
}

void KTAgent::takeHubConnection()
{
    // Leaves at once if the connection is already held, so repeated calls do not add the listener
    // twice. When there is no shared connection the member stays null, which the other hub methods
    // check for.
    if (m_hubConnection)
        return;
    VSmartPtr<KTGSConnection> connection = KTGSConnection::sharedInstance();
    if (!connection)
        return;
    connection->stateChanged().addMemberListener(this, &KTAgent::onGSConnectionStateChanged);
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    m_hubConnection = connection;
}

void KTAgent::dropHubConnection()
{
    // Takes the agent off the shared connection but does not disconnect it; stopOnMainThread and
    // applySettings do that beforehand. The member is emptied under the lock, so other threads
    // stop seeing the connection before the listener goes.
    VSmartPtr<KTGSConnection> connection;
    {
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        connection = std::move(m_hubConnection);
    }
    if (connection)
        connection->stateChanged().removeTarget(this);
}

void KTAgent::registerInfoToHub()
{
    // Called after a successful configure, and by applySettings when the settings changed without
    // a need to reconnect, so that the hub learns the new access list and permissions over the
    // connection it has.
    if (!m_hubConnection)
        return;
    m_hubConnection->setRegisterInfo(m_settings->arrayForKey(kKTAgentACL), hubPermissions(m_settings.get()),
        m_capabilities, m_settings->propsWithoutAccessCode());
}

void KTAgent::configureHubConnection()
{
    if (!m_hubConnection)
        return;
    // A result other than 0 means that the connection did not accept the configuration, so nothing
    // is registered with it.
    if (m_hubConnection->configure(gatewayURL(m_settings.get()), m_productID, m_clientName, m_productVersion, 1,
            nullptr)
        != 0)
        return;
    registerInfoToHub();
}

void KTAgent::createAgentServer()
{
    // The class registry supplies the server. If it has none, or one that is not a desktop server,
    // m_agentServer becomes null and the agent runs without it; other methods test the pointer for
    // that reason.
    VSmartPtr<MKTAgentServer> server = VClassFactory::create<MKTAgentServer>();
    VSmartPtr<MKTAgentServerDesktop> desktop = server.cast<MKTAgentServerDesktop>();
    {
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        m_agentServer = desktop;
    }
    if (!desktop)
        return;
    // Settings, local services and listeners are all in place before start at the end, so the
    // server does not begin with missing data and its first events already find the agent.
    desktop->setSettings(m_settings, true, false);
    desktop->setLocalServices(services());
    // The printer agent and the three events exist only on the concrete server class, so another
    // implementation of the interface is used without them.
    if (VSmartPtr<KTAgentServer> full = desktop.cast<KTAgentServer>()) {
        full->setPrinterAgent(VSmartPtr<VObject>(KTServicePrinterAgent::shared().get()));
        full->remoteClientsChanged.addMemberListener(this, &KTAgent::onRemoteClientsChanged);
        full->serverWantsAuth.addMemberListener(this, &KTAgent::onServerWantsAuth);
        full->lockWorkstationRequested.addMemberListener(this, &KTAgent::onLockWorkstationRequested);
    }
    desktop->start();
}

void KTAgent::startOnMainThread()
{
    // A second start must not create another server, timer and set of listeners.
    if (m_running) {
        logMessage(kModule, this, 2, "agent is already started");
        return;
    }
    logMessage(kModule, this, 2, "agent is starting");
    {
        // The agent counts as running before anything below is set up, because callbacks raised on
        // the way ask connectionState and would otherwise be told it is stopped.
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        m_running = true;
        m_settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentShouldStart);
    }
    // Read once, so that the choice of connection here and the notice at the end follow the same
    // value.
    bool cloud = m_settings->boolForKey(kKTAgentKey_enable_cloud_connections);
    if (cloud)
        takeHubConnection();
    else
        dropHubConnection();
    // Taken after the hub connection, because now() uses that connection's clock when there is
    // one.
    m_actionTimestamp = now();
    if (m_hubConnection) {
        // The address and the registration data have to be set before connect, which uses them.
        configureHubConnection();
        m_hubConnection->connect();
    }
    createAgentServer();
    m_servicesPending = false;
    m_services = nullptr;
    if (VSmartPtr<VSystemSessionsManager> sessions = VSystemSessionsManager::shared())
        sessions->startTracking();
    startServiceDiscovery();
    // Run once straight away, because the repeating timer fires for the first time only after a
    // full interval.
    onAccessCodeTimer();
    m_accessCodeTimer = VTimer::scheduledTimer(VSelectorWithTarget::create(this, &KTAgent::onAccessCodeTimer), true,
        kAccessCodeInterval);
    // With the hub in use the listeners are told from onGSConnectionStateChanged. Without it no
    // such change arrives, so the new state is announced here.
    if (!cloud)
        raiseStateUpdated();
}

void KTAgent::stopOnMainThread()
{
    // Also covers the destructor, which calls this even if the agent was stopped before.
    if (!m_running) {
        logMessage(kModule, this, 3, "agent is already stopped");
        return;
    }
    logMessage(kModule, this, 2, "agent is stopping");
    m_settings->setValueForKey(VNumber::numberWithBool(false), kKTAgentShouldStart);
    if (m_hubConnection)
        m_hubConnection->disconnect();
    VSmartPtr<MKTAgentServerDesktop> server;
    {
        // Moved out of the member under the lock, so that new requests find no server while the
        // old one is being stopped. The stop itself runs without the lock.
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        server = std::move(m_agentServer);
    }
    if (server) {
        server->stop();
        if (VSmartPtr<KTAgentServer> full = server.cast<KTAgentServer>()) {
            full->remoteClientsChanged.removeTarget(this);
            full->serverWantsAuth.removeTarget(this);
            full->lockWorkstationRequested.removeTarget(this);
        }
    }
    // Open requests lose their listeners and are cancelled while the connection is still held;
    // only then is the connection released.
    cancelHubRequests();
    dropHubConnection();
    stopServiceDiscovery();
    updateBonjour();
    if (VSmartPtr<VSystemSessionsManager> sessions = VSystemSessionsManager::shared())
        sessions->stopTracking();
    // The timer repeats and targets this object, so it has to be invalidated and not merely
    // forgotten.
    if (m_accessCodeTimer) {
        m_accessCodeTimer->invalidate();
        m_accessCodeTimer = nullptr;
    }
    {
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        // Cleared near the end and before the notice below, so that listeners which ask for the
        // state get "stopped".
        m_running = false;
    }
    raiseStateUpdated();
    logMessage(kModule, this, 2, "agent stopped");
}

// Tells whether a change needs a new hub connection. If one side is null they differ; two nulls do
// not. The keys include the appcast address and its check interval, so changing only that
// interval, say from 3600 to 7200, also leads to a reconnect.
bool KTAgent::networkSettingsDiffer(const KTAgentSettings* a, const KTAgentSettings* b)
{
    if (!a || !b)
        return a != b;
    VSmartPtr<VString> keys[] = { kKTAgentSettingGSURL1New, kKTAgentSettingAppcastURL,
        kKTAgentSettingAppcastCheckInterval, kKTAgentKey_proxy_mode, kKTAgentKey_proxy_host, kKTAgentKey_proxy_port,
        kKTAgentKey_proxy_username, kKTAgentKey_proxy_password, kKTAgentKey_enable_cloud_connections };
    for (const VSmartPtr<VString>& key : keys) {
        if (!sameValue(a->valueForSchemaKey(key).get(), b->valueForSchemaKey(key).get()))
            return true;
    }
    return false;
}

// Builds the table of permissions registered with the hub, which uses names of its own for the
// settings. Each name is sent with true or false, so a permission that is switched off is stated
// and not left out.
VSmartPtr<VMutableDictionary> KTAgent::hubPermissions(const KTAgentSettings* settings)
{
    struct Entry {
        const char* sent;
        VSmartPtr<VString> setting;
    } entries[] = {
        { "location_reporting", kKTAgentLocationReporting },
        { "system_reporting", kKTAgentSystemReporting },
        { "system_actions", kKTAgentSettingSystemActions },
        { "remote_console", kKTAgentSettingRemoteConsole },
        { "screenshot", kKTAgentSettingScreenshot },
        { "auto_update", kKTAgentSettingAutoUpdate },
        { "allow_hub_settings_update", kKTAgentKey_allow_hub_settings_update },
    };
    VSmartPtr<VMutableDictionary> permissions = VMutableDictionary::dictionary();
    for (const Entry& entry : entries)
        permissions->setObjectForKey(VNumber::numberWithBool(settings->boolForKey(entry.setting)),
            VString::stringWithUTF8String(entry.sent));
    return permissions;
}

void KTAgent::applySettings(const VSmartPtr<KTAgentSettings>& settings)
{
    // While stopped the settings are merely stored; startOnMainThread reads them later.
    if (!m_running) {
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        m_settings = settings;
        return;
    }
    // The comparison needs the settings still in force, so it comes before m_settings is replaced.
    // It also needs two separate objects: one changed in place would be compared with itself and
    // show no difference.
    if (!networkSettingsDiffer(settings.get(), m_settings.get())) {
        {
            VTMutexLocker<VMutexInlineRec> locker(m_mutex);
            m_settings = settings;
        }
        registerInfoToHub();
    } else {
        VSmartPtr<VString> appcast = settings->stringForKey(kKTAgentSettingAppcastURL);
        logMessage(kModule, this, 3, "setGSURL: [%N], appcast: [%N] (interval %d).",
            logged(settings->stringForKey(kKTAgentSettingGSURL1New).get()), logged(appcast.get()),
            settings->intForKey(kKTAgentSettingAppcastCheckInterval));
        if (m_hubConnection) {
            logMessage(kModule, this, 3, "network settings changed, reconnecting.");
            // The old connection ends before the proxy and the gateway change, so it does not go
            // on under settings that no longer apply.
            m_hubConnection->disconnect();
        }
        applyProxySettings(settings.get());
        {
            VTMutexLocker<VMutexInlineRec> locker(m_mutex);
            m_settings = settings;
        }
        if (settings->boolForKey(kKTAgentKey_enable_cloud_connections)) {
            takeHubConnection();
            configureHubConnection();
            // The listener is off while connect runs, so state changes reported during that call
            // do not start onGSConnectionStateChanged in the middle of this method. It is added
            // again afterwards, once.
            m_hubConnection->stateChanged().removeTarget(this);
            m_hubConnection->connect();
            m_hubConnection->stateChanged().addMemberListener(this, &KTAgent::onGSConnectionStateChanged);
        } else {
            // The cloud was switched off. The connection has been disconnected above; what remains
            // is to let go of it and of the requests made through it.
            dropHubConnection();
            cancelHubRequests();
        }
    }
    // From here on both paths are the same: the server, service discovery and Bonjour take the new
    // settings whether or not the hub connection was made anew.
    if (VSmartPtr<MKTAgentServerDesktop> server = m_agentServer)
        server->setSettings(m_settings, true, false);
    if (m_servicesUpdater) {
        m_servicesUpdater->configure(m_settings.get());
        m_servicesUpdater->start();
    }
    updateBonjour();
    // Lets the access code follow the new settings now instead of at the next tick of the timer.
    onAccessCodeTimer();
}

void KTAgent::cancelHubRequests()
{
    // The loop runs over the addresses of the members, so that it can set each of them to null as
    // well. The listeners come off before cancel: a finished event raised by cancelling would
    // otherwise reach the agent and could start a new request.
    for (VSmartPtr<KTGSMessage>* message :
        { &m_actionMessage, &m_servicesMessage, &m_pongMessage, &m_locationMessage, &m_sessionsMessage }) {
        if (*message) {
            (*message)->finished().removeTarget(this);
            (*message)->retry().removeTarget(this);
            (*message)->cancel();
            *message = nullptr;
        }
    }
    if (m_renameMessage) {
        m_renameMessage->finished().removeTarget(this);
        m_renameMessage->cancel();
        m_renameMessage = nullptr;
    }
    // These lists can hold several messages at once, which are detached in the same way before the
    // list is emptied.
    for (VSmartPtr<VMutableArray>* list : { &m_chatMessages, &m_taskMessages }) {
        for (int64_t i = 0; i < (*list)->count(); ++i) {
            if (KTGSMessage* message = vCast<KTGSMessage>((*list)->rawObjectAtIndex(i))) {
                message->finished().removeTarget(this);
                message->cancel();
            }
        }
        (*list)->removeAllObjects();
    }
}

void KTAgent::onGSConnectionStateChanged(KTGSConnection* connection)
{
    // A listener told of the change may give up its reference to the agent, so this one keeps it
    // alive to the end of the method.
    VSmartPtr<KTAgent> protectedThis(this);
    logMessage(kModule, this, 2, "GS conn state: %s", connection->stateName() ? connection->stateName() : "?");
    if (connection->state() == KTGSConnection::kStateConnected) {
        // The first poll of this connection, with a fresh timestamp. The following replies keep
        // the chain going.
        startActionPoll(true);
        // Writes the hub's access list and teams into the settings, which is why the server is
        // given the settings again right after it.
        applyHubACL();
        if (VSmartPtr<MKTAgentServerDesktop> server = m_agentServer)
            server->setSettings(m_settings, true, false);
        {
            VTMutexLocker<VMutexInlineRec> locker(m_mutex);
            m_machineName = connection->machineName();
        }
        // The hub is to receive the services again after each new connection, but only if a list
        // has been gathered. The session list is marked as well and read anew, and
        // sendPendingUpdates follows once the marks are set.
        if (m_services)
            m_servicesPending = true;
        m_sessionsPending = true;
        m_systemSessions = systemSessionsList();
        sendPendingUpdates();
        sendUpdateAgentPostMortem();
    } else {
        // Any state but connected ends the open requests, the action poll among them, so the poll
        // does not run on beside a lost connection.
        cancelHubRequests();
    }
    updateBonjour();
    raiseStateUpdated();
}

void KTAgent::applyHubACL()
{
    if (!m_hubConnection)
        return;
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    // Changed in place under the lock and not through applySettings, so what the hub itself sent
    // does not cause another registration.
    m_settings->setValueForKey(m_hubConnection->validatedACL(), kKTAgentACL);
    m_settings->setValueForKey(m_hubConnection->teams(), kKTAgentTeams);
}

void KTAgent::onRemoteClientsChanged(VSmartPtr<KTAgentServer>, VSmartPtr<VArray> clients)
{
    // The list is stored before the listeners are told, and they are told without the lock, so a
    // listener that calls remoteClients gets the new list.
    logMessage(kModule, this, 3, "Remote clients: %N", logged(clients.get()));
    {
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        m_remoteClients = clients;
    }
    raiseStateUpdated();
}

void KTAgent::onServerWantsAuth(VSmartPtr<KTAgentServer>, VSmartPtr<KTPServer> protocolServer,
    VSmartPtr<KTPServerAuthCredentials> credentials)
{
    logMessage(kModule, this, 3, "server wants auth.");
    // The agent does not decide: it passes the protocol server and the credentials on to whoever
    // listens for authentication requests.
    m_authRequest.invoke(protocolServer, credentials);
}

void KTAgent::onLockWorkstationRequested(VSmartPtr<KTAgentServer>, VSmartPtr<VString> sessionID)
{
    VSmartPtr<KTAgent> protectedThis(this);
    // Moved to the main thread. The session identifier is captured by value and the agent by a
    // strong reference, so both last until the block runs.
    VHostMainThread::perform([protectedThis, sessionID] { protectedThis->onTaskWantsSessionAgent(sessionID); });
}

void KTAgent::onLocalEndpointsChanged(VSmartPtr<VArray> endpoints)
{
    {
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        m_localUDPEndpoints = endpoints;
    }
    raiseStateUpdated();
}

void KTAgent::raiseStateUpdated()
{
    VSmartPtr<KTAgent> protectedThis(this);
    m_stateUpdated.invoke(VSmartPtr<MKTAgent>(this));
}

// Hub actions.

void KTAgent::startActionPoll(bool renew)
{
    logMessage(kModule, this, 3, "start action, renew ts [%d].", renew ? 1 : 0);
    if (!m_hubConnection)
        return;
    // A renewed poll carries the present time, a repeated one the old time. A poll sent with 1000
    // that times out at 1060 goes out again with 1000; had it been answered at 1060, the next
    // would carry about 1060.
    if (renew)
        m_actionTimestamp = now();
    VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
    parameters->setObjectForKey(VNumber::numberWithDouble(m_actionTimestamp), VSTR("ts"));
    // One poll at a time: the earlier one loses its listeners before it is cancelled, so its end
    // does not start yet another poll.
    if (m_actionMessage) {
        m_actionMessage->finished().removeTarget(this);
        m_actionMessage->retry().removeTarget(this);
        m_actionMessage->cancel();
    }
    m_actionMessage = m_hubConnection->newMessage(VSTR("agentaction"), parameters, true);
    m_actionMessage->setTimeout(m_actionPollTimeout);
    // Both listeners are added before send, so an early answer is not lost. A reply leads to the
    // next poll with a new timestamp, a retry to the same poll with the old one.
    m_actionMessage->finished().addMemberListener(this, &KTAgent::onAgentActionReply);
    m_actionMessage->retry().addMemberListener(this, &KTAgent::onAgentActionTimeout);
    ++m_actionPollCount;
    m_actionMessage->send();
}

void KTAgent::onAgentActionTimeout(KTGSMessage*)
{
    logMessage(kModule, this, 3, "didTimeoutAction");
    startActionPoll(false);
}

void KTAgent::onAgentActionReply(KTGSMessage* message, VSmartPtr<VDictionary> reply)
{
    VSmartPtr<KTAgent> protectedThis(this);
    // Every action names its type here. A reply without one, or no reply at all, is treated as a
    // failure of the server: the connection is told so and no new poll is started, so polling
    // resumes when the hub is connected again.
    VSmartPtr<VString> type = reply ? reply->objectForKeyAsString(VSTR("msgtype")) : nullptr;
    if (!type) {
        logMessage(kModule, this, 2, "bad action message, status %d", message ? message->status() : -601);
        if (m_hubConnection)
            m_hubConnection->notifyDisconnect(KTGSConnection::kDisconnectServer);
        return;
    }
    // The log lines below print this form and not the reply itself, which can hold secrets.
    VSmartPtr<VObject> loggedReply = KTGSMessage::redactedForLog(reply.get());
    // One branch for each message type. "timeout" has an empty one because there is nothing to
    // carry out; like the other types, an unknown one included, it goes on to the check at the end
    // that starts the next poll.
    if (type->compareCString("tunnelconnect") == 0) {
        handleTunnelConnect(reply);
    } else if (type->compareCString("ping") == 0) {
        logMessage(kModule, this, 3, "ping %N", logged(loggedReply.get()));
        if (m_hubConnection) {
            // An earlier pong that is still on its way is given up, since one answer to the latest
            // ping is enough. No listener is added because nothing depends on the result.
            if (m_pongMessage)
                m_pongMessage->cancel();
            m_pongMessage = m_hubConnection->newMessage(VSTR("agentpong"), nullptr, false);
            m_pongMessage->send();
        }
    } else if (type->compareCString("accesscode") == 0) {
        logMessage(kModule, this, 3, "accesscode %N", logged(loggedReply.get()));
        logMessage(kModule, this, 3, "ignoring.");
    } else if (type->compareCString("updateacl") == 0) {
        logMessage(kModule, this, 3, "updateacl %N", logged(loggedReply.get()));
        // Without a "users" array the message changes nothing. With one the teams are replaced
        // too, by null if the reply has none. Neither key is a network setting, so applySettings
        // registers again and keeps the connection.
        if (VSmartPtr<VArray> users = reply->objectForKeyAsArray(VSTR("users"))) {
            // A copy, so that the change is seen as one.
            VSmartPtr<KTAgentSettings> changed = m_settings->copySettings();
            changed->setValueForKey(users, kKTAgentACL);
            changed->setValueForKey(reply->objectForKeyAsArray(VSTR("teams")), kKTAgentTeams);
            applySettings(changed);
        }
    } else if (type->compareCString("update_settings") == 0) {
        logMessage(kModule, this, 3, "update_settings %N", logged(loggedReply.get()));
        // The user's own setting decides whether the hub may change the settings; if it is off,
        // the entries are dropped and a log line says so.
        if (m_settings->boolForKey(kKTAgentKey_allow_hub_settings_update)) {
            if (VSmartPtr<VDictionary> entries = reply->dictionaryForKey(VSTR("settings"))) {
                // Applied as new settings against the ones in force, so that
                // a change of the gateway or the proxy makes the hub
                // connection anew.
                VSmartPtr<KTAgentSettings> changed = m_settings->copySettings();
                changed->addEntriesFromDictionary(entries.get());
                applySettings(changed);
            }
        } else {
            logMessage(kModule, this, 2, "hub settings update is disabled");
        }
    } else if (type->compareCString("reportlocation") == 0) {
        logMessage(kModule, this, 3, "reportlocation");
        m_locationRequested.invoke(VSmartPtr<MKTAgent>(this));
    } else if (type->compareCString("timeout") == 0) {
    } else if (type->compareCString("badges_update") == 0) {
        logMessage(kModule, this, 3, "badges.");
        if (VSmartPtr<VDictionary> counters = reply->dictionaryForKey(VSTR("counters"))) {
            // The counters are wrapped as a chat packet, an "iq" tag whose content is a list with
            // one query, so the chat listeners receive them through the same event as ordinary
            // messages.
            VSmartPtr<VMutableDictionary> query = VMutableDictionary::dictionary();
            query->setObjectForKey(VSTR("set-unread-counts"), VSTR("query"));
            query->setObjectForKey(counters, VSTR("counts"));
            VSmartPtr<VMutableArray> content = VMutableArray::array();
            content->addObject(query);
            VSmartPtr<VMutableDictionary> packet = VMutableDictionary::dictionary();
            packet->setObjectForKey(VSTR("iq"), VSTR("tag"));
            packet->setObjectForKey(content, VSTR("content"));
            m_chatPacketReceived.invoke(packet);
        }
    } else if (type->compareCString("chat") == 0) {
        logMessage(kModule, this, 3, "chat.");
        m_chatPacketReceived.invoke(reply);
    } else if (type->compareCString("task") == 0) {
        logMessage(kModule, this, 3, "task %N", logged(loggedReply.get()));
        performTaskAction(reply);
    } else if (type->compareCString("name_changed") == 0) {
        logMessage(kModule, this, 3, "name_changed %N", logged(loggedReply.get()));
        {
            // Stored under the lock for machineName, then passed on to Bonjour and to the
            // listeners. A reply without a name clears the stored one.
            VTMutexLocker<VMutexInlineRec> locker(m_mutex);
            m_machineName = reply->objectForKeyAsString(VSTR("name"));
        }
        updateBonjour();
        raiseStateUpdated();
    } else {
        logMessage(kModule, this, 3, "unknown action type %N, ignoring", logged(type.get()));
    }
    // An action may have stopped the agent or dropped the hub connection.
    if (m_running && m_hubConnection && m_hubConnection->isConnected())
        startActionPoll(true);
}

// Turns the hub's request for a remote session into parameters and a token for the agent server.
// The request supplies the tunnels, the key and the requester; what the session may do comes from
// the local settings.
void KTAgent::handleTunnelConnect(const VSmartPtr<VDictionary>& reply)
{
    VSmartPtr<VObject> token = reply->objectForKey(VSTR("token"));
    VSmartPtr<VArray> tunnels = reply->objectForKeyAsArray(VSTR("tunnels"));
    VSmartPtr<VObject> cryptKey = reply->objectForKey(VSTR("cryptkey"));
    VSmartPtr<VDictionary> userInfo = reply->dictionaryForKey(VSTR("userinfo"));
    VSmartPtr<VString> requester = reply->objectForKeyAsString(VSTR("machineuid"));
    logMessage(kModule, this, 2, "got connection request from %N", logged(requester.get()));
    // A copy made for the log, in which the key is covered. The reply itself keeps the key, which
    // is needed further down.
    VSmartPtr<VMutableDictionary> shown = reply->mutableCopy().cast<VMutableDictionary>();
    if (shown && shown->objectForKey(VSTR("cryptkey")))
        shown->setObjectForKey(VSTR("--redacted--"), VSTR("cryptkey"));
    logMessage(kModule, this, 3, "tunnelconnect %N", logged(KTGSMessage::redactedForLog(shown.get()).get()));

    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    params->setOwnMachineID(m_hubConnection ? m_hubConnection->machineUID() : VSmartPtr<VString>());
    // A requester who is not named gets a fixed text here and in the user information below, so
    // later code finds a value in both places.
    params->setTargetMachineID(requester ? requester : VSmartPtr<VString>(VString::stringWithUTF8String(kUnknownRequester)));
    params->setCryptMethod(reply->objectForKeyAsString(VSTR("crypt")));
    // The key may arrive as bytes or as text. Text is taken as its UTF-8 bytes without the closing
    // zero, so "abcd" gives a key of four bytes. A value of another type leaves the key unset.
    if (VData* key = vCast<VData>(cryptKey.get()))
        params->setKey(VSmartPtr<VData>(key));
    else if (VString* text = vCast<VString>(cryptKey.get())) {
        // A key text with no UTF-8 form (a lone surrogate) gives no key, and
        // the session's key exchange then fails as for a missing one.
        if (const char* utf8 = text->UTF8String())
            params->setKey(VData::dataWithBytes(utf8, strlen(utf8)));
    }
    params->setDirectMode(false);
    VSmartPtr<VMutableDictionary> info
        = userInfo ? userInfo->mutableCopy().cast<VMutableDictionary>() : VMutableDictionary::dictionary();
    // Written after the copy of "userinfo" is made, so a "machineuid" inside it is replaced by the
    // one from the message itself and the reply stays unchanged.
    info->setObjectForKey(requester ? requester : VSmartPtr<VString>(VString::stringWithUTF8String(kUnknownRequester)),
        VSTR("machineuid"));
    params->setUserInfo(info);
    // Both rights are read from the agent's settings at the time of the request. Nothing in the
    // message can grant them.
    params->setRemoteControlAllowed(m_settings->boolForKey(kKTAgentSettingKTP2));
    params->setFileTransferAllowed(m_settings->boolForKey(kKTAgentSettingKTPFT));
    // Kept before the server is looked up, so the parameters of the last request are recorded even
    // when there is no server to take it.
    m_lastTunnelParams = params;
    VSmartPtr<MKTAgentServerDesktop> server = m_agentServer;
    if (!server)
        return;
    // The server expects the token as text. One that came as another type, such as a number, is
    // passed on as its description, and a missing token stays null.
    VSmartPtr<VString> tokenText;
    if (VString* text = vCast<VString>(token.get()))
        tokenText = VSmartPtr<VString>(text);
    else if (token)
        tokenText = token->description();
    server->connectTunnel(tokenText, tunnels, m_hubConnection ? m_hubConnection->sessionID() : VSmartPtr<VString>(),
        params);
}

V_REGISTER_CLASS(KTAgent)

namespace {

// The RPC server's agent is this one.
[[maybe_unused]] const bool gAgentFactoryInstalled = [] {
    // Set while static initialisation runs, so linking this code in is enough for the RPC server
    // to create this class.
    KTAgentRPCServer::setAgentFactory([](const VSmartPtr<VString>& productID, const VSmartPtr<VString>& clientID,
                                          const VSmartPtr<VString>& versionText,
                                          const VSmartPtr<MKTAgentDefaults>& defaults) -> VSmartPtr<MKTAgent> {
        // One defaults object supplies both the capabilities and the settings, so the two belong
        // together. If the caller gives none, it is created here, before either is read from it.
        VSmartPtr<MKTAgentDefaults> shared = defaults ? defaults : VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>());
        VSmartPtr<KTAgent> agent = newObject<KTAgent>(productID, clientID, versionText, shared->capabilities(),
            newObject<KTAgentSettings>(shared));
        return VSmartPtr<MKTAgent>(static_cast<MKTAgent*>(agent.get()));
    });
    return true;
}();

}
