/*
 * Links the agent application to the local service: it finds the socket, opens an RPC client,
 * checks in, turns the service's messages into signals and sends commands back. Events of the RPC
 * client are posted to the main thread, compared with the current client and then dispatched by
 * message name. One mutex guards the state; calls out of the object are put off with
 * m_mutex.defer() until it is released, so listeners may call back in. A lost connection goes
 * through retry(), which schedules connect() again until the failure has lasted longer than
 * kGiveUpInterval.
 */
#include "agent/client/KTAgentRPCClient.h"

#include "agent/KTASettingsAuthController.h"
#include "agent/KTAgentRPCMessages.h"
#include "agent/KTAgentServiceDesc.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VURL.h"
#include "foundation/threads/VMainThread.h"
#include "foundation/threads/VTime.h"
#include "platform/mac/Location/VLocation.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"

namespace {

const char* const kModule = "KTAgentRPCClient";

// Each message carries its name under this key; send() reads it back to choose the reply timeout.
VSmartPtr<VMutableDictionary> messageNamed(VString* name)
{
    VSmartPtr<VMutableDictionary> message = VMutableDictionary::dictionary();
    message->setObjectForKey(name, kKTAgentRPC_msg);
    return message;
}

// A missing value leaves its key out of the message.
void setIfPresent(VMutableDictionary* message, const VSmartPtr<VObject>& value, VString* key)
{
    if (value)
        message->setObjectForKey(value, key);
}

// A null name matches nothing, so a message without a name falls through to the "unknown message"
// branch once the session is announced.
bool isNamed(const VString* name, VString* constant)
{
    return name && name->isEqual(constant);
}

}

// Opens no connection; that begins with startSession(). The settings start as the defaults, so
// settings() has something to copy before the service has answered.
KTAgentRPCClient::KTAgentRPCClient(const VSmartPtr<KTAgentDaemonEndpoint>& daemonEndpoint,
    const VSmartPtr<VString>& endpoint1, bool isManagedLaunch, const VSmartPtr<VString>& role,
    const VSmartPtr<MKTAgentDefaults>& defaults, const VSmartPtr<VString>& agentToken)
    : m_daemonEndpoint(daemonEndpoint)
    , m_isManagedLaunch(isManagedLaunch)
    , m_agentToken(agentToken)
    , m_services(VArray::array())
    , m_endpoint1(endpoint1)
    , m_role(role)
    , m_defaults(defaults)
    , m_clock([] { return double(monotonicMicroseconds().m_timeMCS) / 1e6; })
{
    m_settings = newObject<KTAgentSettings>(m_defaults);
}

KTAgentRPCClient::~KTAgentRPCClient()
{
    // disconnect() only puts off stopping the RPC client. The stop runs when this locker releases,
    // still inside the destructor, and the deferred call holds the RPC client itself and not this
    // object.
    VOutboxLocker locker(m_mutex);
    m_stopped = true;
    disconnect();
    detachTasks();
}

// With a runner set, tasks from the service go to it instead of executeTask().
void KTAgentRPCClient::setTaskRunner(TaskRunner runner)
{
    VOutboxLocker locker(m_mutex);
    m_taskRunner = std::move(runner);
}

void KTAgentRPCClient::setClockForTesting(Clock clock)
{
    VOutboxLocker locker(m_mutex);
    m_clock = std::move(clock);
}

void KTAgentRPCClient::setRetryIntervalForTesting(double seconds)
{
    VOutboxLocker locker(m_mutex);
    m_retryInterval = seconds;
}

// Seconds, converted from monotonic microseconds by default (2,500,000 gives 2.5), so changing the
// system time does not alter the give-up interval. Call it with m_mutex held, since a test may
// replace the clock.
double KTAgentRPCClient::now()
{
    return m_clock();
}

// MARK: - Session

void KTAgentRPCClient::startSession()
{
    // connect() locks m_mutex again while it is held here, so the lock has to allow nesting;
    // deferred calls wait for the outer release.
    VOutboxLocker locker(m_mutex);
    m_stopped = false;
    // The failure span starts with the session, so a service that is absent from the beginning
    // also leads to giving up.
    m_firstFailureTime = now();
    logMessage(kModule, this, 3, "starting session");
    connect();
}

