// The agent server's session records, what the agent applications and the
// hub see of the sessions, the end of a protocol server, the local user's
// session actions and the viewers' screen locks.
#include "service/server/KTAgentServer.h"

#include "agent/KTAgentServiceDesc.h"
#include "agent/KTAgentSettingsKeys.h"
#include "service/server/KTAgentConnNotifier.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VNotification.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "host/CoreGraphics/VHostCGDisplayCapture.h"
#include "platform/mac/ScreenLocker/VScreenLocker.h"
#include "platform/mac/Sessions/VSystemSession.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"

#include <string>

namespace {
const char* const kModule = "KTAgentServer";

// Gives log calls a printable C string even when the object or its UTF-8 form is null. The pointer
// comes from the string itself, so the string has to outlive its use.
const char* text(const VString* string)
{
    const char* utf8 = string ? string->UTF8String() : nullptr;
    return utf8 ? utf8 : "(null)";
}

VSmartPtr<VString> identifierOf(const VData* token)
{
    return KTAgentServerSessionInfo::identifierForToken(token);
}

// Returns a std::string by value because the VString made by tokenForLog is a temporary that is
// gone after this statement. Callers use c_str() within the same log call for the same reason.
std::string logToken(const VData* token)
{
    return text(KTAgentServerSessionInfo::tokenForLog(token).get());
}

VSmartPtr<VString> textOf(const std::string& value)
{
    return VString::stringWithUTF8String(value.c_str());
}

// The type of the local service on the port, from the reported services
// (descriptions or their dictionary form).
VSmartPtr<VString> serviceTypeForPort(const VArray* services, int64_t port)
{
    // The first entry with a matching port and a type wins. An entry on the right port but without
    // a type is passed over and the search goes on, and a null array goes straight to "unknown".
    for (int64_t i = 0; services && i < services->count(); ++i) {
        VObject* entry = services->rawObjectAtIndex(i);
        if (auto* desc = vCast<KTAgentServiceDesc>(entry)) {
            if (desc->port() == port && desc->type())
                return desc->type();
        } else if (auto* dictionary = vCast<VDictionary>(entry)) {
            VSmartPtr<VNumber> number = dictionary->objectForKeyAsNumber(VSTR("servicePort"));
            VSmartPtr<VString> type = dictionary->objectForKeyAsString(VSTR("serviceType"));
            if (number && type && number->longLongValue() == port)
                return type;
        }
    }
    return VString::stringWithUTF8String("unknown");
}
}

// MARK: - Records

VSmartPtr<KTAgentServerSessionInfo> KTAgentServer::sessionInfoForToken(const VData* token)
{
    // Record methods here take m_mutex themselves and also call one another with it held, as
    // updateSessionInfo does with this look-up, so the mutex has to allow nested locking by one
    // thread.
    VMutexLocker locker(m_mutex);
    if (!token)
        return nullptr;
    return m_sessionInfos->objectForKey(token).cast<KTAgentServerSessionInfo>();
}

// Scans the records one by one, since they are keyed by token and not by email. If several
// sessions share an email, the first in allValues order is returned.
VSmartPtr<KTAgentServerSessionInfo> KTAgentServer::sessionInfoForEmail(const VString* email)
{
    VMutexLocker locker(m_mutex);
    if (!email)
        return nullptr;
    VSmartPtr<VMutableArray> records = m_sessionInfos->allValues();
    for (int64_t i = 0; records && i < records->count(); ++i) {
        auto* record = vCast<KTAgentServerSessionInfo>(records->rawObjectAtIndex(i));
        if (record && record->email && record->email->isEqual(email))
            return VSmartPtr<KTAgentServerSessionInfo>(record);
    }
    return nullptr;
}

// Finds the record by the identity of the server object, not by its token. A record that has been
// through disconnect() no longer points to a server and so cannot be found this way.
VSmartPtr<KTAgentServerSessionInfo> KTAgentServer::sessionInfoForServer(const KTPServer* server)
{
    VMutexLocker locker(m_mutex);
    // Disconnected records hold a null server, so without this test a null argument would match
    // the first of them.
    if (!server)
        return nullptr;
    VSmartPtr<VMutableArray> records = m_sessionInfos->allValues();
    for (int64_t i = 0; records && i < records->count(); ++i) {
        auto* record = vCast<KTAgentServerSessionInfo>(records->rawObjectAtIndex(i));
        if (record && record->server.get() == server)
            return VSmartPtr<KTAgentServerSessionInfo>(record);
    }
    return nullptr;
}

