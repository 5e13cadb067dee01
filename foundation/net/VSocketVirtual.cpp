/*
 * Gives a virtual connection, addressed by port, the behaviour of an ordinary socket. The handle
 * keeps the connection's state, its incoming bytes and the peer's port, while outgoing data, port
 * binding and accepted connections go through the shared dispatcher. Connecting only starts the
 * exchange: its outcome is learned later from waitConnected, waitWritable or poll. The waits copy
 * their references under the mutex and block without it, so that cancel can get in, and then look
 * at the cancel flag before they trust the result they got.
 */
#include "foundation/net/VSocketVirtual.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/net/VSocketDispatcherVirtual.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketHandleVirtual.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VTime.h"

namespace {

constexpr const char* kModule = "VSocketVirtual";

// While a write wait has no end of its own, it looks at the socket's cancel
// this often: the output buffer it waits on knows nothing of the socket.
constexpr double kWriteWaitSlice = 0.1;

// Narrows an endpoint's port to the 16 bits a handle uses. The range test comes before the cast
// because the cast would wrap: 70000 would silently become 4464. On failure *port is left as it
// was, and a null endpoint counts as a failure.
bool portOf(const VSmartPtr<VSocketEndpoint>& endpoint, uint16_t* port)
{
    if (!endpoint || endpoint->port() < 0 || endpoint->port() > 65535)
        return false;
    *port = uint16_t(endpoint->port());
    return true;
}

double nowSeconds()
{
    return monotonicMicroseconds().seconds();
}

}

VSocketVirtual::VSocketVirtual(const VSmartPtr<VSocketDispatcherVirtual>& dispatcher,
    const VSmartPtr<VSocketHandleVirtual>& handle)
    : m_dispatcher(dispatcher)
    , m_handle(handle)
{
}

VSocketVirtual::~VSocketVirtual()
{
    removeAcceptRegistration();
    removeConnectRegistration();
    if (m_handle->state() == VSocketHandleVirtual::kStateConnected)
        logMessage(kModule, this, 3, "dtor");
    // The dispatcher is told whatever the state, so that it can drop its side of the connection
    // while m_handle still keeps the handle alive.
    m_dispatcher->socketDestroyed(m_handle.get());
}

void* VSocketVirtual::castTo(VClassKey key)
{
    // Each answer is cast to the exact type asked for before it becomes a void pointer, because
    // the bases of this class may lie at different addresses and the caller casts straight back.
    // MRunLoopSource is reached by way of MRunLoopSourcePoll, the base that brings it in.
    if (key == kClassName)
        return static_cast<void*>(this);
    if (key == MRunLoopSource::kClassName)
        return static_cast<void*>(static_cast<MRunLoopSource*>(static_cast<MRunLoopSourcePoll*>(this)));
    if (void* answer = VServerSocket::castTo(key))
        return answer;
    if (MRunLoopSourcePoll::interfaceAnswers(key))
        return static_cast<void*>(static_cast<MRunLoopSourcePoll*>(this));
    return nullptr;
}

VSmartPtr<VString> VSocketVirtual::description() const
{
    return VSmartPtr<VString>(VSTR("<VSocketVirtual>"));
}

// Takes the mutex itself. The waits call it after blocking, when they no longer hold the lock.
bool VSocketVirtual::isCancelled()
{
    VMutexLocker locker(m_mutex);
    return m_cancelled;
}

VResult VSocketVirtual::bind(const VSmartPtr<VSocketEndpoint>& endpoint)
{
    VMutexLocker locker(m_mutex);
    uint16_t port = 0;
    if (!portOf(endpoint, &port))
        return kVResultFail;
    return m_dispatcher->bindHandle(m_handle.get(), port);
}

