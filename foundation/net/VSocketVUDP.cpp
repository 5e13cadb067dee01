/*
 * Runs reliable stream and message connections over a UDP socket that a listener and its accepted
 * connections share. An outgoing connection builds its sender and receiver, registers as a target
 * and sends a request; a listener answers requests by building connections that are already
 * connected and queueing them for accept. Incoming packets reach the handlers, which move the
 * state, feed the receive queue or the sender, and wake waiters through the two conditions. Writes
 * go into the sender's streams, and reads drain the receive queue and may send a window update.
 * Closing and failing both end in one recorded state, and both let the mutex go before the sender
 * is stopped.
 */
#include "foundation/net/VSocketVUDP.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VUDPClock.h"
#include "foundation/net/VUDPDestStream.h"
#include "foundation/net/VUDPReceiver.h"
#include "foundation/net/VUDPRecvQueue.h"
#include "foundation/net/VUDPSender.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"
#include "foundation/threads/VTime.h"

#include <algorithm>

namespace {

constexpr const char* kModule = "VSocketVUDP";
constexpr int32_t kUDPSendBufferSize = 65536;
// How long the UDP socket is kept after a disconnect packet has been handed to it.
constexpr double kLingerSeconds = 1.0;
// Writability is broadcast by the sender's thread under the stream's lock,
// which a waiter here does not hold, so a wait looks again at least this
// often rather than miss a broadcast.
constexpr double kWritableSlice = 0.001;

// Upcasts an endpoint for the %N arguments of the log calls, which take an MObject pointer. A null
// endpoint stays null.
MObject* asObject(VObject* object)
{
    return object;
}

}

// Sets up only what every role needs; the sender and receiver come with connect, listen or an
// incoming request. The receive queue's window is the same constant that writeHandshake
// advertises, so the two must change together. A send buffer size that the UDP socket refuses is
// not an error here.
VSocketVUDP::VSocketVUDP(const VSmartPtr<VSocket>& udpSocket)
    : m_writeCondition(newObject<VCondition>())
    , m_udpSocket(udpSocket)
    , m_recvQueue(newObject<VUDPRecvQueue>(kVUDPMaxPacketSize, kVUDPReceiveWindow))
    , m_clock(VUDPClock::systemClock())
    , m_ackRecord(new VUDPPacket)
{
    if (m_udpSocket)
        (void)m_udpSocket->setSendBufferSize(kUDPSendBufferSize);
}

// The loop and accept registrations go first, so that neither calls into a socket being taken
// down. The acknowledgement record goes last, because the receive handlers write to it until
// cancel has taken this socket off the receiver.
VSocketVUDP::~VSocketVUDP()
{
    removeConnectRegistration();
    removeAcceptRegistration();
    cancel();
    delete m_ackRecord;
}

void* VSocketVUDP::castTo(VClassKey key)
{
    if (key == kClassName)
        return static_cast<void*>(this);
    // Asked before the base class, so that the loop gets the poll interface. With several bases
    // the void pointer must be that of the very subobject asked for, hence the inner cast.
    if (key == MRunLoopSourcePoll::kClassName || key == MRunLoopSource::kClassName)
        return static_cast<void*>(static_cast<MRunLoopSourcePoll*>(this));
    if (void* answer = VServerSocket::castTo(key))
        return answer;
    return VObjectDetail::castToInterfaces<VSocketVUDP, MRunLoopSourcePoll, MMultichannelSource, MMultichannelDest,
        MNetworkRateInfo>(this, key);
}

VSmartPtr<VSocketVUDP> VSocketVUDP::createBound(const VSmartPtr<VSocketEndpoint>& endpoint)
{
    VSmartPtr<VSocket> udp = VSocket::createBoundDatagram(endpoint);
    if (!udp)
        return nullptr;
    return createWithSocket(udp);
}

VSmartPtr<VSocketVUDP> VSocketVUDP::createWithSocket(const VSmartPtr<VSocket>& udpSocket)
{
    if (!udpSocket)
        return nullptr;
    return newObject<VSocketVUDP>(udpSocket);
}

