/*
 * Relays bytes both ways between a peer's streams and a service on this machine's loopback
 * address. start() connects a socket, at once or through connected(), and startCopying() then
 * wraps the peer's streams for encryption if asked and hands the four streams to two blocking
 * KTPRelaySingle threads or to one VIORelay on the run loop. Errors end in the failure signal.
 * stop() may come at any moment from another thread, so m_lock guards m_stopped and the parts, and
 * each stage looks at m_stopped again before it goes on.
 */
#include "Engine/KTP/Server/KTPRelayServer.h"
#include "Engine/KTP/Server/KTPRelayServerPrivate.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/runtime/crypto/VCryptInputStream.h"
#include "foundation/runtime/crypto/VCryptOutputStream.h"
#include "foundation/text/VString.h"

#include <arpa/inet.h>

namespace {

constexpr char kModule[] = "KTPRelayServer";

}

// The encoder writes into m_ciphertext, not to the peer. Members are built in the order of their
// declaration, so m_ciphertext has to be declared before m_encoder.
KTPRelayEncryptingOutput::KTPRelayEncryptingOutput(const VSmartPtr<VOutputStream>& peer)
    : m_peer(peer)
    , m_ciphertext(VMutableData::dataWithCapacity(64 * 1024))
    , m_encoder(VCryptOutputStream::initWithStream(VDataOutputStream::outputStreamWithData(m_ciphertext)))
{
}

KTPRelayEncryptingOutput::~KTPRelayEncryptingOutput() = default;

VResult KTPRelayEncryptingOutput::setKey(const VData* key)
{
    VMutexLocker locker(m_mutex);
    return m_encoder->setKey(key);
}

// Leaves the ciphertext of this call alone in m_ciphertext, which is emptied first. The caller has
// to hold m_mutex and keep it until the peer has taken the bytes, as the next call reuses the
// buffer.
VResult KTPRelayEncryptingOutput::encipher(const void* bytes, uint64_t length)
{
    if (isClosed())
        return kVResultCancelled;
    m_ciphertext->setLength(0);
    return m_encoder->write(bytes, length);
}

VResult KTPRelayEncryptingOutput::write(const void* bytes, uint64_t length)
{
    VMutexLocker locker(m_mutex);
    V_RETURN_IF_FAILED(encipher(bytes, length));
    return m_peer->write(m_ciphertext->bytes(), m_ciphertext->length());
}

VResult KTPRelayEncryptingOutput::startAsyncWrite(const VSmartPtr<VRunLoop>& runLoop, const void* bytes,
    uint64_t length, const VSmartPtr<VAsyncWriteCompletion>& completion)
{
    VMutexLocker locker(m_mutex);
    // Asked before enciphering, so that a peer without asynchronous writes is refused with the
    // encoder's state untouched.
    auto* async = vCast<MOutputStreamAsyncWrite>(m_peer.get());
    if (!async)
        return kVResultNotImplemented;
    V_RETURN_IF_FAILED(encipher(bytes, length));
    // The peer's stream copies the ciphertext before it returns.
    return async->startAsyncWrite(runLoop, m_ciphertext->bytes(), m_ciphertext->length(), completion);
}

// The peer's cancel runs with the mutex free, so whatever it calls may come back into this stream
// without deadlock.
void KTPRelayEncryptingOutput::cancelAsyncWrite()
{
    VSmartPtr<VOutputStream> peer;
    {
        VMutexLocker locker(m_mutex);
        peer = m_peer;
    }
    if (auto* async = vCast<MOutputStreamAsyncWrite>(peer.get()))
        async->cancelAsyncWrite();
}

// Takes no lock, since write() holds the mutex while the peer writes and close would have to wait
// for it. Once this stream is closed, encipher answers kVResultCancelled.
void KTPRelayEncryptingOutput::close()
{
    VOutputStream::close();
    m_peer->close();
}

