/*
 * Lets several agents share one virtual printer. The service keeps the agents that asked for it:
 * the first add creates the printer through the manager, the last remove deletes it, and those
 * between only change m_askers. Each agent makes its calls on its own thread and passes the result
 * of an add to its listeners.
 */
#include "testing/printer/VTestPrinterAgent.h"

#include "Engine/KTP/Modules/Printer/KTVirtualPrinterManager.h"

int32_t VTestPrinterService::add(
    VTestPrinterAgent* agent, const VSmartPtr<VString>& humanName, const VSmartPtr<VString>& systemName)
{
    // The lock is held through the manager's call, so a second agent waits until the printer
    // exists or has failed.
    VMutexLocker locker(m_mutex);
    if (!m_askers.empty()) {
        m_askers.insert(agent);
        return 0;
    }
    ++m_addCalls;
    VSmartPtr<KTVirtualPrinterManager> manager = KTVirtualPrinterManager::sharedInstance();
    VResult added = manager ? manager->addPrinter(systemName, humanName) : VResult(kVResultFail);
    // The agent is not entered after a failure, so the next add tries to create the printer again.
    if (added < 0)
        return -1;
    m_askers.insert(agent);
    return 0;
}

int32_t VTestPrinterService::remove(VTestPrinterAgent* agent, const VSmartPtr<VString>& systemName)
{
    VMutexLocker locker(m_mutex);
    // An agent without a successful add is refused, so it cannot take the printer from the others.
    if (!m_askers.erase(agent))
        return -1;
    if (!m_askers.empty())
        return 0;
    ++m_removeCalls;
    VSmartPtr<KTVirtualPrinterManager> manager = KTVirtualPrinterManager::sharedInstance();
    return manager && manager->removePrinter(systemName) >= 0 ? 0 : -1;
}

VTestPrinterAgent::VTestPrinterAgent(VTestPrinterService* service)
    : m_service(service)
{
}

VTestPrinterAgent::~VTestPrinterAgent() { (void)m_thread.stop(); }

void VTestPrinterAgent::addPrinter(const VSmartPtr<VString>& humanName, const VSmartPtr<VString>& systemName)
{
    // The destructor stops the thread before the agent goes, so the tasks
    // need not hold it (and its last release never falls on that thread).
    m_thread.post([this, humanName, systemName] { signal(m_service->add(this, humanName, systemName)); });
}

// Listeners hear nothing of a removal; m_removals rises once it was tried, whether or not it
// succeeded.
void VTestPrinterAgent::removePrinter(const VSmartPtr<VString>& systemName)
{
    m_thread.post([this, systemName] {
        m_service->remove(this, systemName);
        ++m_removals;
    });
}

void VTestPrinterAgent::addResultListener(const VSmartPtr<VSelectorMethod<int32_t>>& listener)
{
    VMutexLocker locker(m_mutex);
    if (listener)
        m_listeners.push_back(listener);
}

void VTestPrinterAgent::removeResultListenersOfTarget(const void* targetIdentity)
{
    VMutexLocker locker(m_mutex);
    std::erase_if(m_listeners, [targetIdentity](const auto& listener) { return listener->isTarget(targetIdentity); });
}

size_t VTestPrinterAgent::listenerCount()
{
    VMutexLocker locker(m_mutex);
    return m_listeners.size();
}

// Listeners run on a copy and without the lock, so they may add or remove listeners themselves.
// One removed meanwhile still gets this result, and its target stays retained until then.
// m_results rises last, after the listeners ran and m_lastResult was set.
void VTestPrinterAgent::signal(int32_t result)
{
    VMutexLocker locker(m_mutex);
    std::vector<VSmartPtr<VSelectorMethod<int32_t>>> listeners = m_listeners;
    for (auto& listener : listeners)
        listener->retainTarget();
    locker.unlock();
    for (auto& listener : listeners) {
        listener->perform(result);
        listener->releaseTarget();
    }
    m_lastResult = result;
    ++m_results;
}