VSmartPtr<VString> VSocketVUDP::description() const
{
    return VString::stringWithCString("VSocketVUDP");
}

// A null clock restores the system's. The clock is handed to a sender when that sender is made, so
// a change after connect does not reach the existing one.
void VSocketVUDP::setClock(const VSmartPtr<VUDPClock>& clock)
{
    VMutexLocker locker(m_mutex);
    m_clock = clock ? clock : VUDPClock::systemClock();
}

// The address belongs to the UDP socket, which createBound binds before wrapping it.
VResult VSocketVUDP::bind(const VSmartPtr<VSocketEndpoint>&)
{
    return kVResultNotImplemented;
}

// Starts the handshake and returns kVResultSocketInProgress when all went well. The connection is
// open only once handleConnAccepted has run, which waitConnected waits for. A socket can do this
// once: the state never returns to idle.
VResult VSocketVUDP::connect(const VSmartPtr<VSocketEndpoint>& endpoint)
{
    VSmartPtr<VUDPReceiver> receiver;
    {
        VMutexLocker locker(m_mutex);
        if (m_state != kStateIdle || m_closed || !endpoint)
            return kVResultFail;
        // Set before the mutex is let go below, so that a second connect or a listen from another
        // thread fails instead of building a second sender.
        m_state = kStateConnecting;
        m_peer = endpoint;
        m_sender = newObject<VUDPSender>(m_udpSocket, m_peer, kVUDPMaxPacketSize, kVUDPReceiveWindow, m_clock);
        m_sender->addFailureListener(this, &VSocketVUDP::senderFailed);
        // Channel 0 is the plain byte stream of send. It is given m_writeCondition, the condition
        // that waitWritable sleeps on.
        m_defaultStream = m_sender->streamForChannel(0, m_writeCondition, kStreamRingSize);
        m_sender->start();
        m_receiver = newObject<VUDPReceiver>(m_udpSocket);
        receiver = m_receiver;
    }
    // The receiver's mutex comes before a socket's: it is taken with this
    // socket's let go.
    receiver->addTarget(this, endpoint.get());
    receiver->start();
    VMutexLocker locker(m_mutex);
    // A close meanwhile has taken this socket off the receiver already, or
    // did so before it was added.
    if (m_closed) {
        locker.unlock();
        receiver->removeTarget(this);
        return kVResultFail;
    }
    // Sent only now that this socket is a target of the started receiver, so the peer's answer
    // finds someone to handle it.
    m_sender->sendConnectRequest(m_recvQueue->availableWindow());
    return kVResultSocketInProgress;
}

// The backlog argument is ignored: kMaxPendingHandshakes and kMaxUnaccepted set the limits
// instead.
VResult VSocketVUDP::listen(int32_t)
{
    VSmartPtr<VUDPReceiver> receiver;
    {
        VMutexLocker locker(m_mutex);
        if (m_state != kStateIdle || m_closed)
            return kVResultFail;
        m_state = kStateListening;
        m_acceptQueue = VMutableArray::array();
        // Shared ownership lets a connection that outlives its listener still count itself out.
        m_handshakes = std::make_shared<std::atomic<uint64_t>>(0);
        m_receiver = newObject<VUDPReceiver>(m_udpSocket);
        receiver = m_receiver;
    }
    // The receiver's mutex comes before a socket's (see connect).
    receiver->setListenTarget(this);
    receiver->start();
    VMutexLocker locker(m_mutex);
    if (m_closed) {
        locker.unlock();
        receiver->clearListenTarget(this);
        return kVResultFail;
    }
    return kVResultOK;
}

// Never waits: an empty queue answers kVResultFail, so callers first wait with waitReadable, which
// reports a queued connection as readable.
VResult VSocketVUDP::accept(VSmartPtr<VSocket>* socket)
{
    VMutexLocker locker(m_mutex);
    if (m_state != kStateListening || !m_acceptQueue || m_acceptQueue->count() == 0)
        return kVResultFail;
    *socket = VSmartPtr<VSocket>(static_cast<VSocketVUDP*>(m_acceptQueue->rawObjectAtIndex(0)));
    // Removed only after the caller's pointer has been set. This also makes room under
    // kMaxUnaccepted for another request.
    m_acceptQueue->removeObjectAtIndex(0);
    return kVResultOK;
}

