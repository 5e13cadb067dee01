/*
 * Adds accepting to a socket, either by a wait with a timeout or through a run loop registration
 * that serves one event. acceptAsync stores the loop and the handler and registers for reading;
 * acceptEvent takes both out, unregisters and then reports a connection or a failure. The pending
 * flag, the loop and the handler are shared between these calls under m_mutex.
 */
#include "foundation/net/VServerSocket.h"

#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/threads/VRunLoop.h"

VSmartPtr<VServerSocket> VServerSocket::createBound(const VSmartPtr<VSocketEndpoint>& endpoint, bool reuseAddress)
{
    if (!endpoint || !endpoint->address())
        return nullptr;
    VSmartPtr<VServerSocket> socket
        = VSocket::createWithType(endpoint->address()->kind(), 0, reuseAddress).cast<VServerSocket>();
    if (!socket || socket->bind(endpoint) < 0)
        return nullptr;
    return socket;
}

VServerSocket::~VServerSocket()
{
    removeAcceptRegistration();
}

VResult VServerSocket::acceptWithTimeout(VSmartPtr<VSocket>* socket, double timeout)
{
    VResult result = waitReadable(timeout);
    // The wait reports an expired timeout as an empty socket; only that code is translated, and
    // other failures pass through unchanged.
    if (result == kVResultSocketEmpty)
        return kVResultTimeout;
    if (result < 0)
        return result;
    return accept(socket);
}

VResult VServerSocket::acceptAsync(const VSmartPtr<VRunLoop>& runLoop,
    const VSmartPtr<VServerSocketAcceptHandler>& handler, const char* name)
{
    if (!runLoop)
        return kVResultFail;
    VMutexLocker locker(m_mutex);
    // A second call while an accept is pending reports success, but its loop and handler are not
    // used: the first registration stands.
    if (m_acceptPending)
        return kVResultOK;
    m_acceptPending = true;
    m_acceptHandler = handler;
    m_acceptLoop = runLoop;
    VResult added = runLoop->addSource(static_cast<MRunLoopSource*>(this),
        vNetListener<MObject*, int32_t>(this, &VServerSocket::acceptEvent), kVRunLoopEventRead,
        name ? name : "serversocket accept");
    // Undone completely, so that a later call can register instead of being stopped by the pending
    // flag.
    if (added < 0) {
        m_acceptPending = false;
        m_acceptLoop = nullptr;
        m_acceptHandler = nullptr;
        return added;
    }
    return kVResultOK;
}

void VServerSocket::acceptEvent(MObject*, int32_t flags)
{
    VMutexLocker locker(m_mutex);
    // Cleared before the handler runs, so that an acceptAsync made inside the handler registers
    // anew instead of returning early.
    m_acceptPending = false;
    VSmartPtr<VRunLoop> loop = static_cast<VSmartPtr<VRunLoop>&&>(m_acceptLoop);
    m_acceptLoop = nullptr;
    VSmartPtr<VServerSocketAcceptHandler> handler = static_cast<VSmartPtr<VServerSocketAcceptHandler>&&>(m_acceptHandler);
    m_acceptHandler = nullptr;
    locker.unlock();
    // The removal comes before the handler too: done afterwards, it would take away the
    // registration that the handler has just made for the same source and event.
    if (loop)
        (void)loop->removeSource(static_cast<MRunLoopSource*>(this), kVRunLoopEventRead);
    VSmartPtr<VServerSocket> protectedThis(this);
    // An error is tested before end of file, so an event with both flags reports kVResultFail. In
    // neither case is accept called.
    if (flags & kVRunLoopEventError) {
        if (handler)
            handler->perform(protectedThis, kVResultFail, nullptr);
        return;
    }
    if (flags & kVRunLoopEventEOF) {
        if (handler)
            handler->perform(protectedThis, kVResultEOF, nullptr);
        return;
    }
    VSmartPtr<VSocket> accepted;
    VResult result = accept(&accepted);
    if (handler)
        handler->perform(protectedThis, result, accepted);
}

void VServerSocket::cancelAcceptAsync()
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VRunLoop> loop = m_acceptLoop;
    if (m_acceptPending) {
        m_acceptPending = false;
        m_acceptLoop = nullptr;
    }
    locker.unlock();
    if (loop)
        (void)loop->removeSource(static_cast<MRunLoopSource*>(this), kVRunLoopEventRead);
}

void VServerSocket::removeAcceptRegistration()
{
    VMutexLocker locker(m_mutex);
    if (m_acceptPending && m_acceptLoop)
        (void)m_acceptLoop->removeSource(static_cast<MRunLoopSource*>(this), kVRunLoopEventRead);
    m_acceptPending = false;
    m_acceptLoop = nullptr;
}
