// The agent server's choice of the login session a viewer sees, and the
// start of the agent application there that the stream is proxied into.
#include "service/server/KTAgentServer.h"

#include "agent/KTAgentSettingsKeys.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VNotification.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VURL.h"
#include "platform/mac/ScreenLocker/VScreenLocker.h"
#include "platform/mac/Sessions/VSystemSession.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"
#include "service/server/KTAgentSessionSnapshot.h"

#include <string>

namespace {
const char* const kModule = "KTAgentServer";

// The result is never null, so a missing string can go straight to a %s. Callers use it within the
// one logMessage expression, which also keeps a temporary string, such as a session description,
// alive until the call is over.
const char* text(const VString* string)
{
    const char* utf8 = string ? string->UTF8String() : nullptr;
    return utf8 ? utf8 : "(null)";
}

// Exact comparison, used for session IDs. A null on either side is a mismatch, and so are two
// nulls: an agent record without a session ID matches no session, and a request that has not
// kick-started anything yet does not look as if it had.
bool sameText(const VString* a, const VString* b)
{
    return a && b && a->isEqual(b);
}

// Meant for account names, where "Anna" and "anna" are the same user. Session IDs go through
// sameText instead, which keeps case. A missing name matches nothing, so a session without a user
// is not taken for the user's own.
bool sameTextIgnoringCase(const VString* a, const VString* b)
{
    if (!a || !b || !a->UTF8String() || !b->UTF8String())
        return false;
    return strcasecmp(a->UTF8String(), b->UTF8String()) == 0;
}

VSmartPtr<VString> sessionDescription(const VSystemSession* session)
{
    return session ? session->description() : nullptr;
}

// How long the agent server waits for an agent's socket to take a connection.
constexpr double kAgentProbeTimeout = 0.5;

// Whether an agent still takes connections: one that is ending (its last
// viewer left, or it died) has closed its socket before its check-out reaches
// the service, and a viewer handed to it would be dropped at once.
bool agentAnswers(const VSmartPtr<VSocketEndpoint>& endpoint)
{
    // The socket has to be of the same kind as the endpoint's address, so the address comes first.
    // An endpoint that gives no address, or a socket that cannot be made, counts as an agent that
    // does not answer.
    VSmartPtr<VSocketAddress> address = endpoint->address();
    VSmartPtr<VSocket> probe = address ? VSocket::createStream(address->kind()) : nullptr;
    if (!probe)
        return false;
    VResult connected = probe->connectWithTimeout(endpoint, kAgentProbeTimeout);
    // The connection was only the question, so it is dropped at once whatever came back. The real
    // link is made later by linkToAgent with a connection of its own.
    probe->cancel();
    return connected >= 0;
}
}

// MARK: - Seams

void KTAgentServer::setKickstarterForTesting(const VSmartPtr<KTAgentKickstarter>& kickstarter)
{
    VMutexLocker locker(m_mutex);
    m_kickstarter = kickstarter;
}

void KTAgentServer::setSessionsForTesting(const VSmartPtr<VSystemSessionsManager>& sessions)
{
    // Null brings liveSessionTracker back to the shared manager. A pass picks its manager at the
    // start, so one that is already doing its look-ups finishes with the manager it began with.
    VMutexLocker locker(m_mutex);
    m_sessions = sessions;
}

void KTAgentServer::setScreenLockerForTesting(const VSmartPtr<VScreenLocker>& locker)
{
    VMutexLocker guard(m_mutex);
    m_screenLocker = locker;
}

void KTAgentServer::setAgentProbeForTesting(AgentProbe probe)
{
    // An empty probe makes the pass fall back to agentAnswers. The pass copies the probe under the
    // mutex and calls the copy after the release, so a probe may still run once after it has been
    // replaced here.
    VMutexLocker locker(m_mutex);
    m_agentProbe = std::move(probe);
}

// While a pass is deciding, this gives its snapshot, so that every helper it calls sees the same
// sessions and nothing is looked up under the mutex. Outside a pass it gives the live manager. It
// takes no lock itself.
VSmartPtr<VSystemSessionsManager> KTAgentServer::sessionTracker()
{
    return m_passSnapshot ? m_passSnapshot : liveSessionTracker();
}

VSmartPtr<VSystemSessionsManager> KTAgentServer::liveSessionTracker()
{
    return m_sessions ? m_sessions : VSystemSessionsManager::shared();
}

VSmartPtr<KTAgentKickstarter> KTAgentServer::kickstarter()
{
    return m_kickstarter ? m_kickstarter : KTAgentKickstarter::instance();
}

// Counts the requests still waiting. One that asks the user stays in the count after its proxy has
// started, because it leaves the queue later than the others.
size_t KTAgentServer::agentAuthQueueCount()
{
    VMutexLocker locker(m_mutex);
    return size_t(m_agentAuthQueue->count());
}

// A request that waits for a session to appear makes no polling of its own: this notification is
// what gets it looked at again. The work is only queued here, and runs later in runAgentQueuePass.
void KTAgentServer::onSessionsChanged(VNotification*)
{
    processAgentAuthQueue();
}

// MARK: - Offered sessions

VSmartPtr<VDictionary> KTAgentServer::sessionListEntry(const VSystemSession* session)
{
    VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
    entry->setObjectForKey(session->sessionID(), VSTR("sessionID"));
    // The names, the domain and the protocol get a key only when the session has them, so a reader
    // must take a missing key as unknown. The isConsole and isRoot flags are put in every entry.
    if (VSmartPtr<VString> user = session->username())
        entry->setObjectForKey(user, VSTR("username"));
    if (VSmartPtr<VString> domain = session->domain())
        entry->setObjectForKey(domain, VSTR("domain"));
    if (VSmartPtr<VString> longName = session->longUsername())
        entry->setObjectForKey(longName, VSTR("longUsername"));
    entry->setObjectForKey(VNumber::numberWithBool(session->isConsole()), VSTR("isConsole"));
    entry->setObjectForKey(VNumber::numberWithBool(session->isRoot()), VSTR("isRoot"));
    if (VSmartPtr<VString> protocol = session->protocol())
        entry->setObjectForKey(protocol, VSTR("protocol"));
    return entry;
}