// The caller holds the mutex. A null channel comes from receive, which has no use for the channel
// number. Zero bytes copied is reported as kVResultSocketEmpty, so success always means that at
// least one byte was delivered.
VResult VSocketVUDP::readLocked(int64_t* channel, void* buffer, uint64_t length, uint64_t* count)
{
    *count = 0;
    if (m_state == kStateFailed)
        return m_error;
    if (m_state != kStateConnected)
        return kVResultFail;
    bool ackBuilt = false;
    uint64_t copied = 0;
    // Taking bytes out can open the receive window again. The queue then writes an acknowledgement
    // into m_ackRecord and sets ackBuilt, and the sender passes the new window on to the peer.
    m_recvQueue->readStream(channel, static_cast<uint8_t*>(buffer), length, &copied, &ackBuilt, m_ackRecord);
    if (!copied)
        return kVResultSocketEmpty;
    *count = copied;
    m_totalRead += copied;
    if (ackBuilt && m_sender) {
        // The bytes are the caller's now; an acknowledgement that cannot go
        // out must not make them look unread.
        VResult result = m_sender->sendAck(*m_ackRecord, false, true);
        if (result < 0)
            logMessage(kModule, this, 3, "window update failed %d", int(result));
    }
    return kVResultOK;
}

VResult VSocketVUDP::read(int64_t* channel, void* buffer, uint64_t length, uint64_t* count)
{
    VMutexLocker locker(m_mutex);
    return readLocked(channel, buffer, length, count);
}

// The endpoint argument is left untouched, since a connection has one peer, which peerEndpoint
// returns.
VResult VSocketVUDP::receive(void* buffer, uint64_t size, uint64_t* length, VSmartPtr<VSocketEndpoint>*)
{
    VMutexLocker locker(m_mutex);
    return readLocked(nullptr, buffer, size, length);
}

VResult VSocketVUDP::read(void*, uint64_t, uint64_t*, VSmartPtr<VSocketEndpoint>*)
{
    return kVResultNotImplemented;
}

VResult VSocketVUDP::write(const void*, uint64_t, uint64_t*, const VSocketEndpoint*)
{
    return kVResultNotImplemented;
}

// May take fewer bytes than offered; the caller goes on from the count in sent. The destination is
// ignored, as the sender was made for one peer.
VResult VSocketVUDP::send(const void* bytes, uint64_t length, uint64_t* sent, const VSocketEndpoint*)
{
    VMutexLocker locker(m_mutex);
    *sent = 0;
    if (m_state == kStateFailed)
        return m_error;
    if (m_state != kStateConnected || !m_defaultStream)
        return kVResultFail;
    if (m_defaultStream->canWrite() < 0)
        return kVResultSocketInProgress;
    // This lock is held: what does not fit now waits for the caller's next
    // send, never here, where the acknowledgements that free room would wait
    // for the lock too.
    return m_defaultStream->writeSome(bytes, length, sent);
}

// Waiting for writability covers this, because waitWritable answers kVResultOK only in the
// connected state. It also asks for room in the default stream, which a new connection has not yet
// used.
VResult VSocketVUDP::waitConnected(double timeout)
{
    return waitWritable(timeout);
}

