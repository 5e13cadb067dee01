/*
 * Passes requests to add or remove a virtual printer to the bound RPC server and reports each
 * outcome to the registered listeners. With no server bound, the request fails through a closure
 * posted to the main thread, so listeners hear of it the same way. A result carries no printer
 * name, and every listener registered at that moment gets it. One mutex guards the server pointer
 * and the listener list, and is released before calling out.
 */
#include "service/rpc/KTServicePrinterAgent.h"

#include "foundation/threads/VMainThread.h"
#include "service/rpc/KTAgentRPCServer.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace {

// A result for the listeners when no server is bound, delivered from the
// main thread like the server's.
class KTServicePrinterAgentResult final : public VObject {
    V_OBJECT(KTServicePrinterAgentResult, VObject)
public:
    explicit KTServicePrinterAgentResult(std::function<void()> body) : m_body(std::move(body)) { }
    void run()
    {
        // Moved to a local so that the closure, and the agent reference it captured, go when run
        // returns, even if this object lives longer.
        std::function<void()> body = std::move(m_body);
        if (body)
            body();
    }

private:
    std::function<void()> m_body;
};

}

VSmartPtr<KTServicePrinterAgent> KTServicePrinterAgent::shared()
{
    static VSmartPtr<KTServicePrinterAgent> agent = newObject<KTServicePrinterAgent>();
    return agent;
}

void KTServicePrinterAgent::setServer(const VSmartPtr<KTAgentRPCServer>& server)
{
    // A null server unbinds; a request that already copied the old pointer still goes to that
    // server.
    VMutexLocker locker(m_mutex);
    m_server = server;
}

void KTServicePrinterAgent::addPrinter(const VSmartPtr<VString>& humanName, const VSmartPtr<VString>& systemName)
{
    request(true, systemName, humanName);
}

void KTServicePrinterAgent::removePrinter(const VSmartPtr<VString>& systemName)
{
    request(false, systemName, nullptr);
}

void KTServicePrinterAgent::request(bool add, const VSmartPtr<VString>& systemName, const VSmartPtr<VString>& humanName)
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<KTAgentRPCServer> server = m_server;
    locker.unlock();
    VSmartPtr<KTServicePrinterAgent> protectedThis(this);
    // Listeners see only two values: any negative status, say -5, becomes -1, and the rest 0.
    auto answer = [protectedThis](int32_t result) { protectedThis->signal(result < 0 ? -1 : 0); };
    if (server) {
        // No holder is passed, so these uses count under the null holder, the service's own.
        server->requestPrinter(add, systemName, humanName, answer);
        return;
    }
    VSmartPtr<KTServicePrinterAgentResult> failure
        = newObject<KTServicePrinterAgentResult>([answer] { answer(kVResultFail); });
    performOnMainThread(VSelectorWithTarget::create(failure.get(), &KTServicePrinterAgentResult::run), false);
}

void KTServicePrinterAgent::addResultListener(const VSmartPtr<VSelectorMethod<int32_t>>& listener)
{
    VMutexLocker locker(m_mutex);
    if (listener)
        m_listeners.push_back(listener);
}

void KTServicePrinterAgent::removeResultListenersOfTarget(const void* targetIdentity)
{
    VMutexLocker locker(m_mutex);
    std::erase_if(m_listeners, [targetIdentity](const auto& listener) { return listener->isTarget(targetIdentity); });
}

void KTServicePrinterAgent::signal(int32_t result)
{
    VMutexLocker locker(m_mutex);
    std::vector<VSmartPtr<VSelectorMethod<int32_t>>> listeners = m_listeners;
    // Retained under the mutex because a listener may be removed once it is released; one removed
    // then still gets this result.
    for (auto& listener : listeners)
        listener->retainTarget();
    locker.unlock();
    for (auto& listener : listeners) {
        listener->perform(result);
        listener->releaseTarget();
    }
}