// The mutex is taken twice, first to pick the manager and then to read the settings and build the
// list. In between, the snapshot gathers the sessions and the ownership answers for this user, so
// a slow directory does not hold up the rest of the server.
VSmartPtr<VArray> KTAgentServer::sessionsForUser(const VSmartPtr<KTPServerAuthCredentials>& credentials)
{
    if (!credentials)
        return nullptr;
    // The look-ups are made before the mutex is taken.
    VSmartPtr<VSystemSessionsManager> tracker;
    {
        VMutexLocker locker(m_mutex);
        tracker = liveSessionTracker();
    }
    VSmartPtr<KTAgentSessionSnapshot> snapshot = KTAgentSessionSnapshot::create(tracker, usersOf(credentials));
    VMutexLocker locker(m_mutex);
    return offeredSessions(credentials, snapshot);
}

// Gives the account names a snapshot must have answers for. Only a system account with a login has
// one; for the other methods the list is empty, as their sessions are not chosen by owner.
std::vector<VSmartPtr<VString>> KTAgentServer::usersOf(const VSmartPtr<KTPServerAuthCredentials>& credentials)
{
    std::vector<VSmartPtr<VString>> users;
    if (credentials && credentials->type() == KTPServerAuthCredentials::kMethodSystemAccount && credentials->login())
        users.push_back(credentials->login());
    return users;
}

// A system account chooses among all sessions, any other method gets at most the console session.
// Null means there were no credentials, or no console session for a method that needs one; an
// empty array means that there were candidates to consider but none was allowed, or that the
// manager gave none.
VSmartPtr<VArray> KTAgentServer::offeredSessions(const VSmartPtr<KTPServerAuthCredentials>& credentials,
    const VSmartPtr<VSystemSessionsManager>& tracker)
{
    if (!credentials)
        return nullptr;
    bool system = credentials->type() == KTPServerAuthCredentials::kMethodSystemAccount;
    VSmartPtr<VArray> candidates;
    if (system) {
        candidates = tracker ? tracker->sessions() : nullptr;
    } else {
        VSmartPtr<VSystemSession> console = tracker ? tracker->consoleSession() : nullptr;
        if (!console) {
            logMessage(kModule, this, 3, "we don't have console session yet");
            return nullptr;
        }
        candidates = VMutableArray::arrayWithObject(console.get());
    }
    // Filled in by allowedSessions from all the candidates, including those it goes on to refuse,
    // so it can be true while the list is empty.
    bool userHasSession = false;
    // Without a system account the user is null, which turns the ownership test off: whoever
    // connects by another method is offered the console session whoever owns it. A file transfer
    // still does not get a login window.
    VSmartPtr<VArray> allowed = allowedSessions(candidates.get(), system ? credentials->login() : nullptr,
        credentials->systemUserToken(), credentials->intent() == 'f', &userHasSession);
    logMessage(kModule, this, 3, "resulting sessions %N", allowed.get());
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    for (int64_t i = 0; i < allowed->count(); ++i) {
        if (const VSystemSession* session = vCast<VSystemSession>(allowed->rawObjectAtIndex(i)))
            list->addObject(sessionListEntry(session).get());
    }
    // Creating a session is offered last, and only to a system account that has none yet, when the
    // setting permits it. For a user without a session, a list with the login window on the
    // console thus gets a second entry, which holds nothing but the special ID.
    if (system && m_settings && m_settings->boolForKey(kKTAgentKey_allow_zira_session_creation) && !userHasSession) {
        VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
        entry->setObjectForKey(VString::stringWithUTF8String(kNewSessionID), VSTR("sessionID"));
        list->addObject(entry.get());
    }
    return list;
}

// Filters the sessions and keeps their order, which matters because matchSessionForUser falls back
// to the first one. The result may be empty but is not null. Take a login window on the console
// and a session of anna off it: anna gets her own session alone, while bob, who owns neither and
// has no admin right to it, gets the login window alone.
VSmartPtr<VArray> KTAgentServer::allowedSessions(const VArray* sessions, const VSmartPtr<VString>& user,
    const VSmartPtr<VObject>&, bool fileTransfer, bool* userHasSession)
{
    VSmartPtr<VMutableArray> allowed = VMutableArray::array();
    bool hasSession = false;
    // A full scan of its own, made before the filter: whether the login window is offered depends
    // on the user having a session anywhere in the list, even after the login window.
    for (int64_t i = 0; user && sessions && i < sessions->count(); ++i) {
        const VSystemSession* session = vCast<VSystemSession>(sessions->rawObjectAtIndex(i));
        if (session && sameTextIgnoringCase(session->username().get(), user.get()))
            hasSession = true;
    }
    if (userHasSession)
        *userHasSession = hasSession;
    bool adminsTakeAny = m_settings && m_settings->boolForKey(kKTAgentKey_allow_admin_connect_any_zira_session);
    for (int64_t i = 0; sessions && i < sessions->count(); ++i) {
        VSystemSession* session = vCast<VSystemSession>(sessions->rawObjectAtIndex(i));
        if (!session)
            continue;
        VSmartPtr<VString> description = sessionDescription(session);
        // A login window has no user whose files could be sent or received, so a file transfer
        // passes over it even when it is on the console.
        if (fileTransfer && session->isRoot()) {
            logMessage(kModule, this, 3, "session %N is login, not allowed for FT, skipping", description.get());
            continue;
        }
        // Root sessions skip the ownership test because no user owns a login window; the branches
        // below decide about them. With the admin setting on, isOwnedByUser is told that an
        // administrator may take sessions of others.
        if (user && !session->isRoot() && !session->isOwnedByUser(user, nullptr, adminsTakeAny)) {
            logMessage(kModule, this, 3, "session %N is forbidden for this user, skipping", description.get());
            continue;
        }
        if (!session->isRoot()) {
            allowed->addObject(session);
        } else if (session->isConsole()) {
            if (hasSession)
                logMessage(kModule, this, 3,
                    "session %N is login, on console, but we already have session of logging in user, so not "
                    "offering it",
                    description.get());
            else
                allowed->addObject(session);
        } else {
            logMessage(kModule, this, 3, "session %N is root, but not on console, could be logon session temp, skipping",
                description.get());
        }
    }
    return allowed;
}

// MARK: - The agent queue

