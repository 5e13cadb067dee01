/*
 * Holds what sockets have in common: factories that turn an address type and a socket kind into a
 * POSIX socket, connecting with a timeout or on a run loop, and default answers for options. An
 * asynchronous connect calls connect first, and only an attempt still in progress is registered
 * with the loop; connectEvent then unregisters it and reports the outcome. The connect loop and
 * handler are shared between threads under m_mutex.
 */
#include "foundation/net/VSocket.h"

#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"

#include <netinet/in.h>
#include <sys/socket.h>

// Kind 0 is a stream, 1 a UDP socket and 2 an ICMP datagram socket, the last for IPv4 only. The
// reuse flag reaches just the stream sockets. A Unix address gives a stream whatever the kind, and
// an unknown combination gives null.
VSmartPtr<VSocket> VSocket::createWithType(int32_t addressType, int32_t socketKind, bool reuseAddress)
{
    switch (addressType) {
    case VSocketAddress::kKindIPv4:
        if (socketKind == 0)
            return newObject<VSocketPosix>(AF_INET, SOCK_STREAM, IPPROTO_TCP, reuseAddress);
        if (socketKind == 1)
            return newObject<VSocketPosix>(AF_INET, SOCK_DGRAM, IPPROTO_UDP, false);
        if (socketKind == 2)
            return newObject<VSocketPosix>(AF_INET, SOCK_DGRAM, IPPROTO_ICMP, false);
        return nullptr;
    case VSocketAddress::kKindIPv6:
        if (socketKind == 0)
            return newObject<VSocketPosix>(AF_INET6, SOCK_STREAM, IPPROTO_TCP, reuseAddress);
        if (socketKind == 1)
            return newObject<VSocketPosix>(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, false);
        return nullptr;
    case VSocketAddress::kKindUnix:
        return newObject<VSocketPosix>(AF_UNIX, SOCK_STREAM, 0, reuseAddress);
    default:
        return nullptr;
    }
}

VSmartPtr<VSocket> VSocket::create(int32_t addressType, int32_t socketKind)
{
    return createWithType(addressType, socketKind, true);
}

VSmartPtr<VSocket> VSocket::createStream(int32_t addressType)
{
    return createWithType(addressType, 0, true);
}

VSmartPtr<VSocket> VSocket::createDatagram(int32_t addressType)
{
    return createWithType(addressType, 1, true);
}

VSmartPtr<VSocket> VSocket::createUnixStream()
{
    return createWithType(VSocketAddress::kKindUnix, 0, true);
}

VSmartPtr<VSocket> VSocket::createBoundDatagram(const VSmartPtr<VSocketEndpoint>& endpoint)
{
    // Null stands for a missing address, an unsupported address type and a failed bind alike, so
    // the caller cannot tell them apart.
    if (!endpoint || !endpoint->address())
        return nullptr;
    VSmartPtr<VSocket> socket = createDatagram(endpoint->address()->kind());
    if (!socket || socket->bind(endpoint) < 0)
        return nullptr;
    return socket;
}

VSocket::~VSocket()
{
    removeConnectRegistration();
}

VSmartPtr<VString> VSocket::description() const
{
    // The two counters lock the mutex and are not const methods, hence the cast.
    VSocket* self = const_cast<VSocket*>(this);
    return VString::stringWithCStringFormat("<VSocket [total read %llu write %llu]>",
        static_cast<unsigned long long>(self->totalRead()), static_cast<unsigned long long>(self->totalWritten()));
}

VResult VSocket::connectWithTimeout(const VSmartPtr<VSocketEndpoint>& endpoint, double timeout)
{
    VResult result = connect(endpoint);
    if (result != kVResultSocketInProgress)
        return result;
    result = waitConnected(timeout);
    // A wait that ends with the attempt still in progress becomes a timeout, so the caller never
    // gets the in-progress code. The attempt itself is not cancelled here.
    return result == kVResultSocketInProgress ? VResult(kVResultTimeout) : result;
}

VResult VSocket::connectAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VSocketEndpoint>& endpoint,
    const VSmartPtr<VSocketConnectHandler>& handler, const char* name)
{
    // A connect that succeeds or fails at once is answered by the return value alone: the handler
    // is not called, and no run loop is needed.
    VResult result = connect(endpoint);
    if (result != kVResultSocketInProgress)
        return result;
    if (!runLoop)
        return kVResultFail;
    VMutexLocker locker(m_mutex);
    // Stored before the source is added, because the event can arrive on the loop's thread before
    // addSource returns, and connectEvent must find both.
    m_connectLoop = runLoop;
    m_connectHandler = handler;
    // The loop takes its own lock: it is called without the socket's, so
    // that the two are never taken in both orders.
    locker.unlock();
    // A pending connect shows its end, good or bad, by making the socket writable, so the write
    // event is the one to watch.
    VResult added = runLoop->addSource(static_cast<MRunLoopSource*>(this),
        vNetListener<MObject*, int32_t>(this, &VSocket::connectEvent), kVRunLoopEventWrite,
        name ? name : "socket connect");
    if (added < 0) {
        locker.relock();
        // The lock was free during addSource, so another call may have stored a different loop
        // meanwhile; only the loop from this call is cleared.
        if (m_connectLoop == runLoop)
            m_connectLoop = nullptr;
        return added;
    }
    return kVResultSocketInProgress;
}