void KTAgentRPCClient::stopSession()
{
    VOutboxLocker locker(m_mutex);
    logMessage(kModule, this, 3, "stopping session");
    // A connect() that retry() has already scheduled cannot be called back; it sees this flag and
    // returns.
    m_stopped = true;
    disconnect();
}

void KTAgentRPCClient::connect()
{
    VOutboxLocker locker(m_mutex);
    if (m_stopped || m_failed)
        return;
    // The address is asked for before the old connection is dropped, so without an answer the
    // current client stays as it is.
    VSmartPtr<VSocketEndpoint> endpoint = m_daemonEndpoint ? m_daemonEndpoint->endpoint() : nullptr;
    if (!endpoint) {
        logMessage(kModule, this, 3, "don't have endpoint, waiting");
        retry();
        return;
    }
    // At most one RPC client reports to this object; the old one loses its listeners before the
    // new one is made.
    disconnect();
    logMessage(kModule, this, 3, "Connecting to daemon...");
    m_rpcClient = VRPCClient::create(endpoint, kConnectTimeout);
    // The listeners are connected before the start is deferred, so the first event already finds
    // them.
    m_rpcClient->connectedSignal().addMemberListener(this, &KTAgentRPCClient::rpcConnected);
    m_rpcClient->messageSignal().addMemberListener(this, &KTAgentRPCClient::rpcMessage);
    m_rpcClient->failureSignal().addMemberListener(this, &KTAgentRPCClient::rpcFailure);
    // The deferred call keeps its own reference, because m_rpcClient may have been replaced by the
    // time it runs.
    VSmartPtr<VRPCClient> client = m_rpcClient;
    m_mutex.defer([client] { client->start(); });
}

// Call it with m_mutex held. Moving the pointer out leaves m_rpcClient null at once, so events of
// this client that are already queued for the main thread fail their comparison and are ignored. A
// second call finds nothing and returns.
void KTAgentRPCClient::disconnect()
{
    VSmartPtr<VRPCClient> client = std::move(m_rpcClient);
    if (!client)
        return;
    client->connectedSignal().removeTarget(this);
    client->messageSignal().removeTarget(this);
    client->failureSignal().removeTarget(this);
    m_mutex.defer([client] { client->stop(); });
}

// Decides what follows a failed attempt: give up, or report "no service" and schedule another
// connect(). A negative m_firstFailureTime means that no failure is under way. With a first
// failure at 100, an attempt at exactly 100 + kGiveUpInterval is still followed by another; a
// later one ends the session.
void KTAgentRPCClient::retry()
{
    VOutboxLocker locker(m_mutex);
    if (m_failed)
        return;
    double time = now();
    if (m_firstFailureTime < 0) {
        m_firstFailureTime = time;
    } else if (time - m_firstFailureTime > kGiveUpInterval) {
        logMessage(kModule, this, 2, "shutdown timeout");
        // From here on connect(), retry() and dispatchLocked() return at once.
        m_failed = true;
        disconnect();
        // Captured by the deferred calls, this reference keeps the object alive until the signals
        // have been delivered.
        VSmartPtr<MKTAgent> self(this);
        m_mutex.defer([this, self] { m_didFail.invoke(self, VResult(kFailServiceTimeout)); });
        return;
    }
    VSmartPtr<MKTAgent> self(this);
    // The session is announced even if the service was never reached, and before the state signal,
    // so listeners learn of the session first.
    if (!m_sessionNotified) {
        m_sessionNotified = true;
        m_mutex.defer([this, self] { m_sessionStarted.invoke(self); });
    }
    // Signalled only on the change to "no service"; further failed attempts stay quiet.
    if (m_connectionState != kKTAgentStateNoService) {
        m_connectionState = kKTAgentStateNoService;
        m_mutex.defer([this, self] {
            m_stateUpdated.invoke(self);
            m_chatStateChanged.invoke();
        });
    }
    if (!m_stopped)
        performOnMainThreadAfterDelay(VSelectorWithTarget::create(this, &KTAgentRPCClient::connect), m_retryInterval);
}

// MARK: - Events of the RPC client

void KTAgentRPCClient::rpcConnected(VSmartPtr<VRPCClient> client, int32_t result)
{
    // Each event takes along the RPC client it came from, so the handler on the main thread can
    // tell a late event of a replaced connection from a current one.
    performOnMainThread(VSelectorWithTarget::create(this, &KTAgentRPCClient::onConnected, client, result), false);
}

