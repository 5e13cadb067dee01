/*
 * Carries many virtual connections over one input and one output stream, in frames of a five-byte
 * header (type, channel id, payload length) and a payload. readerLoop reads the frames, and
 * handleFrame changes the state of the channel's handle or delivers the bytes to it; outgoing
 * frames go through writeFrame into a shared output buffer. One mutex guards the handle lists and
 * keeps the parts of a frame together; the reader gives it up while it waits for input or delivers
 * data. A failure of the input or a protocol error fails every handle through failAll, whereas a
 * refusal or a close concerns one channel.
 */
#include "foundation/net/VSocketDispatcherVirtual.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/VDestStreamingBuffer.h"
#include "foundation/net/VSocketHandleVirtual.h"
#include "foundation/net/VSocketVirtual.h"
#include "foundation/threads/MCancellable.h"
#include "foundation/threads/VThread.h"

#include <cstring>

namespace {

constexpr const char* kModule = "VSocketDispatcherVirtual";

}

// What the dispatcher's reader thread and output buffer call back into,
// without holding the dispatcher: the dispatcher's destructor detaches it,
// after which it does nothing.
// - The class registry's cancel of the reader thread at program end cancels
//   the dispatcher, so that a reader waiting for input or for an application
//   to read is released.
// - The output buffer signals its failure on its writer thread, while writers
//   of frames hold the dispatcher's mutex and then take the buffer's (and may
//   wait there for room that only the writer thread makes); the failure is
//   therefore handled later, on the main thread, through a closure that holds
//   this link and not the dispatcher.
class VSocketDispatcherVirtualLink final : public VObject, public MCancellable {
    V_OBJECT(VSocketDispatcherVirtualLink, VObject, MCancellable)
public:
    explicit VSocketDispatcherVirtualLink(VSocketDispatcherVirtual* dispatcher) : m_dispatcher(dispatcher) { }

    void cancel() override
    {
        // Held during the call, so that detach, and with it the dispatcher's destructor, cannot
        // get past a call that is still running.
        VMutexLocker locker(m_mutex);
        if (m_dispatcher)
            m_dispatcher->cancel();
    }

    void outputFailed(VDestStreamingBuffer*, int32_t code)
    {
        performOnRunLoop(VSelectorWithTarget::create(this, &VSocketDispatcherVirtualLink::failAll, code), nullptr,
            false);
    }

    void failAll(int32_t code)
    {
        VMutexLocker locker(m_mutex);
        if (m_dispatcher)
            m_dispatcher->failAll(code);
    }

    // Waits for a call under way to end.
    void detach()
    {
        VMutexLocker locker(m_mutex);
        m_dispatcher = nullptr;
    }

private:
    VMutexInlineRec m_mutex;
    // A plain pointer that detach clears; cancel and failAll test it under the mutex before using
    // it.
    VSocketDispatcherVirtual* m_dispatcher;
};

// Low byte first, written byte by byte, so the layout does not depend on the machine's byte order.
// Channel 0x0102 with a length of 300 (0x012C) gives the type, then 02 01 2C 01.
void VSocketDispatcherVirtual::encodeHeader(uint8_t* out, uint8_t type, uint16_t channelId, uint16_t length)
{
    out[0] = type;
    out[1] = uint8_t(channelId & 0xFF);
    out[2] = uint8_t(channelId >> 8);
    out[3] = uint8_t(length & 0xFF);
    out[4] = uint8_t(length >> 8);
}

// The inverse of encodeHeader: 2C 01 at offset 3 gives 0x2C | 0x0100 = 300. It needs five readable
// bytes and does not judge the type; readerLoop does that.
VSocketDispatcherVirtual::FrameHeader VSocketDispatcherVirtual::decodeHeader(const uint8_t* bytes)
{
    FrameHeader frame;
    frame.type = bytes[0];
    frame.channelId = uint16_t(bytes[1] | (uint16_t(bytes[2]) << 8));
    frame.length = uint16_t(bytes[3] | (uint16_t(bytes[4]) << 8));
    return frame;
}