void KTAgentServer::onStartUserAgentRequest(VSmartPtr<KTPServer> server,
    VSmartPtr<KTPServerAuthCredentials> credentials, VSmartPtr<VString> sessionID)
{
    // The mutex is held to the end, so the request is queued and its timer armed in one step. The
    // pass asked for in the last line is deferred, and starts after this lock is gone.
    VMutexLocker locker(m_mutex);
    if (!server || !credentials)
        return;
    // A returning viewer brings only its token. Swapping in the credentials of the first
    // connection here lets everything after this point treat it as the original method, so a
    // system account is again matched by its login and a session of another user is refused as
    // before.
    if (credentials->type() == KTPServerAuthCredentials::kMethodSessionToken) {
        VSmartPtr<VData> token = credentials->token();
        logMessage(kModule, this, 3, "session token auth %s, replacing with original creds",
            text(KTAgentServerSessionInfo::tokenForLog(token.get()).get()));
        VSmartPtr<KTAgentServerSessionInfo> record = sessionInfoForToken(token.get());
        if (!record) {
            logMessage(kModule, this, 2, "original session not found!! rejecting client");
            // The viewer is answered without ever entering the queue, so there is no timer to stop
            // and no request to remove.
            endAgentWait(server, -2);
            return;
        }
        if (record->credentials)
            credentials = record->credentials;
        logMessage(kModule, this, 3, "original creds (%d)", credentials->type());
    }
    bool system = credentials->type() == KTPServerAuthCredentials::kMethodSystemAccount;
    logMessage(kModule, this, 3, "request to start user agent, auth: %d, user: %s, session: %s.", credentials->type(),
        system ? text(credentials->login().get()) : "(null)", text(sessionID.get()));
    VSmartPtr<KTAgentServerAuthRequest> request = newObject<KTAgentServerAuthRequest>(server, credentials);
    request->sessionID = sessionID;
    armAgentWait(request, "authreq3");
    m_agentAuthQueue->addObject(request);
    processAgentAuthQueue();
}

// Starts the wait afresh: once when the request is queued, and again after an agent was
// kick-started, so the agent gets the full time to check in. The old timer has to go first or it
// would end the new wait early. The deadline is in microseconds on m_clock, so a wait of 10
// seconds would add 10,000,000. Without a run loop there is only the deadline, which
// expireAgentWaits tests.
void KTAgentServer::armAgentWait(const VSmartPtr<KTAgentServerAuthRequest>& request, const char* name)
{
    request->timer.invalidate();
    request->deadline = m_clock() + int64_t(kAgentWaitTimeout * 1000000);
    if (m_runLoop)
        request->timer = m_runLoop->addTimer(
            vNetListener<VRunLoop*, int32_t>(this, &KTAgentServer::checkAuthQueue), kAgentWaitTimeout, false, name);
}

// Sends the one answer a request gets, after the mutex is released, since the server may call back
// into this object. It does not touch the queue: the caller removes the request. Code 0 lets the
// viewer go on; -2 is an unknown token, -3 an expired wait, -4 a refused kick-start, -10 a failed
// session creation, and -6, -7 and -9 come from matchSessionForUser.
void KTAgentServer::endAgentWait(const VSmartPtr<KTPServer>& server, int32_t code)
{
    VSmartPtr<KTAgentServer> protectedThis(this);
    m_mutex.defer([protectedThis, server, code] {
        server->continueAfterAskAuth(code);
        protectedThis->authAnswered.invoke(server, code);
    });
}

// Callers may hold the mutex already, as onStartUserAgentRequest does, so it has to allow locking
// again by the same thread. Many calls in a row cost one pass, since the pass looks at the whole
// queue.
void KTAgentServer::processAgentAuthQueue()
{
    VMutexLocker locker(m_mutex);
    // One pass is queued at a time; a request made while one runs its
    // look-ups queues the next.
    if (m_agentQueuePassQueued)
        return;
    m_agentQueuePassQueued = true;
    VSmartPtr<KTAgentServer> protectedThis(this);
    m_mutex.defer([protectedThis] { protectedThis->runAgentQueuePass(); });
}

