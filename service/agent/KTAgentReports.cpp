// The central agent's reports to the hub ("svcupdate", "systemsessionschange",
// "locationupdate"), its local service discovery, the process-wide proxy and
// the Bonjour announcement. All of it runs on the main thread.

#include "service/agent/KTAgent.h"

#include "agent/KTAgentServiceDesc.h"
#include "agent/KTAgentSettingsKeys.h"
#include "service/server/KTAgentServer.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VNotification.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/net/VProxySettings.h"
#include "foundation/net/VProxySettingsCustom.h"
#include "host/Foundation/VHostMainThread.h"
#include "platform/mac/Bonjour/VBonjourPublisher.h"
#include "platform/mac/Location/VLocation.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"
#include "service/discovery/KTAgentServiceUpdater.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSMessage.h"

namespace {

// Builds the agent's reports to the hub and sends them one at a time. A trigger such as a rescan,
// a change of login sessions or new locations stores its data with a pending mark and calls
// sendPendingUpdates, which picks the next report; the handler of each finished message clears its
// slot and calls the scheduler again, so waiting reports follow one another. The process-wide
// proxy and the Bonjour service are rebuilt from the settings in separate methods outside that
// chain. Members shared with other threads, such as the locations and the machine name, are copied
// under m_mutex before use.
constexpr const char* kModule = "KTAgent";
constexpr double kRescanInterval = 180.0;
constexpr double kRetryInterval = 30.0;
constexpr const char* kBonjourType = "_kantoroagent._tcp.";

// The listener is removed before cancel(), so whatever the cancelled message still raises no
// longer reaches the agent. The slot ends up null, which sendPendingUpdates reads as "nothing in
// flight"; a null slot is left alone.
void dropMessage(VSmartPtr<KTGSMessage>& message, const KTAgent* target)
{
    if (!message)
        return;
    message->finished().removeTarget(target);
    message->cancel();
    message = nullptr;
}

}

// Local service discovery.

void KTAgent::startServiceDiscovery()
{
    // An existing updater is kept, so its listener is not added a second time, while configure()
    // below reads the current settings on every call.
    if (!m_servicesUpdater) {
        m_servicesUpdater = newObject<KTAgentServiceUpdater>(kRescanInterval, kRetryInterval);
        m_servicesUpdater->listeners().addMemberListener(this, &KTAgent::localEndpoints);
    }
    m_servicesUpdater->configure(m_settings.get());
    m_servicesUpdater->start();
    VNotificationCenter::defaultCenter()->addObserver(
        VSelectorWithTarget::create(this, &KTAgent::onSystemSessionsNotification),
        VString::stringWithUTF8String(kVSystemSessionsChangedNotification));
}

void KTAgent::stopServiceDiscovery()
{
    VNotificationCenter::defaultCenter()->removeObserver(this,
        VString::stringWithUTF8String(kVSystemSessionsChangedNotification));
    if (!m_servicesUpdater)
        return;
    // Once the listener is gone and the pointer is null, the next startServiceDiscovery builds a
    // new updater and connects it again.
    m_servicesUpdater->stop();
    m_servicesUpdater->listeners().removeTarget(this);
    m_servicesUpdater = nullptr;
}

VSmartPtr<VArray> KTAgent::services()
{
    // localEndpoints replaces the stored array and does not modify it, so the returned pointer
    // stays usable after the lock is released.
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    return m_localServices;
}

