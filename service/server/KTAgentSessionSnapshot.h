#pragma once

#include "foundation/containers/VArray.h"
#include "platform/mac/Sessions/VSystemSession.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"

#include <map>
#include <string>
#include <vector>

// The login sessions as one reading of the tracker found them, with every
// fact the agent server asks of them already looked up: each session's user
// (which may take a look-up in the user directory), and whether each of the
// named users owns it, for both answers of "admins take any" (a group
// look-up). The agent server makes it with no lock held, on a worker or
// before it takes its mutex, and then decides under the mutex from it alone,
// so no directory look-up runs under the agent server's lock.
//
// Immutable once made; any thread. Asked about a user it was not made for,
// a session answers that the user does not own it (and logs), so a missing
// look-up refuses rather than lets in. It creates no login session: that
// call goes to the tracker itself, off the lock.
class KTAgentSessionSnapshot : public VSystemSessionsManager {
    V_OBJECT(KTAgentSessionSnapshot, VSystemSessionsManager)
public:
    KTAgentSessionSnapshot() = default;
    // Reads the tracker's sessions and console session and looks up the
    // facts for the users given (nulls and repeats are passed over).
    static VSmartPtr<KTAgentSessionSnapshot> create(const VSmartPtr<VSystemSessionsManager>& tracker,
        const std::vector<VSmartPtr<VString>>& users);

    void startTracking() override { }
    void stopTracking() override { }
    [[nodiscard]] VResult createLoginSession(const VSmartPtr<VString>& user, const VSmartPtr<VString>& domain,
        const VSmartPtr<VString>& password, VSmartPtr<VString>* sessionID) override;
    VSmartPtr<VSystemSession> sessionWithID(const VSmartPtr<VString>& sessionID) override;
    VSmartPtr<VSystemSession> currentSession() override;
    VSmartPtr<VArray> sessions() override;
    VSmartPtr<VArray> userSessions() override;
    VSmartPtr<VSystemSession> consoleSession() override;
    bool isSessionLoggingOut(const VSmartPtr<VString>& sessionID) override;

private:
    VSmartPtr<VArray> m_sessions;
    VSmartPtr<VSystemSession> m_console;
    VSmartPtr<VSystemSession> m_current;
};

// One session of a snapshot: the facts of the tracker's session as they were
// read, and its owners among the users the snapshot was made for.
class KTAgentSnapshotSession : public VSystemSession {
    V_OBJECT(KTAgentSnapshotSession, VSystemSession)
public:
    KTAgentSnapshotSession() = default;
    KTAgentSnapshotSession(VSystemSession* session, const std::vector<VSmartPtr<VString>>& users);

    VSmartPtr<VString> sessionID() const override { return m_sessionID; }
    VSmartPtr<VString> username() const override { return m_username; }
    VSmartPtr<VString> domain() const override { return m_domain; }
    VSmartPtr<VString> longUsername() const override { return m_longUsername; }
    bool isConsole() const override { return m_console; }
    bool isRoot() const override { return m_root; }
    VSmartPtr<VString> protocol() const override { return m_protocol; }
    bool isValid() const override { return m_valid; }
    bool isLoggingOut() const override { return m_loggingOut; }
    bool isOwnedByUser(const VSmartPtr<VString>& user, const VSmartPtr<VString>& unused, bool adminsTakeAny) override;
    int32_t sessionFlags() const override { return m_flags; }
    VSmartPtr<VString> description() const override { return m_description; }

private:
    VSmartPtr<VString> m_sessionID;
    VSmartPtr<VString> m_username;
    VSmartPtr<VString> m_domain;
    VSmartPtr<VString> m_longUsername;
    VSmartPtr<VString> m_protocol;
    VSmartPtr<VString> m_description;
    bool m_console = false;
    bool m_root = false;
    bool m_valid = false;
    bool m_loggingOut = false;
    int32_t m_flags = 0;
    // Per user: owned when admins take any, owned when they do not.
    std::map<std::string, std::pair<bool, bool>> m_owners;
};