// Goes back and forth between locked and unlocked steps, so that no slow call is made under the
// mutex. It collects what to look up, creates sessions and takes the snapshot unlocked, decides
// the queue under the lock, probes the chosen agents unlocked, and then decides the requests that
// needed a probe. The queue can change in each unlocked gap, so a request is checked for still
// being in it before it is acted on.
void KTAgentServer::runAgentQueuePass()
{
    // Under the mutex: what the pass needs to look up, and the sessions to
    // create, each marked so that no other pass creates it too.
    std::vector<VSmartPtr<VString>> users;
    std::vector<VSmartPtr<KTAgentServerAuthRequest>> creations;
    VSmartPtr<VSystemSessionsManager> tracker;
    VSmartPtr<VScreenLocker> screenLocker;
    AgentProbe probe;
    {
        VMutexLocker locker(m_mutex);
        // Cleared before the queue is read. A request added from now on may miss this pass, and
        // with the flag down it can queue another.
        m_agentQueuePassQueued = false;
        logMessage(kModule, this, 3, "checking agent auth queue");
        tracker = liveSessionTracker();
        screenLocker = m_screenLocker ? m_screenLocker : VScreenLocker::sharedInstance();
        bool mayCreate = m_settings && m_settings->boolForKey(kKTAgentKey_allow_zira_session_creation);
        for (int64_t i = 0; i < m_agentAuthQueue->count(); ++i) {
            auto* request = vCast<KTAgentServerAuthRequest>(m_agentAuthQueue->rawObjectAtIndex(i));
            if (!request)
                continue;
            for (const VSmartPtr<VString>& user : usersOf(request->credentials))
                users.push_back(user);
            // A request already marked is left to the pass that marked it. Without the mark, a
            // notification that comes during a slow creation would start a second login session
            // for the same viewer.
            if (!request->sessionID || !request->sessionID->isEqual(VSTR("__newSession__")) || request->creatingSession)
                continue;
            logMessage(kModule, this, 3, "session creation request");
            if (!mayCreate) {
                logMessage(kModule, this, 2, "no permission to create new sessions");
                // The request is not failed. With no wanted session it is matched like any other,
                // and may still get a session the user is allowed to see.
                request->sessionID = nullptr;
                continue;
            }
            request->creatingSession = true;
            creations.emplace_back(request);
        }
        // decideAgentQueue also tests whether connected users may keep the console session, so
        // their names need answers in the snapshot too. A record without a server belongs to a
        // dropped connection and is not tested.
        VSmartPtr<VMutableArray> records = m_sessionInfos->allValues();
        for (int64_t i = 0; records && i < records->count(); ++i) {
            auto* record = vCast<KTAgentServerSessionInfo>(records->rawObjectAtIndex(i));
            if (record && record->server)
                for (const VSmartPtr<VString>& user : usersOf(record->credentials))
                    users.push_back(user);
        }
    }
    // With no lock held: the login sessions made and the directory's answers.
    std::vector<std::pair<VResult, VSmartPtr<VString>>> created;
    // One result is stored for each creation, failures included, because decidePass pairs the two
    // vectors by index.
    for (const VSmartPtr<KTAgentServerAuthRequest>& request : creations) {
        logMessage(kModule, this, 3, "creating session for %N", request->credentials.get());
        bool system = request->credentials->type() == KTPServerAuthCredentials::kMethodSystemAccount;
        VSmartPtr<VString> sessionID;
        VResult result = tracker ? tracker->createLoginSession(system ? request->credentials->login() : nullptr,
                                       nullptr, request->credentials->secret(), &sessionID)
                                 : VResult(kVResultFail);
        created.emplace_back(result, sessionID);
    }
    // Taken after the creations, so that a new session can already be in it. If the system has not
    // listed the session yet, the request waits for the next session change.
    VSmartPtr<KTAgentSessionSnapshot> snapshot = KTAgentSessionSnapshot::create(tracker, users);
    ScreenLockState lockState;
    // Copied now because findVirtualConsoleSession needs it later under the mutex, where the
    // locker is not to be asked.
    if (screenLocker && screenLocker->isScreenLocked()) {
        lockState.locked = true;
        lockState.sessionID = screenLocker->lockedSessionID();
    }

    std::map<std::string, bool> probes;
    // Keyed by the agent's URL, so an agent wanted by several requests is probed once and all of
    // them share the answer.
    std::map<std::string, VSmartPtr<VSocketEndpoint>> wanted;
    std::vector<VSmartPtr<KTAgentServerAuthRequest>> waiting;
    {
        VMutexLocker locker(m_mutex);
        decidePass(snapshot, lockState, creations, created);
        // Swapping with empty locals takes the lists and clears the members in one step. What a
        // later findSessionAgent adds to the members is then known to be new.
        wanted.swap(m_passProbesWanted);
        waiting.swap(m_passProbeWaiting);
        probe = m_agentProbe;
    }
    if (wanted.empty())
        return;
    // With no lock held: whether the agents that would get a viewer still
    // take connections. Then the requests that waited for it are decided.
    for (const auto& [url, endpoint] : wanted)
        probes[url] = probe ? probe(endpoint) : agentAnswers(endpoint);
    // Second round under the mutex, now with the probe answers. It reuses the snapshot of the
    // first round, so a request is matched against the same sessions as when its agent was picked
    // for probing.
    VMutexLocker locker(m_mutex);
    VSmartPtr<VSystemSessionsManager> previous = m_passSnapshot;
    const ScreenLockState* previousLockState = m_passLockState;
    const std::map<std::string, bool>* previousProbes = m_passProbes;
    m_passSnapshot = snapshot;
    m_passLockState = &lockState;
    m_passProbes = &probes;
    VSmartPtr<VMutableArray> done = VMutableArray::array();
    for (const VSmartPtr<KTAgentServerAuthRequest>& request : waiting) {
        // A request answered or gone meanwhile is done with.
        if (m_agentAuthQueue->containsObject(request.get()) && !request->creatingSession)
            startAgentForRequest(request, snapshot, done.get());
    }
    removeDoneRequests(done.get());
    // m_passLockState and m_passProbes point at locals of this function. They must be put back
    // before it returns, or the next look-up would read memory that is gone.
    m_passSnapshot = previous;
    m_passLockState = previousLockState;
    m_passProbes = previousProbes;
    // An agent that checked in meanwhile is probed by a pass of its own.
    bool again = !m_passProbesWanted.empty();
    // The waiting requests are still in the agent queue, so clearing these lists loses none of
    // them: the pass queued below finds them there and collects their probes anew.
    m_passProbesWanted.clear();
    m_passProbeWaiting.clear();
    if (again)
        processAgentAuthQueue();
}

// The first round under the mutex. It settles the creations before the queue is decided, so that a
// request is matched with its new session ID in the same pass.
void KTAgentServer::decidePass(const VSmartPtr<KTAgentSessionSnapshot>& snapshot, const ScreenLockState& lockState,
    const std::vector<VSmartPtr<KTAgentServerAuthRequest>>& creations,
    const std::vector<std::pair<VResult, VSmartPtr<VString>>>& created)
{
    for (size_t i = 0; i < creations.size(); ++i) {
        const VSmartPtr<KTAgentServerAuthRequest>& request = creations[i];
        // Lowered before any of the exits below, on failure too. While it is up, decideAgentQueue
        // passes the request over.
        request->creatingSession = false;
        // A request answered meanwhile (its wait ended, its viewer left) is
        // done with.
        if (!m_agentAuthQueue->containsObject(request.get()))
            continue;
        const VSmartPtr<VString>& sessionID = created[i].second;
        if (created[i].first < 0 || !sessionID) {
            bool system = request->credentials->type() == KTPServerAuthCredentials::kMethodSystemAccount;
            logMessage(kModule, this, 1, "failed to create session for user %N, failing auth",
                system ? request->credentials->login().get() : nullptr);
            // The request is answered once and leaves the queue.
            request->timer.invalidate();
            m_agentAuthQueue->removeObject(request.get());
            endAgentWait(request->server, -10);
            continue;
        }
        logMessage(kModule, this, 3, "created session with ssid %N, waiting for session change notification",
            sessionID.get());
        request->sessionID = sessionID;
        // Tells the later steps that the session was made but may not be listed yet. Without it,
        // decideAgentQueue would take the unknown ID for a session that has ended and clear it.
        request->sessionCreated = true;
    }
    // Every reading of the sessions and of the screen locker in this pass is
    // the snapshot's; every probe is the pass's own, made later.
    VSmartPtr<VSystemSessionsManager> previous = m_passSnapshot;
    const ScreenLockState* previousLockState = m_passLockState;
    const std::map<std::string, bool>* previousProbes = m_passProbes;
    // An empty map means that no agent has been probed. Each agent a request could be handed to is
    // therefore written to m_passProbesWanted, and the request is put off to the second round.
    std::map<std::string, bool> noProbes;
    m_passSnapshot = snapshot;
    m_passLockState = &lockState;
    m_passProbes = &noProbes;
    decideAgentQueue(snapshot);
    m_passSnapshot = previous;
    m_passLockState = previousLockState;
    m_passProbes = previousProbes;
}