KTPRelaySingle::KTPRelaySingle(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output)
    : m_input(input)
    , m_output(output)
{
}

KTPRelaySingle::~KTPRelaySingle() { stop(); }

// Works once: a second start, or one after stop(), does nothing.
void KTPRelaySingle::start()
{
    VMutexLocker locker(m_lock);
    if (m_thread || m_stopped)
        return;
    m_thread = VThread::threadWithMember(this, &KTPRelaySingle::run, "KTPRelaySingle", false);
    m_thread->start();
}

// The thread is taken out under the lock, so of several stops one cancels the streams and joins
// while the others return at once. Without a thread the streams are left alone.
void KTPRelaySingle::stop()
{
    VSmartPtr<VThread> thread;
    {
        VMutexLocker locker(m_lock);
        thread = m_thread;
        m_thread = nullptr;
        m_stopped = true;
    }
    if (!thread)
        return;
    m_input->cancel();
    m_output->close();
    thread->cancel();
    // A failure listener runs on the copying thread and may stop the relay from there; joining
    // itself would never end.
    if (thread.get() != VThread::currentThreadPointer())
        thread->join();
}

// Copies until a stop or an error. The lock is released around waitForData and write, which may
// take long, so that stop() can get in; read runs with it held, so the input should report
// kVResultSocketEmpty instead of blocking.
void KTPRelaySingle::run()
{
    // Keeps the object alive through failure.invoke, whose listeners may drop the last other
    // reference.
    VSmartPtr<KTPRelaySingle> hold(this);
    uint8_t buffer[kReadLength];
    m_lock.lock();
    VResult result = kVResultOK;
    while (!m_stopped) {
        uint64_t count = 0;
        result = m_input->read(buffer, sizeof(buffer), &count);
        if (result == kVResultSocketEmpty) {
            m_lock.unlock();
            result = m_input->waitForData();
            m_lock.lock();
            // A wait that timed out is no failure: the loop looks at m_stopped and reads again.
            if (result == kVResultSocketEmpty) {
                logMessage(kModule, this, 3, "timeout read, restarting");
                continue;
            }
            if (result < 0)
                break;
            continue;
        }
        if (result < 0)
            break;
        m_lock.unlock();
        result = m_output->write(buffer, count);
        m_lock.lock();
        if (result < 0)
            break;
    }
    // stop() cancels the streams, which can end the loop with an error; that one is not reported.
    bool quiet = m_stopped;
    m_lock.unlock();
    if (!quiet)
        failure.invoke(this, result);
}

KTPRelayServer::KTPRelayServer(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& peerInput,
    const VSmartPtr<VOutputStream>& peerOutput, uint16_t port, int32_t encryption, const VSmartPtr<VData>& key,
    bool threaded)
    : m_runLoop(runLoop)
    , m_peerInput(peerInput)
    , m_peerOutput(peerOutput)
    , m_threaded(threaded)
    , m_encryption(encryption)
    , m_key(key)
    , m_port(port)
{
}

KTPRelayServer::~KTPRelayServer() { stop(); }