VSmartPtr<VArray> KTAgentServer::sessionInfos()
{
    VMutexLocker locker(m_mutex);
    return m_sessionInfos->allValues();
}

// Replaces the token's record with a new one, so that a session that comes back under the same
// token carries on from its earlier time. With 120 s on the old record and 30 s passed in, the new
// record starts at 150 s.
void KTAgentServer::updateSessionInfo(const VSmartPtr<KTPServer>& server, const VSmartPtr<VString>& sessionID,
    const VSmartPtr<KTPServerAuthCredentials>& credentials, int64_t duration)
{
    VMutexLocker locker(m_mutex);
    if (!server)
        return;
    VSmartPtr<VData> token = server->sessionToken();
    // Credentials already on record win over the ones passed in, which are used when the token is
    // new or its record has none.
    VSmartPtr<KTPServerAuthCredentials> kept = credentials;
    if (VSmartPtr<KTAgentServerSessionInfo> existing = sessionInfoForToken(token.get())) {
        duration += existing->duration;
        if (existing->credentials)
            kept = existing->credentials;
        // The smart pointer from the look-up keeps the old record alive after this removal, so the
        // log line and the kept credentials do not depend on the dictionary.
        m_sessionInfos->removeObjectForKey(token.get());
        logMessage(kModule, this, 3, "Updating sessioninfo for token %s", logToken(token.get()).c_str());
    } else {
        logMessage(kModule, this, 3, "Creating new sessioninfo for token %s", logToken(token.get()).c_str());
    }
    m_sessionInfos->setObjectForKey(
        newObject<KTAgentServerSessionInfo>(token, server, sessionID, kept, duration), token);
    // Each update also clears out stale records, so the clean-up does not depend on the timer
    // alone.
    expireSessionInfos();
}

// Drops records whose session has been disconnected for longer than the reconnect timeout and
// returns whether any went, which tells the timer if the lists need publishing again.
bool KTAgentServer::expireSessionInfos()
{
    VMutexLocker locker(m_mutex);
    // The setting is in seconds while the clock and disconnectTime are in microseconds, hence the
    // factor below. Without settings the timeout is 0, and a disconnected record goes as soon as
    // the clock has moved past its disconnect time.
    int64_t timeout = m_settings ? m_settings->intForKey(kKTAgentKey_zira_session_reconnect_timeout) : 0;
    int64_t now = m_clock();
    bool dropped = false;
    VSmartPtr<VMutableArray> records = m_sessionInfos->allValues();
    for (int64_t i = 0; records && i < records->count(); ++i) {
        auto* record = vCast<KTAgentServerSessionInfo>(records->rawObjectAtIndex(i));
        // A disconnectTime of 0 marks a session that is still connected, which does not expire
        // however old it is. With a timeout of 60 and a disconnect at 5,000,000, the record is
        // kept up to 65,000,000 and dropped from 65,000,001 on.
        if (!record || record->disconnectTime == 0 || now - record->disconnectTime <= timeout * 1000000)
            continue;
        logMessage(kModule, this, 3, "expired session info for token %s", logToken(record->token.get()).c_str());
        m_sessionInfos->removeObjectForKey(record->token.get());
        dropped = true;
    }
    return dropped;
}

void KTAgentServer::onSessionExpireTimer(VRunLoop*, int32_t)
{
    VMutexLocker locker(m_mutex);
    // The lists are rebuilt and sent out only when a record was dropped, so an idle tick costs the
    // listeners nothing.
    if (expireSessionInfos())
        updateConnInfo();
}

// MARK: - What the agent applications and the hub see