// Runs in three steps whose order counts. Wanted sessions that are gone are cleared first, so that
// matching does not look for them; then every waiting request is tried; last, connected users are
// tested against the console session. Without a console session the last step is left out, but
// requests are still tried, as a system account may have a session elsewhere.
void KTAgentServer::decideAgentQueue(const VSmartPtr<VSystemSessionsManager>& tracker)
{
    VSmartPtr<VArray> sessions = tracker ? tracker->sessions() : nullptr;
    VSmartPtr<VSystemSession> console = tracker ? tracker->consoleSession() : nullptr;
    if (!console)
        logMessage(kModule, this, 3, "no console session, postponing");
    VSmartPtr<VMutableArray> queue = VMutableArray::arrayWithArray(m_agentAuthQueue.get());
    for (int64_t i = 0; i < queue->count(); ++i) {
        auto* request = vCast<KTAgentServerAuthRequest>(queue->rawObjectAtIndex(i));
        if (!request || !request->sessionID || request->creatingSession
            || request->sessionID->isEqual(VSTR("__newSession__")))
            continue;
        bool exists = false;
        for (int64_t s = 0; sessions && s < sessions->count(); ++s) {
            const VSystemSession* session = vCast<VSystemSession>(sessions->rawObjectAtIndex(s));
            if (session && sameText(session->sessionID().get(), request->sessionID.get()))
                exists = true;
        }
        if (!exists && !request->sessionCreated) {
            logMessage(kModule, this, 3, "agent request wants %N session, but it no longer exists, make it wait for any",
                request->sessionID.get());
            request->sessionID = nullptr;
        }
    }
    // With a viewer connected, the console session is to have its informer agent. As this runs in
    // every pass, a change of console session brings an agent up in the new one; if one is there
    // already, the call does nothing.
    if (!m_activeServers.empty())
        startAgentForInformer(nullptr);
    // Finished requests are gathered and removed after the loop. The loop itself walks a copy of
    // the queue, so its indexes stay right whatever happens to the queue.
    VSmartPtr<VMutableArray> done = VMutableArray::array();
    queue = VMutableArray::arrayWithArray(m_agentAuthQueue.get());
    for (int64_t i = 0; i < queue->count(); ++i) {
        VSmartPtr<KTAgentServerAuthRequest> request(vCast<KTAgentServerAuthRequest>(queue->rawObjectAtIndex(i)));
        // A session being created is waited for.
        if (request && !request->creatingSession)
            startAgentForRequest(request, tracker, done.get());
    }
    removeDoneRequests(done.get());
    if (!console)
        return;
    // A user who may no longer see the console session loses it.
    bool adminsTakeAny = m_settings && m_settings->boolForKey(kKTAgentKey_allow_admin_connect_any_zira_session);
    VSmartPtr<VMutableArray> records = m_sessionInfos->allValues();
    for (int64_t i = 0; records && i < records->count(); ++i) {
        auto* record = vCast<KTAgentServerSessionInfo>(records->rawObjectAtIndex(i));
        if (!record || !record->server || !record->credentials
            || record->credentials->type() != KTPServerAuthCredentials::kMethodSystemAccount
            || !sameText(record->sessionID.get(), console->sessionID().get()))
            continue;
        VSmartPtr<VString> user = record->credentials->login();
        // The login window on the console is open to everybody, so a switch to it drops no one.
        // The connection ends when another user's session takes the console and this user has no
        // right to it.
        if (console->isOwnedByUser(user, nullptr, adminsTakeAny) || (console->isRoot() && console->isConsole()))
            continue;
        logMessage(kModule, this, 2, "user %s is not permitted to connect to current console session, dropping",
            text(user.get()));
        // The server is captured by itself, not through the record, because the record lets go of
        // it at a disconnect. It is called after the release, as ending the connection may come
        // back to this object.
        m_mutex.defer([server = record->server] { server->terminateByExternalRequest(); });
    }
}

// Takes requests that already have their answer. Stopping the timer matters as much as the
// removal, since a timer left running would still fire for a request that is over.
void KTAgentServer::removeDoneRequests(VMutableArray* done)
{
    for (int64_t i = 0; i < done->count(); ++i) {
        auto* request = vCast<KTAgentServerAuthRequest>(done->rawObjectAtIndex(i));
        if (!request)
            continue;
        request->timer.invalidate();
        m_agentAuthQueue->removeObject(request);
    }
}

VSmartPtr<VSystemSession> KTAgentServer::matchSessionForUser(const VSmartPtr<VSystemSessionsManager>& tracker,
    const VSmartPtr<KTPServerAuthCredentials>& credentials, int32_t* code, const VSmartPtr<VString>& wantedID)
{
    *code = -9;
    // From here on a null result carries the -9 set above unless a case puts a more exact code in
    // its place.
    if (!tracker || !credentials)
        return nullptr;
    switch (credentials->type()) {
    // These methods go to whatever is on the console, a login window included, and ignore a wanted
    // session ID. The code has no meaning when a session is returned.
    case 0:
    case KTPServerAuthCredentials::kMethodAccessCode:
        return tracker->consoleSession();
    case KTPServerAuthCredentials::kMethodAskViewOnly:
    case KTPServerAuthCredentials::kMethodAskRemoteControl:
    case KTPServerAuthCredentials::kMethodAskFileTransfer: {
        // Asking needs a person at the screen. A locked console whose user session cannot be found
        // gives -7, and a bare login window gives -6, so the viewer learns why nobody can be
        // asked.
        bool locked = false;
        VSmartPtr<VSystemSession> session = findVirtualConsoleSession(&locked);
        if (!session) {
            if (locked) {
                logMessage(kModule, this, 3, "but console session is locked");
                *code = -7;
            }
            return nullptr;
        }
        if (session->isRoot()) {
            logMessage(kModule, this, 3, "we only have login session under console, no one to ask");
            *code = -6;
            return nullptr;
        }
        return session;
    }
    case KTPServerAuthCredentials::kMethodSystemAccount: {
        VSmartPtr<VArray> all = tracker->sessions();
        VSmartPtr<VArray> allowed = allowedSessions(all.get(), credentials->login(), credentials->systemUserToken(),
            credentials->intent() == 'f', nullptr);
        if (!allowed || allowed->count() == 0)
            return nullptr;
        // A wanted session counts only if it is among the allowed ones. With A and B allowed,
        // wanting B gives B, while wanting C, or nothing, gives A, the first in the list.
        for (int64_t i = 0; wantedID && i < allowed->count(); ++i) {
            VSystemSession* session = vCast<VSystemSession>(allowed->rawObjectAtIndex(i));
            if (session && sameText(session->sessionID().get(), wantedID.get())) {
                logMessage(kModule, this, 3, "matched specific session %N for user %N", wantedID.get(),
                    credentials->login().get());
                return VSmartPtr<VSystemSession>(session);
            }
        }
        VSmartPtr<VSystemSession> first(vCast<VSystemSession>(allowed->rawObjectAtIndex(0)));
        logMessage(kModule, this, 3, "matched session %N for user %N, was specific %N", first->sessionID().get(),
            credentials->login().get(), wantedID.get());
        return first;
    }
    default:
        return nullptr;
    }
}