void KTAgentRPCClient::rpcMessage(VSmartPtr<VRPCClient> client, VSmartPtr<VDictionary> message)
{
    performOnMainThread(VSelectorWithTarget::create(this, &KTAgentRPCClient::onMessage, client, message), false);
}

void KTAgentRPCClient::rpcFailure(VSmartPtr<VRPCClient> client, int32_t result)
{
    performOnMainThread(VSelectorWithTarget::create(this, &KTAgentRPCClient::onFailure, client, result), false);
}

void KTAgentRPCClient::onConnected(VSmartPtr<VRPCClient> client, int32_t result)
{
    VOutboxLocker locker(m_mutex);
    // Events of a connection that was replaced or dropped meanwhile.
    if (client != m_rpcClient)
        return;
    if (result != 0) {
        logMessage(kModule, this, 2, "RPC client failed to connect: [%s (%d)].", resultCodeName(result), result);
        // The failed client stays in m_rpcClient until the next connect() replaces it or retry()
        // gives up.
        retry();
        return;
    }
    logMessage(kModule, this, 3, "Connected to daemon");
    sendCheckIn();
}

// Introduces this process to the service, as the first message on a new connection. Call it with
// m_mutex held. Values that are not known, such as the session's when there is no current one, are
// left out, while the managed-launch flag is always sent.
void KTAgentRPCClient::sendCheckIn()
{
    VSmartPtr<VMutableDictionary> message = messageNamed(kKTAgentRPC_updateState);
    VSmartPtr<VSystemSessionsManager> tracker = VSystemSessionsManager::shared();
    VSmartPtr<VSystemSession> session = tracker ? tracker->currentSession() : nullptr;
    if (session) {
        setIfPresent(message.get(), session->sessionID(), kKTAgentRPC_systemSessionID);
        setIfPresent(message.get(), session->username(), kKTAgentRPC_user);
    } else {
        logMessage(kModule, this, 2, "No current session!");
    }
    message->setObjectForKey(VNumber::numberWithBool(m_isManagedLaunch), kKTAgentRPC_isManagedLaunch);
    setIfPresent(message.get(), m_agentToken, kKTAgentRPC_agentToken);
    setIfPresent(message.get(), m_endpoint1, kKTAgentRPC_endpoint1);
    setIfPresent(message.get(), m_role, kKTAgentRPC_role);
    if (VSmartPtr<VRPCClient> client = m_rpcClient)
        m_mutex.defer([client, message] { (void)client->sendMessage(message, kCheckInReplyTimeout); });
}

void KTAgentRPCClient::onFailure(VSmartPtr<VRPCClient> client, int32_t result)
{
    VOutboxLocker locker(m_mutex);
    if (client != m_rpcClient)
        return;
    logMessage(kModule, this, 2, "RPC client failing %d ", result);
    // Drops the client before the next attempt is planned, so anything more it reports is ignored.
    disconnect();
    retry();
}

void KTAgentRPCClient::onMessage(VSmartPtr<VRPCClient> client, VSmartPtr<VDictionary> message)
{
    {
        // This lock covers only the comparison; dispatch() takes the mutex itself.
        VOutboxLocker locker(m_mutex);
        if (client != m_rpcClient || !message)
            return;
    }
    dispatch(message);
}

// MARK: - Dispatcher

void KTAgentRPCClient::storeServices(const VDictionary* message)
{
    // Replaces the whole list. A message without services, or one whose list cannot be converted,
    // leaves an empty array and not null, so services() can be used without a test.
    VSmartPtr<VArray> dictionaries = message->objectForKeyAsArray(kKTAgentRPC_services);
    VSmartPtr<VArray> services = dictionaries ? KTAgentServiceDesc::servicesFromArray(dictionaries.get()) : nullptr;
    m_services = services ? services : VArray::array();
}

void KTAgentRPCClient::dispatch(const VSmartPtr<VDictionary>& message)
{
    // The fields change under the mutex; the signals and the task runner,
    // calls out of this object, are made after it is released, in order.
    VOutboxLocker locker(m_mutex);
    dispatchLocked(message);
}