VSmartPtr<VDictionary> KTAgentServer::sessionDictionary(KTPServer* server)
{
    VMutexLocker locker(m_mutex);
    if (!server || !server->isAuthenticated())
        return nullptr;
    VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
    // The session is named by the digest of its token, not by the token itself. sessionAction
    // computes the same digest to find the server again.
    entry->setObjectForKey(identifierOf(server->sessionToken().get()), VSTR("sessionID"));
    VSmartPtr<KTPServerParams> params = server->params();
    VSmartPtr<VDictionary> userInfo = params ? params->userInfo() : VSmartPtr<VDictionary>();
    VSmartPtr<VString> email = userInfo ? userInfo->objectForKeyAsString(VSTR("email")) : VSmartPtr<VString>();
    if (email)
        entry->setObjectForKey(email, VSTR("userID"));
    // The far side is described by the first source at hand: the machine id the user info reports,
    // else the peer's address and port, else the target machine id from the parameters.
    auto peer = m_peerEndpoints.find(server);
    VSmartPtr<VSocketEndpoint> endpoint = peer != m_peerEndpoints.end() ? peer->second : nullptr;
    VSmartPtr<VString> machine = userInfo ? userInfo->objectForKeyAsString(VSTR("machineuid")) : VSmartPtr<VString>();
    bool usePeer = false;
    if (machine) {
        entry->setObjectForKey(machine, VSTR("machineuid"));
    } else if (!endpoint) {
        if (VSmartPtr<VString> party = params ? params->targetMachineID() : VSmartPtr<VString>())
            entry->setObjectForKey(party, VSTR("machineuid"));
    } else {
        // Remembers that the peer endpoint was chosen, so the name below may fall back to it. A
        // session with a machine id but no email gets no "name" entry.
        usePeer = true;
        VSmartPtr<VString> address = endpoint->address() ? endpoint->address()->stringValue() : VSmartPtr<VString>();
        if (address)
            entry->setObjectForKey(address, VSTR("address"));
        entry->setObjectForKey(VNumber::numberWithInt(endpoint->port()), VSTR("port"));
    }
    if (email)
        entry->setObjectForKey(email, VSTR("name"));
    else if (usePeer) {
        VSmartPtr<VString> address = endpoint->address() ? endpoint->address()->stringValue() : VSmartPtr<VString>();
        // The name becomes the address, a colon and the port. If the address has no text, text()
        // puts "(null)" in its place.
        entry->setObjectForKey(textOf(std::string(text(address.get())) + ":" + std::to_string(endpoint->port())),
            VSTR("name"));
    }
    if (VSmartPtr<VString> target = server->targetSessionID())
        entry->setObjectForKey(target, VSTR("systemSessionID"));
    // Times are kept in microseconds and sent as whole seconds with the rest cut off, so
    // 90,500,000 becomes 90.
    entry->setObjectForKey(VNumber::numberWithLongLong(server->authenticationTime() / 1000000), VSTR("connectTS"));
    uint16_t relay = server->relayPort();
    VSmartPtr<VString> serviceType;
    // A relay port of 1 or more means the session carries another local service, whose type is
    // looked up by that port. With port 0 it is the server's own protocol, and intent 'f' selects
    // "ktp_ft".
    if (relay >= 1)
        serviceType = serviceTypeForPort(m_localServices.get(), relay);
    else
        serviceType = VString::stringWithUTF8String(server->intent() == 'f' ? "ktp_ft" : "ktp");
    entry->setObjectForKey(serviceType, VSTR("serviceType"));
    int64_t oldDuration = 0;
    // Time from earlier connections is reported for the server's own protocol sessions; relayed
    // ones keep 0.
    if (relay < 1) {
        if (VSmartPtr<KTAgentServerSessionInfo> record = sessionInfoForServer(server))
            oldDuration = record->duration / 1000000;
    }
    entry->setObjectForKey(VNumber::numberWithLongLong(oldDuration), VSTR("oldSessionsDuration"));
    VSmartPtr<VMutableArray> actions = VMutableArray::array();
    VSmartPtr<VArray> acl = m_settings ? m_settings->arrayForKey(kKTAgentACL) : VSmartPtr<VArray>();
    // Chat is offered when it is enabled and the user's email is listed in the ACL setting. A
    // session without an email or a missing ACL therefore gets no chat action.
    if (m_chatEnabled && email && acl && acl->containsObject(email.get()))
        actions->addObject(VSTR("chat"));
    // The test is on the type text, so a relayed service whose reported type is "ktp" or "ktp_ft"
    // also gets the disconnect action, while "unknown" does not.
    if (serviceType->isEqual(VSTR("ktp")) || serviceType->isEqual(VSTR("ktp_ft")))
        actions->addObject(VSTR("disconnect"));
    entry->setObjectForKey(actions, VSTR("availableActions"));
    return entry;
}