// Finds the session a person at the screen belongs to. With the screen locked, the console shows a
// login window while the user's session runs on behind it, and that session is returned instead. A
// console that is no login window is returned as it is. The locked flag is set even when the
// session behind is found, so callers must look at the result first.
VSmartPtr<VSystemSession> KTAgentServer::findVirtualConsoleSession(bool* locked)
{
    *locked = false;
    VSmartPtr<VSystemSessionsManager> tracker = sessionTracker();
    VSmartPtr<VSystemSession> console = tracker ? tracker->consoleSession() : nullptr;
    if (!console) {
        logMessage(kModule, this, 3, "console session not found");
        return nullptr;
    }
    // A pass reads the locker before it takes the mutex; a direct caller
    // (which holds no lock) asks it now.
    ScreenLockState asked;
    const ScreenLockState* state = m_passLockState;
    // The locker is asked only when its answer can matter: for a user's own session on the
    // console, the lock state is not used below.
    if (!state && console->isRoot()) {
        VSmartPtr<VScreenLocker> locker = m_screenLocker ? m_screenLocker : VScreenLocker::sharedInstance();
        if (locker && locker->isScreenLocked()) {
            asked.locked = true;
            asked.sessionID = locker->lockedSessionID();
        }
    }
    if (!state)
        state = &asked;
    if (console->isRoot() && state->locked) {
        *locked = true;
        VSmartPtr<VString> lockedID = state->sessionID;
        logMessage(kModule, this, 3, "console session is locked, searching for virtual console %N", lockedID.get());
        VSmartPtr<VArray> all = tracker->sessions();
        for (int64_t i = 0; all && i < all->count(); ++i) {
            VSystemSession* session = vCast<VSystemSession>(all->rawObjectAtIndex(i));
            if (!session)
                continue;
            logMessage(kModule, this, 3, "checking %N", session->sessionID().get());
            // If the locker gave no session ID, nothing matches here, and the result is null
            // rather than some other user's session.
            if (sameText(session->sessionID().get(), lockedID.get())) {
                logMessage(kModule, this, 3, "found session %N", lockedID.get());
                return VSmartPtr<VSystemSession>(session);
            }
        }
        logMessage(kModule, this, 3, "virtual console session not found");
        return nullptr;
    }
    return console;
}

// Picks the first usable agent record for a session and a role. The session ID, user, console flag
// and uid are valid only with a non-null result, since the first two are written before a record
// is fully checked. With an ending argument agents are probed, and a null result may mean a probe
// is still to come; without it the record is enough.
VSmartPtr<VSocketEndpoint> KTAgentServer::findSessionAgent(const VSmartPtr<VString>& sessionID, VString* role,
    VSmartPtr<VString>* agentSessionID, VSmartPtr<VString>* agentUser, bool* isConsole, int64_t* agentUID,
    bool* ending, bool* probePending)
{
    if (ending)
        *ending = false;
    if (probePending)
        *probePending = false;
    bool pending = false;
    logMessage(kModule, this, 3, "looking for agent for [%s], role: %N", sessionID ? text(sessionID.get()) : "console",
        role);
    if (!m_sessionAgents)
        return nullptr;
    VSmartPtr<VSystemSessionsManager> tracker = sessionTracker();
    VSmartPtr<VSystemSession> console = tracker ? tracker->consoleSession() : nullptr;
    VSmartPtr<VString> consoleID = console ? console->sessionID() : nullptr;
    VSmartPtr<VString> wanted = sessionID;
    // No session ID stands for the current console session, and without a console there is nothing
    // to look for.
    if (!wanted) {
        if (!consoleID) {
            logMessage(kModule, this, 3, "don't have console session");
            return nullptr;
        }
        logMessage(kModule, this, 3, "current console ssid %N", consoleID.get());
        wanted = consoleID;
    }
    VSmartPtr<VMutableArray> records = m_sessionAgents->allValues();
    for (int64_t i = 0; records && i < records->count(); ++i) {
        const VDictionary* record = vCast<VDictionary>(records->rawObjectAtIndex(i));
        if (!record)
            continue;
        VSmartPtr<VString> recordRole = record->objectForKeyAsString(VSTR("role"));
        VSmartPtr<VString> recordSession = record->objectForKeyAsString(VSTR("systemSessionID"));
        // A record that names no role serves any role, but one without a session ID matches no
        // session.
        if ((recordRole && !recordRole->isEqual(role)) || !sameText(recordSession.get(), wanted.get()))
            continue;
        logMessage(kModule, this, 3, "found agent ep");
        *agentSessionID = recordSession;
        *agentUser = record->objectForKeyAsString(VSTR("user"));
        VSmartPtr<VString> ep1 = record->objectForKeyAsString(VSTR("ep1"));
        // Only the agent's own local socket: nothing else is proxied to as root.
        if (!ep1 || !ep1->UTF8String() || std::string(ep1->UTF8String()).rfind("unix:", 0) != 0)
            continue;
        VSmartPtr<VURL> url = VURL::URLWithString(ep1);
        VSmartPtr<VSocketEndpoint> endpoint = url ? VSocketEndpoint::createWithURL(url) : nullptr;
        if (!endpoint)
            continue;
        // Only a hand-off asks (with ending): each probe is a connection the
        // agent sees come and go. The probe waits for the agent (up to
        // 0.5 s), so it is made by the pass with no lock held; an agent not
        // probed yet holds back the later ones, which keeps the first that
        // answers the one taken.
        if (ending) {
            std::string key = ep1->UTF8String();
            // The default iterator only fills the place when there are no probe answers. The next
            // test looks at the map pointer first, so that iterator is not compared with anything.
            auto probed = m_passProbes ? m_passProbes->find(key) : std::map<std::string, bool>::const_iterator();
            if (!m_passProbes || probed == m_passProbes->end()) {
                m_passProbesWanted.emplace(key, endpoint);
                pending = true;
                continue;
            }
            // A dead agent does not end the search. If A does not answer and B does, B is returned
            // with ending set, so a caller must look at the endpoint before it looks at ending.
            if (!probed->second) {
                logMessage(kModule, this, 2, "agent at %s does not answer, it is ending", ep1->UTF8String());
                *ending = true;
                continue;
            }
        }
        // This agent did answer, but an earlier one has no answer yet and would go first. Taking
        // this one now would make the choice depend on which was probed sooner.
        if (pending)
            continue;
        *isConsole = sameText(consoleID.get(), recordSession.get());
        // -1 stands for an agent that gave no uid at its check-in. It is passed on to the server
        // as the proxy's peer user.
        VSmartPtr<VNumber> uid = record->objectForKeyAsNumber(VSTR("uid"));
        *agentUID = uid ? uid->longLongValue() : -1;
        return endpoint;
    }
    if (pending) {
        logMessage(kModule, this, 3, "agent to be probed");
        if (probePending)
            *probePending = true;
        return nullptr;
    }
    logMessage(kModule, this, 3, "agent not found");
    return nullptr;
}