// Changes the fields for one message and defers the matching signals. "updateState" and "shutdown"
// are handled at any time, other messages only after the session was announced. An "ack" needs no
// action and is named so that it is not logged as unknown.
void KTAgentRPCClient::dispatchLocked(const VSmartPtr<VDictionary>& message)
{
    if (m_failed || !message)
        return;
    // Any message shows that the service is alive, so the give-up interval starts anew with the
    // next failure.
    m_firstFailureTime = -1.0;
    VSmartPtr<VString> name = message->objectForKeyAsString(kKTAgentRPC_msg);
    VSmartPtr<MKTAgent> self(this);

    if (isNamed(name.get(), kKTAgentRPC_updateState)) {
        VSmartPtr<VNumber> running = message->objectForKeyAsNumber(kKTAgentRPC_isRunning);
        // A missing flag counts as not running, whereas a missing connection state below keeps the
        // previous one.
        m_isRunning = running && running->boolValue();
        if (VSmartPtr<VNumber> state = message->objectForKeyAsNumber(kKTAgentRPC_connectionState))
            m_connectionState = KTAgentState(state->intValue());
        // Taken as they come: a list or name absent from this message becomes null here, even if
        // an earlier one had it.
        m_remoteClients = message->objectForKeyAsArray(kKTAgentRPC_remoteClients);
        // Null means that the message had no endpoint list; an empty array means that it had one
        // without a usable entry.
        m_localUDPEndpoints = nullptr;
        if (VSmartPtr<VArray> pairs = message->objectForKeyAsArray(kKTAgentRPC_localUDPEndpoints)) {
            VSmartPtr<VMutableArray> endpoints = VMutableArray::array();
            for (int64_t i = 0; i < pairs->count(); ++i) {
                const VArray* pair = vCast<VArray>(pairs->rawObjectAtIndex(i));
                // A pair is an address text and a port from 0 to 65535; port 65536 or a missing
                // part skips that pair and keeps the others. Elements after the second are
                // ignored.
                if (!pair || pair->count() < 2)
                    continue;
                VSmartPtr<VString> address(vCast<VString>(pair->rawObjectAtIndex(0)));
                const VNumber* port = vCast<VNumber>(pair->rawObjectAtIndex(1));
                if (!address || !port || port->longLongValue() < 0 || port->longLongValue() > 65535)
                    continue;
                if (VSmartPtr<VSocketEndpoint> endpoint
                    = VSocketEndpoint::createWithIPString(address, port->longLongValue()))
                    endpoints->addObject(endpoint.get());
            }
            m_localUDPEndpoints = endpoints;
        }
        m_machineUID = message->objectForKeyAsString(kKTAgentRPC_machineUID);
        m_productID = message->objectForKeyAsString(kKTAgentRPC_productID);
        m_productVersion = message->objectForKeyAsString(kKTAgentRPC_productVersion);
        m_machineName = message->objectForKeyAsString(kKTAgentRPC_machineName);
        storeServices(message.get());
        // Built from the defaults each time and not from m_settings, so a setting that the service
        // no longer sends falls back to its default.
        VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(m_defaults);
        if (VSmartPtr<VDictionary> values = message->objectForKeyAs<VDictionary>(kKTAgentRPC_agentSettings))
            settings->addEntriesFromDictionary(values.get());
        m_settings = settings;
        // The first "updateState" announces the session unless retry() already did. Deferred calls
        // run in order, so listeners get the start before the state.
        if (!m_sessionNotified) {
            m_sessionNotified = true;
            m_mutex.defer([this, self] { m_sessionStarted.invoke(self); });
        }
        // Fired for every "updateState", even one that changes nothing; the chat relies on the
        // second signal to ask for its dialogs again.
        m_mutex.defer([this, self] {
            m_stateUpdated.invoke(self);
            m_chatStateChanged.invoke();
        });
        // Deferred after the state signals; by then m_settings holds what the service sent, so a
        // listener can show those values again.
        if (VSmartPtr<VNumber> refused = message->objectForKeyAsNumber(kKTAgentRPC_settingsRefused)) {
            if (refused->boolValue())
                m_mutex.defer([this, self] { m_settingsRefused.invoke(self); });
        }
        return;
    }
    if (isNamed(name.get(), kKTAgentRPC_shutdown)) {
        logMessage(kModule, this, 2, "shutdown request from daemon.");
        // Final, like the timeout in retry(), but with another result code and without a
        // disconnect; later messages stop at the test on top.
        m_failed = true;
        m_mutex.defer([this, self] { m_didFail.invoke(self, VResult(kFailServiceRejected)); });
        return;
    }
    // Keeps chat packets, tasks and replies from reaching listeners that have not yet been told of
    // a session.
    if (!m_sessionNotified) {
        logMessage(kModule, this, 2, "ignoring message [%N], session start not notified", name.get());
        return;
    }
    if (isNamed(name.get(), kKTAgentRPC_servicesUpdate)) {
        storeServices(message.get());
        m_mutex.defer([this, self] { m_servicesUpdated.invoke(self); });
    } else if (isNamed(name.get(), kKTAgentRPC_chatMessage)) {
        // The whole RPC message is passed on, so the packet's own keys stand beside the message
        // name.
        m_mutex.defer([this, self, message] { m_chatPacketReceived.invoke(message); });
    } else if (isNamed(name.get(), kKTAgentRPC_requestLocation)) {
        m_mutex.defer([this, self] { m_locationRequested.invoke(self); });
    } else if (isNamed(name.get(), kKTAgentRPC_executeTask)) {
        VSmartPtr<VDictionary> params = message->objectForKeyAs<VDictionary>(kKTAgentRPC_params);
        if (params && m_taskRunner) {
            // Copied under the mutex, so a setTaskRunner() before the deferred call does not
            // affect this task.
            TaskRunner runner = m_taskRunner;
            m_mutex.defer([this, runner, params] { runner(VSmartPtr<KTAgentRPCClient>(this), params); });
        } else if (params) {
            m_mutex.defer([this, self, params] { executeTask(params); });
        }
        else
            logMessage(kModule, this, 2, "no task to run: %N", params.get());
    } else if (isNamed(name.get(), kKTAgentRPC_ack)) {
    } else if (isNamed(name.get(), kKTAgentRPC_addPrinter) || isNamed(name.get(), kKTAgentRPC_removePrinter)) {
        // The service answers 1 for success; the printer channel's listeners
        // take 0 for success and a negative code for a failure.
        VSmartPtr<VNumber> result = message->objectForKeyAsNumber(kKTAgentRPC_printerResult);
        // 1 gives 0; any other number, or no result at all, gives -1.
        int32_t code = result && result->intValue() == 1 ? 0 : -1;
        // The call works on a copy, so a listener may add or remove listeners while it is being
        // told.
        std::vector<VSmartPtr<VSelectorMethod<int32_t>>> listeners = m_printerListeners;
        m_mutex.defer([self, listeners, code] {
            for (auto& listener : listeners) {
                // The target is held for the length of the call, as it may drop its last other
                // reference inside it.
                listener->retainTarget();
                listener->perform(code);
                listener->releaseTarget();
            }
        });
    } else if (isNamed(name.get(), kKTAgentRPC_checkGatewayReply)) {
        VSmartPtr<VNumber> result = message->objectForKeyAsNumber(kKTAgentRPC_result);
        // A reply without a result is passed on as the state with value 0.
        KTAgentState state = KTAgentState(result ? result->intValue() : 0);
        m_mutex.defer([this, self, state] { m_gatewayCheckReplied.invoke(nullptr, state); });
    } else if (isNamed(name.get(), kKTAgentRPC_checkLoginPassReply)) {
        VSmartPtr<VNumber> result = message->objectForKeyAsNumber(kKTAgentRPC_result);
        // The service's number goes through unchanged, with -1 standing for a missing one.
        VResult checked = VResult(result ? result->intValue() : -1);
        m_mutex.defer([this, self, checked] { m_loginPassCheckReplied.invoke(nullptr, checked); });
    } else if (isNamed(name.get(), kKTAgentRPC_checkSettingsPasswordReply)) {
        VSmartPtr<VNumber> result = message->objectForKeyAsNumber(kKTAgentRPC_result);
        // Stricter than the login check above: 0 stays 0, and everything else, a missing result
        // included, becomes -1.
        VResult checked = VResult(result && result->intValue() == 0 ? 0 : -1);
        m_mutex.defer([this, self, checked] { m_settingsPasswordCheckReplied.invoke(checked); });
    } else {
        logMessage(kModule, this, 2, "unknown message: [%N].", name.get());
    }
}