VSmartPtr<VSocketDispatcherVirtual> VSocketDispatcherVirtual::create(const VSmartPtr<VInputStream>& input,
    const VSmartPtr<VOutputStream>& output)
{
    return newObject<VSocketDispatcherVirtual>(input, output);
}

// The payload buffer has room for 65535 bytes from the start, the most a 16-bit length can
// announce. Nothing is read until start is called.
VSocketDispatcherVirtual::VSocketDispatcherVirtual(const VSmartPtr<VInputStream>& input,
    const VSmartPtr<VOutputStream>& output)
    : m_input(input)
    , m_outputBuffer(newObject<VDestStreamingBuffer>(output, kOutputBufferSize))
    , m_handles(VMutableArray::array())
    , m_closedHandles(VMutableArray::array())
    , m_payload(VMutableData::dataWithCapacity(65535))
    , m_link(newObject<VSocketDispatcherVirtualLink>(this))
{
    m_outputBuffer->addFailureListener(m_link.get(), &VSocketDispatcherVirtualLink::outputFailed);
}

VSocketDispatcherVirtual::~VSocketDispatcherVirtual()
{
    // Goes first, while the link still works. Cancelling the thread may come back here through the
    // link, and that second cancel returns at once. Detaching afterwards waits for calls from
    // other threads.
    cancel();
    logMessage(kModule, this, 3, "dtor");
    m_link->detach();
    VSmartPtr<VThread> thread;
    {
        VMutexLocker locker(m_mutex);
        thread = m_readerThread;
    }
    if (thread)
        thread->removeCancellable(m_link.get());
    m_outputBuffer->removeFailureListeners(m_link.get());
}

void VSocketDispatcherVirtual::start()
{
    VMutexLocker locker(m_mutex);
    // The thread stays in m_readerThread after it ends, so a dispatcher reads once and a later
    // start does nothing.
    if (m_readerThread)
        return;
    m_readerThread
        = VThread::threadWithMember(this, &VSocketDispatcherVirtual::readerLoop, "VSocketDispatcherVirtualReader", true);
    // Registered before the thread starts, so a cancel of the thread reaches the dispatcher from
    // the reader's first moment.
    m_readerThread->addCancellable(m_link.get());
    m_readerThread->start();
}

void VSocketDispatcherVirtual::cancel()
{
    // The first caller does the work. Others return at once, possibly before it is done, which
    // also ends the circle of thread, link and dispatcher cancelling one another.
    if (m_cancelStarted.exchange(true))
        return;
    logMessage(kModule, this, 3, "cancelling");
    // Set before anyone is woken: a reader or writer released by the steps below tests this flag
    // and must find it true.
    m_cancelled.store(true);
    // The output buffer goes first: a writer blocked on a full output holds
    // the mutex until the buffer lets it go.
    m_outputBuffer->close();
    if (m_input)
        m_input->cancel();
    VSmartPtr<VThread> thread;
    {
        VMutexLocker locker(m_mutex);
        thread = m_readerThread;
    }
    if (thread)
        thread->cancel();
    failAll(kVResultCancelled);
}

// The handle is listed at once, so failAll and the port check of bindHandle cover it before it is
// connected.
VSmartPtr<VSocketVirtual> VSocketDispatcherVirtual::createSocket(uint16_t port)
{
    VMutexLocker locker(m_mutex);
    if (m_cancelled.load())
        return nullptr;
    auto handle = newObject<VSocketHandleVirtual>(kReceiveBufferSize, port, 0, 0);
    m_handles->addObject(handle);
    return newObject<VSocketVirtual>(VSmartPtr<VSocketDispatcherVirtual>(this), handle);
}