// Brings up the "task" agent in the given session, or in the console session for null. It is a
// side job: the viewer's request does not depend on it, so a failure is logged and nothing is
// answered.
void KTAgentServer::startAgentForInformer(const VSmartPtr<VString>& sessionID)
{
    if (m_informerDisabled)
        return;
    logMessage(kModule, this, 3, "startAgentForInformer %N", sessionID.get());
    VSmartPtr<VString> agentSessionID;
    VSmartPtr<VString> agentUser;
    bool isConsole = false;
    int64_t uid = -1;
    // Asked without the ending argument, so the agent is not probed: one that is recorded but
    // dying still counts, and the next pass looks again.
    if (findSessionAgent(sessionID, VSTR("task"), &agentSessionID, &agentUser, &isConsole, &uid)) {
        logMessage(kModule, this, 3, "informer kickstart: we already have agent");
        return;
    }
    VSmartPtr<VSystemSession> session;
    if (sessionID) {
        logMessage(kModule, this, 3, "trying to kickstart agent to show informer in session %s", text(sessionID.get()));
        VSmartPtr<VSystemSessionsManager> tracker = sessionTracker();
        session = tracker ? tracker->sessionWithID(sessionID) : nullptr;
    } else {
        logMessage(kModule, this, 3, "trying to kickstart agent to show informer in console session");
        bool locked = false;
        session = findVirtualConsoleSession(&locked);
    }
    // A login window has no user to show anything to.
    if (!session || session->isRoot())
        return;
    VSmartPtr<KTAgentKickstarter> starter = kickstarter();
    VSmartPtr<VString> wanted = session->sessionID();
    // The kick-starter takes its own lock and reads the sessions: after the
    // release.
    VSmartPtr<KTAgentServer> protectedThis(this);
    m_mutex.defer([protectedThis, starter, wanted] {
        VResult result = starter ? starter->startAgent(wanted, VSTR("task"), 0) : VResult(kVResultFail);
        logMessage(kModule, protectedThis.get(), 3, "informer kickstart: result %d", result.code());
    });
}

// Moves one request as far as it can go now. It is answered and added to done, or it stays in the
// queue for a later pass: for its new session, a probe, the user's consent, an ending agent's
// check-out, or a started agent's check-in. Since it runs again on each pass, every step with an
// outside effect is guarded by a field of the request.
void KTAgentServer::startAgentForRequest(const VSmartPtr<KTAgentServerAuthRequest>& request,
    const VSmartPtr<VSystemSessionsManager>& tracker, VMutableArray* done)
{
    int32_t code = -9;
    VSmartPtr<VSystemSession> session = matchSessionForUser(tracker, request->credentials, &code, request->sessionID);
    int32_t type = request->credentials->type();
    bool system = type == KTPServerAuthCredentials::kMethodSystemAccount;
    if (!session) {
        logMessage(kModule, this, 3, "session for AuthReq: %s.", "(null)");
        // A session just created may not be listed yet, which is no refusal. The request stays,
        // and its timer ends the wait if the session does not come.
        if (request->sessionCreated) {
            logMessage(kModule, this, 3, "resulting session for %N not found, waiting for it's creation",
                request->sessionID.get());
            return;
        }
        logMessage(kModule, this, 3, "no resulting session for creds, authType: %d, authResult: %d, specific %N.", type,
            code, request->sessionID.get());
        endAgentWait(request->server, code);
        done->addObject(request.get());
        return;
    }
    VSmartPtr<VString> sessionID = session->sessionID();
    logMessage(kModule, this, 3, "session for AuthReq: %s.", text(sessionDescription(session.get()).get()));
    bool fileTransfer = request->server->intent() == 'f';
    VString* role = fileTransfer ? VSTR("task") : VSTR("remoteControl");
    VSmartPtr<VString> agentSessionID;
    VSmartPtr<VString> agentUser;
    bool isConsole = false;
    int64_t agentUID = -1;
    bool ending = false;
    // An agent that neither answers nor checks out for a while is not
    // ending but stuck: the request is handed to it, as to any agent, and
    // fails at once if its socket is dead, so its viewer is not held.
    bool waitedForEnding = request->endingSince
        && m_clock() - request->endingSince >= int64_t(kEndingAgentWait * 1000000);
    bool probePending = false;
    // Once the wait for an ending agent is used up, null is passed for ending. That turns probing
    // off, so the recorded agent is returned even though it did not answer.
    VSmartPtr<VSocketEndpoint> endpoint = findSessionAgent(sessionID, role, &agentSessionID, &agentUser, &isConsole,
        &agentUID, waitedForEnding ? nullptr : &ending, &probePending);
    if (probePending) {
        // Decided once the pass has probed the agent.
        m_passProbeWaiting.push_back(request);
        return;
    }
    if (endpoint) {
        if (!fileTransfer)
            startAgentForInformer(sessionID);
        if (KTPServerAuthCredentials::isAskTheUserMethod(type)) {
            // A request of this kind stays in the queue while the user decides, so later passes
            // come here again. The flag keeps them from linking the viewer a second time.
            if (!request->proxyStarted) {
                logMessage(kModule, this, 3, "session agent found for console session, starting proxy");
                request->server->setSessionInfo(agentSessionID, agentUser, isConsole);
                linkToAgent(request->server, endpoint, agentUID);
                request->proxyStarted = true;
            }
            logMessage(kModule, this, 3, "waiting the confirmation from user agent");
            return;
        }
        logMessage(kModule, this, 3, "session agent found for '%s', starting proxy",
            system ? text(request->credentials->login().get()) : "(null)");
        request->server->setSessionInfo(agentSessionID, agentUser, isConsole);
        // The link is deferred before the answer below is, so the server has its proxy endpoint
        // set when it is told to go on.
        linkToAgent(request->server, endpoint, agentUID);
        // The record first, so that the report already holds the session.
        updateSessionInfo(request->server, agentSessionID, request->credentials, 0);
        updateConnInfo();
        endAgentWait(request->server, 0);
        done->addObject(request.get());
        return;
    }
    if (ending) {
        // The ending agent still holds the session's role: a fresh one is
        // started once its check-out has come, within the request's wait.
        logMessage(kModule, this, 3, "waiting for the ending agent of session id %N", sessionID.get());
        // Set once, so the wait runs from the first failed probe and later passes do not stretch
        // it. If the wait were 2 seconds and the first failure came at 5,000,000 microseconds, a
        // pass from 7,000,000 on would hand the request over. The delayed selector makes sure such
        // a pass comes even if nothing else happens.
        if (!request->endingSince) {
            request->endingSince = m_clock();
            if (m_runLoop)
                m_runLoop->performSelectorAfterDelay(
                    VSelectorWithTarget::create(this, &KTAgentServer::processAgentAuthQueue), kEndingAgentWait);
        }
        return;
    }
    // Passes may come often while an agent starts up. Without this test each would start it again
    // and arm the wait anew, so the request would not expire. If the match has moved to another
    // session, the IDs differ and an agent is started there.
    if (sameText(request->kickstartedSessionID.get(), sessionID.get())) {
        logMessage(kModule, this, 3, "already kickstarted for session id %N", sessionID.get());
        return;
    }
    request->kickstartedSessionID = sessionID;
    // The kick-starter takes its own lock and reads the sessions: it is
    // asked after the release, and a refusal is taken under the mutex again,
    // for a request still waiting.
    VSmartPtr<KTAgentKickstarter> starter = kickstarter();
    VSmartPtr<VString> wantedRole(role);
    VSmartPtr<KTAgentServer> protectedThis(this);
    m_mutex.defer([protectedThis, starter, request, sessionID, wantedRole] {
        // A refusal is handled at once, so the viewer need not sit out the whole wait. On success
        // nothing is answered yet: that happens in a later pass, when the agent is found in the
        // records.
        VResult result = starter ? starter->startAgent(sessionID, wantedRole, kKickstartDelay) : VResult(kVResultFail);
        if (result < 0)
            protectedThis->kickstartRefused(request);
    });
    if (!fileTransfer) {
        logMessage(kModule, this, 3, "starting agent for informer");
        startAgentForInformer(sessionID);
    } else {
        logMessage(kModule, this, 3, "not starting agent for informer, role not rc");
    }
    logMessage(kModule, this, 3, "kickstarted ALL");
    // Ties the request to the session its agent is starting in, so the next pass prefers it over
    // another allowed one. expireRequest uses the same ID to call off the start.
    request->sessionID = sessionID;
    armAgentWait(request, "authreq4");
}