// Waits in short slices until the default stream has room, the connection ends or the deadline
// passes. Letting go of the mutex in each slice lets handlers bring in the acknowledgements that
// make room. With a timeout of 0.0025 the waits are at most 0.001, 0.001 and about 0.0005 seconds.
VResult VSocketVUDP::waitWritable(double timeout)
{
    VMutexLocker locker(m_mutex);
    // Looked at before the state, because cancel sets both: a local close answers
    // kVResultCancelled, while a disconnect from the peer leaves m_closed false and answers
    // kVResultEOF.
    if (m_closed)
        return kVResultCancelled;
    if (m_state == kStateClosed)
        return kVResultEOF;
    if (m_state == kStateFailed)
        return m_error;
    if (m_state != kStateConnecting && m_state != kStateConnected) {
        logMessage(kModule, this, 3, "pollWriteWithTimeout: state %d, failing", int(m_state));
        return kVResultFail;
    }
    if (m_state == kStateConnected && m_defaultStream->canWrite() == kVResultOK)
        return kVResultOK;
    if (timeout <= 0)
        return kVResultSocketInProgress;
    // Uses the system's monotonic time, not the clock from setClock, since the condition sleeps in
    // real time.
    double deadline = double(monotonicMicroseconds().m_timeMCS) / 1e6 + timeout;
    for (;;) {
        double left = deadline - double(monotonicMicroseconds().m_timeMCS) / 1e6;
        if (left <= 0)
            return kVResultSocketInProgress;
        (void)m_writeCondition->wait(m_mutex, std::min(left, kWritableSlice));
        if (m_closed)
            return kVResultCancelled;
        if (m_state == kStateConnected && m_defaultStream->canWrite() == kVResultOK)
            return kVResultOK;
        if (m_state == kStateClosed)
            return kVResultEOF;
        if (m_state == kStateFailed)
            return m_error;
    }
}

// The caller holds the mutex. It looks once, waits at most once and looks again, so a wake-up that
// brings nothing to read answers kVResultSocketEmpty even before the timeout is over.
VResult VSocketVUDP::pollReadable(double timeout)
{
    // The flag says whether the state settles the question. False means that waiting may still
    // help, and the result then is only a placeholder.
    auto ready = [this](bool* answered) -> VResult {
        *answered = true;
        if (m_closed)
            return kVResultCancelled;
        switch (m_state) {
        case kStateConnected:
            if (m_recvQueue->isReadable())
                return kVResultOK;
            break;
        case kStateClosed:
            return kVResultEOF;
        // For a listener, readable means that accept has a connection to hand out.
        case kStateListening:
            if (m_acceptQueue->count() > 0)
                return kVResultOK;
            break;
        case kStateFailed:
            return m_error;
        default:
            break;
        }
        *answered = false;
        return kVResultSocketEmpty;
    };
    if (m_closed)
        return kVResultCancelled;
    // A connection still opening has nothing to read yet; an idle socket
    // never will.
    if (m_state == kStateIdle) {
        logMessage(kModule, this, 3, "pollReadWithTimeout: state %d, failing", int(m_state));
        return kVResultFail;
    }
    if (m_state == kStateFailed) {
        logMessage(kModule, this, 3, "pollReadWithTimeout: error state, failing");
        return m_error;
    }
    bool answered = false;
    VResult result = ready(&answered);
    if (answered)
        return result;
    // pollEvents comes with zero and must not sleep.
    if (timeout <= 0)
        return kVResultSocketEmpty;
    (void)m_readCondition.wait(m_mutex, timeout);
    result = ready(&answered);
    if (answered && m_state == kStateFailed)
        logMessage(kModule, this, 3, "pollReadWithTimeout: error state, failing");
    return answered ? result : VResult(kVResultSocketEmpty);
}

VResult VSocketVUDP::waitReadable(double timeout)
{
    VMutexLocker locker(m_mutex);
    return pollReadable(timeout);
}

VResult VSocketVUDP::waitReadableOrWritable(bool*, bool*, double)
{
    return kVResultFail;
}

VSmartPtr<VSocketEndpoint> VSocketVUDP::localEndpoint()
{
    return m_udpSocket ? m_udpSocket->localEndpoint() : nullptr;
}

VSmartPtr<VSocketEndpoint> VSocketVUDP::peerEndpoint()
{
    VMutexLocker locker(m_mutex);
    return m_peer;
}

// The descriptor of the shared UDP socket. Its readiness says only that some packet came, not that
// this connection has data, so event loops go through pollEvents.
int32_t VSocketVUDP::descriptor()
{
    return m_udpSocket ? m_udpSocket->descriptor() : -1;
}