// Starts a connection and answers kVResultSocketInProgress, not kVResultOK, when the connect frame
// was sent. Only an idle handle is accepted; in any other state the call fails without sending
// anything.
VResult VSocketVirtual::connect(const VSmartPtr<VSocketEndpoint>& endpoint)
{
    VMutexLocker locker(m_mutex);
    uint16_t port = 0;
    if (!portOf(endpoint, &port))
        return kVResultFail;
    if (m_handle->state() != VSocketHandleVirtual::kStateIdle
        || m_handle->setState(VSocketHandleVirtual::kStateConnecting, 0) < 0) {
        logMessage(kModule, this, 3, "connect failed");
        return kVResultFail;
    }
    // Set before the frame goes out, so that the peer is already known when an answer arrives.
    m_handle->setPeerId(port);
    VResult sent = m_dispatcher->sendConnect(m_handle.get(), port);
    if (sent < 0) {
        // A connect frame that never left can never be answered.
        (void)m_handle->setState(VSocketHandleVirtual::kStateFailed, sent);
        return sent;
    }
    return kVResultSocketInProgress;
}

// Never fills in the sender; peerEndpoint tells who the other side is. When the read does not
// succeed, *length becomes 0, so a caller may use it without looking at the result first.
VResult VSocketVirtual::receive(void* buffer, uint64_t size, uint64_t* length, VSmartPtr<VSocketEndpoint>*)
{
    VMutexLocker locker(m_mutex);
    uint64_t got = 0;
    VResult result = m_handle->read(buffer, size, &got);
    if (result == kVResultOK) {
        m_totalRead += got;
        if (length)
            *length = got;
    } else if (length) {
        *length = 0;
    }
    return result;
}

VResult VSocketVirtual::send(const void* bytes, uint64_t length, uint64_t* sent, const VSocketEndpoint*)
{
    VMutexLocker locker(m_mutex);
    uint64_t n = 0;
    VResult result = m_dispatcher->sendData(m_handle.get(), bytes, length, &n);
    // Counted and reported whatever the result, so that bytes taken before a failure are not lost
    // to the caller.
    m_totalWritten += n;
    if (sent)
        *sent = n;
    return result;
}

// A cancel during the wait outranks what the handle answered, so the caller sees kVResultCancelled
// even if the connection was made meanwhile.
VResult VSocketVirtual::waitConnected(double timeout)
{
    VSmartPtr<VSocketHandleVirtual> handle = this->handle();
    VResult result = handle->pollConnect(timeout);
    return isCancelled() ? VResult(kVResultCancelled) : result;
}

VResult VSocketVirtual::waitReadable(double timeout)
{
    VSmartPtr<VSocketHandleVirtual> handle = this->handle();
    VResult result = handle->pollRead(timeout);
    return isCancelled() ? VResult(kVResultCancelled) : result;
}

// Waits in slices of at most 0.1 seconds, first for a pending connection and then for room in the
// shared output. A negative timeout waits without a deadline, until there is an answer or a
// cancel; a timeout of 0 looks once.
VResult VSocketVirtual::waitWritable(double timeout)
{
    VSmartPtr<VSocketDispatcherVirtual> dispatcher;
    VSmartPtr<VSocketHandleVirtual> handle;
    {
        VMutexLocker locker(m_mutex);
        dispatcher = m_dispatcher;
        handle = m_handle;
    }
    double deadline = nowSeconds() + timeout;
    for (;;) {
        if (isCancelled())
            return kVResultCancelled;
        // With a timeout of 0.25 the slices are about 0.1, 0.1 and 0.05 seconds. Once the deadline
        // has passed the difference turns negative, and the calls below pass 0 instead, since a
        // negative timeout could mean something else to them.
        double slice = timeout < 0 ? kWriteWaitSlice : deadline - nowSeconds();
        if (slice > kWriteWaitSlice)
            slice = kWriteWaitSlice;
        // A connection still being made is not writable yet (a send answers
        // -101 until it is), and room for a frame header alone would let a
        // send move nothing: either way its caller would wait again at once,
        // without end.
        VResult result;
        if (handle->state() == VSocketHandleVirtual::kStateConnecting) {
            result = handle->pollConnect(slice > 0 ? slice : 0);
            // Connected: the room of the output is waited for next.
            if (result == kVResultOK)
                continue;
        } else {
            result = dispatcher->waitForDataRoom(slice > 0 ? slice : 0);
        }
        // Looked at again because cancel may have come during the slice and must win over the
        // result.
        if (isCancelled())
            return kVResultCancelled;
        // Only "still in progress" leads to another slice; success, an end or a failure goes
        // straight to the caller.
        if (result != kVResultSocketInProgress)
            return result;
        if (timeout >= 0 && nowSeconds() >= deadline)
            return kVResultSocketInProgress;
    }
}