void VSocket::connectEvent(MObject*, int32_t flags)
{
    VMutexLocker locker(m_mutex);
    // Moving the loop out under the lock lets just one of connectEvent and cancelConnectAsync
    // remove the source; the one that comes second finds null.
    VSmartPtr<VRunLoop> loop = static_cast<VSmartPtr<VRunLoop>&&>(m_connectLoop);
    m_connectLoop = nullptr;
    VSmartPtr<VSocketConnectHandler> handler = m_connectHandler;
    locker.unlock();
    // Unregistered before the handler runs, so that a new connect started by the handler keeps its
    // own registration.
    if (loop)
        (void)loop->removeSource(static_cast<MRunLoopSource*>(this), kVRunLoopEventWrite);
    int32_t code = 0;
    // An error takes precedence over end of file when both flags are set. With neither, the code
    // stays 0 and the handler learns that the socket is connected.
    if (flags & kVRunLoopEventError)
        code = kVResultFail;
    else if (flags & kVRunLoopEventEOF)
        code = kVResultEOF;
    if (handler)
        handler->perform(VSmartPtr<VSocket>(this), code);
}

// Without a pending registration the loop is null and nothing happens. This ends the watching
// only; the descriptor is not closed here.
void VSocket::cancelConnectAsync()
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VRunLoop> loop = static_cast<VSmartPtr<VRunLoop>&&>(m_connectLoop);
    m_connectLoop = nullptr;
    locker.unlock();
    if (loop)
        (void)loop->removeSource(static_cast<MRunLoopSource*>(this), kVRunLoopEventWrite);
}

void VSocket::removeConnectRegistration()
{
    VMutexLocker locker(m_mutex);
    if (m_connectLoop) {
        (void)m_connectLoop->removeSource(static_cast<MRunLoopSource*>(this), kVRunLoopEventWrite);
        m_connectLoop = nullptr;
    }
}

VResult VSocket::read(void* buffer, uint64_t size, uint64_t* length, VSmartPtr<VSocketEndpoint>* sender)
{
    return receive(buffer, size, length, sender);
}

VResult VSocket::write(const void* bytes, uint64_t length, uint64_t* sent, const VSocketEndpoint* destination)
{
    return send(bytes, length, sent, destination);
}

// From here on, many methods are defaults for options without support: setters answer with a
// failure code and getters with 0 or false. A 0 from keepAliveIdle, for example, need not be a
// real setting.
VResult VSocket::setBroadcast(int32_t)
{
    return kVResultFail;
}

VResult VSocket::setMulticastTTL(int32_t)
{
    return kVResultNotImplemented;
}

VResult VSocket::addMembership(uint32_t, uint32_t)
{
    return kVResultNotImplemented;
}

VResult VSocket::dropMembership(uint32_t, uint32_t)
{
    return kVResultNotImplemented;
}

int32_t VSocket::nativeDescriptor()
{
    return descriptor();
}

uint64_t VSocket::totalRead()
{
    // The lock makes the read consistent with code that updates the total under the same mutex.
    VMutexLocker locker(m_mutex);
    return m_totalRead;
}

uint64_t VSocket::totalWritten()
{
    VMutexLocker locker(m_mutex);
    return m_totalWritten;
}

int32_t VSocket::receiveBufferSize()
{
    return 0;
}

VResult VSocket::setReceiveBufferSize(int32_t)
{
    return kVResultFail;
}

int32_t VSocket::sendBufferSize()
{
    return 0;
}

VResult VSocket::setSendBufferSize(int32_t)
{
    return kVResultFail;
}

bool VSocket::keepAlive()
{
    return false;
}

VResult VSocket::setKeepAlive(int32_t)
{
    return kVResultFail;
}

int32_t VSocket::keepAliveIdle()
{
    return 0;
}

VResult VSocket::setKeepAliveIdle(int32_t)
{
    return kVResultNotImplemented;
}

int32_t VSocket::keepAliveInterval()
{
    return 0;
}

VResult VSocket::setKeepAliveInterval(int32_t)
{
    return kVResultNotImplemented;
}

int32_t VSocket::keepAliveCount()
{
    return 0;
}

VResult VSocket::setKeepAliveCount(int32_t)
{
    return kVResultNotImplemented;
}

int32_t VSocket::receiveLowWater()
{
    return 0;
}

int32_t VSocket::sendLowWater()
{
    return 0;
}

VResult VSocket::keepDescriptorOpen()
{
    return kVResultNotImplemented;
}

VResult VSocket::setBlocking(bool)
{
    return kVResultNotImplemented;
}

VResult VSocket::setReceiveTimeout(double)
{
    return kVResultNotImplemented;
}

VResult VSocket::setSendTimeout(double)
{
    return kVResultNotImplemented;
}

VResult VSocket::setNoDelay()
{
    return kVResultNotImplemented;
}

// The output is not written, so a caller must check the result before reading it; getTTL behaves
// the same way.
VResult VSocket::getNoDelay(bool*)
{
    return kVResultNotImplemented;
}

VResult VSocket::unsupportedOption()
{
    return kVResultNotImplemented;
}

// The value -1 means that the amount is unknown, whereas 0 would claim that nothing is waiting.
int64_t VSocket::bytesToRead()
{
    return -1;
}

int64_t VSocket::bytesUnsent()
{
    return -1;
}

VResult VSocket::setTTL(int32_t)
{
    return kVResultNotImplemented;
}

VResult VSocket::getTTL(int64_t*)
{
    return kVResultNotImplemented;
}