// Check and bind happen under one lock, so two handles cannot both be given the same port here.
// The handle itself is passed over, which lets it bind again to the port it has.
VResult VSocketDispatcherVirtual::bindHandle(VSocketHandleVirtual* handle, uint16_t port)
{
    VMutexLocker locker(m_mutex);
    for (int64_t i = 0; i < m_handles->count(); ++i) {
        auto* other = static_cast<VSocketHandleVirtual*>(m_handles->rawObjectAtIndex(i));
        if (other == handle)
            continue;
        // Closed and failed handles are gone for good; they keep no port.
        int32_t state = other->state();
        if (state == VSocketHandleVirtual::kStateClosed || state == VSocketHandleVirtual::kStateFailed)
            continue;
        if (other->handleId() == port)
            return kVResultSocketAddressInUse;
    }
    handle->bindTo(port);
    logMessage(kModule, this, 3, "bound handle %d", int32_t(port));
    return kVResultOK;
}

VResult VSocketDispatcherVirtual::writeFrame(uint8_t type, uint16_t channelId, const void* payload, uint16_t length)
{
    VMutexLocker locker(m_mutex);
    if (m_cancelled.load())
        return kVResultEOF;
    // Small frames go into the buffer in one piece; a data frame's payload
    // is not copied twice for that.
    uint8_t frame[kHeaderSize + 64];
    encodeHeader(frame, type, channelId, length);
    // The limit is 64 bytes: a payload of 64 leaves together with its header, one of 65 takes the
    // two writes below. A length of 0 comes with a null payload, which memcpy must not be given.
    if (length <= sizeof frame - kHeaderSize) {
        if (length)
            memcpy(frame + kHeaderSize, payload, length);
        return m_outputBuffer->write(frame, kHeaderSize + length);
    }
    // The mutex stays held across both writes. A frame from another thread between them would make
    // the peer read that frame's header as payload and lose its place in the stream.
    VResult result = m_outputBuffer->write(frame, kHeaderSize);
    if (result < 0)
        return result;
    return m_outputBuffer->write(payload, length);
}

VResult VSocketDispatcherVirtual::sendConnect(VSocketHandleVirtual* handle, uint16_t port)
{
    VMutexLocker locker(m_mutex);
    if (m_cancelled.load())
        return kVResultEOF;
    // Taken, bound and sent under one lock, so two connects at the same time cannot get the same
    // id. The reader handles frames under this mutex too, so the answer meets a handle that
    // already carries the id.
    ++m_lastChannelId;
    handle->bindTo(m_lastChannelId);
    // Low byte first, as in the header: port 5900 (0x170C) is sent as 0C 17, which handleConnect
    // puts together again.
    uint8_t payload[2] = { uint8_t(port & 0xFF), uint8_t(port >> 8) };
    return writeFrame(kFrameConnect, m_lastChannelId, payload, 2);
}

VResult VSocketDispatcherVirtual::sendDisconnect(VSocketHandleVirtual* handle)
{
    return writeFrame(kFrameDisconnect, handle->channelId(), nullptr, 0);
}

// Sends at most one frame and possibly less than was asked for; sent tells how much, and the
// caller comes back with the rest. Too little room gives kVResultSocketInProgress, after which
// waitForDataRoom is the place to wait.
VResult VSocketDispatcherVirtual::sendData(VSocketHandleVirtual* handle, const void* bytes, uint64_t length,
    uint64_t* sent)
{
    if (sent)
        *sent = 0;
    VMutexLocker locker(m_mutex);
    if (m_cancelled.load())
        return kVResultEOF;
    // Only a connection that both ends know may carry data: the peer answers
    // data for any other id with an error frame, which ends every connection.
    switch (handle->state()) {
    case VSocketHandleVirtual::kStateConnected:
        break;
    case VSocketHandleVirtual::kStateClosed:
        return kVResultEOF;
    case VSocketHandleVirtual::kStateFailed:
        return handle->errorCode();
    case VSocketHandleVirtual::kStateConnecting:
        return kVResultSocketInProgress;
    default:
        return kVResultNotReady;
    }
    VResult room = waitForOutput(0);
    if (room != kVResultOK)
        return room;
    uint64_t freeSpace = m_outputBuffer->freeSpace();
    if (freeSpace < kDataRoom)
        return kVResultSocketInProgress;
    // kFrameRoom bytes stay out of the payload, and the header has to fit into them. The
    // subtraction is unsigned and relies on kDataRoom, tested above, being no smaller than
    // kFrameRoom.
    uint64_t n = length < freeSpace - kFrameRoom ? length : freeSpace - kFrameRoom;
    // Covers a length of 0 as well, so no empty data frame is written.
    if (n == 0)
        return kVResultSocketInProgress;
    // The header's length field has 16 bits. Of 100000 bytes, with room for all, this call sends
    // 65535 and leaves 34465 to the next.
    if (n > 65535)
        n = 65535;
    VResult result = writeFrame(kFrameData, handle->channelId(), bytes, uint16_t(n));
    if (result < 0)
        return result;
    if (sent)
        *sent = n;
    return kVResultOK;
}