// Describes a record rather than a live server, so disconnected sessions waiting for a reconnect
// are included. Those have no server, and their entry comes down to the session id, the machine id
// if known, and isActive set to false. Unlike sessionDictionary it does not ask for
// authentication, and a null record gives an empty dictionary.
VSmartPtr<VDictionary> KTAgentServer::hubSessionDictionary(const KTAgentServerSessionInfo* record)
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
    if (!record)
        return entry;
    entry->setObjectForKey(identifierOf(record->token.get()), VSTR("sessionID"));
    KTPServer* server = record->server.get();
    VSmartPtr<KTPServerParams> params = server ? server->params() : VSmartPtr<KTPServerParams>();
    VSmartPtr<VDictionary> userInfo = params ? params->userInfo() : VSmartPtr<VDictionary>();
    if (server) {
        if (VSmartPtr<VString> email = userInfo ? userInfo->objectForKeyAsString(VSTR("email")) : nullptr) {
            entry->setObjectForKey(email, VSTR("userID"));
            entry->setObjectForKey(email, VSTR("name"));
        }
    }
    // With no server the iterator is set to end(), so a disconnected record takes the same path as
    // a server whose peer is not known.
    auto peer = server ? m_peerEndpoints.find(server) : m_peerEndpoints.end();
    VSmartPtr<VSocketEndpoint> endpoint = peer != m_peerEndpoints.end() ? peer->second : nullptr;
    VSmartPtr<VString> machine;
    if (server && userInfo)
        machine = userInfo->objectForKeyAsString(VSTR("machineuid"));
    if (machine)
        entry->setObjectForKey(machine, VSTR("machineuid"));
    else if (!endpoint) {
        // The party id was copied into the record when it was made, so it is still there after the
        // server has been let go.
        if (record->partyID)
            entry->setObjectForKey(record->partyID, VSTR("machineuid"));
    } else {
        if (VSmartPtr<VString> address = endpoint->address() ? endpoint->address()->stringValue() : nullptr)
            entry->setObjectForKey(address, VSTR("address"));
        entry->setObjectForKey(VNumber::numberWithInt(endpoint->port()), VSTR("port"));
    }
    entry->setObjectForKey(VNumber::numberWithBool(record->disconnectTime == 0), VSTR("isActive"));
    if (server) {
        if (VSmartPtr<VString> target = server->targetSessionID())
            entry->setObjectForKey(target, VSTR("systemSessionID"));
        entry->setObjectForKey(VNumber::numberWithLongLong(server->authenticationTime() / 1000000), VSTR("authTS"));
        uint16_t relay = server->relayPort();
        VSmartPtr<VString> serviceType = relay >= 1
            ? serviceTypeForPort(m_localServices.get(), relay)
            : VString::stringWithUTF8String(server->intent() == 'f' ? "ktp_ft" : "ktp");
        entry->setObjectForKey(serviceType, VSTR("serviceType"));
        // Whole seconds from earlier connections, or 0 for a relayed service, as in
        // sessionDictionary.
        entry->setObjectForKey(VNumber::numberWithLongLong(relay >= 1 ? 0 : record->duration / 1000000),
            VSTR("oldSessionsDuration"));
    }
    return entry;
}

// Publishes the sessions in two forms. The agent applications get the active, authenticated
// servers from both server lists, and the notifier, if there is one, gets an entry for each
// record, disconnected ones included. Call it after a change to the servers or records that these
// readers should see.
void KTAgentServer::updateConnInfo()
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VMutableArray> clients = VMutableArray::array();
    for (VMutableArray* list : { m_hubServers.get(), m_localServers.get() }) {
        for (int64_t i = 0; i < list->count(); ++i) {
            auto* server = vCast<KTPServer>(list->rawObjectAtIndex(i));
            if (!server || server->sessionState() != KTPServer::kSessionActive)
                continue;
            if (VSmartPtr<VDictionary> entry = sessionDictionary(server))
                clients->addObject(entry);
        }
    }
    VSmartPtr<KTAgentServer> protectedThis(this);
    // The number is taken under the same mutex as the list is built, so a higher generation means
    // a newer list. The delivery itself waits until the mutex is let go, and protectedThis keeps
    // the server alive until then.
    uint64_t generation = ++m_clientsGeneration;
    m_mutex.defer([protectedThis, generation, clients] { protectedThis->deliverClients(generation, clients); });
    if (m_connNotifier) {
        VSmartPtr<VMutableArray> connections = VMutableArray::array();
        VSmartPtr<VMutableArray> records = m_sessionInfos->allValues();
        for (int64_t i = 0; records && i < records->count(); ++i) {
            if (auto* record = vCast<KTAgentServerSessionInfo>(records->rawObjectAtIndex(i)))
                connections->addObject(hubSessionDictionary(record));
        }
        m_connNotifier->setConnections(connections);
    }
}

