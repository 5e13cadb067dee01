#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/threads/VRunLoop.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSMessage.h"
#include "service/hyper/KTHyperClock.h"

#include <cstdint>
#include <functional>

class VDictionary;

// Reports the agent server's sessions to the hub with "connection_state":
// at once whenever the list changes and every "conninfo_timeout" seconds
// while sessions exist, but only while the hub's "register" reply asked for
// reports.
//
// Thread: made, called and stopped on the agent server's thread (under its
// mutex) and its timer "conninfo" runs on that loop; only there do its
// fields change. The hub's messages live on the main thread, so making,
// sending and cancelling a request is posted there and the hub's answer is
// posted back to this loop. A new send cancels the request in flight; a
// failed request is not retried (the next change or tick sends again).
class KTAgentConnNotifier : public VObject {
    V_OBJECT(KTAgentConnNotifier, VObject)
public:
    // Monotonic microseconds.
    using Clock = std::function<int64_t()>;
    using ConnectionSource = std::function<VSmartPtr<KTGSConnection>()>;

    KTAgentConnNotifier() : KTAgentConnNotifier(nullptr) { }
    explicit KTAgentConnNotifier(const VSmartPtr<VRunLoop>& runLoop);
    ~KTAgentConnNotifier() override;

    // A list equal to the last acknowledged one sends nothing.
    void setConnections(const VSmartPtr<VObject>& connections);
    void sendConnInfo();
    void stop();
    void onTimer(VRunLoop* loop, int32_t timer);

    // The request's list: each dictionary with "authTS" replaced by
    // "durationNew" (now minus "authTS", whole seconds).
    static VSmartPtr<VArray> reportList(const VArray* connections, int64_t nowSeconds);

    // Test support: the clock of the timer and of the durations, and the hub
    // connection (the shared one unless set).
    void setClockForTesting(const VSmartPtr<KTHyperClock>& timers, Clock now);
    void setConnectionSourceForTesting(ConnectionSource source);
    bool isTimerRunning() const { return m_timer.get() != nullptr; }
    bool isStopped() const { return m_stopped; }
    uint64_t sendCount() const { return m_sendCount; }
    VSmartPtr<VArray> lastSent() const { return m_lastSent; }
    VSmartPtr<VArray> connections() const { return m_connections; }
    int64_t lastSendTime() const { return m_lastSendTime; }
    int64_t lastChangeTime() const { return m_lastChangeTime; }

private:
    // Main thread.
    void sendOnMainThread(uint64_t generation, VSmartPtr<VDictionary> parameters);
    void cancelOnMainThread();
    void onConnInfoSent(KTGSMessage* message, VSmartPtr<VDictionary> reply);
    // This loop.
    void onConnInfoAcknowledged(uint64_t generation);
    VSmartPtr<KTGSConnection> hubConnection() const;
    int64_t now() const { return m_clock(); }

    VSmartPtr<VRunLoop> m_runLoop;
    // The request in flight: the generation on this loop, the message on the
    // main thread.
    uint64_t m_pendingGeneration = 0;
    VSmartPtr<KTGSMessage> m_pendingMessage;
    uint64_t m_mainGeneration = 0;
    VSmartPtr<KTHyperTimer> m_timer;
    bool m_stopped = false;
    VSmartPtr<VArray> m_connections;
    VSmartPtr<VArray> m_lastSent;
    int64_t m_lastSendTime = 0;
    int64_t m_lastChangeTime = 0;
    uint64_t m_generation = 0;
    uint64_t m_sendCount = 0;
    VSmartPtr<KTHyperClock> m_timers;
    Clock m_clock;
    ConnectionSource m_connectionSource;
};