// Waits for the room of a small frame. Neither this nor waitForDataRoom takes the mutex, because a
// caller waiting with it held would stop the reader and all other writers.
VResult VSocketDispatcherVirtual::waitForOutput(double timeout)
{
    if (m_cancelled.load())
        return kVResultEOF;
    return m_outputBuffer->waitForSpace(kFrameRoom, timeout);
}

// sendData refuses below kDataRoom, so a sender that waited for the smaller kFrameRoom could come
// back just to be refused again.
VResult VSocketDispatcherVirtual::waitForDataRoom(double timeout)
{
    if (m_cancelled.load())
        return kVResultEOF;
    return m_outputBuffer->waitForSpace(kDataRoom, timeout);
}

bool VSocketDispatcherVirtual::outputHasRoom()
{
    return m_outputBuffer->freeSpace() >= kFrameRoom;
}

VResult VSocketDispatcherVirtual::acceptConnection(VSocketHandleVirtual* listening, VSmartPtr<VSocket>* socket)
{
    VMutexLocker locker(m_mutex);
    if (m_cancelled.load())
        return kVResultEOF;
    uint8_t header[kHeaderSize];
    VSmartPtr<VData> payload;
    VResult result = listening->dequeueConnection(header, &payload);
    if (result < 0)
        return result;
    // The queue holds the connect frame's header as it arrived. The channel id in it was chosen by
    // the peer, and this end uses the same one for the new handle.
    FrameHeader frame = decodeHeader(header);
    auto handle = newObject<VSocketHandleVirtual>(kReceiveBufferSize, listening->handleId(), frame.channelId,
        frame.channelId);
    (void)handle->setState(VSocketHandleVirtual::kStateConnected, 0);
    // Listed as connected before the accept frame is written, so that data the peer sends on
    // seeing the accept finds its handle.
    m_handles->addObject(handle);
    if (socket)
        *socket = newObject<VSocketVirtual>(VSmartPtr<VSocketDispatcherVirtual>(this), handle);
    return writeFrame(kFrameAccept, frame.channelId, nullptr, 0);
}

// The handles stay listed in their failed state; each leaves when its socket is destroyed, through
// the default branch of socketDestroyed.
void VSocketDispatcherVirtual::failAll(VResult code)
{
    VMutexLocker locker(m_mutex);
    for (int64_t i = 0; i < m_handles->count(); ++i)
        (void)static_cast<VSocketHandleVirtual*>(m_handles->rawObjectAtIndex(i))
            ->setState(VSocketHandleVirtual::kStateFailed, code);
}

int64_t VSocketDispatcherVirtual::handleCount()
{
    VMutexLocker locker(m_mutex);
    return m_handles->count();
}

// Needs the mutex held. The pointer is not counted, so a caller that releases the mutex must take
// a reference first, as handleData does. The state is part of the search because a closed handle
// can still be listed under its channel id.
VSocketHandleVirtual* VSocketDispatcherVirtual::findHandle(int32_t state, uint16_t channelId)
{
    for (int64_t i = 0; i < m_handles->count(); ++i) {
        auto* handle = static_cast<VSocketHandleVirtual*>(m_handles->rawObjectAtIndex(i));
        if (handle->state() == state && handle->channelId() == channelId)
            return handle;
    }
    return nullptr;
}

