/*
 * Freezes the state of the login sessions so that later questions need no call to the tracker.
 * create() walks the tracker's list and builds one session object per entry, whose constructor
 * copies the plain facts and asks the real session about ownership for each named user. The
 * console and current sessions are then matched to those entries by ID. After that the lookups
 * read only stored members, so the users that will be asked about must be passed to create() up
 * front.
 */
#include "service/server/KTAgentSessionSnapshot.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"

namespace {
const char* const kModule = "KTAgentServer";

// Null and empty users both map to the empty key. The constructor never stores that key, so
// neither is ever found as an owner.
std::string keyOf(const VString* user)
{
    const char* utf8 = user ? user->UTF8String() : nullptr;
    return utf8 ? utf8 : "";
}

bool sameID(const VSystemSession* session, const VString* sessionID)
{
    VSmartPtr<VString> own = session ? session->sessionID() : nullptr;
    // A missing ID on either side is no match, so two sessions without an ID are not taken for the
    // same one.
    return own && sessionID && own->isEqual(sessionID);
}
}

KTAgentSnapshotSession::KTAgentSnapshotSession(VSystemSession* session, const std::vector<VSmartPtr<VString>>& users)
    : m_sessionID(session->sessionID())
    , m_username(session->username())
    , m_domain(session->domain())
    , m_longUsername(session->longUsername())
    , m_protocol(session->protocol())
    , m_description(session->description())
    , m_console(session->isConsole())
    , m_root(session->isRoot())
    , m_valid(session->isValid())
    , m_loggingOut(session->isLoggingOut())
    , m_flags(session->sessionFlags())
{
    for (const VSmartPtr<VString>& user : users) {
        std::string key = keyOf(user.get());
        // Repeated users are skipped here, so each one costs a single pair of look-ups per
        // session.
        if (key.empty() || m_owners.count(key))
            continue;
        // Both answers are fetched now, because the value of adminsTakeAny is known only when
        // someone asks later.
        bool any = session->isOwnedByUser(user, nullptr, true);
        bool own = session->isOwnedByUser(user, nullptr, false);
        m_owners[key] = {any, own};
    }
}

bool KTAgentSnapshotSession::isOwnedByUser(const VSmartPtr<VString>& user, const VSmartPtr<VString>&,
    bool adminsTakeAny)
{
    auto found = m_owners.find(keyOf(user.get()));
    if (found == m_owners.end()) {
        // A null user is refused without a log line; only a named user without a look-up is
        // reported.
        if (user)
            logMessage(kModule, this, 1, "no look-up was made for user %s, refusing session %s",
                keyOf(user.get()).c_str(), keyOf(m_sessionID.get()).c_str());
        return false;
    }
    return adminsTakeAny ? found->second.first : found->second.second;
}

VSmartPtr<KTAgentSessionSnapshot> KTAgentSessionSnapshot::create(const VSmartPtr<VSystemSessionsManager>& tracker,
    const std::vector<VSmartPtr<VString>>& users)
{
    VSmartPtr<KTAgentSessionSnapshot> snapshot = newObject<KTAgentSessionSnapshot>();
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    // m_sessions and list are the same array, so entries added below appear in the snapshot.
    // Setting it before the tracker check gives a snapshot without a tracker an empty list rather
    // than a null one.
    snapshot->m_sessions = list;
    if (!tracker)
        return snapshot;
    VSmartPtr<VArray> sessions = tracker->sessions();
    for (int64_t i = 0; sessions && i < sessions->count(); ++i) {
        if (auto* session = vCast<VSystemSession>(sessions->rawObjectAtIndex(i)))
            list->addObject(newObject<KTAgentSnapshotSession>(session, users).get());
    }
    // The console and current sessions are the list's own entries where they
    // are on it, so that both readings agree.
    auto entryFor = [&](const VSmartPtr<VSystemSession>& session) -> VSmartPtr<VSystemSession> {
        if (!session)
            return nullptr;
        VSmartPtr<VString> sessionID = session->sessionID();
        for (int64_t i = 0; i < list->count(); ++i) {
            auto* entry = vCast<VSystemSession>(list->rawObjectAtIndex(i));
            if (sameID(entry, sessionID.get()))
                return VSmartPtr<VSystemSession>(entry);
        }
        // A session missing from the list still gets its facts copied, but it is reachable only as
        // the console or current session: sessions() and sessionWithID() do not find it.
        return newObject<KTAgentSnapshotSession>(session.get(), users);
    };
    snapshot->m_console = entryFor(tracker->consoleSession());
    snapshot->m_current = entryFor(tracker->currentSession());
    return snapshot;
}

VResult KTAgentSessionSnapshot::createLoginSession(const VSmartPtr<VString>&, const VSmartPtr<VString>&,
    const VSmartPtr<VString>&, VSmartPtr<VString>*)
{
    logMessage(kModule, this, 1, "a snapshot of the sessions creates none");
    return kVResultFail;
}

VSmartPtr<VSystemSession> KTAgentSessionSnapshot::sessionWithID(const VSmartPtr<VString>& sessionID)
{
    for (int64_t i = 0; m_sessions && i < m_sessions->count(); ++i) {
        auto* session = vCast<VSystemSession>(m_sessions->rawObjectAtIndex(i));
        if (sameID(session, sessionID.get()))
            return VSmartPtr<VSystemSession>(session);
    }
    return nullptr;
}

VSmartPtr<VSystemSession> KTAgentSessionSnapshot::currentSession()
{
    return m_current;
}

VSmartPtr<VArray> KTAgentSessionSnapshot::sessions()
{
    // This is the snapshot's own array, not a new one, so callers must not change it.
    return m_sessions;
}

VSmartPtr<VArray> KTAgentSessionSnapshot::userSessions()
{
    // Built anew on each call, leaving out the root sessions.
    VSmartPtr<VMutableArray> users = VMutableArray::array();
    for (int64_t i = 0; m_sessions && i < m_sessions->count(); ++i) {
        auto* session = vCast<VSystemSession>(m_sessions->rawObjectAtIndex(i));
        if (session && !session->isRoot())
            users->addObject(session);
    }
    return users;
}

VSmartPtr<VSystemSession> KTAgentSessionSnapshot::consoleSession()
{
    return m_console;
}

bool KTAgentSessionSnapshot::isSessionLoggingOut(const VSmartPtr<VString>& sessionID)
{
    VSmartPtr<VSystemSession> session = sessionWithID(sessionID);
    // An unknown ID answers false, the same as a session that is not logging out.
    return session && session->isLoggingOut();
}

V_REGISTER_CLASS(KTAgentSessionSnapshot)
V_REGISTER_CLASS(KTAgentSnapshotSession)