void KTAgentServer::deliverClients(uint64_t generation, const VSmartPtr<VArray>& clients)
{
    // Lists made on several threads reach the listeners in the order they
    // were made; one overtaken by a newer list is dropped.
    std::lock_guard<std::mutex> order(m_clientsDelivery);
    // If list 7 is delivered before list 6, the counter stands at 7 and list 6 is dropped, since
    // the listeners already have newer data.
    if (generation < m_clientsDelivered)
        return;
    m_clientsDelivered = generation;
    // Listeners run with m_clientsDelivery held, which is what keeps the order. That mutex is not
    // recursive, so a listener must not come back into deliverClients on the same thread.
    remoteClientsChanged.invoke(VSmartPtr<KTAgentServer>(this), clients);
}

// Hands the status message to the mutex's deferred work, so that callers holding m_mutex do not
// call into the protocol server under it. The lambda keeps its own reference to the server.
void KTAgentServer::sendCurtainStatus(const VSmartPtr<KTPServer>& server, int32_t result, bool locked)
{
    m_mutex.defer([server, result, locked] { server->sendCurtainModeStatus(result, locked); });
}

VSmartPtr<KTAgentConnNotifier> KTAgentServer::connNotifier()
{
    VMutexLocker locker(m_mutex);
    return m_connNotifier;
}

// MARK: - The end of a session

void KTAgentServer::endSession(const VSmartPtr<KTPServer>& server, int32_t result)
{
    VMutexLocker locker(m_mutex);
    if (!server)
        return;
    stopServer(server.get());
    // These containers are keyed by the server's bare address. The entries have to go while the
    // server still exists, or a later server at the same address could pick up stale data.
    m_activeServers.erase(server.get());
    m_webSocketServers.erase(server.get());
    m_peerEndpoints.erase(server.get());
    m_directAddresses.erase(server.get());
    if (m_hubServers->containsObject(server.get())) {
        m_hubServers->removeObject(server.get());
    } else if (m_localServers->containsObject(server.get())) {
        logMessage(kModule, this, 3, "local ktp failed");
        m_localServers->removeObject(server.get());
    } else {
        logMessage(kModule, this, 3, "ktp not found");
    }
    // The look-up goes by server, so it has to come before record->disconnect(), which clears that
    // link.
    VSmartPtr<KTAgentServerSessionInfo> record = sessionInfoForServer(server.get());
    if (!record) {
        logMessage(kModule, this, 3, "server session not found");
    } else if (result != 0 && result != KTPServer::kErrorDisconnectRequested) {
        record->disconnect(server->authenticationTime(), m_clock());
        logMessage(kModule, this, 3, "sessioninfo %s disconnected, duration %lld sec", logToken(record->token.get()).c_str(),
            static_cast<long long>(record->duration / 1000000));
    } else {
        int64_t authTime = server->authenticationTime();
        // Worked out for the log line, as the record is about to go. With 60 s on record and
        // authentication 30 s ago it logs 90 s; a server that was never authenticated adds
        // nothing.
        int64_t duration = record->duration + (authTime > 0 ? m_clock() - authTime : 0);
        logMessage(kModule, this, 3, "sessioninfo %s graceful close, duration %lld sec", logToken(record->token.get()).c_str(),
            static_cast<long long>(duration / 1000000));
        m_sessionInfos->removeObjectForKey(record->token.get());
    }
    VSmartPtr<KTAgentServer> protectedThis(this);
    if (m_screenLockHolder == server) {
        logMessage(kModule, this, 3, "this KTP holds screen lock, unlocking");
        // Unlocking calls the screen locker, which is done without m_mutex held, so it is
        // deferred. The holder is cleared at once, so that a new lock request is not turned away
        // because of a server that has ended.
        m_mutex.defer([protectedThis] { (void)protectedThis->unlockScreen(); });
        m_screenLockHolder = nullptr;
    }
    // A lock under way for this server is undone once it is shown.
    if (m_screenLockPending == server)
        m_screenLockPendingEnded = true;
    if (m_settings && m_settings->boolForKey(kKTAgentKey_lock_screen_on_console_session_disconnect)
        && server->intent() == 'e' && server->isAuthenticated()) {
        // The console session is read (a look-up) once the mutex is let go.
        VSmartPtr<VSystemSessionsManager> tracker = sessionTracker();
        VSmartPtr<VString> target = server->targetSessionID();
        m_mutex.defer([protectedThis, tracker, target] {
            // The workstation is locked only if the session this server was attached to is the one
            // now on the console. A root console session, which lockScreen treats as the login
            // window, is left alone.
            VSmartPtr<VSystemSession> console = tracker ? tracker->consoleSession() : nullptr;
            if (console && !console->isRoot() && target && console->sessionID()
                && console->sessionID()->isEqual(target.get())) {
                logMessage(kModule, protectedThis.get(), 3, "locking workstation on session %s", text(target.get()));
                protectedThis->lockWorkstationRequested.invoke(protectedThis, target);
            } else {
                logMessage(kModule, protectedThis.get(), 3, "not locking workstation, not console session");
            }
        });
    }
    // Runs from the end to the front because removal shifts later entries down. Going forward,
    // removing entry 1 would move entry 2 into its place and the loop would step over it.
    for (int64_t i = m_agentAuthQueue->count() - 1; i >= 0; --i) {
        auto* request = vCast<KTAgentServerAuthRequest>(m_agentAuthQueue->rawObjectAtIndex(i));
        if (request && request->server == server) {
            logMessage(kModule, this, 3, "removing server from auth queue");
            // Stopped before the entry goes, so that the timer does not fire for a request no
            // longer in the queue.
            request->timer.invalidate();
            m_agentAuthQueue->removeObjectAtIndex(i);
        }
    }
    enableAppNapIfIdle();
}