// Connections queued at a listener count like open ones: two connected and three waiting to be
// accepted give 5. Without the queued ones the limit in handleConnect would not see connections
// that no application has accepted yet.
int64_t VSocketDispatcherVirtual::liveConnectionCount()
{
    int64_t count = 0;
    for (int64_t i = 0; i < m_handles->count(); ++i) {
        auto* handle = static_cast<VSocketHandleVirtual*>(m_handles->rawObjectAtIndex(i));
        switch (handle->state()) {
        case VSocketHandleVirtual::kStateConnecting:
        case VSocketHandleVirtual::kStateConnected:
            ++count;
            break;
        case VSocketHandleVirtual::kStateListening:
            count += int64_t(handle->pendingCount());
            break;
        default:
            break;
        }
    }
    return count;
}

VSocketHandleVirtual* VSocketDispatcherVirtual::findClosedHandle(uint16_t channelId)
{
    for (int64_t i = 0; i < m_closedHandles->count(); ++i) {
        auto* handle = static_cast<VSocketHandleVirtual*>(m_closedHandles->rawObjectAtIndex(i));
        if (handle->channelId() == channelId)
            return handle;
    }
    return nullptr;
}

// May release the last reference to the handle, so callers either leave it alone afterwards or
// hold a reference of their own.
void VSocketDispatcherVirtual::removeHandle(VSocketHandleVirtual* handle)
{
    m_closedHandles->removeObject(handle);
    m_handles->removeObject(handle);
}

// Keeps a handle closed by this end findable by its channel id, so frames the peer sent before it
// knew are told apart from frames for an unknown channel, which are answered with an error. The
// receive storage goes at once, and beyond kMaxClosedHandles the oldest leaves both lists, which
// bounds what closed connections cost.
void VSocketDispatcherVirtual::keepClosed(VSocketHandleVirtual* handle)
{
    handle->releaseReceiveStorage();
    m_closedHandles->addObject(handle);
    while (m_closedHandles->count() > kMaxClosedHandles) {
        VSmartPtr<VObject> oldest = m_closedHandles->firstObject();
        m_closedHandles->removeFirstObject();
        m_handles->removeObject(oldest.get());
    }
}

void VSocketDispatcherVirtual::socketDestroyed(VSocketHandleVirtual* handle)
{
    VMutexLocker locker(m_mutex);
    // Keeps the handle valid while the lists below let go of it.
    VSmartPtr<VSocketHandleVirtual> protectedHandle(handle);
    switch (handle->state()) {
    // The peer does not know of the close yet, so after the disconnect is sent the handle stays
    // among the closed ones to absorb data already on its way.
    case VSocketHandleVirtual::kStateConnected:
        (void)handle->setState(VSocketHandleVirtual::kStateClosed, 0);
        (void)sendDisconnect(handle);
        keepClosed(handle);
        break;
    case VSocketHandleVirtual::kStateConnecting:
        // Its accept may still come; it is answered with a disconnect.
        (void)handle->setState(VSocketHandleVirtual::kStateClosed, 0);
        keepClosed(handle);
        break;
    case VSocketHandleVirtual::kStateListening: {
        uint8_t header[kHeaderSize];
        // Connections still waiting for an accept are refused one by one, so their peers do not
        // wait for an answer that cannot come. The payload is not needed for that, hence the null.
        while (handle->dequeueConnection(header, nullptr) == kVResultOK)
            (void)writeFrame(kFrameReject, decodeHeader(header).channelId, nullptr, 0);
        (void)handle->setState(VSocketHandleVirtual::kStateClosed, 0);
        removeHandle(handle);
        break;
    }
    // Already closed, failed or not yet connected: no frame is due to the peer, and no late one is
    // expected.
    default:
        removeHandle(handle);
        break;
    }
}