void KTAgent::localEndpoints(VSmartPtr<KTAgentServiceUpdater>, VSmartPtr<VArray> localServices)
{
    {
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        // The updater's array is copied here, so m_localServices does not change if the updater
        // goes on working with its own.
        m_localServices = localServices ? VArray::arrayWithArray(localServices.get()) : nullptr;
    }
    // Keeps the agent alive while listeners of m_servicesUpdated run, since one of them may
    // release the last outside reference.
    VSmartPtr<KTAgent> protectedThis(this);
    m_servicesUpdated.invoke(VSmartPtr<MKTAgent>(this));
    if (VSmartPtr<MKTAgentServerDesktop> server = m_agentServer)
        server->setLocalServices(services());

    // The hub gets a reduced form of the list, with just type and port. Entries that are offline
    // or have no type are left out, so a service going offline changes the list and causes a new
    // report.
    VSmartPtr<VMutableArray> endpoints = VMutableArray::array();
    for (int64_t i = 0; localServices && i < localServices->count(); ++i) {
        KTAgentServiceDesc* entry = vCast<KTAgentServiceDesc>(localServices->rawObjectAtIndex(i));
        if (!entry || !entry->online() || !entry->type())
            continue;
        VSmartPtr<VMutableDictionary> endpoint = VMutableDictionary::dictionary();
        endpoint->setObjectForKey(entry->type(), VSTR("type"));
        endpoint->setObjectForKey(VNumber::numberWithInt(entry->port()), VSTR("port"));
        endpoints->addObject(endpoint.get());
    }
    // Adds a service of the agent itself, with port 0. With kKTAgentSettingKTP2 on,
    // kKTAgentSettingKTPFT off and one online entry of type "x" on port 5900, the list is x:5900,
    // ktp:0.
    auto own = [&](const char* type) {
        VSmartPtr<VMutableDictionary> endpoint = VMutableDictionary::dictionary();
        endpoint->setObjectForKey(VString::stringWithUTF8String(type), VSTR("type"));
        endpoint->setObjectForKey(VNumber::numberWithInt(0), VSTR("port"));
        endpoints->addObject(endpoint.get());
    };
    if (m_settings->boolForKey(kKTAgentSettingKTP2))
        own("ktp");
    if (m_settings->boolForKey(kKTAgentSettingKTPFT))
        own("ktp_ft");
    // m_services is the list last queued for the hub, and an equal one needs no report. Before the
    // first call it is null, so the first list is queued even when it is empty.
    if (m_services && m_services->isEqual(endpoints.get()))
        return;
    // A message in flight carries the old list. It must go before sendPendingUpdates runs, because
    // an occupied slot would make the scheduler wait for that reply, and the reply would then
    // clear the pending flag although the new list was not sent.
    dropMessage(m_servicesMessage, this);
    m_servicesPending = true;
    m_services = endpoints;
    sendPendingUpdates();
}

// Login sessions.

VSmartPtr<VArray> KTAgent::systemSessionsList()
{
    // Returns an empty array, not null, when there is no manager or no session. Root sessions are
    // skipped.
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    VSmartPtr<VSystemSessionsManager> manager = VSystemSessionsManager::shared();
    VSmartPtr<VArray> sessions = manager ? manager->userSessions() : nullptr;
    logMessage(kModule, this, 3, "system sessions: %N", sessions.get());
    for (int64_t i = 0; sessions && i < sessions->count(); ++i) {
        VSystemSession* session = vCast<VSystemSession>(sessions->rawObjectAtIndex(i));
        if (!session || session->isRoot())
            continue;
        VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
        VSmartPtr<VString> id = session->sessionID();
        VSmartPtr<VString> user = session->username();
        VSmartPtr<VString> longUser = session->longUsername();
        // Missing strings become empty ones, so each entry has the same four keys and no null is
        // stored in the dictionary.
        entry->setObjectForKey(id ? id : VSmartPtr<VString>(VSTR("")), VSTR("systemSessionID"));
        entry->setObjectForKey(user ? user : VSmartPtr<VString>(VSTR("")), VSTR("username"));
        entry->setObjectForKey(VNumber::numberWithBool(session->isConsole()), VSTR("isOnConsole"));
        entry->setObjectForKey(longUser ? longUser : VSmartPtr<VString>(VSTR("")), VSTR("longUsername"));
        list->addObject(entry.get());
    }
    return list;
}

void KTAgent::onSystemSessionsNotification() { onSystemSessionsChanged(); }

void KTAgent::onSystemSessionsChanged()
{
    VSmartPtr<VArray> list = systemSessionsList();
    // Compares with the list last queued. A notification that leaves the visible list unchanged,
    // for example one about a root session, sends nothing.
    if (m_systemSessions && m_systemSessions->isEqual(list.get()))
        return;
    logMessage(kModule, this, 3, "system sessions changed, setting pending flag.");
    if (m_sessionsMessage) {
        logMessage(kModule, this, 3, "canceling pending SystemSessionsChange message.");
        dropMessage(m_sessionsMessage, this);
    }
    // Flag and list are set before the scheduler is called; while the hub is disconnected they
    // remain, and a later call sends them.
    m_sessionsPending = true;
    m_systemSessions = list;
    sendPendingUpdates();
}

// Locations.

void KTAgent::setLocations(int32_t status, const VSmartPtr<VArray>& locations)
{
    // The reports live on the main thread; the RPC server's calls come from
    // its own.
    if (!VHostMainThread::isMainThread()) {
        // The lambda holds its own references to the agent and the array, so both outlive the
        // calling RPC thread's use of them.
        VSmartPtr<KTAgent> protectedThis(this);
        VHostMainThread::perform(
            [protectedThis, status, locations] { protectedThis->setLocationsOnMainThread(status, locations); });
        return;
    }
    setLocationsOnMainThread(status, locations);
}

void KTAgent::setLocationsOnMainThread(int32_t status, const VSmartPtr<VArray>& locations)
{
    logMessage(kModule, this, 3, "setLocations %d", int(locations ? locations->count() : 0));
    {
        // Status, list and flag change together under the lock, so a reader cannot pair a new
        // status with an old list.
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        m_locationStatus = status;
        m_locations = locations;
        m_locationGiven = true;
    }
    sendPendingUpdates();
}