// MARK: - Commands

double KTAgentRPCClient::replyTimeoutForMessage(const VString* name)
{
    // The catalogue is asked first, so the special timeouts below apply only to requests that are
    // answered; everything else gets -1.
    if (!KTAgentRPCCatalogue::isAnsweredRequest(name))
        return -1;
    if (isNamed(name, kKTAgentRPC_updateState))
        return kCheckInReplyTimeout;
    if (isNamed(name, kKTAgentRPCMessageSetSettings) || isNamed(name, kKTAgentRPC_launchGUIAgent))
        return kShortReplyTimeout;
    if (isNamed(name, kKTAgentRPC_checkGatewayRequest))
        return kGatewayCheckReplyTimeout;
    return kReplyTimeout;
}

// Common exit of the commands below. Without a connection the message is dropped, not queued, and
// the caller gets no sign of it.
void KTAgentRPCClient::send(const VSmartPtr<VDictionary>& message)
{
    VSmartPtr<VRPCClient> client;
    {
        // Only the pointer is read under the lock; the local reference keeps the RPC client alive
        // even if disconnect() runs before the message is sent.
        VOutboxLocker locker(m_mutex);
        client = m_rpcClient;
    }
    if (!client)
        return;
    VSmartPtr<VString> name = message->objectForKeyAsString(kKTAgentRPC_msg);
    double timeout = replyTimeoutForMessage(name.get());
    // Sent now, or after the release where a caller holds the mutex.
    m_mutex.defer([client, message, timeout] { (void)client->sendMessage(message, timeout); });
}

