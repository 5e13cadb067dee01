#pragma once

#include "Engine/KTP/Modules/Printer/MKTAgentPrinterManager.h"
#include "foundation/base/VObject.h"
#include "foundation/threads/VMutex.h"

#include <vector>

class KTAgentRPCServer;

// The printer side of the sessions that the service serves itself: the
// printer channel of such a session has the virtual printer added and
// removed through the service's RPC server, counted with the agents' own
// requests, so the queue stays while any session or agent uses it. One per
// process (shared); the service binds its RPC server while it runs, and
// without one every request fails. Results reach the listeners on the main
// thread, outside the agent's lock, with each listener's target retained.
class KTServicePrinterAgent : public VObject, public MKTAgentPrinterManager {
    V_OBJECT(KTServicePrinterAgent, VObject, MKTAgentPrinterManager)
public:
    static VSmartPtr<KTServicePrinterAgent> shared();

    // The server that counts the requests; null unbinds it.
    void setServer(const VSmartPtr<KTAgentRPCServer>& server);

    void addPrinter(const VSmartPtr<VString>& humanName, const VSmartPtr<VString>& systemName) override;
    void removePrinter(const VSmartPtr<VString>& systemName) override;
    void addResultListener(const VSmartPtr<VSelectorMethod<int32_t>>& listener) override;
    void removeResultListenersOfTarget(const void* targetIdentity) override;

private:
    void request(bool add, const VSmartPtr<VString>& systemName, const VSmartPtr<VString>& humanName);
    void signal(int32_t result);

    VMutexInlineRec m_mutex;
    VSmartPtr<KTAgentRPCServer> m_server;
    std::vector<VSmartPtr<VSelectorMethod<int32_t>>> m_listeners;
};