VResult VSocketDispatcherVirtual::handleConnect(const FrameHeader& frame, const uint8_t* header)
{
    // The port takes two bytes. A shorter payload is a protocol error and, unlike a refusal, ends
    // the reader loop and every connection with it.
    if (frame.length < 2)
        return kVResultFail;
    const uint8_t* payload = m_payload->bytes();
    uint16_t port = uint16_t(payload[0] | (uint16_t(payload[1]) << 8));
    VSocketHandleVirtual* target = nullptr;
    for (int64_t i = 0; i < m_handles->count(); ++i) {
        auto* handle = static_cast<VSocketHandleVirtual*>(m_handles->rawObjectAtIndex(i));
        if (handle->state() == VSocketHandleVirtual::kStateListening && handle->handleId() == port) {
            target = handle;
            break;
        }
    }
    // A full backlog, or a peer that opens more connections than a
    // dispatcher keeps, is refused like a port nobody listens on: the other
    // connections go on.
    if (target && liveConnectionCount() < kMaxConnections
        && target->enqueueConnection(header, VData::dataWithBytes(payload, frame.length)) == kVResultOK)
        return kVResultOK;
    logMessage(kModule, this, 3, "conn reject %d", int32_t(frame.channelId));
    return writeFrame(kFrameReject, frame.channelId, nullptr, 0);
}

VResult VSocketDispatcherVirtual::handleData(VMutexLocker& locker, const FrameHeader& frame)
{
    // A counted reference, because socketDestroyed can take the handle off the lists while the
    // mutex is released below.
    VSmartPtr<VSocketHandleVirtual> target(findHandle(VSocketHandleVirtual::kStateConnected, frame.channelId));
    if (!target) {
        // Bytes sent before the peer learnt that this end closed.
        if (findClosedHandle(frame.channelId))
            return kVResultOK;
        logMessage(kModule, this, 3, "bad target, sending error");
        return writeFrame(kFrameError, frame.channelId, nullptr, 0);
    }
    // deliver may wait until the application has read. With the mutex held, no other thread could
    // send, accept or close in that time. m_payload stays unchanged meanwhile, since the reader
    // that fills it is the thread waiting here.
    locker.unlock();
    VResult result = target->deliver(m_payload->bytes(), frame.length);
    locker.relock();
    // A connection closed or cancelled by its application meanwhile drops
    // the bytes; the others are not concerned.
    if (result == kVResultEOF || result == kVResultCancelled)
        return kVResultOK;
    return result;
}

// kVResultOK lets readerLoop go on; a negative code makes it fail all handles. An accept, a reject
// or data for a channel this end does not know is answered with an error frame, which ends the
// loop of the end that receives it, while an unknown disconnect is just logged.
VResult VSocketDispatcherVirtual::handleFrame(VMutexLocker& locker, const FrameHeader& frame, const uint8_t* header)
{
    switch (frame.type) {
    case kFrameConnect:
        return handleConnect(frame, header);
    case kFrameAccept: {
        if (VSocketHandleVirtual* handle = findHandle(VSocketHandleVirtual::kStateConnecting, frame.channelId)) {
            (void)handle->setState(VSocketHandleVirtual::kStateConnected, 0);
            return kVResultOK;
        }
        // Accepted after its socket was destroyed: the peer's end is closed
        // as well.
        if (VSocketHandleVirtual* closed = findClosedHandle(frame.channelId)) {
            removeHandle(closed);
            return writeFrame(kFrameDisconnect, frame.channelId, nullptr, 0);
        }
        return writeFrame(kFrameError, frame.channelId, nullptr, 0);
    }
    case kFrameReject: {
        if (VSocketHandleVirtual* handle = findHandle(VSocketHandleVirtual::kStateConnecting, frame.channelId)) {
            (void)handle->setState(VSocketHandleVirtual::kStateFailed, kVResultSocketConnectionRefused);
            return kVResultOK;
        }
        if (VSocketHandleVirtual* closed = findClosedHandle(frame.channelId)) {
            removeHandle(closed);
            return kVResultOK;
        }
        logMessage(kModule, this, 3, "error handleConnReject!!!");
        return writeFrame(kFrameError, frame.channelId, nullptr, 0);
    }
    case kFrameData:
        return handleData(locker, frame);
    case kFrameDisconnect: {
        if (VSocketHandleVirtual* handle = findHandle(VSocketHandleVirtual::kStateConnected, frame.channelId)) {
            logMessage(kModule, this, 3, "virtual socket client id %d disconnect", int32_t(frame.channelId));
            (void)handle->setState(VSocketHandleVirtual::kStateClosed, 0);
            // The peer closed first, so nothing more is expected on this channel and the handle is
            // not kept among the closed ones. socketDestroyed later finds it closed and sends
            // nothing.
            removeHandle(handle);
        } else if (VSocketHandleVirtual* closed = findClosedHandle(frame.channelId)) {
            // Both ends closed at once; nothing more can come for it.
            removeHandle(closed);
        } else {
            logMessage(kModule, this, 3, "ignored disconnect from %d", int32_t(frame.channelId));
        }
        return kVResultOK;
    }
    // The types above kFrameError were dropped by readerLoop. The error is not answered, so the
    // two ends cannot go on sending errors to each other.
    default:
        logMessage(kModule, this, 3, "error message from the other side, failing");
        return kVResultFail;
    }
}