VResult VSocketVirtual::waitReadableOrWritable(bool*, bool*, double)
{
    return kVResultNotImplemented;
}

// The virtual port is given as the port of an IPv4 endpoint with address 0. An id of 0 means that
// there is no port yet, and the answer is null.
VSmartPtr<VSocketEndpoint> VSocketVirtual::localEndpoint()
{
    VMutexLocker locker(m_mutex);
    uint16_t id = m_handle->handleId();
    return id ? VSocketEndpoint::createIPv4(0, id) : nullptr;
}

VSmartPtr<VSocketEndpoint> VSocketVirtual::peerEndpoint()
{
    VMutexLocker locker(m_mutex);
    uint16_t id = m_handle->peerId();
    return id ? VSocketEndpoint::createIPv4(0, id) : nullptr;
}

// The flag is set before the handle is cancelled, so that a wait the handle ends finds it set. A
// wait for output room is not woken by this and notices the flag at the end of its slice, within
// about 0.1 seconds.
void VSocketVirtual::cancel()
{
    VMutexLocker locker(m_mutex);
    m_cancelled = true;
    m_handle->cancel();
}

int32_t VSocketVirtual::descriptor()
{
    return 0;
}

int32_t VSocketVirtual::receiveBufferSize()
{
    return 0;
}

VResult VSocketVirtual::setReceiveBufferSize(int32_t)
{
    return kVResultFail;
}

int32_t VSocketVirtual::sendBufferSize()
{
    return 0;
}

VResult VSocketVirtual::setSendBufferSize(int32_t)
{
    return kVResultFail;
}

VResult VSocketVirtual::listen(int32_t backlog)
{
    VMutexLocker locker(m_mutex);
    // The backlog is in place before the state changes, so a listening handle already has its
    // limit.
    m_handle->setBacklog(backlog);
    return m_handle->setState(VSocketHandleVirtual::kStateListening, 0) < 0 ? VResult(kVResultFail)
                                                                             : VResult(kVResultOK);
}

VResult VSocketVirtual::accept(VSmartPtr<VSocket>* socket)
{
    VMutexLocker locker(m_mutex);
    return m_dispatcher->acceptConnection(m_handle.get(), socket);
}

VSmartPtr<VSocketHandleVirtual> VSocketVirtual::handle()
{
    VMutexLocker locker(m_mutex);
    return m_handle;
}

bool VSocketVirtual::canWrite()
{
    VMutexLocker locker(m_mutex);
    return m_dispatcher->outputHasRoom();
}

// Answers the readiness of one direction without blocking, as each wait below has a timeout of 0.
// When both bits are asked for, the read side alone decides and the write side is not looked at. 0
// means not ready yet.
int64_t VSocketVirtual::poll(int32_t event)
{
    VSmartPtr<VSocketHandleVirtual> handle = this->handle();
    if (event & kVRunLoopEventRead) {
        VResult result = handle->pollRead(0);
        switch (result.m_code) {
        case kVResultEOF:
            return kVRunLoopEventEOF;
        case kVResultOK:
            return kVRunLoopEventRead;
        case kVResultSocketEmpty:
            return 0;
        default:
            return kVRunLoopEventError;
        }
    }
    if (event & kVRunLoopEventWrite) {
        // The connection is looked at before the output, because the output is shared and may have
        // room while this socket is still connecting.
        VResult connected = handle->pollConnect(0);
        if (connected == kVResultSocketInProgress)
            return 0;
        if (connected != kVResultOK)
            return kVRunLoopEventError;
        VResult room = m_dispatcher->waitForDataRoom(0);
        switch (room.m_code) {
        case kVResultOK:
            return kVRunLoopEventWrite;
        case kVResultEOF:
            return kVRunLoopEventEOF;
        case kVResultSocketInProgress:
            return 0;
        default:
            return kVRunLoopEventError;
        }
    }
    return 0;
}