// Runs with the mutex free, after the deferred start, and takes it again. By then the request may
// have expired or been answered, and the queue test keeps it from getting a second answer.
void KTAgentServer::kickstartRefused(const VSmartPtr<KTAgentServerAuthRequest>& request)
{
    VMutexLocker locker(m_mutex);
    if (!m_agentAuthQueue->containsObject(request.get()))
        return;
    logMessage(kModule, this, 1, "kickstarting fail?");
    logMessage(kModule, this, 1, "failed to kickstart");
    request->timer.invalidate();
    m_agentAuthQueue->removeObject(request.get());
    endAgentWait(request->server, -4);
}

void KTAgentServer::linkToAgent(const VSmartPtr<KTPServer>& server, const VSmartPtr<VSocketEndpoint>& endpoint,
    int64_t agentUID)
{
    // The link connects to the agent's socket (up to 2 s): after the release.
    m_mutex.defer([server, endpoint, agentUID] {
        // The user ID goes in before the endpoint, so it is already known to the server when the
        // link to the agent is made.
        server->setProxyPeerUser(agentUID);
        server->setProxyEndpoint(endpoint);
    });
}

// Ends one wait with -3 and calls off the agent that may still be starting. Both callers hold the
// mutex. They must also hold a smart pointer to the request, as it is still used after it has left
// the queue.
void KTAgentServer::expireRequest(const VSmartPtr<KTAgentServerAuthRequest>& request)
{
    logMessage(kModule, this, 3, "checking auth queue for expired requests.");
    bool system = request->credentials && request->credentials->type() == KTPServerAuthCredentials::kMethodSystemAccount;
    if (system && request->credentials->login())
        logMessage(kModule, this, 2, "creation of logon session for %s failed, notifying server",
            text(request->credentials->login().get()));
    else
        logMessage(kModule, this, 2, "running console agent failed, notifying server");
    request->timer.invalidate();
    m_agentAuthQueue->removeObject(request.get());
    endAgentWait(request->server, -3);
    if (VSmartPtr<KTAgentKickstarter> starter = kickstarter()) {
        // Copied while the mutex is held, because the deferred call runs after the release. It is
        // null if the request was not bound to a session.
        VSmartPtr<VString> sessionID = request->sessionID;
        m_mutex.defer([starter, sessionID] { starter->stopStarting(sessionID, VSTR("remoteControl")); });
    }
}

// The run loop passes a timer ID, not the request, so the queue is searched for it. A timer whose
// request has been answered finds no match and does nothing. The loop stops after a hit because
// expireRequest has changed the array it walks.
void KTAgentServer::checkAuthQueue(VRunLoop*, int32_t timer)
{
    VMutexLocker locker(m_mutex);
    for (int64_t i = 0; i < m_agentAuthQueue->count(); ++i) {
        VSmartPtr<KTAgentServerAuthRequest> request(
            vCast<KTAgentServerAuthRequest>(m_agentAuthQueue->rawObjectAtIndex(i)));
        if (request && request->timer.id() == timer) {
            expireRequest(request);
            return;
        }
    }
}

// Ends waits by their deadline instead of by timer, with the same outcome. It walks a copy because
// expireRequest takes requests out of the queue, which would make the index skip some. A deadline
// equal to now has passed, and one reading of the clock serves the whole round.
void KTAgentServer::expireAgentWaits()
{
    VMutexLocker locker(m_mutex);
    int64_t now = m_clock();
    VSmartPtr<VMutableArray> queue = VMutableArray::arrayWithArray(m_agentAuthQueue.get());
    for (int64_t i = 0; i < queue->count(); ++i) {
        VSmartPtr<KTAgentServerAuthRequest> request(vCast<KTAgentServerAuthRequest>(queue->rawObjectAtIndex(i)));
        if (request && now >= request->deadline)
            expireRequest(request);
    }
}