// Reads the live count while there is a sender and keeps it in m_lastBytesTaken; a socket that
// never had one answers 0.
uint64_t VSocketVUDP::totalWritten()
{
    VMutexLocker locker(m_mutex);
    if (m_sender)
        m_lastBytesTaken = uint64_t(m_sender->bytesTaken());
    return m_lastBytesTaken;
}

// Turns the results of two zero-timeout waits into event bits; "not yet" results set no bit. Asked
// for 3 (read and write), a connection with room but no data answers 2, one that the peer closed
// answers 8, and one still connecting answers 0. A cancelled socket, or a listener asked about
// writing, answers 4.
int64_t VSocketVUDP::pollEvents(int32_t events)
{
    int64_t answer = 0;
    if (events & kVRunLoopEventRead) {
        VResult result = waitReadable(0);
        if (result == kVResultEOF)
            answer |= kVRunLoopEventEOF;
        else if (result == kVResultOK)
            answer |= kVRunLoopEventRead;
        else if (result != kVResultSocketEmpty) {
            logMessage(kModule, this, 3, "VSocketVUDP::pollEvents read error %d", int(result));
            answer |= kVRunLoopEventError;
        }
    }
    if (events & kVRunLoopEventWrite) {
        VResult result = waitWritable(0);
        if (result == kVResultOK)
            answer |= kVRunLoopEventWrite;
        else if (result == kVResultEOF)
            answer |= kVRunLoopEventEOF;
        else if (result != kVResultSocketInProgress) {
            logMessage(kModule, this, 3, "VSocketVUDP::pollEvents write error %d", int(result));
            answer |= kVRunLoopEventError;
        }
    }
    return answer;
}

// The state is not looked at, so messages that arrived before a disconnect or failure can still be
// taken.
VResult VSocketVUDP::readMessage(int64_t* channel, int64_t* value, VSmartPtr<VMutableData>* data)
{
    VMutexLocker locker(m_mutex);
    return m_recvQueue->readMessage(channel, value, data);
}

// Allowed while still connecting, unlike send. The sender is called with the mutex released, so
// the receive handlers are not held up meanwhile.
VResult VSocketVUDP::writeMessage(int32_t channel, const void* bytes, uint64_t length, double time)
{
    VSmartPtr<VUDPSender> sender;
    {
        VMutexLocker locker(m_mutex);
        // A message is not reported as sent on a connection that is gone.
        if (m_state == kStateFailed)
            return m_error;
        if (m_state != kStateConnecting && m_state != kStateConnected)
            return kVResultFail;
        sender = m_sender;
    }
    if (!sender)
        return kVResultFail;
    return sender->sendMessage(uint16_t(channel), bytes, length, time);
}

// Null until connect has made a sender. All channels share m_writeCondition, so another channel's
// stream can wake waitWritable, which is why that method checks the default stream again after
// each wake-up.
VSmartPtr<VOutputStream> VSocketVUDP::streamForChannel(uint64_t channel)
{
    VMutexLocker locker(m_mutex);
    if (!m_sender)
        return nullptr;
    return m_sender->streamForChannel(channel, m_writeCondition, kStreamRingSize);
}

VNetworkRate VSocketVUDP::rateInfo()
{
    VSmartPtr<VUDPSender> sender = this->sender();
    return sender ? sender->rateInfo() : VNetworkRate();
}

void VSocketVUDP::enableReadEncryption(const VSmartPtr<VData>& key)
{
    logMessage(kModule, this, 3, "enabling read encryption");
    m_recvQueue->setReadKey(key);
}

// Without a sender the key is dropped, so this has to come after connect or on an accepted
// connection.
void VSocketVUDP::enableWriteEncryption(const VSmartPtr<VData>& key)
{
    logMessage(kModule, this, 3, "enabling write encryption");
    VMutexLocker locker(m_mutex);
    if (m_sender)
        m_sender->setWriteKey(key);
}

void VSocketVUDP::flush()
{
    VSmartPtr<VUDPSender> sender = this->sender();
    if (sender)
        sender->flush();
}