void VSocketDispatcherVirtual::readerLoop()
{
    VMutexLocker locker(m_mutex);
    uint8_t header[kHeaderSize];
    uint64_t headerBytes = 0;
    // Set where the stream or a frame fails. A loop ended by cancel leaves it at kVResultOK, since
    // cancel calls failAll itself.
    VResult failure = kVResultOK;
    for (;;) {
        VThread* thread = VThread::currentThreadPointer();
        if ((thread && thread->isCancelled()) || m_cancelled.load())
            break;
        VSmartPtr<VInputStream> input = m_input;
        locker.unlock();
        uint64_t got = 0;
        // Goes on behind the bytes kept from a time-out: with 2 of the 5 header bytes read,
        // headerBytes is 2 and this call asks for 3 at header + 2. Starting over would take the
        // middle of a header for its beginning.
        VResult result = input->readFully(header + headerBytes, kHeaderSize - headerBytes, &got);
        locker.relock();
        if (m_cancelled.load())
            return;
        if (result == kVResultTimeout) {
            // The bytes of a header read before the silence stay: the rest of
            // the header follows them.
            headerBytes += got < kHeaderSize - headerBytes ? got : kHeaderSize - headerBytes;
            logMessage(kModule, this, 3, "input timeout");
            continue;
        }
        if (result < 0) {
            failure = result;
            break;
        }
        headerBytes = 0;
        FrameHeader frame = decodeHeader(header);
        // Frames of unknown types carry their payload too; it is read and
        // dropped so that the next header is read where it starts.
        if (frame.length > 0) {
            m_payload->setLength(frame.length);
            locker.unlock();
            // Unlike in the header, the number of bytes read is not asked for, so an interrupted
            // payload cannot be continued and a negative result ends the loop.
            result = input->readFully(m_payload->mutableBytes(), frame.length, nullptr);
            locker.relock();
            if (m_cancelled.load())
                return;
            if (result < 0) {
                failure = result;
                break;
            }
        } else {
            m_payload->setLength(0);
        }
        if (frame.type > kFrameError) {
            logMessage(kModule, this, 3, "unknown packet type %d, ignoring", int32_t(frame.type));
            continue;
        }
        result = handleFrame(locker, frame, header);
        if (m_cancelled.load())
            return;
        if (result == kVResultOK)
            continue;
        // A positive result stops the reader without failing the handles; a negative one is passed
        // on to failAll.
        if (result > 0)
            break;
        failure = result;
        break;
    }
    if (failure < 0) {
        logMessage(kModule, this, 3, "failing %d", int32_t(failure));
        failAll(failure);
    }
    logMessage(kModule, this, 3, "thread terminated");
}