// The caller holds m_mutex, as sendPendingUpdates does. Example: after status 1 was sent, status 1
// without a list is not waiting, status 2 is, and status 1 with a list is too.
bool KTAgent::locationReportWaiting() const
{
    // A list always goes; a status alone only when the hub has not heard it.
    return m_locations || !m_locationStatusSent || m_lastLocationStatus != m_locationStatus;
}

// The scheduler: one report per call, services first.

void KTAgent::sendPendingUpdates()
{
    // Returning here loses nothing: the pending flags and the stored data stay as they are until a
    // call finds the agent running and connected.
    if (!m_running || !m_hubConnection || !m_hubConnection->isConnected())
        return;
    // A report in flight waits for its reply: sending it again at every
    // trigger would cancel each request before the hub could answer it.
    if (m_servicesPending && m_services) {
        if (!m_servicesMessage)
            sendServicesUpdate();
        // Returns whether or not a message was sent, so sessions and locations wait until
        // onServicesUpdated clears the flag and calls back.
        return;
    }
    if (m_sessionsPending) {
        if (!m_sessionsMessage)
            sendSystemSessionsChange();
        return;
    }
    bool waiting;
    {
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        // m_locationGiven keeps the initial status from being reported before setLocations has
        // been called once. The result is copied out so that the message is created and sent
        // without the lock.
        waiting = m_locationGiven && locationReportWaiting();
    }
    if (!m_locationMessage && waiting)
        sendLocationUpdate();
}

void KTAgent::sendServicesUpdate()
{
    logMessage(kModule, this, 3, "sending services update.");
    VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
    parameters->setObjectForKey(m_services, VSTR("services"));
    dropMessage(m_servicesMessage, this);
    m_servicesMessage = m_hubConnection->newMessage(VSTR("svcupdate"), parameters, false);
    // Without a message the pending flag stays set and the slot empty, so the next trigger tries
    // again.
    if (!m_servicesMessage)
        return;
    m_servicesMessage->finished().addMemberListener(this, &KTAgent::onServicesUpdated);
    m_servicesMessage->send();
}

void KTAgent::onServicesUpdated(KTGSMessage* message, VSmartPtr<VDictionary>)
{
    // A finish from a message that has since been replaced must not clear the flag that now
    // belongs to the newer one.
    if (message != m_servicesMessage.get())
        return;
    logMessage(kModule, this, 2, "services updated");
    m_servicesMessage = nullptr;
    // The flag is cleared before the scheduler runs; otherwise it would pick the services again
    // and the sessions would not get their turn.
    m_servicesPending = false;
    sendPendingUpdates();
}

void KTAgent::sendSystemSessionsChange()
{
    logMessage(kModule, this, 3, "sending SystemSessionsChange.");
    VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
    parameters->setObjectForKey(m_systemSessions ? m_systemSessions : VSmartPtr<VArray>(VArray::array()),
        VSTR("systemSessions"));
    dropMessage(m_sessionsMessage, this);
    m_sessionsMessage = m_hubConnection->newMessage(VSTR("systemsessionschange"), parameters, false);
    if (!m_sessionsMessage)
        return;
    m_sessionsMessage->finished().addMemberListener(this, &KTAgent::onSystemSessionsChangeSent);
    m_sessionsMessage->send();
}

void KTAgent::onSystemSessionsChangeSent(KTGSMessage* message, VSmartPtr<VDictionary>)
{
    // As with the services, a finish counts just for the message now in the slot.
    if (message != m_sessionsMessage.get())
        return;
    logMessage(kModule, this, 3, "SystemSessionsChange sent.");
    m_sessionsMessage = nullptr;
    m_sessionsPending = false;
    sendPendingUpdates();
}

void KTAgent::sendLocationUpdate()
{
    logMessage(kModule, this, 3, "sending location update");
    VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
    int32_t status;
    VSmartPtr<VArray> locations;
    {
        // Status and list are taken in one step, so locations set meanwhile are left for the next
        // report.
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        status = m_locationStatus;
        locations = m_locations;
        // The report is consumed when it is sent, not when it is answered.
        m_locations = nullptr;
    }
    parameters->setObjectForKey(VNumber::numberWithInt(status), VSTR("status"));
    // Without a list the "locations" key is absent, while an empty list sends an empty array.
    // Objects that are not a VLocation are skipped.
    if (locations) {
        VSmartPtr<VMutableArray> forms = VMutableArray::array();
        for (int64_t i = 0; i < locations->count(); ++i) {
            if (VLocation* location = vCast<VLocation>(locations->rawObjectAtIndex(i)))
                forms->addObject(location->dictionaryRepresentation().get());
        }
        parameters->setObjectForKey(forms, VSTR("locations"));
    }
    dropMessage(m_locationMessage, this);
    m_locationMessage = m_hubConnection->newMessage(VSTR("locationupdate"), parameters, false);
    // Recorded at sending, so that the call from onLocationUpdated does not find the same status
    // waiting and send it again without end.
    m_locationStatusSent = true;
    m_lastLocationStatus = status;
    if (!m_locationMessage)
        return;
    m_locationMessage->finished().addMemberListener(this, &KTAgent::onLocationUpdated);
    m_locationMessage->send();
}