int32_t VSocketVUDP::connectionState()
{
    VMutexLocker locker(m_mutex);
    return m_state;
}

int32_t VSocketVUDP::storedError()
{
    VMutexLocker locker(m_mutex);
    return m_error;
}

// Returns its own reference, so that flush and rateInfo can use the sender after the mutex is
// released, even if the socket is cancelled meanwhile.
VSmartPtr<VUDPSender> VSocketVUDP::sender()
{
    VMutexLocker locker(m_mutex);
    return m_sender;
}

// Closes once; later calls, including the destructor's, return at once. The flag and state change
// under the mutex and waiters are woken, then the slow steps work on copies with the mutex
// released. Connect or listen running at the same time sees m_closed when it locks again and
// undoes its own registration.
void VSocketVUDP::cancel()
{
    VMutexLocker locker(m_mutex);
    if (m_closed)
        return;
    logMessage(kModule, this, 3, "%p destroy begin", static_cast<void*>(this));
    m_closed = true;
    leaveHandshake();
    m_readCondition.broadcast();
    m_writeCondition->broadcast();
    VSmartPtr<VUDPSender> sender = m_sender;
    VSmartPtr<VUDPReceiver> receiver = m_receiver;
    // Kept because the state is overwritten next, while the old one decides how to leave the
    // receiver and whether the peer is told.
    int32_t oldState = m_state;
    m_state = kStateClosed;
    VSmartPtr<VSocketEndpoint> peer = m_peer;
    locker.unlock();
    if (receiver) {
        if (oldState == kStateListening)
            receiver->clearListenTarget(this);
        else
            receiver->removeTarget(this);
    }
    if (sender) {
        // Stopped before its count is read, so that the number kept for totalWritten is the final
        // one.
        sender->stop();
        uint64_t taken = uint64_t(sender->bytesTaken());
        VMutexLocker stateLocker(m_mutex);
        m_lastBytesTaken = taken;
    }
    // Only a connection that was open tells its peer. After the peer's own disconnect the state is
    // already closed, so no disconnect is sent back.
    if (oldState == kStateConnected && peer) {
        writeHandshake(VUDPPacketType::disconnect, peer.get());
        // The socket lives a little longer, so that the disconnect leaves it.
        VClassFactory::sharedFactory()->releaseLater(m_udpSocket.get(), kLingerSeconds);
    }
    logMessage(kModule, this, 3, "%p destroy finish", static_cast<void*>(this));
}

// Goes straight to the UDP socket, past the sender, so it also works for a listener, which has
// none. It is sent once and a failure is ignored; a lost connAccepted is made good when the peer's
// repeated request reaches handleConnRequest.
void VSocketVUDP::writeHandshake(VUDPPacketType type, const VSocketEndpoint* to)
{
    VUDPPacket packet;
    packet.type = type;
    packet.window = kVUDPReceiveWindow;
    uint8_t buffer[kVUDPPacketBufferSize];
    uint32_t length = 0;
    if (packetize(packet, buffer, &length) < 0)
        return;
    uint64_t sent = 0;
    (void)m_udpSocket->send(buffer, length, &sent, to);
}

// Call with the mutex released, since an observer may come straight back into read or accept. The
// cast through the poll interface names which MObject base is meant.
void VSocketVUDP::performObservers()
{
    MRunLoopSourcePoll::performObservers(static_cast<MObject*>(static_cast<MRunLoopSourcePoll*>(this)));
}

// With 31 connections pending another may enter, with 32 none. The check and the increment both
// happen under the listener's mutex, and connections only ever lower the count, so the limit is
// not overshot.
bool VSocketVUDP::mayAcceptHandshake()
{
    return m_handshakes && m_handshakes->load() < kMaxPendingHandshakes;
}

// The exchange lets only the first caller lower the count, though data, acknowledgements, failure
// and cancel all come here. Lowering it twice would let in too many, or wrap the unsigned count
// below zero and shut out every later request. Sockets that connected outwards never set the flag.
void VSocketVUDP::leaveHandshake()
{
    if (m_awaitingPeer.exchange(false) && m_handshakes)
        m_handshakes->fetch_sub(1);
}

