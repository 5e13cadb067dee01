/*
 * Receives and sends datagrams on a socket, driven by a run loop. Reading has to be renewed:
 * readEvent lowers m_rearmed, and unless the handler calls startReading again during the event,
 * the read source is removed at its end. sendTo tries the socket at once and, only if that reports
 * it is in progress, keeps a copy for writeEvent to send when the socket becomes writable. Both
 * directions share m_runLoop, and no lock guards the state.
 */
#include "foundation/net/VIOUDPStream.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketEndpoint.h"

#include <cstring>

namespace {

constexpr const char* kModule = "VIOUDPStream";
constexpr uint64_t kDatagramSize = 2048;

// Goes through the MRunLoopSource base so that adding and removing a source pass the loop the same
// object pointer.
inline MObject* sourceOf(const VSmartPtr<VSocket>& socket) { return static_cast<MRunLoopSource*>(socket.get()); }

}

VIOUDPStream::VIOUDPStream(const VSmartPtr<VSocket>& socket)
    : m_socket(socket)
    , m_receiveBuffer(VMutableData::dataWithLength(kDatagramSize))
{
}

VIOUDPStream::~VIOUDPStream()
{
    m_rearmed = false;
    stopReading();
    stopWriting();
}

VSmartPtr<VIOUDPStream> VIOUDPStream::create(const VSmartPtr<VSocket>& socket)
{
    return newObject<VIOUDPStream>(socket);
}

void VIOUDPStream::startReading(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VIOUDPStreamDatagramHandler>& handler)
{
    m_datagramHandler = handler;
    // While the source is registered only the handler is replaced, and the run loop passed in is
    // ignored. This is the usual case when a handler renews its reading.
    if (!m_readRegistered && m_socket && runLoop) {
        if (!m_readHandler)
            m_readHandler = vNetListener<MObject*, int32_t>(this, &VIOUDPStream::readEvent);
        m_runLoop = runLoop;
        if (m_runLoop->addSource(sourceOf(m_socket), m_readHandler, kVRunLoopEventRead, "VIOUDPStream read").m_code >= 0)
            m_readRegistered = true;
    }
    m_rearmed = true;
}

void VIOUDPStream::readEvent(MObject*, int32_t flags)
{
    // Lowered before any handler runs, so that finding it raised later proves startReading was
    // called during this event.
    m_rearmed = false;
    if (flags & (kVRunLoopEventError | kVRunLoopEventEOF)) {
        if (VSmartPtr<VIOUDPStreamDatagramHandler> handler = m_datagramHandler)
            handler->perform(VSmartPtr<VIOUDPStream>(this), nullptr, nullptr, kVResultFail);
    } else if (flags & kVRunLoopEventRead) {
        while (m_socket) {
            // The previous round cut the length to the datagram received, say 100 bytes, so the
            // full 2048 must be restored before the next receive. The same buffer is reused, so a
            // handler must copy what it wants to keep.
            m_receiveBuffer->setLength(kDatagramSize);
            VSmartPtr<VSocketEndpoint> sender;
            uint64_t received = 0;
            VResult result = m_socket->receive(m_receiveBuffer->mutableBytes(), kDatagramSize, &received, &sender);
            // An empty socket is the normal end of the loop and is not reported to the handler.
            if (result.m_code == kVResultSocketEmpty)
                break;
            // Held locally because the handler may call startReading with another handler, which
            // replaces m_datagramHandler during the call.
            VSmartPtr<VIOUDPStreamDatagramHandler> handler = m_datagramHandler;
            if (result.m_code < 0) {
                if (handler)
                    handler->perform(VSmartPtr<VIOUDPStream>(this), nullptr, nullptr, result.m_code);
                break;
            }
            m_receiveBuffer->setLength(received);
            if (handler)
                handler->perform(VSmartPtr<VIOUDPStream>(this), sender, m_receiveBuffer, 0);
            // With three datagrams waiting and a handler that does not renew, only the first is
            // received here. The flag is not lowered between rounds, so one renewal covers the
            // rest of the event unless stopReading intervenes.
            if (!m_rearmed)
                break;
        }
    }
    // m_readRegistered is checked as well because a handler that called stopReading has already
    // removed the source.
    if (!m_rearmed && m_readRegistered) {
        logMessage(kModule, this, 3, "removing source");
        m_readRegistered = false;
        (void)m_runLoop->removeSource(sourceOf(m_socket), kVRunLoopEventRead);
    }
}

