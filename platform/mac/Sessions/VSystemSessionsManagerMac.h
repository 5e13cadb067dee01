#pragma once

#include "foundation/containers/VData.h"
#include "foundation/threads/VMutex.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"

// The login sessions manager over the window server's session list. Without
// tracking every query reads the list anew; while tracking (from
// startTracking to stopTracking or destruction) the window server's two
// session notifications refresh it on the main thread, and a change of the
// console session's user is posted. Any user may post those notifications:
// they cause at most one re-read a second, a burst ending in one re-read a
// second after the last. Queries and creation take the manager's
// recursive mutex; notifications are queued to the main thread from the
// refreshing thread, after the refresh.
class VSystemSessionsManagerMac final : public VSystemSessionsManager {
    V_OBJECT(VSystemSessionsManagerMac, VSystemSessionsManager)
public:
    VSystemSessionsManagerMac() = default;
    ~VSystemSessionsManagerMac() override;

    void startTracking() override;
    void stopTracking() override;
    [[nodiscard]] VResult createLoginSession(const VSmartPtr<VString>& user, const VSmartPtr<VString>& domain,
        const VSmartPtr<VString>& password, VSmartPtr<VString>* sessionID) override;
    VSmartPtr<VSystemSession> sessionWithID(const VSmartPtr<VString>& sessionID) override;
    VSmartPtr<VSystemSession> currentSession() override;
    VSmartPtr<VArray> sessions() override;
    VSmartPtr<VArray> userSessions() override;
    VSmartPtr<VSystemSession> consoleSession() override;
    bool isSessionLoggingOut(const VSmartPtr<VString>& sessionID) override;

    // The data the window server creates a login session from: the user's
    // directory record with "username" and "UserPasswordKey" added, as a
    // binary property list; null (logged) for a user the directory lacks.
    VSmartPtr<VMutableData> loginSessionData(const VSmartPtr<VString>& user, const VSmartPtr<VString>& password);

    // The window server's list as sessions, in its order (empty when there is none).
    static VSmartPtr<VArray> readSessionList(bool logEach);

    // The least time between two re-reads that notifications cause.
    static constexpr double kMinNotifiedRefreshInterval = 1.0;
    // Re-reads that notifications caused, for tests.
    int64_t notifiedRefreshCount();

private:
    void refresh();
    void onSessionNotification();
    void owedRefresh();

    VMutexInlineRec m_mutex;
    VSmartPtr<VArray> m_sessions;
    VSmartPtr<VSystemSession> m_consoleSession;
    VSmartPtr<VSystemSession> m_lastValidConsoleSession;
    bool m_tracking = false;
    int32_t m_consoleToken = -1;
    int32_t m_userToken = -1;
    // Monotonic seconds of the last notified re-read; whether one is owed.
    double m_lastNotifiedRefresh = -1.0;
    bool m_refreshOwed = false;
    int64_t m_notifiedRefreshes = 0;
};