void VSocketVUDP::handleConnRequest(const VUDPPacket& packet, const VSmartPtr<VSocketEndpoint>& from)
{
    VMutexLocker locker(m_mutex);
    // The peer asks again when our connAccepted did not reach it, so the answer is repeated and
    // the connection left as it is.
    if (m_state == kStateConnected) {
        logMessage(kModule, this, 3, "conn request onto connected %d from %N", int(packet.stamp),
            asObject(from.get()));
        writeHandshake(VUDPPacketType::connAccepted, from.get());
        return;
    }
    if (m_state != kStateListening) {
        logMessage(kModule, this, 3, "connect request in wrong %d state", int(m_state));
        writeHandshake(VUDPPacketType::connRejected, from.get());
        return;
    }
    logMessage(kModule, this, 3, "conn request %d from %N", int(packet.stamp), asObject(from.get()));
    // Requests cost a connection and a thread each before the peer has shown
    // that it receives at its address, so only so many may wait at once; the
    // peer's next request may find room.
    if (!mayAcceptHandshake()) {
        logMessage(kModule, this, 1, "too many connections in handshake, ignoring request from %N",
            asObject(from.get()));
        return;
    }
    // Separate from the handshake limit: a connection whose peer has been heard from leaves that
    // count but still sits here until accept takes it. No reply is sent, so the peer is not
    // refused and may ask again.
    if (uint64_t(m_acceptQueue->count()) >= kMaxUnaccepted) {
        logMessage(kModule, this, 1, "too many connections not accepted, ignoring request from %N",
            asObject(from.get()));
        return;
    }
    VSmartPtr<VSocketVUDP> connection = newObject<VSocketVUDP>(m_udpSocket);
    {
        // Once started, the sender's thread may report a failure, which needs this mutex. Holding
        // it until the fields are filled in keeps leaveHandshake from lowering the count before it
        // was raised.
        VMutexLocker connectionLocker(connection->m_mutex);
        connection->m_receiver = m_receiver;
        connection->m_clock = m_clock;
        connection->m_state = kStateConnected;
        connection->m_peer = from;
        connection->m_awaitingPeer = true;
        connection->m_handshakes = m_handshakes;
        m_handshakes->fetch_add(1);
        // Starts with the window that the peer named in its request, whereas connect has to assume
        // kVUDPReceiveWindow until the answer comes.
        connection->m_sender = newObject<VUDPSender>(m_udpSocket, from, kVUDPMaxPacketSize, int64_t(packet.window),
            m_clock);
        connection->m_sender->addFailureListener(connection.get(), &VSocketVUDP::senderFailed);
        connection->m_defaultStream
            = connection->m_sender->streamForChannel(0, connection->m_writeCondition, kStreamRingSize);
        connection->m_sender->start();
    }
    m_acceptQueue->addObject(connection);
    writeHandshake(VUDPPacketType::connAccepted, from.get());
    m_readCondition.broadcast();
    VSmartPtr<VUDPReceiver> receiver = m_receiver;
    locker.unlock();
    // The receive thread holds the receiver's lock already, so no packet for
    // the new connection is handed on before it is a target; the receiver's
    // mutex comes before a socket's and is taken with this one's let go.
    if (receiver)
        receiver->addTarget(connection.get(), from.get());
    performObservers();
}

// A repeated connAccepted finds the state already moved on and is ignored. The peer's real window
// replaces the one assumed in connect before the sender is told that the connection is open.
void VSocketVUDP::handleConnAccepted(const VUDPPacket& packet, const VSmartPtr<VSocketEndpoint>&)
{
    VMutexLocker locker(m_mutex);
    if (m_state != kStateConnecting) {
        logMessage(kModule, this, 3, "wrong state %d for connAccepted", int(m_state));
        return;
    }
    m_sender->setWindow(int64_t(packet.window));
    m_sender->connectAccepted();
    m_state = kStateConnected;
    m_writeCondition->broadcast();
}