VResult VIOUDPStream::sendTo(const void* bytes, uint64_t length, const VSmartPtr<VSocketEndpoint>& destination,
    const VSmartPtr<VIOUDPStreamSendCompletion>& completion)
{
    if (!m_socket)
        return kVResultFail;
    uint64_t sent = 0;
    VResult result = m_socket->send(bytes, length, &sent, destination.get());
    // Any other result, success or failure, is final and returned directly; the completion is then
    // not called.
    if (result.m_code != kVResultSocketInProgress)
        return result;
    // Copied because the send is repeated after this call has returned, when the caller's bytes
    // may be gone.
    m_pendingDatagram.setCount(length);
    if (length)
        memcpy(m_pendingDatagram.items(), bytes, size_t(length));
    m_pendingEndpoint = destination;
    m_sendCompletion = completion;
    // The run loop comes from startReading or setRunLoop, so one of them must come before a send
    // that may have to wait.
    if (!m_writeRegistered && m_runLoop) {
        if (!m_writeHandler)
            m_writeHandler = vNetListener<MObject*, int32_t>(this, &VIOUDPStream::writeEvent);
        if (m_runLoop->addSource(sourceOf(m_socket), m_writeHandler, kVRunLoopEventWrite, "VIOUDPStream write").m_code >= 0)
            m_writeRegistered = true;
    }
    return kVResultSocketInProgress;
}

void VIOUDPStream::writeEvent(MObject*, int32_t flags)
{
    // Removed before the send and the completion: a writable socket would otherwise keep firing,
    // and a sendTo made by the completion can register anew.
    if (m_writeRegistered) {
        m_writeRegistered = false;
        (void)m_runLoop->removeSource(sourceOf(m_socket), kVRunLoopEventWrite);
    }
    // Stands when the event carries an error or end flag, in which case the send is not attempted.
    int32_t result = kVResultFail;
    if ((flags & kVRunLoopEventWrite) && !(flags & (kVRunLoopEventError | kVRunLoopEventEOF)) && m_socket) {
        uint64_t sent = 0;
        result = m_socket->send(m_pendingDatagram.items(), m_pendingDatagram.count(), &sent, m_pendingEndpoint.get()).m_code;
    }
    VSmartPtr<VIOUDPStreamSendCompletion> completion = std::move(m_sendCompletion);
    if (completion)
        completion->perform(VSmartPtr<VIOUDPStream>(this), result);
}

void VIOUDPStream::setRunLoop(const VSmartPtr<VRunLoop>& runLoop)
{
    // Ignored while a source is registered, because removal must reach the same loop that the
    // source was added to.
    if (!m_readRegistered && !m_writeRegistered)
        m_runLoop = runLoop;
}

void VIOUDPStream::stopReading()
{
    // Also ends a receive loop in progress when called from the datagram handler, as readEvent
    // checks this flag after each datagram.
    m_rearmed = false;
    if (m_readRegistered) {
        m_readRegistered = false;
        (void)m_runLoop->removeSource(sourceOf(m_socket), kVRunLoopEventRead);
    }
}

void VIOUDPStream::stopWriting()
{
    if (m_writeRegistered) {
        m_writeRegistered = false;
        (void)m_runLoop->removeSource(sourceOf(m_socket), kVRunLoopEventWrite);
    }
}