// MARK: - The local user's actions

void KTAgentServer::sessionAction(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& action,
    const VSmartPtr<VObject>&)
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<KTPServer> found;
    for (VMutableArray* list : { m_hubServers.get(), m_localServers.get() }) {
        // The test on found ends the search at the first match and also skips the second list, so
        // hub servers are looked at before local ones.
        for (int64_t i = 0; !found && sessionID && i < list->count(); ++i) {
            auto* server = vCast<KTPServer>(list->rawObjectAtIndex(i));
            VSmartPtr<VString> identifier = server ? identifierOf(server->sessionToken().get()) : nullptr;
            if (identifier && identifier->isEqual(sessionID.get()))
                found = VSmartPtr<KTPServer>(server);
        }
    }
    if (!found) {
        logMessage(kModule, this, 2, "no server for session token.");
        return;
    }
    if (action && action->isEqual(VSTR("disconnect"))) {
        logMessage(kModule, this, 3, "disconnecting session.");
        // Deferred so that the disconnect does not run with m_mutex held; the captured pointer
        // keeps the server alive until then.
        m_mutex.defer([found] { found->disconnectByUser(); });
    } else {
        logMessage(kModule, this, 2, "unknown session action: %s.", text(action.get()));
    }
}

// MARK: - Screen locks

namespace {
// The asking server of a lock request, or null for a malformed one.
VSmartPtr<KTPServer> requestingServer(VNotification* notification, VSmartPtr<VString>* message)
{
    VDictionary* info = notification ? vCast<VDictionary>(notification->userInfo().get()) : nullptr;
    if (!info)
        return nullptr;
    if (message)
        *message = info->objectForKeyAsString(VSTR("message"));
    return info->objectForKeyAs<KTPServer>(VSTR("ktpserver"));
}
}

// Works in three steps: reserve the lock under the mutex, lock the screen without it, then take
// the mutex again to record the outcome. m_screenLockPending covers the gap, in which another
// request may come in or the asking server may end.
void KTAgentServer::onLockScreenRequest(VNotification* notification)
{
    VSmartPtr<VString> message;
    VSmartPtr<KTPServer> server = requestingServer(notification, &message);
    if (!server) {
        logMessage(kModule, this, 1, "lock request without a server, ignoring");
        return;
    }
    {
        VMutexLocker locker(m_mutex);
        // A lock under way counts as shown.
        if (m_screenLockHolder || m_screenLockPending) {
            logMessage(kModule, this, 3, "screen is already locked");
            sendCurtainStatus(server, 0, true);
            return;
        }
        m_screenLockPending = server;
        m_screenLockPendingEnded = false;
    }
    // The locker and the sessions are called with no lock held.
    bool locked = false;
    VResult result = lockScreen(message, &locked);
    bool undo = false;
    {
        VMutexLocker locker(m_mutex);
        // The flag is read and the pending state cleared in one locked step, so endSession sees
        // the server either as pending or as the holder. A failed attempt leaves neither set, and
        // the next request can try again.
        undo = m_screenLockPendingEnded;
        m_screenLockPending = nullptr;
        m_screenLockPendingEnded = false;
        if (result >= 0 && !undo)
            m_screenLockHolder = server;
    }
    if (undo) {
        logMessage(kModule, this, 3, "the asking KTP ended while the screen locked, unlocking");
        // Only a lock that succeeded is taken back. No status is sent, as the server that asked
        // has ended.
        if (result >= 0)
            (void)unlockScreen();
        return;
    }
    sendCurtainStatus(server, result.code(), locked);
}