void KTAgentRPCClient::start()
{
    logMessage(kModule, this, 3, "starting");
    send(messageNamed(kKTAgentRPC_start));
}

void KTAgentRPCClient::stop()
{
    logMessage(kModule, this, 3, "stopping");
    send(messageNamed(kKTAgentRPC_stop));
}

// Sends the settings as a dictionary of their own, so later changes to the caller's object do not
// reach the message. Null is ignored.
void KTAgentRPCClient::setSettings(const VSmartPtr<KTAgentSettings>& settings)
{
    if (!settings)
        return;
    logMessage(kModule, this, 3, "sending new settings: %N", settings.get());
    VSmartPtr<VMutableDictionary> message = messageNamed(kKTAgentRPCMessageSetSettings);
    message->setObjectForKey(VMutableDictionary::dictionaryWithDictionary(settings->props()),
        kKTAgentRPCMessageSetSettingsParamSettings);
    // The service applies a user's change under a password lock only with
    // the master password that opened the lock here.
    if (VSmartPtr<KTASettingsAuthController> lock = KTASettingsAuthController::shared()) {
        if (VSmartPtr<VString> password = lock->unlockPassword())
            message->setObjectForKey(password, kKTAgentRPCMessageSetSettingsParamPassword);
        // Likewise under the administrator lock, the authorization that
        // opened it, which the service checks itself.
        VSmartPtr<VString> adminName;
        VSmartPtr<VString> adminPassword;
        if (lock->adminAuthorizationForService(&adminName, &adminPassword)) {
            message->setObjectForKey(adminName, kKTAgentRPCMessageSetSettingsParamAdminName);
            message->setObjectForKey(adminPassword, kKTAgentRPCMessageSetSettingsParamAdminPassword);
        }
    }
    send(message);
    VOutboxLocker locker(m_mutex);
    // The local copy changes without waiting for the service, so settings() answers the new values
    // at once. The next "updateState" replaces them with the service's, which also undoes a change
    // that was refused.
    m_settings = settings->copySettings();
}

// Null locations leave the key out, which differs from an empty list. Elements that are not
// VLocation objects are skipped, so an array holding none of them is sent as an empty list.
void KTAgentRPCClient::setLocations(int32_t status, const VSmartPtr<VArray>& locations)
{
    VSmartPtr<VMutableDictionary> message = messageNamed(kKTAgentRPC_setLocations);
    message->setObjectForKey(VNumber::numberWithInt(status), kKTAgentRPC_status);
    if (locations) {
        VSmartPtr<VMutableArray> dictionaries = VMutableArray::array();
        for (int64_t i = 0; i < locations->count(); ++i) {
            if (const VLocation* location = vCast<VLocation>(locations->rawObjectAtIndex(i)))
                dictionaries->addObject(location->dictionaryRepresentation().get());
        }
        message->setObjectForKey(dictionaries, kKTAgentRPC_locations);
    }
    send(message);
}