// Counts only while connecting, so a late or repeated rejection cannot bring down an open
// connection.
void VSocketVUDP::handleConnRejected(const VUDPPacket&, const VSmartPtr<VSocketEndpoint>&)
{
    VMutexLocker locker(m_mutex);
    if (m_state != kStateConnecting)
        return;
    m_state = kStateFailed;
    m_error = kVResultSocketConnectionRefused;
    m_writeCondition->broadcast();
    m_readCondition.broadcast();
}

void VSocketVUDP::handleData(VUDPPacket& packet)
{
    VMutexLocker locker(m_mutex);
    if (m_state != kStateConnected) {
        logMessage(kModule, this, 3, "wrong state %d for data receive", int(m_state));
        return;
    }
    // Data shows that the peer receives at its address, so the connection no longer takes one of
    // its listener's handshake places.
    leaveHandshake();
    bool readable = false;
    bool force = false;
    // The queue files the packet and fills m_ackRecord, which goes to the sender whether or not
    // anything became readable. The force flag is the queue's word and is passed on unchanged.
    m_recvQueue->receive(packet, &readable, m_ackRecord, &force);
    if (readable)
        m_readCondition.broadcast();
    (void)m_sender->sendAck(*m_ackRecord, force, false);
    locker.unlock();
    if (readable)
        performObservers();
}

void VSocketVUDP::handleAck(const VUDPPacket& packet)
{
    VMutexLocker locker(m_mutex);
    if (m_state != kStateConnected)
        return;
    leaveHandshake();
    // Runs under the mutex, as acknowledgements free the room that send and waitWritable look for.
    m_sender->onAck(packet);
}

void VSocketVUDP::handleShift(const VUDPPacket& packet)
{
    VMutexLocker locker(m_mutex);
    if (m_state != kStateConnected)
        return;
    leaveHandshake();
    bool readable = false;
    m_recvQueue->shift(packet, &readable, m_ackRecord);
    if (readable)
        m_readCondition.broadcast();
    (void)m_sender->sendAck(*m_ackRecord, false, false);
}

// A listener has no single peer and ignores this. Otherwise m_closed stays false, so cancel still
// has the receiver and sender to take down later. An earlier failure is kept, so that its error is
// still what callers get.
void VSocketVUDP::handleDisconnect()
{
    VMutexLocker locker(m_mutex);
    if (m_state == kStateListening) {
        logMessage(kModule, this, 3, "wrong state %d for disconnect", int(kStateListening));
        return;
    }
    logMessage(kModule, this, 3, "got disconnect packet");
    leaveHandshake();
    if (m_state != kStateFailed)
        m_state = kStateClosed;
    m_readCondition.broadcast();
    m_writeCondition->broadcast();
}

void VSocketVUDP::receiverFailed(int32_t code)
{
    logMessage(kModule, this, 3, "receiver failed %d", int(code));
    failWithCode(code);
}

void VSocketVUDP::senderFailed(int32_t code)
{
    logMessage(kModule, this, 3, "sender failed %d", int(code));
    failWithCode(code);
}

// Shared by the receive thread and the sender's thread. A timeout is stored as
// kVResultRFBClientConnectionTimeoutError, other codes as they are, and later reads, sends and
// waits return the stored code. Waiters are woken even when the socket was already closed.
void VSocketVUDP::failWithCode(int32_t code)
{
    VMutexLocker locker(m_mutex);
    leaveHandshake();
    // A closed socket stays closed.
    if (m_state != kStateClosed && !m_closed) {
        m_state = kStateFailed;
        m_error = code == kVResultTimeout ? kVResultRFBClientConnectionTimeoutError : code;
    }
    // Copied under the mutex for the stop below, which runs without it.
    VSmartPtr<VUDPSender> sender = m_sender;
    m_readCondition.broadcast();
    m_writeCondition->broadcast();
    locker.unlock();
    // Stopping joins the sender's thread, which may be waiting for this
    // socket's lock in its own failure callback.
    if (sender)
        sender->stop();
}