// Lets only the server that holds the lock release it. Others get result 0 together with the true
// state, which is locked.
void KTAgentServer::onUnlockScreenRequest(VNotification* notification)
{
    VSmartPtr<KTPServer> server = requestingServer(notification, nullptr);
    if (!server) {
        logMessage(kModule, this, 1, "unlock request without a server, ignoring");
        return;
    }
    {
        VMutexLocker locker(m_mutex);
        if (!m_screenLockHolder) {
            logMessage(kModule, this, 3, "screen is not locked");
            sendCurtainStatus(server, 0, false);
            return;
        }
        if (m_screenLockHolder != server) {
            logMessage(kModule, this, 3, "an attempt to unlock screen from different KTP, ignoring");
            sendCurtainStatus(server, 0, true);
            return;
        }
        logMessage(kModule, this, 3, "unlocking");
        // Given up before the locker is called, so that if the server ends meanwhile, endSession
        // does not unlock a second time.
        m_screenLockHolder = nullptr;
    }
    VResult result = unlockScreen();
    // A failed unlock is reported as still locked, which is why the flag is result < 0.
    sendCurtainStatus(server, result.code(), result < 0);
}

// Shows the screen lock if the current state allows it. Call it without m_mutex held: the locker
// and tracker are picked under the mutex and used after it is released. *locked starts as false,
// so each failure path leaves it that way.
VResult KTAgentServer::lockScreen(const VSmartPtr<VString>& message, bool* locked)
{
    VSmartPtr<VScreenLocker> locker;
    VSmartPtr<VSystemSessionsManager> tracker;
    {
        VMutexLocker guard(m_mutex);
        logMessage(kModule, this, 3, "locking screen.");
        locker = m_screenLocker ? m_screenLocker : VScreenLocker::sharedInstance();
        tracker = sessionTracker();
    }
    *locked = false;
    // Checked first, so a screen that is already locked counts as success even with a captured
    // display or the login window up. The message is not shown then, and onLockScreenRequest still
    // makes the asker the holder.
    if (locker && locker->isScreenLocked()) {
        logMessage(kModule, this, 3, "locker already active.");
        *locked = true;
        return 0;
    }
    VHostCGDirectDisplayID display = VHostCGMainDisplayID();
    if (VHostCGDisplayIsCaptured(display)) {
        logMessage(kModule, this, 3, "main display 0x%x is captured.", static_cast<unsigned>(display));
        return kErrorDisplayCaptured;
    }
    VSmartPtr<VSystemSession> console = tracker ? tracker->consoleSession() : nullptr;
    // A root console session is taken as the login window, where there is no user session to lock.
    if (console && console->isRoot()) {
        logMessage(kModule, this, 3, "loginwindow active.");
        return -1;
    }
    if (!locker)
        return -1;
    // The console session may be null here, when there is no tracker or it reports none; the
    // locker is still called.
    VResult result = locker->lockScreen(message, console.get());
    *locked = result >= 0;
    return result;
}

// Uses the same choice of locker as lockScreen, the one set on the server or else the shared one,
// so both act on the same object. It does not look at or change the holder, which is up to the
// callers.
VResult KTAgentServer::unlockScreen()
{
    VSmartPtr<VScreenLocker> locker;
    {
        VMutexLocker guard(m_mutex);
        logMessage(kModule, this, 3, "unlocking screen.");
        locker = m_screenLocker ? m_screenLocker : VScreenLocker::sharedInstance();
    }
    return locker ? locker->unlockScreen() : VResult(-1);
}

VSmartPtr<KTPServer> KTAgentServer::screenLockHolder()
{
    VMutexLocker locker(m_mutex);
    return m_screenLockHolder;
}
