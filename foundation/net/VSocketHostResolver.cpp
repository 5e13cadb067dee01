/*
 * Runs a blocking name lookup on a worker thread and reports it to the observers. start retains
 * the observers' targets and launches lookup, which calls the subclass's resolveBlocking with the
 * mutex released. The observers are then invoked, also unlocked, unless cancel came first.
 */
#include "foundation/net/VSocketHostResolver.h"

#include "foundation/net/VSocketAddress.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VThread.h"

VSocketHostResolver::~VSocketHostResolver()
{
    if (m_targetsRetained)
        m_observers.releaseTargets();
}

VSmartPtr<VSocketAddress> VSocketHostResolver::address()
{
    VMutexLocker locker(m_mutex);
    return m_address;
}

void VSocketHostResolver::start()
{
    VMutexLocker locker(m_mutex);
    // m_thread is not reset after the lookup, so a resolver runs once.
    if (m_thread)
        return;
    m_observers.retainTargets();
    m_targetsRetained = true;
    m_thread = VThread::threadWithMember(this, &VSocketHostResolver::lookup, "VSocketAddressResolver", true);
    VSmartPtr<VThread> thread = m_thread;
    locker.unlock();
    thread->start();
}

void VSocketHostResolver::cancel()
{
    VMutexLocker locker(m_mutex);
    m_cancelled = true;
}

void VSocketHostResolver::lookup()
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VSocketAddress> address = m_address;
    locker.unlock();
    VSmartPtr<VString> name = resolveBlocking(address);
    locker.relock();
    if (!m_cancelled && !m_observers.isEmpty()) {
        locker.unlock();
        m_observers.invoke(VSmartPtr<VSocketHostResolver>(this), address, name);
        locker.relock();
    }
    // Clearing the flag first keeps the destructor from releasing the targets a second time.
    if (m_targetsRetained) {
        m_targetsRetained = false;
        locker.unlock();
        m_observers.releaseTargets();
    }
}