// Without a socket the relay fails, but a refused keepalive or buffer size is merely logged.
void KTPRelayServer::start()
{
    VSmartPtr<VSocket> socket = VSocket::createStream(VSocketAddress::kKindIPv4);
    if (!socket) {
        logMessage(kModule, this, 1, "localConnect failed");
        fail(kVResultFail);
        return;
    }
    if (socket->setKeepAlive(1) < 0)
        logMessage(kModule, this, 1, "tcp setkeepalive failed");
    // The buffer is only ever made smaller: a size up to kMaxReceiveBuffer stays as it is.
    int32_t size = socket->receiveBufferSize();
    if (size > kMaxReceiveBuffer) {
        logMessage(kModule, this, 3, "setting buffer size to %d (was %d)", int(kMaxReceiveBuffer), int(size));
        if (socket->setReceiveBufferSize(kMaxReceiveBuffer) < 0)
            logMessage(kModule, this, 1, "set buffer size failed");
    }
    // The address is passed in network byte order, the port as it is.
    VSmartPtr<VSocketEndpoint> endpoint = VSocketEndpoint::createIPv4(htonl(INADDR_LOOPBACK), m_port);
    {
        // The socket is stored before the connect begins, so that stop() can find and cancel it.
        VMutexLocker locker(m_lock);
        if (m_stopped)
            return;
        m_localSocket = socket;
        m_localEndpoint = endpoint;
    }
    VSmartPtr<VString> description = endpoint->description();
    logMessage(kModule, this, 3, "connecting to local service %s, default socket read buffer %d",
        description ? description->UTF8String() : "", int(size));
    VResult result = socket->connectAsync(m_runLoop, endpoint,
        vNetListener<VSmartPtr<VSocket>, int32_t>(this, &KTPRelayServer::connected),
        "KTPServer relay local");
    // kVResultOK means connected already, so copying starts here; while in progress, connected()
    // takes over. Other results are failures.
    if (result == kVResultOK) {
        logMessage(kModule, this, 3, "relay connected");
        startCopying();
    } else if (result != kVResultSocketInProgress) {
        logMessage(kModule, this, 1, "localConnect failed");
        fail(kVResultFail);
    }
}

// The stop is looked at first, so a connect ended by stop() is not reported as a failure.
void KTPRelayServer::connected(VSmartPtr<VSocket>, int32_t result)
{
    if (isStopped())
        return;
    if (result < 0) {
        logMessage(kModule, this, 1, "relayLocalConnect fail");
        fail(kVResultFail);
        return;
    }
    logMessage(kModule, this, 3, "relay connected");
    startCopying();
}

bool KTPRelayServer::isStopped()
{
    VMutexLocker locker(m_lock);
    return m_stopped;
}

// Builds the parts in local variables without the lock and publishes them together under it. A
// failed key ends this before anything is published or started.
void KTPRelayServer::startCopying()
{
    VSmartPtr<VSocket> socket;
    {
        VMutexLocker locker(m_lock);
        if (m_stopped)
            return;
        socket = m_localSocket;
    }
    if (!socket)
        return;
    VSmartPtr<VSocketEndpoint> peer = socket->peerEndpoint();
    VSmartPtr<VString> description = peer ? peer->description() : nullptr;
    logMessage(kModule, this, 3, "starting relay to %s, is encrypted %d", description ? description->UTF8String() : "",
        int(isEncrypted()));
    VSmartPtr<VInputStream> localInput = VSocketInputStream::create(socket);
    VSmartPtr<VOutputStream> localOutput = VSocketOutputStream::create(socket);
    // Encryption replaces the peer's two streams alone; the local service gets and sends plain
    // bytes.
    VSmartPtr<VInputStream> peerInput = m_peerInput;
    VSmartPtr<VOutputStream> peerOutput = m_peerOutput;
    if (isEncrypted()) {
        VSmartPtr<VCryptInputStream> decrypting = VCryptInputStream::initWithStream(m_peerInput);
        if (decrypting->setKey(m_key.get()) < 0) {
            fail(kVResultFail);
            return;
        }
        peerInput = decrypting;
        // The threads write blocking; the loop writes without blocking, which
        // the record-stream writer alone cannot.
        if (m_threaded) {
            VSmartPtr<VCryptOutputStream> encrypting = VCryptOutputStream::initWithStream(m_peerOutput);
            if (encrypting->setKey(m_key.get()) < 0) {
                fail(kVResultFail);
                return;
            }
            peerOutput = encrypting;
        } else {
            VSmartPtr<KTPRelayEncryptingOutput> encrypting = newObject<KTPRelayEncryptingOutput>(m_peerOutput);
            if (encrypting->setKey(m_key.get()) < 0) {
                fail(kVResultFail);
                return;
            }
            peerOutput = encrypting;
        }
    }
    VSmartPtr<KTPRelaySingle> peerToLocal;
    VSmartPtr<KTPRelaySingle> localToPeer;
    VSmartPtr<VIORelay> relay;
    if (m_threaded) {
        peerToLocal = newObject<KTPRelaySingle>(peerInput, localOutput);
        localToPeer = newObject<KTPRelaySingle>(localInput, peerOutput);
        // Both directions report to one method, since neither is to go on without the other.
        peerToLocal->failure.addMemberListener(this, &KTPRelayServer::singleFailed);
        localToPeer->failure.addMemberListener(this, &KTPRelayServer::singleFailed);
    } else {
        relay = VIORelay::create(m_runLoop, peerInput, peerOutput, localInput, localOutput, "KTPServer Relay");
        relay->failureSignal().addMemberListener(this, &KTPRelayServer::relayFailed);
    }
    {
        VMutexLocker locker(m_lock);
        // Stopped from another thread meanwhile: the parts go unstarted.
        if (m_stopped)
            return;
        m_copying = true;
        m_peerToLocal = peerToLocal;
        m_localToPeer = localToPeer;
        m_relay = relay;
        // The streams keep the socket now.
        m_localSocket = nullptr;
    }
    // A stop that comes before these starts leaves the parts stopped: they
    // refuse to start after it.
    if (m_threaded) {
        peerToLocal->start();
        localToPeer->start();
    } else {
        relay->start();
    }
}

