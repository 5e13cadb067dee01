#pragma once

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/threads/VMutex.h"
#include "agent/KTAgentKickstarter.h"
#include "service/rpc/KTAgentKickstarterClock.h"

#include <cstdint>

class VNotification;
class VSystemSessionsManager;

// The kick-starter of the service. It keeps one start entry per login
// session, {"roles": the roles wanted there, "attempts": passes left}, and
// runs passes 5 s apart while entries remain: each pass uses up one attempt
// of every entry (an entry goes at 0, so it is posted for at most eleven
// times) and posts the remote-control notification "<bundle id>.rc.allcall"
// when an entry wants a remote-control agent, and the GUI notification
// "<bundle id>.gui.allcall" when another entry wants only other roles. While
// the hold timer runs (a delayed start, or the pause after an agent went)
// nothing is posted; passes still run and use attempts.
//
// Registered in the class registry as "KTAgentKickstarterMac" for
// "KTAgentKickstarter". startAgent, stopStarting, banRole, both timers and
// the debug dump hold the mutex for their whole run and post under it;
// isStartAllowed touches no field. Timers fire on the main thread; the retry
// timer is armed there (at once when the pass runs on the main thread, else
// through a perform). close stops both timers and the debug-dump observer;
// the destructor closes.
class KTAgentKickstarterMac : public KTAgentKickstarter {
    V_OBJECT(KTAgentKickstarterMac, KTAgentKickstarter)
public:
    static constexpr int32_t kStartAttempts = 12;
    static constexpr double kRetryInterval = 5.0;
    // At most this many running agent applications are looked up at start.
    static constexpr size_t kMaxRunningAgents = 256;
    static constexpr const char* kAgentProcessName = "KantoroAgent";
    static constexpr const char* kDefaultBundleID = "com.velmor.ktagentmac";

    KTAgentKickstarterMac();
    ~KTAgentKickstarterMac() override;

    VResult startAgent(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& role, double delay) override;
    void stopStarting(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& role) override;
    bool isStartAllowed(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& user,
        const VSmartPtr<VString>& role) override;
    VResult banRole(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& role, double seconds) override;
    void setBundleID(const VSmartPtr<VString>& bundleID) override;

    void close();

    // Seams for tests: the clock of both timers and the session tracker
    // (the registry's by default).
    void setClockForTesting(const VSmartPtr<KTAgentKickstarterClock>& clock);
    void setSessionsForTesting(const VSmartPtr<VSystemSessionsManager>& sessions);

    // The entries now, a deep copy: session id -> {"roles": set, "attempts"}.
    VSmartPtr<VDictionary> pendingStarts();
    bool isHolding();
    VSmartPtr<VArray> runningAgentPids() const { return m_runningAgentPids; }

    // One pass (what the retry timer runs).
    void processEntries();
    VResult sendRCAllCall();
    VResult sendGUIAllCall();

private:
    void retryTimerFired();
    void holdTimerFired();
    void armRetryTimer();
    void armHoldTimer(double seconds);
    void printDebugInfo(VNotification* notification);
    VResult post(const char* suffix, const char* line);
    VSmartPtr<VSystemSessionsManager> sessions();

    VMutexInlineRec m_mutex;
    VSmartPtr<VMutableDictionary> m_pendingStarts;
    VSmartPtr<KTAgentKickstarterTimer> m_retryTimer;
    VSmartPtr<VArray> m_runningAgentPids;
    VSmartPtr<KTAgentKickstarterTimer> m_holdTimer;
    VSmartPtr<VString> m_bundleID;
    VSmartPtr<KTAgentKickstarterClock> m_clock;
    VSmartPtr<VSystemSessionsManager> m_sessions;
    bool m_observing = false;
};