void KTAgentRPCClient::crashDaemon()
{
    send(messageNamed(kKTAgentRPC___crash__));
}

void KTAgentRPCClient::sendChatPacket(const VSmartPtr<VDictionary>& packet)
{
    if (!packet)
        return;
    VSmartPtr<VMutableDictionary> message = messageNamed(kKTAgentRPC_chatMessage);
    // An outgoing packet is nested under a key of its own, unlike an incoming one, whose keys lie
    // directly in the RPC message.
    message->setObjectForKey(packet, kKTAgentRPC_message);
    send(message);
}

void KTAgentRPCClient::sendTaskResults(const VSmartPtr<VDictionary>& results)
{
    if (!results)
        return;
    VSmartPtr<VMutableDictionary> message = messageNamed(kKTAgentRPC_taskResults);
    message->setObjectForKey(results, kKTAgentRPC_results);
    send(message);
}

// A null name still sends the request, just without a name.
void KTAgentRPCClient::renameMachine(const VSmartPtr<VString>& name)
{
    VSmartPtr<VMutableDictionary> message = messageNamed(kKTAgentRPCMessageMachineRename);
    setIfPresent(message.get(), name, kKTAgentRPC_name);
    send(message);
}

void KTAgentRPCClient::changeComputerID()
{
    send(messageNamed(kKTAgentRPC_changeComputerID));
}

// Any of the three values may be null and is then left out; the message is sent in any case.
void KTAgentRPCClient::sessionAction(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& action,
    const VSmartPtr<VObject>& actionParam)
{
    VSmartPtr<VMutableDictionary> message = messageNamed(kKTAgentRPC_sessionAction);
    setIfPresent(message.get(), sessionID, kKTAgentRPC_sessionID);
    setIfPresent(message.get(), action, kKTAgentRPC_action);
    setIfPresent(message.get(), actionParam, kKTAgentRPC_actionParam);
    send(message);
}

// Returns nothing about success. The answer arrives later at the listeners added with
// addResultListener(), as 0 or -1 and without the printer's name; answers to removePrinter() take
// the same way.
void KTAgentRPCClient::addPrinter(const VSmartPtr<VString>& humanName, const VSmartPtr<VString>& systemName)
{
    VSmartPtr<VMutableDictionary> message = messageNamed(kKTAgentRPC_addPrinter);
    setIfPresent(message.get(), humanName, kKTAgentRPC_humanName);
    setIfPresent(message.get(), systemName, kKTAgentRPC_systemName);
    send(message);
}

// The same listener added twice is called twice for each answer; null is ignored.
void KTAgentRPCClient::addResultListener(const VSmartPtr<VSelectorMethod<int32_t>>& listener)
{
    VOutboxLocker locker(m_mutex);
    if (listener)
        m_printerListeners.push_back(listener);
}

// Removes every listener of this target. An answer already dispatched works on its copy of the
// list, so a removed listener can still be called once more.
void KTAgentRPCClient::removeResultListenersOfTarget(const void* targetIdentity)
{
    VOutboxLocker locker(m_mutex);
    std::erase_if(m_printerListeners,
        [targetIdentity](const auto& listener) { return listener->isTarget(targetIdentity); });
}

void KTAgentRPCClient::removePrinter(const VSmartPtr<VString>& systemName)
{
    VSmartPtr<VMutableDictionary> message = messageNamed(kKTAgentRPC_removePrinter);
    setIfPresent(message.get(), systemName, kKTAgentRPC_systemName);
    send(message);
}

// The unnamed second argument is not sent. The answer comes through m_gatewayCheckReplied, and
// without a url the request goes out with its name alone.
void KTAgentRPCClient::checkGatewayRequest(const VSmartPtr<VURL>& url, const VSmartPtr<VObject>&)
{
    VSmartPtr<VMutableDictionary> message = messageNamed(kKTAgentRPC_checkGatewayRequest);
    if (url)
        setIfPresent(message.get(), url->absoluteString(), kKTAgentRPC_url);
    send(message);
}