void KTAgent::onLocationUpdated(KTGSMessage* message, VSmartPtr<VDictionary>)
{
    if (message != m_locationMessage.get())
        return;
    logMessage(kModule, this, 2, "location updated");
    m_locationMessage = nullptr;
    sendPendingUpdates();
}

// The process-wide proxy.

void KTAgent::applyProxySettings(const KTAgentSettings* settings)
{
    // Three cases: no settings or no mode clears the process-wide settings, "custom" installs one
    // SOCKS proxy from the stored host, port and login, and any other mode uses the system
    // settings.
    VSmartPtr<VString> mode = settings ? settings->stringForKey(kKTAgentKey_proxy_mode) : nullptr;
    if (!mode) {
        VProxySettings::setCurrentSettings(nullptr);
        return;
    }
    if (mode->isEqual(VSTR("custom"))) {
        VSmartPtr<VString> host = settings->stringForKey(kKTAgentKey_proxy_host);
        int32_t port = settings->intForKey(kKTAgentKey_proxy_port);
        VSmartPtr<VString> user = settings->stringForKey(kKTAgentKey_proxy_username);
        VSmartPtr<VProxyInfo> proxy = VProxyInfo::create(VSTR("socks"), host, port, user,
            settings->stringForKey(kKTAgentKey_proxy_password));
        VSmartPtr<VProxySettingsCustom> custom = VProxySettingsCustom::init();
        custom->addProxy(proxy);
        // The password stays out of the log.
        logMessage(kModule, this, 3, "Setting global proxy settings to %N:%d %N", host.get(), int(port), user.get());
        VProxySettings::setCurrentSettings(VSmartPtr<VProxySettings>(static_cast<VProxySettings*>(custom.get())));
        return;
    }
    logMessage(kModule, this, 3, "Setting global proxy settings to use system settings");
    VProxySettings::setCurrentSettings(VProxySettings::create());
}

// The Bonjour announcement.

void KTAgent::updateBonjour()
{
    // The service is rebuilt from scratch on each call. The old one is let go before the checks,
    // so every early return below leaves nothing announced by this object. Call it again after a
    // change to the inputs, as onMachineRenameReply does for the name.
    if (m_bonjourService) {
        m_bonjourService->published.removeTarget(this);
        m_bonjourService = nullptr;
    }
    if (!m_running)
        return;
    bool remoteControl = m_settings->boolForKey(kKTAgentSettingKTP2);
    bool fileTransfer = m_settings->boolForKey(kKTAgentSettingKTPFT);
    if ((!remoteControl && !fileTransfer) || !m_settings->boolForKey(kKTAgentKey_publish_bonjour))
        return;
    // The TXT record below needs the machine UID, which is read from the hub connection.
    if (!m_hubConnection || !m_hubConnection->isConnected())
        return;
    VSmartPtr<VBonjourPublisher> publisher = VBonjourPublisher::findAvailable();
    if (!publisher || !publisher->isAvailable())
        return;
    VSmartPtr<VString> uid = m_hubConnection->machineUID();
    VSmartPtr<VData> record = KTAgentServer::bonjourTXTRecord(uid.get(), remoteControl, fileTransfer);
    VSmartPtr<VString> name;
    {
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        name = m_machineName;
    }
    m_bonjourService = publisher->createService(VSTR(""), VString::stringWithUTF8String(kBonjourType),
        name ? name : VSmartPtr<VString>(VSTR("")), kBonjourPort, record);
    if (!m_bonjourService)
        return;
    // The listener is added before publish(), so a result raised during that call is heard too.
    m_bonjourService->published.addMemberListener(this, &KTAgent::onBonjourPublished);
    (void)m_bonjourService->publish();
}

// The result is just logged; a failed announcement is tried again when updateBonjour next runs.
void KTAgent::onBonjourPublished(VSmartPtr<VBonjourPublisherService> service, VResult result)
{
    if (result == 0)
        logMessage(kModule, this, 3, "did publish bonjour %N", service.get());
    else
        logMessage(kModule, this, 3, "did not publish bonjour");
}