// Passes the error on without stopping: m_relay stays in place until stop() takes it.
void KTPRelayServer::relayFailed(VIORelay*, int32_t result)
{
    logMessage(kModule, this, 1, "relay fail %d", int(result));
    fail(result);
}

// Runs on the copying thread that failed. The first failure sets m_stopped, so a second one
// returns early and the signal goes out once. Both directions are then stopped without the lock,
// because joining the other thread while it waits for m_lock in here would deadlock.
void KTPRelayServer::singleFailed(KTPRelaySingle*, int32_t result)
{
    {
        VMutexLocker locker(m_lock);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    logMessage(kModule, this, 1, "ktprelay fail %d", int(result));
    VSmartPtr<KTPRelaySingle> a;
    VSmartPtr<KTPRelaySingle> b;
    {
        VMutexLocker locker(m_lock);
        a = m_peerToLocal;
        b = m_localToPeer;
    }
    if (a)
        a->stop();
    if (b)
        b->stop();
    failure.invoke(this, result);
}

// A listener may let go of the relay, so a reference is held until the signal has been delivered.
void KTPRelayServer::fail(int32_t result)
{
    VSmartPtr<KTPRelayServer> hold(this);
    failure.invoke(this, result);
}

void KTPRelayServer::stop()
{
    // Any thread: the session server stops its relays from whichever thread
    // stops it, while the loop may be completing a connect or a copy. The
    // parts are taken under the lock and stopped after it.
    VSmartPtr<KTPRelaySingle> peerToLocal;
    VSmartPtr<KTPRelaySingle> localToPeer;
    VSmartPtr<VSocket> connecting;
    VSmartPtr<VIORelay> relay;
    {
        VMutexLocker locker(m_lock);
        m_stopped = true;
        // The two singles are copied, not moved, since their own stop() bears being called again.
        peerToLocal = m_peerToLocal;
        localToPeer = m_localToPeer;
        if (!m_copying)
            connecting = std::move(m_localSocket);
        relay = std::move(m_relay);
    }
    if (peerToLocal)
        peerToLocal->stop();
    if (localToPeer)
        localToPeer->stop();
    if (connecting) {
        connecting->cancelConnectAsync();
        connecting->cancel();
    }
    if (relay) {
        // Removed before the stop, so that an error raised by stopping does not reach relayFailed.
        relay->failureSignal().removeTarget(this);
        relay->stop();
    }
}