// Answered through m_loginPassCheckReplied; the unnamed last argument takes no part in the
// request.
void KTAgentRPCClient::checkLoginPassRequest(const VSmartPtr<VString>& username, const VSmartPtr<VString>& password,
    const VSmartPtr<VObject>&)
{
    VSmartPtr<VMutableDictionary> message = messageNamed(kKTAgentRPC_checkLoginPassRequest);
    setIfPresent(message.get(), username, kKTAgentRPC_username);
    setIfPresent(message.get(), password, kKTAgentRPC_password);
    send(message);
}

// Answered through m_settingsPasswordCheckReplied with 0 for a match and -1 otherwise.
void KTAgentRPCClient::checkSettingsPasswordRequest(const VSmartPtr<VString>& password)
{
    VSmartPtr<VMutableDictionary> message = messageNamed(kKTAgentRPC_checkSettingsPasswordRequest);
    setIfPresent(message.get(), password, kKTAgentRPC_password);
    send(message);
}

// Both values are passed on as they are. If the catalogue lists this request as answered, it waits
// for the short reply timeout.
void KTAgentRPCClient::launchGUIAgent(const VSmartPtr<VObject>& sessionID, const VSmartPtr<VObject>& params)
{
    VSmartPtr<VMutableDictionary> message = messageNamed(kKTAgentRPC_launchGUIAgent);
    setIfPresent(message.get(), sessionID, kKTAgentRPC_launchGUIAgentParamSessionID);
    setIfPresent(message.get(), params, kKTAgentRPC_launchGUIAgentParamParams);
    send(message);
}

// MARK: - Accessors

bool KTAgentRPCClient::isConnected()
{
    // Tells the state that the service last reported, not whether the local socket is open;
    // retry() sets it to "no service" when an attempt fails.
    VOutboxLocker locker(m_mutex);
    return m_connectionState == kKTAgentStateConnected;
}

bool KTAgentRPCClient::isLoggedIn()
{
    // No separate login state is kept, so this follows the connection state.
    return isConnected();
}

bool KTAgentRPCClient::isHubActive()
{
    // A fixed answer that depends on no message from the service.
    return true;
}

VSmartPtr<VString> KTAgentRPCClient::selfUID()
{
    // No uid of its own is kept here, so callers must expect null in every state.
    return nullptr;
}

KTAgentState KTAgentRPCClient::connectionState()
{
    VOutboxLocker locker(m_mutex);
    return m_connectionState;
}

bool KTAgentRPCClient::isRunning()
{
    VOutboxLocker locker(m_mutex);
    return m_isRunning;
}

// Like the name and product accessors, this answers what the latest "updateState" carried, and
// null if that value was absent.
VSmartPtr<VString> KTAgentRPCClient::machineUID()
{
    VOutboxLocker locker(m_mutex);
    return m_machineUID;
}

VSmartPtr<VString> KTAgentRPCClient::machineName()
{
    VOutboxLocker locker(m_mutex);
    return m_machineName;
}

VSmartPtr<KTAgentSettings> KTAgentRPCClient::settings()
{
    VOutboxLocker locker(m_mutex);
    // A copy, so that a caller's edits take effect only through setSettings().
    return m_settings->copySettings();
}

VSmartPtr<VString> KTAgentRPCClient::productID()
{
    VOutboxLocker locker(m_mutex);
    return m_productID;
}

VSmartPtr<VString> KTAgentRPCClient::productVersion()
{
    VOutboxLocker locker(m_mutex);
    return m_productVersion;
}

VSmartPtr<VArray> KTAgentRPCClient::services()
{
    VOutboxLocker locker(m_mutex);
    // The array is replaced as a whole and not changed in place here, so a caller may keep it
    // while updates arrive.
    return m_services;
}

VSmartPtr<VArray> KTAgentRPCClient::remoteClients()
{
    VOutboxLocker locker(m_mutex);
    // Null when the latest "updateState" had no such list, so test it before use.
    return m_remoteClients;
}

VSmartPtr<VArray> KTAgentRPCClient::localUDPEndpoints()
{
    VOutboxLocker locker(m_mutex);
    // Null and empty differ here: null stands for no list from the service, empty for a list
    // without a valid pair.
    return m_localUDPEndpoints;
}
