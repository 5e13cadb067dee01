#pragma once

#include "Engine/KTP/Modules/Printer/MKTAgentPrinterManager.h"
#include "foundation/base/VObject.h"
#include "foundation/threads/VMutex.h"
#include "testing/net/VTestLoopThread.h"

#include <atomic>
#include <set>
#include <vector>

class VTestPrinterAgent;

// What the service keeps of the virtual printer for the agents: it adds the
// printer through KTVirtualPrinterManager (in process) for the first agent
// that asks and answers 0 to later ones, removes it when the last of them
// asks, and answers -1 to a remove when none asked. Shared by the agents of a
// test; calls come from the agents' threads.
class VTestPrinterService {
public:
    int32_t add(VTestPrinterAgent* agent, const VSmartPtr<VString>& humanName, const VSmartPtr<VString>& systemName);
    int32_t remove(VTestPrinterAgent* agent, const VSmartPtr<VString>& systemName);
    int addCalls() const { return m_addCalls.load(); }
    int removeCalls() const { return m_removeCalls.load(); }

private:
    VMutexInlineRec m_mutex;
    std::set<VTestPrinterAgent*> m_askers;
    std::atomic<int> m_addCalls { 0 };
    std::atomic<int> m_removeCalls { 0 };
};

// The printer side of a session's agent object for the tests: it forwards
// add and remove to the service on a thread of its own, as the agent's RPC
// would, and calls the result listeners there with 0 or -1, outside its lock
// and with each listener's target retained.
class VTestPrinterAgent : public VObject, public MKTAgentPrinterManager {
    V_OBJECT(VTestPrinterAgent, VObject, MKTAgentPrinterManager)
public:
    explicit VTestPrinterAgent(VTestPrinterService* service);
    ~VTestPrinterAgent() override;

    void addPrinter(const VSmartPtr<VString>& humanName, const VSmartPtr<VString>& systemName) override;
    void removePrinter(const VSmartPtr<VString>& systemName) override;
    void addResultListener(const VSmartPtr<VSelectorMethod<int32_t>>& listener) override;
    void removeResultListenersOfTarget(const void* targetIdentity) override;

    int results() const { return m_results.load(); }
    int lastResult() const { return m_lastResult.load(); }
    int removals() const { return m_removals.load(); }
    size_t listenerCount();

private:
    void signal(int32_t result);

    VTestPrinterService* m_service;
    VTestLoopThread m_thread;
    VMutexInlineRec m_mutex;
    std::vector<VSmartPtr<VSelectorMethod<int32_t>>> m_listeners;
    std::atomic<int> m_results { 0 };
    std::atomic<int> m_lastResult { 1 };
    std::atomic<int> m_removals { 0 };
};
