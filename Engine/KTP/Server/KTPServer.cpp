/*
 * Serves one remote session over a pair of streams: it takes the peer's hello, settles
 * authentication, then opens channels, starts relays or switches on encryption. Records arrive at
 * handleControlMessage through onPacket, where a negative result ends the session. Answers are
 * queued under the server's lock and written after its release, and a change of framing or stream
 * first waits until that queue is empty. A channel goes to a running module, to a new one or, in
 * the service, over a socket to the user's agent, which runs this same class in another mode.
 * Failures and stops meet in stopOnce.
 */
#include "Engine/KTP/Server/KTPServer.h"

#include "Engine/KTP/Protocol/KTPRecordFraming.h"
#include "Engine/KTP/Protocol/KTPVersionHeader.h"
#include "Engine/KTP/KTPMultichannelWriter.h"
#include "Engine/KTP/Server/KTPServerAuthDH.h"
#include "Engine/KTP/KTPTransportChannelInfo.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "Engine/KTP/Server/KTPHoldingListener.h"
#include "Engine/KTP/Server/KTPServerModule.h"
#include "Engine/KTP/Server/KTPRelayServer.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/net/VSocketDispatcherVirtual.h"
#include "foundation/net/VSocketVirtual.h"
#include "Engine/KTP/Server/KTPServerUserProxy.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/net/MStreamPriority.h"
#include "foundation/net/MMultichannelDest.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VNotification.h"
#include "foundation/base/VRandom.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/containers/VWriteByteBuffer.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/MOutputStreamFlush.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocketVUDP.h"
#include "foundation/net/VSocket.h"
#include "foundation/runtime/crypto/VCryptInputStream.h"
#include "foundation/runtime/crypto/VCryptOutputStream.h"
#include "foundation/runtime/device/VDeviceInfo.h"
#include "foundation/threads/VMainThread.h"
#include "foundation/threads/VTime.h"
#include "platform/mac/ScreenLocker/VScreenLocker.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kModule = "KTPServer";
constexpr const char* kInjectSASNotification = "kMSystemEventInjectionNotificationInjectSAS";

// The control record types this server handles, as server information
// announces them.
const int64_t kHandledTypes[] = { kKTPRecordOpenChannel, kKTPRecordCloseChannel, kKTPRecordSessionListRequest,
    kKTPRecordSelectSession, kKTPRecordDisconnect, kKTPRecordPing };

}

// The transport halves hold their server through these listeners; the
// server lets go of its halves when it stops, which ends the cycle.
template <class... Args> using KTPServerListener = KTPHoldingListener<KTPServer, Args...>;

// Nothing is read or written yet: the streams are only kept until start builds the transport
// halves on them. Missing parameters are replaced by a default object, so m_params is used without
// a null check from here on. The default clock counts microseconds, which is why limits given in
// seconds are multiplied by 1e6 where they are compared.
KTPServer::KTPServer(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& input,
    const VSmartPtr<VOutputStream>& output, const VSmartPtr<VSocket>& listeningSocket,
    const VSmartPtr<KTPServerParams>& params, int32_t mode)
    : m_mode(mode)
    , m_runLoop(runLoop)
    , m_input(input)
    , m_output(output)
    , m_listeningSocket(listeningSocket)
    , m_params(params ? params : newObject<KTPServerParams>())
    , m_modules(VMutableArray::array())
    , m_relays(VMutableArray::array())
    , m_clock([] { return monotonicMicroseconds().m_timeMCS; })
{
    m_authRequired = m_params->authRequired();
    m_authRequiredForRemoteControl = m_params->authRequiredForRemoteControl();
    // The secret is made once per server and later handed to the viewer as its token by
    // sendAuthResult. On failure the flag stays false and the buffer is zeroed, so that no partly
    // filled secret is left; start looks at the flag and refuses to run.
    m_hasSessionSecret = KTPSecureRandomBytes(m_sessionSecret, int32_t(sizeof(m_sessionSecret))) >= 0;
    if (!m_hasSessionSecret) {
        memset(m_sessionSecret, 0, sizeof(m_sessionSecret));
        logMessage(kModule, this, 1, "no secure random bytes for the session secret");
    }
    VNotificationCenter::defaultCenter()->addObserver(
        VSelectorWithTarget::create(this, &KTPServer::injectSASNotification), VString::stringWithUTF8String(kInjectSASNotification));
    logMessage(kModule, this, 3, "ctor");
}

// The observer goes first, so that no notification reaches a server that is being taken apart. The
// secret is wiped last, after stop. What stop defers must not take a new reference to this server,
// since none could keep it alive here: the deferred calls carry only an identity pointer for
// removing listeners.
KTPServer::~KTPServer()
{
    logMessage(kModule, this, 3, "dtor began");
    VNotificationCenter::defaultCenter()->removeObserver(this);
    stop();
    memset(m_sessionSecret, 0, sizeof(m_sessionSecret));
    logMessage(kModule, this, 3, "dtor finish");
}

// Builds the sending half first, as the receiving half is made with it, connects the listeners and
// only then starts reading, so no packet or failure arrives before there is someone to hear it.
// Clearing m_stopDone here lets the next stopOnce do its work again.
void KTPServer::start()
{
    // A grant would carry a secret that is zero or partial: without one the
    // session does not start at all.
    if (!m_hasSessionSecret) {
        VSmartPtr<VInputStream> input;
        VSmartPtr<VOutputStream> output;
        {
            VOutboxLocker locker(m_lock);
            logMessage(kModule, this, 1, "no session secret, not starting");
            // failWithError returns without a word while m_stopped is set, so it is cleared for
            // the failure below to be reported.
            m_stopped = false;
            input = m_input;
            output = m_output;
        }
        // No transport halves were made on this path, and stopOnce cancels the streams only
        // through them. The streams are therefore ended here directly, from copies taken under the
        // lock but used outside it.
        if (input)
            input->cancel();
        if (output)
            output->close();
        failWithError(kVResultFail);
        return;
    }
    VSmartPtr<KTPTransportSrc> src;
    {
        VOutboxLocker locker(m_lock);
        logMessage(kModule, this, 2, "server launched, starting transport");
        m_stopped = false;
        m_stopDone = false;
        m_dest = newObject<KTPTransportDest>();
        m_dest->replaceOutputStream(m_output, m_mode == kModeUserServer);
        m_dest->failureSignal().addListener(KTPServerListener<int32_t>::create(this, &KTPServer::onDestFailure));

        m_src = newObject<KTPTransportSrc>(m_dest, nullptr, nullptr);
        m_src->packetSignal.addListener(KTPServerListener<int32_t, const uint8_t*, uint64_t>::create(
            this, &KTPServer::onTransportPacket));
        m_src->credentialsSignal.addListener(
            KTPServerListener<int32_t, VSmartPtr<VDictionary>>::create(this, &KTPServer::onCredentials));
        m_src->readerFailureSignal.addListener(KTPServerListener<int32_t>::create(this, &KTPServer::onSrcFailure));
        m_src->peerInfoSignal.addListener(
            KTPServerListener<VSmartPtr<VDictionary>>::create(this, &KTPServer::onPeerInfo));
        m_src->replaceStreams(m_input);
        // handleControlMessage turns away everything but a hello until m_helloReceived is set.
        // With immediate multichannel no hello is waited for, so the flag is set by hand before
        // the halves are switched over.
        if (m_params->immediateMultichannel()) {
            logMessage(kModule, this, 3, "requested immediate multichannel");
            m_helloReceived = true;
            startMultichannel();
        }
        // The time-out for the hello is counted from this moment. A timer whose id is negative is
        // not running, so a second start adds no second timer, and with both limits at zero none
        // is added at all.
        m_startTime = now();
        if (m_runLoop && m_preAuthTimer.id() < 0 && (m_params->helloTimeout() > 0 || m_params->authTimeout() > 0))
            m_preAuthTimer = m_runLoop->addTimer(
                vNetListener<VRunLoop*, int32_t>(this, &KTPServer::preAuthTimerFired), kPreAuthCheckInterval, true,
                "preauth");
        src = m_src;
    }
    // Reading starts with the lock let go of, since the first packet takes that lock in onPacket.
    // The local reference keeps the half alive if a stop on another thread empties m_src in
    // between.
    src->startReading();
}

// Switches both halves to multiplexed packets: the receiving half at once, the sending half only
// after the queue has been written in the old form. The rate information exists from here on;
// networkInfoTimerFired sends its record without a value until then. After a stop both halves are
// gone and the call does nothing.
void KTPServer::startMultichannel()
{
    VOutboxLocker locker(m_lock);
    if (!m_src || !m_dest)
        return;
    logMessage(kModule, this, 3, "starting multichannel");
    m_src->setMultiplexed();
    // Records queued so far leave before the first packet.
    writeViewerRecords(true);
    m_dest->startMultichannel();
    m_rateInfo = m_dest->networkRateInfo();
}

void KTPServer::cancelTimers()
{
    m_networkInfoTimer.invalidate();
    m_proxyNetworkInfoTimer.invalidate();
    m_pingTimer.invalidate();
    m_preAuthTimer.invalidate();
}

void KTPServer::stop() { (void)stopOnce(); }

// Returns true only for the call that really took the server apart; failWithError relies on that
// to raise the failure a single time. Under the lock the members are merely emptied. Whatever may
// block or call back is deferred until the lock is free, in the order sockets, relays, modules,
// agent link, transport halves.
bool KTPServer::stopOnce()
{
    VOutboxLocker locker(m_lock);
    cancelTimers();
    if (m_stopDone) {
        m_stopped = true;
        return false;
    }
    m_stopDone = true;
    logMessage(kModule, this, 2, "stopping server");
    // The halves hold this server through their listeners; letting go
    // of them here ends that cycle once the reader thread is done.
    VSmartPtr<KTPTransportSrc> src = std::move(m_src);
    VSmartPtr<KTPTransportDest> dest = std::move(m_dest);
    m_rateInfo = nullptr;
    // What is cancelled, removed or stopped is taken here and called once
    // the lock is let go of, in this order, the halves last.
    VSmartPtr<VSocket> listening = m_listeningSocket;
    VSmartPtr<VSocketVirtual> channelZero = std::move(m_channelZeroSocket);
    VSmartPtr<VSocketDispatcherVirtual> dispatcher = std::move(m_dispatcher);
    m_lock.defer([listening, channelZero, dispatcher] {
        if (listening)
            listening->cancel();
        if (channelZero)
            channelZero->cancel();
        if (dispatcher)
            dispatcher->cancel();
    });
    // Each deferred call holds its relay by a smart pointer, so emptying the array below cannot
    // destroy a relay before it has been stopped. The modules that follow are handled in the same
    // way.
    for (int64_t i = 0; i < m_relays->count(); ++i)
        retireAfterRelease(VSmartPtr<KTPRelayServer>(static_cast<KTPRelayServer*>(m_relays->rawObjectAtIndex(i))));
    m_relays->removeAllObjects();
    m_firstRelayPort = 0;
    for (int64_t i = 0; i < m_modules->count(); ++i)
        retireAfterRelease(VSmartPtr<KTPServerModule>(static_cast<KTPServerModule*>(m_modules->rawObjectAtIndex(i))));
    m_modules->removeAllObjects();
    // m_src has been moved out above, so dropProxy skips taking the agent link off the receiving
    // half. That half is cancelled as a whole in the last deferred call.
    dropProxy();
    m_stopped = true;
    logMessage(kModule, this, 2, "server stopped");
    m_lock.defer([src, dest] {
        if (src)
            src->cancel();
        if (dest)
            dest->cancel();
    });
    return true;
}

VSmartPtr<KTPServerParams> KTPServer::params() { return m_params; }

void KTPServer::setSessionInfo(const VSmartPtr<VString>& description, const VSmartPtr<VObject>& object,
    bool lockAvailable)
{
    // Only the state lock: a host sets this under its own mutex.
    std::lock_guard<std::mutex> state(m_stateLock);
    // All three values change together under the state lock, and targetSessionID and lockAvailable
    // read theirs under the same one. Taking the server's lock here as well would tie it to the
    // host's mutex in an order that can block both sides.
    m_sessionDescription = description;
    m_sessionObject = object;
    m_lockAvailable = lockAvailable;
    logMessage(kModule, this, 3, "setSessionInfo %s lockAvail %d", description ? description->UTF8String() : "(null)",
        int(lockAvailable));
}

void KTPServer::disconnectByUser()
{
    closeOnRequest("action user disconnect", kErrorUserDisconnect, "user initiated disconnect");
}

void KTPServer::terminateByExternalRequest()
{
    closeOnRequest("terminating by external request", kErrorNoSuitableUserSession, "no suitable user session");
}

// Tells the viewer why, then leaves time for the record to go out: it is written when the lock is
// released, while the stop comes m_delayedStopSeconds later on the main thread. With no sending
// half the error is dropped but the stop still happens.
void KTPServer::closeOnRequest(const char* logLine, int32_t code, const char* text)
{
    {
        VOutboxLocker locker(m_lock);
        logMessage(kModule, this, 2, "%s", logLine);
        (void)sendError(code, text);
        // From this state notifySessionActive does nothing, because it acts only on a new session,
        // so a channel opened during the delay cannot turn a closing session back into an active
        // one.
        m_sessionState = kSessionClosing;
        // The queued call holds this server until it has run.
        performOnMainThreadAfterDelay(VSelectorWithTarget::create(this, &KTPServer::delayedStop), m_delayedStopSeconds);
    }
    raise(sessionStateChanged, true);
}

void KTPServer::delayedStop()
{
    VOutboxLocker locker(m_lock);
    logMessage(kModule, this, 3, "delayed stopping");
    // Code 0 reports an end that was asked for. If the session failed by itself during the delay,
    // m_stopped is already set and nothing is reported a second time.
    failWithError(0);
}

// The common way to end the session with a reason. The check of m_stopped only spares work; it is
// stopOnce that decides which of two callers reports, since the lock is free between the two
// steps. Callers may hold the server's lock, and the deferred part of the stop then waits until
// they give it back.
void KTPServer::failWithError(int32_t code)
{
    {
        VOutboxLocker locker(m_lock);
        if (m_stopped)
            return;
    }
    // Two failures at once (a record and a transport failure) stop the
    // server once, and it reports once.
    if (stopOnce())
        raise(failed, code);
}

bool KTPServer::isStopped()
{
    VOutboxLocker locker(m_lock);
    return m_stopped;
}

// Atomic, and therefore read without the server's lock. The same goes for intent, isAuthenticated,
// authenticationTime and relayPort, which a caller can ask for while it holds locks of its own.
int32_t KTPServer::sessionState() { return m_sessionState.load(); }

bool KTPServer::helloReceived()
{
    VOutboxLocker locker(m_lock);
    return m_helloReceived;
}

bool KTPServer::usesVarintFraming()
{
    VOutboxLocker locker(m_lock);
    return m_varintFraming;
}

bool KTPServer::isNewClient()
{
    VOutboxLocker locker(m_lock);
    return m_newClient;
}

void KTPServer::setIntentForTesting(int32_t intent)
{
    VOutboxLocker locker(m_lock);
    m_intent = intent;
}

int32_t KTPServer::intent() { return m_intent.load(); }

bool KTPServer::isEncrypted()
{
    VOutboxLocker locker(m_lock);
    return m_encrypted;
}

bool KTPServer::isAuthenticated() { return m_authenticated.load(); }

bool KTPServer::authAttempted()
{
    VOutboxLocker locker(m_lock);
    return m_authAttempted;
}

VSmartPtr<KTPServerAuthCredentials> KTPServer::credentials()
{
    VOutboxLocker locker(m_lock);
    return m_credentials;
}

int64_t KTPServer::authenticationTime() { return m_authTime.load(); }

void KTPServer::setAuthenticationTimeForTesting(int64_t time)
{
    VOutboxLocker locker(m_lock);
    m_authTime = time;
}

// The result may be compared with what a viewer presents by the session token method;
// sendAuthResult copies the viewer's token from the start of this same buffer.
VSmartPtr<VData> KTPServer::sessionToken()
{
    // Made at construction and constant until the destructor.
    return VData::dataWithBytes(m_sessionSecret, sizeof(m_sessionSecret));
}

VSmartPtr<VString> KTPServer::targetSessionID()
{
    std::lock_guard<std::mutex> state(m_stateLock);
    return m_sessionDescription;
}

bool KTPServer::needStartUserAgent()
{
    VOutboxLocker locker(m_lock);
    return m_needStartUserAgent;
}

bool KTPServer::isVirtualOrRDPSession()
{
    VOutboxLocker locker(m_lock);
    return m_virtualOrRDPSession;
}

VSmartPtr<VString> KTPServer::selectedSessionID()
{
    VOutboxLocker locker(m_lock);
    return m_selectedSession;
}

// Null before the first start and again after a stop, which moves the half out of the member. A
// caller keeps the returned reference for as long as it uses the half; transportDest follows the
// same rule.
VSmartPtr<KTPTransportSrc> KTPServer::transportSrc()
{
    VOutboxLocker locker(m_lock);
    return m_src;
}

VSmartPtr<KTPTransportDest> KTPServer::transportDest()
{
    VOutboxLocker locker(m_lock);
    return m_dest;
}

void KTPServer::setClockForTesting(Clock clock)
{
    VOutboxLocker locker(m_lock);
    m_clock = std::move(clock);
}

void KTPServer::setDelayedStopSecondsForTesting(double seconds)
{
    VOutboxLocker locker(m_lock);
    m_delayedStopSeconds = seconds;
}

void KTPServer::setSessionListForTesting(const VSmartPtr<VArray>& sessions)
{
    VOutboxLocker locker(m_lock);
    m_sessions = sessions;
}

void KTPServer::setEncryptedForTesting(bool encrypted)
{
    VOutboxLocker locker(m_lock);
    m_encrypted = encrypted;
}

void KTPServer::setAuthenticatedForTesting(bool authenticated)
{
    VOutboxLocker locker(m_lock);
    m_authenticated = authenticated;
}

// Called with the server's lock held. The record is encoded into memory and queued, so kVResultOK
// means accepted for sending, not written. Once the server has stopped there is no sending half
// and the call fails.
VResult KTPServer::sendRecord(int32_t type, const KTPMessage& record)
{
    if (!m_dest)
        return kVResultFail;
    VWriteByteBuffer body;
    V_RETURN_IF_FAILED(record.encode(body));
    return queueViewerRecord(type, body.bytes(), body.length());
}

VResult KTPServer::sendEmptyRecord(int32_t type)
{
    if (!m_dest)
        return kVResultFail;
    return queueViewerRecord(type, nullptr, 0);
}

// Puts one encoded record at the end of the viewer's queue and defers the writing to the release
// of the lock, so a slow viewer does not hold up the thread that has the lock. The queue is
// bounded: a viewer that lets it grow past the limit loses its session.
VResult KTPServer::queueViewerRecord(int32_t type, const uint8_t* body, uint64_t length)
{
    // A record the framing cannot carry is refused now, as its write would
    // refuse it later; the framing changes only once the queue is written.
    VResult framing = KTPRecordFraming::fits(m_dest->usesVarintFraming(), type, length);
    if (framing < 0) {
        logMessage(kModule, this, 1, "record %d of %llu bytes refused", int(type), (unsigned long long)length);
        return framing;
    }
    uint64_t waiting = 0;
    {
        std::lock_guard<std::mutex> outbox(m_viewerOutboxLock);
        // A fixed overhead is charged besides the body, so that empty records count too: a body of
        // 100 bytes costs 100 plus kViewerRecordOverhead. writeViewerRecords must take off exactly
        // the same sum, or the count drifts away from the queue.
        uint64_t cost = length + kViewerRecordOverhead;
        // One record larger than the limit still goes to a viewer that has
        // read everything before it.
        if (m_viewerOutbox.empty() || m_viewerOutboxBytes + cost <= kViewerOutboxLimit) {
            // The entry keeps the sending half it was queued for, so a stop that empties m_dest
            // does not leave the writer with a null one. The body is copied because the caller's
            // buffer ends with the call, and a null body of length 0 gives an empty vector.
            m_viewerOutbox.push_back({ m_dest, type, std::vector<uint8_t>(body, body + length) });
            m_viewerOutboxBytes += cost;
        } else {
            // Zero stands for a queued record. A refusal needs a queue that is not empty, so the
            // count taken here tells the two cases apart once the outbox lock is gone.
            waiting = m_viewerOutboxBytes;
        }
    }
    if (waiting) {
        logMessage(kModule, this, 1, "viewer too slow, %llu bytes of records waiting, closing session",
            (unsigned long long)waiting);
        failWithError(kVResultOverflow);
        return kVResultOverflow;
    }
    // The deferred call may run after the caller has given up the last other reference; this one
    // keeps the server until the write is done.
    VSmartPtr<KTPServer> protectedThis(this);
    m_lock.defer([protectedThis] { protectedThis->writeViewerRecords(false); });
    return kVResultOK;
}

// Writes the queue until it is empty. With wait false the call returns at once if another thread
// is writing, as that thread looks at the queue again after each record and finds the new one.
// With wait true it first lets that writer finish, so on return all records queued before the call
// have been handed to the sending half. Changes of framing, stream or encryption depend on this.
void KTPServer::writeViewerRecords(bool wait)
{
    // One writer at a time takes the queue to its end, so what was queued
    // first under the lock is written first, whichever thread writes it.
    std::unique_lock<std::mutex> outbox(m_viewerOutboxLock);
    if (m_viewerWriting) {
        if (!wait)
            return;
        m_viewerWritten.wait(outbox, [this] { return !m_viewerWriting; });
    }
    m_viewerWriting = true;
    while (!m_viewerOutbox.empty()) {
        ViewerRecord next = std::move(m_viewerOutbox.front());
        m_viewerOutbox.pop_front();
        // The record being written no longer counts towards the limit, only those still waiting
        // do.
        m_viewerOutboxBytes -= next.body.size() + kViewerRecordOverhead;
        // Writing may block on the network, so the outbox lock is given up for it and other
        // threads can go on queueing. m_viewerWriting stays set meanwhile and keeps a second
        // writer out, which is what preserves the order.
        outbox.unlock();
        // A broken connection shows up through the sending half's failure
        // or the receive side, not here.
        (void)next.dest->sendRawRecord(next.type, next.body.data(), next.body.size());
        outbox.lock();
    }
    m_viewerWriting = false;
    // Several threads may be waiting. Each checks the flag again under the outbox lock, so one
    // becomes the next writer and the others go back to waiting.
    m_viewerWritten.notify_all();
}

VResult KTPServer::sendError(int32_t code, const char* text)
{
    VOutboxLocker locker(m_lock);
    logMessage(kModule, this, 3, "sending error [%d], [%s]", int(code), text ? text : "<empty desc>");
    KTPMessageError record;
    record.code = code;
    record.text = text ? VString::stringWithUTF8String(text) : nullptr;
    return sendRecord(kKTPRecordError, record);
}

void KTPServer::sendServerInfo()
{
    VOutboxLocker locker(m_lock);
    logMessage(kModule, this, 3, "sending server info");
    KTPMessageServerInfo record;
    if (VSmartPtr<VDeviceInfo> device = VDeviceInfo::sharedInstance()) {
        record.platform = device->osTag();
        record.platformVersion = device->osVersionString();
    }
    // Without credentials, or with those of another method, the list of flags stays empty.
    if (m_credentials && m_credentials->type() == KTPServerAuthCredentials::kMethodAskViewOnly)
        record.flags.push_back(0);
    // A type put into the table also needs a case in handleControlMessage. Its default answers an
    // unknown type with kVResultFail, and that would end the session of a viewer that believed the
    // announcement.
    record.handledTypes.assign(std::begin(kHandledTypes), std::end(kHandledTypes));
    (void)sendRecord(kKTPRecordServerInfo, record);
}

void KTPServer::onTransportPacket(int32_t type, const uint8_t* body, uint64_t length)
{
    (void)onPacket(type, body, length);
}

// Entry for records from the receiving half. A negative result stops the server, so a handler that
// wants to refuse a request and keep the session sends an error record and returns kVResultOK. The
// lock is taken again inside by the handlers, and what they queue is written once this outermost
// hold ends.
VResult KTPServer::onPacket(int32_t type, const uint8_t* body, uint64_t length)
{
    VOutboxLocker locker(m_lock);
    if (m_stopped)
        return kVResultCancelled;
    VResult result = handleControlMessage(type, body, length);
    if (result < 0)
        failWithError(result);
    return result;
}

// Sorts a record through a series of gates, and their order matters: first the hello, then the
// authentication records, then general authentication, then relays and encryption, then the demand
// for encryption, and last the authentication for remote control. A new record type belongs behind
// the last gate whose condition it needs, since anything placed earlier is open to a peer that has
// proved less.
VResult KTPServer::handleControlMessage(int32_t type, const uint8_t* body, uint64_t length)
{
    VOutboxLocker locker(m_lock);
    if (type != kKTPRecordHello && !m_helloReceived) {
        logMessage(kModule, this, 1, "shit instead of hello");
        return kVResultFail;
    }
    switch (type) {
    case kKTPRecordIntent:
    case kKTPRecordAuthRequest:
    case kKTPRecordDHChallenge:
    case kKTPRecordDHChallenge2:
        // handleDHAnswer sets the flag, so a connection has a single answer to a challenge. A
        // viewer that sends a wrong password and then a new request gets this error each time,
        // while the session itself stays up until a time-out or a disconnect ends it.
        if (m_authAttempted) {
            (void)sendError(kErrorAuthentication, "Authentication already failed");
            return kVResultOK;
        }
        return handleAuthenticationRecord(type, body, length);
    case kKTPRecordDisconnect: {
        KTPMessageDisconnect record;
        VReadByteBuffer reader { body, length, 0 };
        V_RETURN_IF_FAILED(record.decode(reader));
        // The stop is made here with its own code. Returning kVResultOK afterwards keeps onPacket
        // from treating the wish to disconnect as a failure of the record.
        failWithError(kErrorDisconnectRequested);
        return kVResultOK;
    }
    case kKTPRecordHello:
        return handleHello(body, length);
    default:
        break;
    }
    if (m_authRequired && !m_authenticated) {
        logMessage(kModule, this, 1,
            "client is not authenticated, but requesting %d command, sending server error to it", int(type));
        (void)sendError(kErrorAuthentication, "Authentication required");
        return kVResultOK;
    }
    // These types are handled before the demand for encryption below, because starting encryption
    // is itself one of them: behind that gate the request could never be made.
    switch (type) {
    case kKTPRecordStartRelay:
    case kKTPRecordStartEncryption:
    case kKTPRecordVirtualDispatcher:
    case kKTPRecordStartEncryption2:
        return handleSessionRecord(type, body, length);
    default:
        break;
    }
    // Past this point a remote peer must have encryption on. The user server is exempt, as its
    // peer is the service at the other end of a local link.
    if (m_mode != kModeUserServer && !m_encrypted) {
        logMessage(kModule, this, 1,
            "client is not encrypted, but requesting RC %d command, sending server error to it", int(type));
        (void)sendError(kErrorAuthentication, "Encryption required");
        return kVResultOK;
    }
    // The agent's user server refuses by channel instead: its peer, the
    // service, opens channels that need no authentication too.
    if (m_mode != kModeUserServer && m_authRequiredForRemoteControl && !m_authenticated) {
        logMessage(kModule, this, 1,
            "client is not authenticated, but requesting RC %d command, sending server error to it", int(type));
        (void)sendError(kErrorAuthentication, "Authentication required");
        return kVResultOK;
    }
    switch (type) {
    case kKTPRecordMultichannel:
        logMessage(kModule, this, 3, "client requested multichannel");
        startMultichannel();
        return kVResultOK;
    case kKTPRecordClientInfo:
        return handleClientInfo(body, length);
    case kKTPRecordSessionListRequest:
        return handleSessionList();
    case kKTPRecordSelectSession:
        return handleSelectSession(body, length);
    case kKTPRecordOpenChannel:
        return handleOpenChannel(body, length);
    case kKTPRecordCloseChannel:
        return handleCloseChannel(body, length);
    case kKTPRecordPong:
        logMessage(kModule, this, 3, "pong from client");
        // Zero means that no ping is open. Without this reset pingTimerFired would take the
        // answered ping for a lost one and end the session.
        m_pingSentTime = 0;
        return kVResultOK;
    case kKTPRecordPing:
        logMessage(kModule, this, 2, "ping");
        (void)sendEmptyRecord(kKTPRecordPong);
        return kVResultOK;
    default:
        return kVResultFail;
    }
}

VResult KTPServer::handleHello(const uint8_t* body, uint64_t length)
{
    KTPMessageHello hello;
    VReadByteBuffer reader { body, length, 0 };
    V_RETURN_IF_FAILED(hello.decode(reader));
    m_clientMajor = hello.version.major;
    m_clientMinor = hello.version.minor;
    m_clientPatch = hello.version.patch;
    logMessage(kModule, this, 2, "Got client hello %d.%d.%d", int(m_clientMajor), int(m_clientMinor),
        int(m_clientPatch));
    m_helloReceived = true;
    // Only the first hello sets the time. A peer that repeats its hello does not push back the
    // authentication time-out, which is counted from here.
    if (!m_helloTime)
        m_helloTime = now();
    KTPMessageHello reply;
    (void)sendRecord(kKTPRecordServerHello, reply);
    // The order follows the wire. The viewer's next record already uses the new framing, so the
    // receiving half changes first; the reply still goes out in the old framing, and the sending
    // half changes after it. m_varintFraming also decides in sendAuthMethods whether the session
    // token method is offered.
    if (hello.version.announcesVarintFraming()) {
        m_varintFraming = true;
        if (m_src)
            m_src->setVarintFraming();
        // The reply leaves in the framing the viewer sent its hello in.
        writeViewerRecords(true);
        if (m_dest)
            m_dest->setVarintFraming();
    }
    // Remembered for handleAuthRequest, which sends such a viewer through the second version of
    // the exchange for more methods than an older one.
    if (hello.version.announcesSecondAuthentication())
        m_newClient = true;
    return kVResultOK;
}

KTPClientInfo KTPServer::clientInfo()
{
    std::lock_guard<std::mutex> state(m_stateLock);
    return m_clientInfo;
}

VResult KTPServer::handleClientInfo(const uint8_t* body, uint64_t length)
{
    logMessage(kModule, this, 3, "client info");
    VReadByteBuffer reader { body, length, 0 };
    // Decoded into a local first, so a record that fails to decode leaves the former client
    // information untouched.
    KTPClientInfo info;
    V_RETURN_IF_FAILED(info.decode(reader));
    {
        std::lock_guard<std::mutex> state(m_stateLock);
        m_clientInfo = info;
    }
    // If the host listens, nothing is sent from here and the reply is the host's to make;
    // otherwise the server information goes out at once.
    if (!clientInfoReceived.isEmpty())
        raise(clientInfoReceived);
    else
        sendServerInfo();
    return kVResultOK;
}

VResult KTPServer::handleSessionList()
{
    KTPMessageSessionList record;
    record.sessions = m_sessions ? m_sessions : VArray::array();
    if (m_sessions && m_sessions->count() > 0) {
        VSmartPtr<VString> description = m_sessions->description();
        logMessage(kModule, this, 3, "session list: %s", description ? description->UTF8String() : "");
    } else {
        logMessage(kModule, this, 3, "session list: empty");
    }
    (void)sendRecord(kKTPRecordSessionList, record);
    return kVResultOK;
}

VResult KTPServer::handleSelectSession(const uint8_t* body, uint64_t length)
{
    KTPMessageSelectSession record;
    VReadByteBuffer reader { body, length, 0 };
    V_RETURN_IF_FAILED(record.decode(reader));
    // The answer is 0 when there is no list or the record names no session, since there is nothing
    // to compare with; the selection then stays as it was. With a list of sessions A and B, a
    // request for B gives 0 and is stored, while a request for C leaves the -1 set below.
    int64_t result = 0;
    if (m_sessions && record.sessionID) {
        result = -1;
        for (int64_t i = 0; i < m_sessions->count(); ++i) {
            VSmartPtr<VDictionary> session = m_sessions->objectAtIndex(i).cast<VDictionary>();
            if (!session)
                continue;
            VSmartPtr<VString> identifier = session->stringForKey(VSTR("sessionID"));
            if (!VObject::isEqualObjects(identifier.get(), record.sessionID.get()))
                continue;
            m_selectedSession = record.sessionID;
            VSmartPtr<VString> description = session->description();
            logMessage(kModule, this, 3, "selecting session %s", description ? description->UTF8String() : "");
            result = 0;
            // The flag set here decides what stopProxy tells the viewer when the agent goes away:
            // a virtual or RDP session is reported as finished, any other as a session change
            // after which channels can be opened again.
            if (VObject::isEqualObjects(record.sessionID.get(), VSTR("__newSession__"))) {
                logMessage(kModule, this, 3, "it is virtual Mac session");
                m_virtualOrRDPSession = true;
            } else if (!VObject::isEqualObjects(record.sessionID.get(), VSTR("__console__"))
                && !session->boolForKey(VSTR("isConsole"))) {
                logMessage(kModule, this, 3, "it is virtual or RDP session - %s", record.sessionID->UTF8String());
                m_virtualOrRDPSession = true;
            }
            break;
        }
    }
    logMessage(kModule, this, 3, "processed SessSel, session: %s, result: %d.",
        record.sessionID ? record.sessionID->UTF8String() : "(null)", int(result));
    KTPMessageSelectSessionResult answer;
    answer.result = result;
    (void)sendRecord(kKTPRecordSelectSessionResult, answer);
    return kVResultOK;
}

VResult KTPServer::handleAuthenticationRecord(int32_t type, const uint8_t* body, uint64_t length)
{
    switch (type) {
    case kKTPRecordIntent:
        return handleIntent(body, length);
    case kKTPRecordAuthRequest:
        return handleAuthRequest(body, length);
    default:
        return handleDHAnswer(type, body, length);
    }
}

VResult KTPServer::handleIntent(const uint8_t* body, uint64_t length)
{
    KTPMessageIntent record;
    VReadByteBuffer reader { body, length, 0 };
    V_RETURN_IF_FAILED(record.decode(reader));
    // Only the first byte counts, and an empty record leaves the earlier intent standing. The
    // intent is later copied into the credentials and shapes both the methods offered and the
    // limits given to the agent.
    if (!record.bytes.empty())
        m_intent = record.bytes[0];
    if (m_intent == kKTPIntentRemoteControl && !m_params->remoteControlAllowed()) {
        (void)sendError(kVResultNoPermission, "RC intent is disabled");
        return kVResultOK;
    }
    if (m_intent == kKTPIntentFileTransfer && !m_params->fileTransferAllowed()) {
        (void)sendError(kVResultNoPermission, "FT intent is disabled");
        return kVResultOK;
    }
    // A host that listens answers later through sendAuthMethods, with a negative code to refuse.
    // Without a listener the methods go out right away.
    if (!intentReceived.isEmpty())
        raise(intentReceived);
    else
        sendAuthMethods(0, nullptr);
    return kVResultOK;
}

// Builds the list of methods from the parameters, fits it to this viewer and sends it. The same
// list stays in m_methods, and handleAuthRequest accepts nothing outside it. A negative code sends
// the error instead and leaves m_methodsSent as it was, so a first request after that is refused.
void KTPServer::sendAuthMethods(int32_t code, const char* text)
{
    VOutboxLocker locker(m_lock);
    if (code < 0) {
        (void)sendError(code, text);
        return;
    }
    m_methods.clear();
    if (VSmartPtr<VArray> list = m_params->authMethods()) {
        for (int64_t i = 0; i < list->count(); ++i) {
            if (VSmartPtr<VNumber> number = list->objectAtIndex(i).cast<VNumber>())
                m_methods.push_back(number->intValue());
        }
    }
    auto remove = [this](int32_t method) { std::erase(m_methods, method); };
    auto contains = [this](int32_t method) {
        return std::find(m_methods.begin(), m_methods.end(), method) != m_methods.end();
    };
    if (!m_varintFraming) {
        logMessage(kModule, this, 3, "Old client, removing session token auth");
        remove(KTPServerAuthCredentials::kMethodSessionToken);
    }
    // For file transfer the two questions about remote viewing give way to one about files: an
    // offer of password, ask for remote control and ask for view only becomes password and ask for
    // file transfer. Without the remote control question in the list nothing is replaced.
    if (m_intent == kKTPIntentFileTransfer && contains(KTPServerAuthCredentials::kMethodAskRemoteControl)) {
        remove(KTPServerAuthCredentials::kMethodAskRemoteControl);
        remove(KTPServerAuthCredentials::kMethodAskViewOnly);
        m_methods.push_back(KTPServerAuthCredentials::kMethodAskFileTransfer);
    }
    m_methodsSent = true;
    KTPMessageAuthMethods record;
    for (int32_t method : m_methods)
        record.methods.push_back(uint8_t(method));
    (void)sendRecord(kKTPRecordAuthMethods, record);
}

// Sends the error and returns kVResultFail, which onPacket turns into the end of the session. A
// null log line only leaves out the log entry.
VResult KTPServer::refuseMethod(const char* logLine)
{
    if (logLine)
        logMessage(kModule, this, 1, "%s", logLine);
    (void)sendError(kErrorWrongAuthMethod, "Wrong auth method");
    // The session ends at once: the error must leave before the stop
    // discards what the write-behind buffer still holds.
    writeViewerRecords(true);
    // Draining the queue hands the error to the sending half, whose channel 0 stream may buffer it
    // further. The flush is skipped for a stream that does not offer one.
    if (VSmartPtr<VOutputStream> channel0 = m_dest ? m_dest->channel0Stream() : nullptr) {
        if (MOutputStreamFlush* flushing = vCast<MOutputStreamFlush>(channel0.get()))
            (void)flushing->flush();
    }
    return kVResultFail;
}

VResult KTPServer::sendChallenge(KTPServerAuthDH* exchange)
{
    KTPMessageAuthChallenge challenge;
    V_RETURN_IF_FAILED(exchange->makeChallenge(challenge));
    return sendRecord(kKTPRecordAuthChallenge, challenge);
}

// Takes the viewer's choice and goes one of three ways: the password method gets a challenge of
// the first version, the methods of the second exchange get one of the second version, and what an
// older viewer may use without an exchange goes to the host at once. A method that was not
// offered, or a request before the offer, ends the session.
VResult KTPServer::handleAuthRequest(const uint8_t* body, uint64_t length)
{
    using Credentials = KTPServerAuthCredentials;
    KTPMessageAuthRequest record;
    VReadByteBuffer reader { body, length, 0 };
    V_RETURN_IF_FAILED(record.decode(reader));
    const int32_t method = record.method;
    auto offered = [this](int32_t candidate) {
        return std::find(m_methods.begin(), m_methods.end(), candidate) != m_methods.end();
    };
    if (!m_methodsSent || !offered(method))
        return refuseMethod(nullptr);
    m_requestedMethod = method;
    logMessage(kModule, this, 3, "client request %d auth", int(method));

    if (method == Credentials::kMethodPassword) {
        m_dh = newObject<KTPServerAuthDH>();
        return sendChallenge(m_dh.get());
    }
    // The set depends on the viewer. Ask for view only, for example, gets a challenge when the
    // viewer is new but goes straight to the host when it is old. Access code, system account and
    // session token need the exchange in both cases.
    const bool secondExchange = m_newClient
        ? (method == Credentials::kMethodNone || Credentials::isAskTheUserMethod(method)
            || method == Credentials::kMethodAccessCode || method == Credentials::kMethodSystemAccount
            || method == Credentials::kMethodSessionToken)
        : (method == Credentials::kMethodAccessCode || method == Credentials::kMethodSystemAccount
            || method == Credentials::kMethodSessionToken);
    if (secondExchange) {
        m_dh2 = newObject<KTPServerAuthDH2>();
        return sendChallenge(m_dh2.get());
    }
    if (m_newClient)
        return refuseMethod("wrong auth requested");
    // An old client's methods without an exchange: the host decides at once.
    VSmartPtr<Credentials> credentials;
    if (!offered(Credentials::kMethodNone) && method != Credentials::kMethodNone) {
        if (!Credentials::isAskTheUserMethod(method))
            return refuseMethod("wrong auth requested");
        credentials = makeCredentials(method);
        credentials->setUserInfo(m_params->userInfo());
    } else {
        credentials = makeCredentials(method);
    }
    presentCredentials(credentials);
    return kVResultOK;
}

VSmartPtr<KTPServerAuthCredentials> KTPServer::makeCredentials(int32_t type)
{
    return newObject<KTPServerAuthCredentials>(type, m_intent);
}

// The credentials are stored before the host hears of them, because a host may answer from inside
// the call, and answerAskAuth and sendServerInfo read the member.
void KTPServer::presentCredentials(const VSmartPtr<KTPServerAuthCredentials>& credentials)
{
    m_credentials = credentials;
    raise(authRequested, credentials);
}

namespace {

// A field of the exchange as text: UTF-8 up to its first zero byte.
VSmartPtr<VString> fieldText(const VSmartPtr<VData>& field)
{
    if (!field)
        return nullptr;
    const uint8_t* bytes = field->bytes();
    // A field holding b, o, b, 0 and anything after it gives the text bob. Without a zero byte the
    // whole field is taken, so the result does not rely on a terminator.
    const void* zero = memchr(bytes, 0, field->length());
    uint64_t length = zero ? uint64_t(static_cast<const uint8_t*>(zero) - bytes) : field->length();
    return VString::stringWithBytes(bytes, length, kVStringEncodingUTF8);
}

}

// Recovers the two fields from the viewer's answer with the exchange that made the challenge,
// turns them into credentials for the requested method and presents them to the host. The server
// does not judge them here; the verdict comes back through answerAskAuth or sendAuthResult.
VResult KTPServer::handleDHAnswer(int32_t type, const uint8_t* body, uint64_t length)
{
    using Credentials = KTPServerAuthCredentials;
    const bool second = type == kKTPRecordDHChallenge2;
    // Set before anything is checked, so an answer that is malformed or does not match a challenge
    // uses up the attempt as well.
    m_authAttempted = true;
    logMessage(kModule, this, 3, "got client DH challenge v2 %d", int(second));
    VSmartPtr<VData> first;
    VSmartPtr<VData> secondField;
    // An answer is only good for the challenge of its own version.
    if (second) {
        if (!m_dh2) {
            logMessage(kModule, this, 1, "no second-version challenge was sent");
            return kVResultFail;
        }
        KTPMessageDHChallenge2 answer;
        VReadByteBuffer reader { body, length, 0 };
        V_RETURN_IF_FAILED(answer.decode(reader));
        VResult result = m_dh2->recoverCredentials(answer, &first, &secondField);
        // Wiped before the result is looked at, so the received bytes are cleared on the failing
        // path too. The first-version branch keeps the same order.
        OPENSSL_cleanse(answer.bytes.data(), answer.bytes.size());
        V_RETURN_IF_FAILED(result);
    } else {
        if (!m_dh) {
            logMessage(kModule, this, 1, "no first-version challenge was sent");
            return kVResultFail;
        }
        // Checked ahead of the decoding, so a short body is reported as insufficient data.
        if (length < KTPServerAuthDH::kAnswerLength)
            return kVResultInsufficientData;
        KTPMessageDHChallenge answer;
        VReadByteBuffer reader { body, length, 0 };
        V_RETURN_IF_FAILED(answer.decode(reader));
        VResult result = m_dh->recoverCredentials(answer, &first, &secondField);
        OPENSSL_cleanse(answer.ciphertext, sizeof(answer.ciphertext));
        V_RETURN_IF_FAILED(result);
    }
    VSmartPtr<Credentials> credentials = makeCredentials(m_requestedMethod);
    switch (m_requestedMethod) {
    case Credentials::kMethodPassword:
    case Credentials::kMethodAccessCode:
    case Credentials::kMethodSystemAccount:
        credentials->setLogin(fieldText(first));
        credentials->setSecret(fieldText(secondField));
        break;
    case Credentials::kMethodAskViewOnly:
    case Credentials::kMethodAskRemoteControl:
    case Credentials::kMethodAskFileTransfer:
        credentials->setUserInfo(m_params->userInfo());
        break;
    case Credentials::kMethodSessionToken:
        // The token is kept as raw data. Passing it through fieldText would cut it at its first
        // zero byte, which a random token may well contain.
        credentials->setToken(secondField);
        break;
    default:
        break;
    }
    presentCredentials(credentials);
    return kVResultOK;
}

// Reports the verdict to the viewer. Only result 0 carries the token and marks the session as
// authenticated, which opens the gates in handleControlMessage; any other value leaves both as
// they were.
void KTPServer::sendAuthResult(int32_t result)
{
    VOutboxLocker locker(m_lock);
    logMessage(kModule, this, 3, "sending auth result to remote: %d", int(result));
    KTPMessageAuthResult record;
    record.result = result;
    if (result == 0) {
        record.hasToken = true;
        memcpy(record.token, m_sessionSecret, sizeof(record.token));
        m_authenticated = true;
    }
    (void)sendRecord(kKTPRecordAuthResult, record);
    // sendRecord has already encoded the record into the queue, so the local copy is no longer
    // needed.
    OPENSSL_cleanse(record.token, sizeof(record.token));
}

// The host's answer to authRequested. In the user server it goes back to the service over the link
// and the session list is not used. Elsewhere the list is kept for the viewer to choose from, and
// the result goes to the viewer unless an agent must be started first. After a stop the answer is
// dropped.
void KTPServer::answerAskAuth(int32_t result, const VSmartPtr<VArray>& sessions, bool needStartUserAgent)
{
    VOutboxLocker locker(m_lock);
    if (m_stopped)
        return;
    if (m_mode == kModeUserServer) {
        if (result == 0)
            m_authenticated = true;
        if (m_dest)
            (void)m_dest->sendAskAuthResult(result);
        return;
    }
    m_sessions = sessions;
    // The viewer gets no result yet: it follows from continueAfterAskAuth once the host has the
    // agent running and the user's answer.
    if (result == kAuthResultStartUserAgent) {
        logMessage(kModule, this, 3, "starting user agent (for ask auth)");
        raise(userAgentNeeded, m_credentials, VSmartPtr<VString>());
        return;
    }
    if (result == 0)
        m_authTime = now();
    // Read when the next channel has to go to the agent: onOpenChannel then asks the host for an
    // agent before it connects.
    m_needStartUserAgent = needStartUserAgent;
    sendAuthResult(result);
}

// Picks up what waited for the agent: first the verdict of the asked user, if the method was one
// that asks, then the paused reading, then the pending channel. The resume is made with the lock
// let go of, as the reader may at once deliver a packet that needs it.
void KTPServer::continueAfterAskAuth(int32_t result)
{
    VSmartPtr<KTPTransportSrc> src;
    {
        VOutboxLocker locker(m_lock);
        if (m_credentials && KTPServerAuthCredentials::isAskTheUserMethod(m_credentials->type())) {
            if (result == 0)
                m_authTime = now();
            sendAuthResult(result);
        }
        src = m_src;
    }
    // The receive side was paused while the agent was being started.
    if (src)
        src->resume();
    // The channel open that waited for the agent goes to it now.
    VOutboxLocker locker(m_lock);
    // A pending channel of -1 means that none waits, for instance because connectProxy has already
    // taken it.
    if (!m_stopped && m_mode == kModeService && m_pendingChannel > 0)
        connectProxy();
}

// Relays and the virtual dispatcher belong to later steps; until then each
// request is read and refused with -1.
VResult KTPServer::handleSessionRecord(int32_t type, const uint8_t* body, uint64_t length)
{
    switch (type) {
    case kKTPRecordStartRelay:
        return handleStartRelay(body, length);
    case kKTPRecordStartEncryption:
    case kKTPRecordStartEncryption2:
        return handleStartEncryption(type, body, length);
    default:
        return handleVirtualDispatcher();
    }
}

// Hands the raw streams to a dispatcher that carries several sockets over them. Port 0 becomes the
// new control connection and port 1 the socket on which relays are accepted. Reading is paused and
// the sending half detached first, since from then on the bytes on the streams belong to the
// dispatcher; channelZeroAccepted sets both going again on the new connection.
VResult KTPServer::handleVirtualDispatcher()
{
    logMessage(kModule, this, 3, "client request virtual dispatcher");
    KTPMessageVirtualDispatcher answer;
    answer.result = kVResultOK;
    (void)sendRecord(kKTPRecordVirtualDispatcherResult, answer);
    if (m_src)
        m_src->pause();
    // The answer leaves before the dispatcher writes its first frame.
    writeViewerRecords(true);
    if (m_dest)
        m_dest->replaceOutputStream(nullptr, false);
    logMessage(kModule, this, 3, "starting virtualdispatcher");
    m_dispatcher = VSocketDispatcherVirtual::create(m_input, m_output);
    // Both ports listen before the dispatcher reads, so a peer that connects
    // as soon as it has the answer is not turned away.
    m_channelZeroSocket = m_dispatcher->createSocket(0);
    if (!m_channelZeroSocket || m_channelZeroSocket->listen(1) < 0) {
        // The failure is reported here already, so the record itself counts as handled.
        failWithError(kVResultFail);
        return kVResultOK;
    }
    (void)m_channelZeroSocket->acceptAsync(m_runLoop,
        vNetListener<VSmartPtr<VServerSocket>, int32_t, VSmartPtr<VSocket>>(this, &KTPServer::channelZeroAccepted),
        "KTPServer Channel Zero");
    VSmartPtr<VSocketVirtual> relays = m_dispatcher->createSocket(1);
    // The former listening socket is cancelled only when its replacement is listening; if the
    // relay port cannot be had, the old one stays in use.
    if (relays && relays->listen(-1) >= 0) {
        if (m_listeningSocket)
            m_listeningSocket->cancel();
        m_listeningSocket = relays;
    }
    m_dispatcher->start();
    return kVResultOK;
}

// From here the control records travel over the accepted socket. The receiving half gets its new
// stream before it is resumed, so it never reads from the streams that the dispatcher now owns. A
// failed accept ends the session, because no control connection would be left.
void KTPServer::channelZeroAccepted(VSmartPtr<VServerSocket>, int32_t result, VSmartPtr<VSocket> socket)
{
    VOutboxLocker locker(m_lock);
    m_channelZeroSocket = nullptr;
    if (m_stopped)
        return;
    if (result < 0 || !socket) {
        logMessage(kModule, this, 2, "channel zero accept error");
        failWithError(result < 0 ? result : kVResultFail);
        return;
    }
    logMessage(kModule, this, 3, "channel zero accepted");
    m_input = VSocketInputStream::create(socket);
    m_output = VSocketOutputStream::create(socket);
    writeViewerRecords(true);
    if (m_dest)
        m_dest->replaceOutputStream(m_output, false);
    if (m_src) {
        m_src->replaceStreams(m_input);
        m_src->resume();
    }
}

// Checks a relay request and answers it before any byte is relayed. A refusal is an answer with an
// error result and the session goes on. A granted relay either waits for a further connection on
// the listening socket or, in place, takes over the session's own streams.
VResult KTPServer::handleStartRelay(const uint8_t* body, uint64_t length)
{
    KTPStartRelayRequest request;
    V_RETURN_IF_FAILED(request.read(body, length));
    logMessage(kModule, this, 3, "Got client start relay to :%d, in place %d, encryption %d", int(request.port),
        int(request.inPlace), int(request.encryption));
    KTPMessageStartRelay answer;
    // Only an authenticated peer is relayed, and only to a service the host
    // reports; the agent's user server trusts its peer, the service.
    bool trusted = m_authenticated || m_mode == kModeUserServer;
    const std::vector<uint16_t>& ports = m_params->localServicePorts();
    // The port must be one of those the host listed. With 5900 as the only entry, a request for
    // 5901 is refused even to an authenticated peer.
    bool listed = std::find(ports.begin(), ports.end(), request.port) != ports.end();
    if (!trusted || !listed) {
        logMessage(kModule, this, 1, "relay to :%d refused", int(request.port));
        answer.result = kErrorAuthentication;
        return sendRecord(kKTPRecordStartRelayResult, answer);
    }
    VSmartPtr<VData> key = m_params->key();
    if (request.encryption == 1 && !key) {
        logMessage(kModule, this, 1, "encrypted relay without a key refused");
        answer.result = kVResultFail;
        return sendRecord(kKTPRecordStartRelayResult, answer);
    }
    if (!request.inPlace && !vCast<VServerSocket>(m_listeningSocket.get())) {
        logMessage(kModule, this, 1, "no listening socket for the relay");
        answer.result = kVResultFail;
        return sendRecord(kKTPRecordStartRelayResult, answer);
    }
    answer.result = kVResultOK;
    answer.encrypted = request.encryption == 1;
    // Kept in members because startRelay runs later, from the accept or from the run loop, when
    // the request is gone.
    m_relayPort = request.port;
    m_relayEncryption = request.encryption;
    if (!request.inPlace) {
        auto* listening = vCast<VServerSocket>(m_listeningSocket.get());
        (void)listening->acceptAsync(m_runLoop,
            vNetListener<VSmartPtr<VServerSocket>, int32_t, VSmartPtr<VSocket>>(this, &KTPServer::relayAccepted),
            "KTPServer client relay accept");
        return sendRecord(kKTPRecordStartRelayResult, answer);
    }
    (void)sendRecord(kKTPRecordStartRelayResult, answer);
    // The receiving half lets go of the stream before the relay starts, otherwise both would read
    // from it and each would miss part of the bytes. The streams themselves live on in m_input and
    // m_output.
    if (m_src)
        m_src->dropStream();
    logMessage(kModule, this, 3, "starting in place relay");
    VSmartPtr<VInputStream> input = m_input;
    VSmartPtr<VOutputStream> output = m_output;
    // The answer leaves before the relay takes the stream.
    writeViewerRecords(true);
    if (m_dest)
        m_dest->replaceOutputStream(nullptr, false);
    // The relay has to be started on the run loop's thread, while this record is handled on the
    // thread that read it.
    m_runLoop->performSelector(
        VSelectorWithTarget::create(this, &KTPServer::startRelay, input, output, true), false);
    return kVResultOK;
}

// A failed accept ends the whole session, unlike a relay that fails after it was accepted, which
// acceptedRelayFailed removes by itself.
void KTPServer::relayAccepted(VSmartPtr<VServerSocket>, int32_t result, VSmartPtr<VSocket> socket)
{
    VOutboxLocker locker(m_lock);
    if (m_stopped)
        return;
    if (result < 0 || !socket) {
        logMessage(kModule, this, 2, "relay accept fail");
        failWithError(result < 0 ? result : kVResultFail);
        return;
    }
    VSmartPtr<VSocketEndpoint> peer = socket->peerEndpoint();
    VSmartPtr<VString> description = peer ? peer->description() : nullptr;
    logMessage(kModule, this, 3, "relay accept %s", description ? description->UTF8String() : "");
    startRelay(VSocketInputStream::create(socket), VSocketOutputStream::create(socket), false);
}

void KTPServer::startRelay(VSmartPtr<VInputStream> input, VSmartPtr<VOutputStream> output, bool inPlace)
{
    VOutboxLocker locker(m_lock);
    if (m_stopped)
        return;
    VSmartPtr<KTPRelayServer> relay =
        newObject<KTPRelayServer>(m_runLoop, input, output, m_relayPort, m_relayEncryption, m_params->key(), false);
    // The two kinds of relay fail differently: an in-place relay uses the session's own streams,
    // so its end is the end of the session, while an accepted one has a connection of its own. The
    // listener and the entry in the list come before the start, as the handlers ignore a relay
    // that is not listed.
    relay->failure.addMemberListener(this, inPlace ? &KTPServer::inPlaceRelayFailed : &KTPServer::acceptedRelayFailed);
    m_relays->addObject(relay.get());
    updateFirstRelayPort();
    // Its start may fail at once, which it reports through its listener: a
    // stop that comes first leaves it unstarted.
    m_lock.defer([relay] { relay->start(); });
    m_authTime = now();
    notifySessionActive(false);
}

void KTPServer::acceptedRelayFailed(KTPRelayServer* relay, int32_t)
{
    VOutboxLocker locker(m_lock);
    // A relay let go of meanwhile is heard no more.
    if (!m_relays->containsObject(relay))
        return;
    logMessage(kModule, this, 1, "relay %p did fail, not in place, continuing", static_cast<void*>(relay));
    // Held across the removal, since the array may have the last other reference while the caller
    // is still inside the relay's failure call.
    VSmartPtr<KTPRelayServer> hold(relay);
    retireAfterRelease(hold);
    m_relays->removeObject(relay);
    updateFirstRelayPort();
}

void KTPServer::inPlaceRelayFailed(KTPRelayServer* relay, int32_t code)
{
    // The failure's listeners may let go of this server before the lock is
    // given back.
    VSmartPtr<KTPServer> protectedThis(this);
    VOutboxLocker locker(m_lock);
    if (!m_relays->containsObject(relay))
        return;
    logMessage(kModule, this, 1, "relay %p did fail, in place, stopping server", static_cast<void*>(relay));
    VSmartPtr<KTPRelayServer> hold(relay);
    retireAfterRelease(hold);
    // Taken off the list before failWithError, so stopOnce does not retire the same relay once
    // more.
    m_relays->removeObject(relay);
    updateFirstRelayPort();
    failWithError(code);
}

// Relays to ports 22 and 5900, added in that order, give 22; when the first one goes the value
// becomes 5900, and with none left it is 0. It must be called after each change of the list, as
// relayPort reads the stored number without the lock.
void KTPServer::updateFirstRelayPort()
{
    m_firstRelayPort = m_relays->count() ? static_cast<KTPRelayServer*>(m_relays->rawObjectAtIndex(0))->port() : 0;
}

bool KTPServer::lockAvailable()
{
    std::lock_guard<std::mutex> state(m_stateLock);
    return m_lockAvailable;
}

uint16_t KTPServer::relayPort() { return m_firstRelayPort.load(); }

// Chooses a key, answers the request and then switches. The key from the parameters comes first,
// then the one derived in the second authentication exchange. Without a usable key, or for a kind
// other than 1, the answer carries a failure and the session goes on as it was.
VResult KTPServer::handleStartEncryption(int32_t type, const uint8_t* body, uint64_t length)
{
    KTPStartEncryptionRequest request;
    V_RETURN_IF_FAILED(request.read(body, length));
    m_encryptionKind = request.kind;
    logMessage(kModule, this, 3, "Got client start encryption %d", int(request.kind));

    VSmartPtr<VData> key = m_params->key();
    if (!key && m_dh2 && m_dh2->hasDerivedKey()) {
        logMessage(kModule, this, 3, "reusing auth key");
        key = m_dh2->derivedKey();
    } else if (!key) {
        logMessage(kModule, this, 3, "no auth key");
    }
    // The record streams take a 16-byte AES key.
    if (key && key->length() < KTPServerAuthDH::kKeyLength) {
        logMessage(kModule, this, 1, "encryption key of %llu bytes", (unsigned long long)key->length());
        // A key that is too short is treated like a missing one: with 10 bytes the viewer gets a
        // failure answer and nothing is switched.
        key = nullptr;
    }
    bool switchOn = key && request.kind == 1;
    VSmartPtr<VSocketVUDP> udp;
    if (switchOn && m_dest) {
        VSmartPtr<MMultichannelDest> multichannel = m_dest->multichannelDest();
        if (type == kKTPRecordStartEncryption2 && multichannel)
            udp = VSmartPtr<VSocketVUDP>(vCast<VSocketVUDP>(multichannel->object()));
        // The own writer keeps the stream it was made with, so a switch
        // after multichannel mode would cut the writer's packets in two.
        if (!udp && m_dest->multichannelWriter()) {
            logMessage(kModule, this, 1, "cannot start encryption under the multichannel writer");
            switchOn = false;
        }
    }
    // Decryption is on before the answer is sent, because the peer may send enciphered packets as
    // soon as it has read the answer. Encryption of what leaves waits until after the flush below.
    if (udp)
        udp->enableReadEncryption(key);
    KTPMessageStartEncryption answer;
    answer.result = switchOn ? kVResultOK : kVResultFail;
    (void)sendRecord(type == kKTPRecordStartEncryption ? kKTPRecordStartEncryptionResult
                                                        : kKTPRecordStartEncryption2Result,
        answer);
    if (!switchOn)
        return kVResultOK;
    if (udp) {
        // The answer must reach the peer in the clear before anything
        // leaves enciphered; acknowledgements keep coming in meanwhile.
        {
            VOutboxMutex::Release release(m_lock);
            writeViewerRecords(true);
            udp->flush();
        }
        logMessage(kModule, this, 3, "Data flushed");
        udp->enableWriteEncryption(key);
    } else {
        VSmartPtr<VCryptInputStream> input = VCryptInputStream::initWithStream(m_input);
        VSmartPtr<VCryptOutputStream> output = VCryptOutputStream::initWithStream(m_output);
        // Both keys are set before the members change. If either fails, the old streams are still
        // in place and the negative result ends the session through onPacket.
        V_RETURN_IF_FAILED(input->setKey(key.get()));
        V_RETURN_IF_FAILED(output->setKey(key.get()));
        m_input = input;
        m_output = output;
        // The answer leaves in the clear.
        writeViewerRecords(true);
        // By now the queue has been written to the plain stream, so the first byte through the new
        // one is enciphered. m_encrypted follows last and opens the gate for remote control
        // records.
        if (m_dest)
            m_dest->replaceOutputStream(m_output, false);
        if (m_src)
            m_src->replaceStreams(m_input);
    }
    m_encrypted = true;
    return kVResultOK;
}

VResult KTPServer::handleOpenChannel(const uint8_t* body, uint64_t length)
{
    KTPMessageOpenChannel record;
    VReadByteBuffer reader { body, length, 0 };
    V_RETURN_IF_FAILED(record.decode(reader));
    return onOpenChannel(record.channel, record.parameters.data(), record.parameters.size());
}

VResult KTPServer::handleCloseChannel(const uint8_t* body, uint64_t length)
{
    KTPMessageCloseChannel record;
    VReadByteBuffer reader { body, length, 0 };
    V_RETURN_IF_FAILED(record.decode(reader));
    return onCloseChannel(record.channel);
}

// May be called for every channel, since a timer that already has an id is left alone. Pings are
// used only by the service and only if the viewer said that it handles them; otherwise a viewer
// that cannot answer would be timed out.
void KTPServer::startTimersForChannel()
{
    if (m_mode == kModeService && m_pingTimer.id() < 0 && m_clientInfo.handlesType(kKTPRecordPing) && m_runLoop)
        m_pingTimer = m_runLoop->addTimer(vNetListener<VRunLoop*, int32_t>(this, &KTPServer::pingTimerFired),
            kPingInterval, true, "ping");
    if (m_mode != kModeUserServer && m_networkInfoTimer.id() < 0 && m_runLoop) {
        logMessage(kModule, this, 3, "starting network info timer");
        m_networkInfoTimer = m_runLoop->addTimer(
            vNetListener<VRunLoop*, int32_t>(this, &KTPServer::networkInfoTimerFired), kNetworkInfoInterval, true,
            "ni");
    }
}

namespace {

std::string parameterText(const uint8_t* parameters, uint64_t length)
{
    if (!parameters || !length)
        return "(null)";
    return std::string(reinterpret_cast<const char*>(parameters), size_t(length));
}

}

// Acts only on the first step out of the new state, so listeners hear of it once however many
// channels and relays follow, and a closing session is left as it is.
void KTPServer::notifySessionActive(bool flag)
{
    if (m_sessionState != kSessionNew)
        return;
    m_sessionState = kSessionActive;
    raise(sessionStateChanged, flag);
}

// A module that needs no authentication is not refused. For the others the file transfer limit
// comes first and holds even for an authenticated session: a module that does not serve files is
// turned away there before the general question is asked.
bool KTPServer::refusesForMissingAuth(KTPServerModule* module)
{
    if (!module->requiresAuth())
        return false;
    if (m_fileTransferOnly && !module->servesFileTransfer()) {
        logMessage(kModule, this, 2, "%s refused: the session is limited to file transfer", module->className());
        return true;
    }
    return m_authRequiredForRemoteControl && !m_authenticated;
}

void KTPServer::registerModuleChannel(KTPServerModule* module, int64_t channel)
{
    if (m_src)
        m_src->addChannelHandler(channel, module, module);
}

// Brings up a module that has accepted a channel. The failure listener, the receive budget and the
// channel handler are in place before its start, and the open result is queued before it too, so
// the viewer knows the channel before data arrives on it. The module is listed only after its
// start has returned.
void KTPServer::startModule(const VSmartPtr<KTPServerModule>& module, int64_t channel)
{
    module->failureSignal.addMemberListener(this, &KTPServer::onModuleFailure);
    module->setReceiveBudget(m_receiveBudget);
    registerModuleChannel(module.get(), channel);
    KTPMessageOpenChannelResult answer;
    answer.channel = channel;
    answer.error = kVResultOK;
    (void)sendRecord(kKTPRecordOpenChannelResult, answer);
    VSmartPtr<KTPChannelParams> params = newObject<KTPChannelParams>(m_params, channel, m_src, m_dest, m_runLoop);
    {
        // A start may wait for threads of the module's own, which may call
        // into this server. The channel's bytes come on this thread, once
        // this open is done.
        VOutboxMutex::Release release(m_lock);
        // The open result leaves before the channel's first data.
        writeViewerRecords(true);
        module->start(params);
    }
    // The lock was free during the start, so a stop may have run and gone through the list without
    // finding this module. It is stopped here instead.
    if (m_stopped) {
        // Stopped meanwhile, before the module was listed.
        retireAfterRelease(module);
        return;
    }
    m_modules->addObject(module.get());
    raise(channelOpened);
    if (m_mode == kModeUserServer && m_dest) {
        if (VSmartPtr<MMultichannelDest> multichannel = m_dest->multichannelDest()) {
            VSmartPtr<VOutputStream> stream = multichannel->streamForChannel(uint64_t(channel));
            if (auto* priority = stream ? vCast<MStreamPriority>(stream.get()) : nullptr)
                (void)m_dest->sendChannelPriority(channel, priority->priority());
        }
    }
    if (module->requiresAuth()) {
        notifySessionActive(true);
        // Asked for once per session: the answer supplies the agent with the figures of the
        // viewer's connection, which only the service can see.
        if (m_mode == kModeUserServer && !m_netInfoRequested && m_dest) {
            m_netInfoRequested = true;
            logMessage(kModule, this, 3, "requesting net info");
            (void)m_dest->requestNetInfo(kModuleNetInfoInterval);
        }
    }
}

VResult KTPServer::sendOpenResult(int64_t channel, int32_t error)
{
    KTPMessageOpenChannelResult answer;
    answer.channel = channel;
    answer.error = error;
    return sendRecord(kKTPRecordOpenChannelResult, answer);
}

// Finds somebody to serve a channel: a running module, then a new one from the class factory, then
// the agent if this is the service. Refusals go to the viewer as an open result with an error and
// do not end the session, so the return value is kVResultOK on each path.
VResult KTPServer::onOpenChannel(int64_t channel, const uint8_t* parameters, uint64_t length)
{
    VOutboxLocker locker(m_lock);
    if (m_stopped)
        return kVResultOK;
    startTimersForChannel();
    // Channel 0 carries the control records, and the numbers below it are
    // no channels at all.
    if (channel <= 0) {
        logMessage(kModule, this, 1, "open of channel %lld refused", (long long)channel);
        (void)sendOpenResult(channel, kVResultFail);
        return kVResultOK;
    }
    // The text serves only the log line written when the channel is closed.
    m_channelParameters[channel] = parameterText(parameters, length);

    // A module already running may take another channel. Its accept takes
    // its lock, which its own threads may hold while they call into this
    // server: it is asked with this lock let go of.
    std::vector<VSmartPtr<KTPServerModule>> running;
    // A copy of the list with its own references, because the list may change and modules may be
    // let go of while the lock is free for the calls to accept.
    for (int64_t i = 0; i < m_modules->count(); ++i)
        running.emplace_back(static_cast<KTPServerModule*>(m_modules->rawObjectAtIndex(i)));
    VSmartPtr<KTPServerModule> taker;
    if (!running.empty()) {
        VOutboxMutex::Release release(m_lock);
        for (const VSmartPtr<KTPServerModule>& module : running) {
            if (module->accept(channel, parameters, length)) {
                taker = module;
                break;
            }
        }
    }
    if (m_stopped)
        return kVResultOK;
    if (taker) {
        int32_t error = kVResultOK;
        // The taker was asked without the lock, so it may have been removed since. It gets the
        // channel only if it is still listed; otherwise the viewer is told that the open failed.
        if (refusesForMissingAuth(taker.get()))
            error = kErrorAuthentication;
        else if (m_modules->containsObject(taker.get()))
            registerModuleChannel(taker.get(), channel);
        else
            error = kVResultFail;
        (void)sendOpenResult(channel, error);
        return kVResultOK;
    }

    bool handled = false;
    int32_t count = VClassFactory::count<KTPServerModule>();
    for (int32_t i = 0; i < count && !handled; ++i) {
        VSmartPtr<KTPServerModule> module = VClassFactory::create<KTPServerModule>(i);
        if (!module)
            continue;
        logMessage(kModule, this, 3, "trying %s", module->className());
        // Made here, the module is known to no thread but this one.
        if (!module->accept(channel, parameters, length))
            continue;
        if (refusesForMissingAuth(module.get())) {
            logMessage(kModule, this, 2, "RC channel requiring auth, but no auth, telling no permission");
            (void)sendOpenResult(channel, kErrorAuthentication);
            return kVResultOK;
        }
        // The service does not run such a module itself. Leaving the loop with handled still false
        // leads to the branch below that passes the channel to the agent.
        if (module->requiresAuth() && m_mode == kModeService) {
            logMessage(kModule, this, 3, "RC channel in service, passing to agent");
            break;
        }
        startModule(module, channel);
        handled = true;
    }

    if (m_mode != kModeUserServer) {
        startTimersForChannel();
        if (!m_acksRequested && m_dest && !m_dest->socketMultiplexes()) {
            m_acksRequested = true;
            logMessage(kModule, this, 3, "requesting acks");
            (void)m_dest->requestAcks(kAckRequestInterval);
        }
    }
    if (handled)
        return kVResultOK;
    // The check leaves room for two variable-length integers at their longest besides the
    // parameters, so that the whole record stays within 65535 bytes.
    if (m_mode == kModeService) {
        // The link to the agent frames records with a 16-bit length.
        if (length + 2 * kVarIntMaxLength > 0xffff) {
            logMessage(kModule, this, 1, "channel open of %llu bytes too long for the agent", (unsigned long long)length);
            (void)sendOpenResult(channel, kVResultFail);
            return kVResultOK;
        }
        // One open can wait at a time. The parameters are copied, as the record's buffer does not
        // outlast this call while the connection may come much later, from continueAfterAskAuth.
        m_pendingChannel = channel;
        m_pendingParameters.assign(parameters, parameters + length);
        if (m_needStartUserAgent) {
            logMessage(kModule, this, 3, "need start user agent");
            // Cleared so that the next channel goes straight to the agent; stopProxy sets it again
            // when the user's session has changed.
            m_needStartUserAgent = false;
            // Paused before the host hears of it: a host whose agent already
            // runs continues from inside the call, and its resume must find
            // the receive side paused.
            if (m_src)
                m_src->pause();
            raise(userAgentNeeded, m_credentials, m_selectedSession);
        } else {
            logMessage(kModule, this, 3, "passing channel open to proxy");
            connectProxy();
        }
        return kVResultOK;
    }
    (void)sendOpenResult(channel, kVResultFail);
    return kVResultOK;
}

// Works out who serves the channel from the owner kept by the receiving half. One of the agent's
// channels is closed by a message over the link, which itself stays up; a module is taken off the
// list and stopped. The owner is looked up before the handler is removed, because the removal
// would lose it.
VResult KTPServer::onCloseChannel(int64_t channel)
{
    VOutboxLocker locker(m_lock);
    if (!m_src)
        return kVResultOK;
    VSmartPtr<KTPTransportChannelInfo> info = m_src->channelInfo(channel);
    if (info) {
        auto found = m_channelParameters.find(channel);
        logMessage(kModule, this, 2, "Request to close channel %lld (%s)", (long long)channel,
            found != m_channelParameters.end() ? found->second.c_str() : "(null)");
        if (m_proxyR2U && info->owner.get() == m_proxyR2U.get()) {
            sendToAgent([channel](KTPServerUserProxyR2U* link) { (void)link->closeChannel(channel); });
        } else if (auto* module = info->owner ? vCast<KTPServerModule>(info->owner.get()) : nullptr) {
            VSmartPtr<KTPServerModule> hold(module);
            m_modules->removeObject(module);
            retireAfterRelease(hold);
        }
    }
    m_channelParameters.erase(channel);
    m_src->removeChannelHandler(channel);
    return kVResultOK;
}

// The host calls this when it knows where the agent listens. With a method that asks the user the
// link is made at once, so that the question can reach the user; otherwise the endpoint is only
// stored and connectProxy uses it for the first channel.
void KTPServer::setProxyEndpoint(const VSmartPtr<VSocketEndpoint>& endpoint)
{
    VOutboxLocker locker(m_lock);
    m_proxyEndpoint = endpoint;
    if (!m_credentials || !KTPServerAuthCredentials::isAskTheUserMethod(m_credentials->type()))
        return;
    // The agent the host found (perhaps of another user after a session
    // change) asks its local user; a link that starts here carries the
    // asked credentials itself.
    bool made = startProxy(true);
    if (!m_proxyR2U) {
        logMessage(kModule, this, 1, "no proxy!!");
        return;
    }
    // A link that ran already, or that another thread made meanwhile, is
    // given them now.
    if (!made && m_credentials)
        sendCredentialsToAgent(m_credentials->type());
}

VSmartPtr<VDictionary> KTPServer::proxyCredentialsInfo()
{
    // The user information is copied before the two limits are added, so the dictionary that the
    // parameters hold stays unchanged.
    VSmartPtr<VDictionary> userInfo = m_params->userInfo();
    VSmartPtr<VMutableDictionary> info = userInfo ? userInfo->mutableCopy().cast<VMutableDictionary>()
                                                  : VMutableDictionary::dictionary();
    if (!info)
        info = VMutableDictionary::dictionary();
    bool observe = m_params->observeMode()
        || (m_credentials && m_credentials->type() == KTPServerAuthCredentials::kMethodAskViewOnly);
    // The agent reads this in onCredentials. With the file transfer intent the value is false, the
    // agent sets m_fileTransferOnly, and refusesForMissingAuth then turns away modules that need
    // authentication but do not serve files.
    bool remoteControl = m_params->remoteControlAllowed() && m_intent != kKTPIntentFileTransfer;
    info->setObjectForKey(VNumber::numberWithBool(observe), VSTR("observeMode"));
    info->setObjectForKey(VNumber::numberWithBool(remoteControl), VSTR("remoteControlAllowed"));
    return info;
}

// Sends one of three things. If the user is still to be asked, or the link was made for asking,
// the method itself goes over. If the session is already let in, or needs no authentication,
// kMethodNone goes over, which makes the agent treat the link as authenticated. In the remaining
// case nothing is sent.
void KTPServer::sendProxyCredentials(bool linkAsks)
{
    if (!m_proxyR2U)
        return;
    bool asking = (linkAsks || !m_authenticated) && m_credentials
        && KTPServerAuthCredentials::isAskTheUserMethod(m_credentials->type());
    if (asking) {
        sendCredentialsToAgent(m_credentials->type());
        return;
    }
    // The service vouches only for a session it let in; the agent refuses
    // what needs authentication on a link without credentials.
    if (m_authenticated || !m_authRequiredForRemoteControl)
        sendCredentialsToAgent(KTPServerAuthCredentials::kMethodNone);
}

void KTPServer::setProxyPeerUser(int64_t user)
{
    VOutboxLocker locker(m_lock);
    // A negative value switches off the comparison in connectToAgent.
    m_proxyPeerUser = user;
}

// Connects to the agent and builds the two directions of the link. True is returned only if this
// call made it; callers that just need a link look at m_proxyR2U, since another thread may have
// made one while the lock was free.
bool KTPServer::startProxy(bool linkAsks)
{
    if (!m_proxyEndpoint) {
        logMessage(kModule, this, 1, "no proxy endpoint!");
        return false;
    }
    if (m_proxyR2U || m_stopped || !m_src || !m_dest)
        return false;
    logMessage(kModule, this, 3, "starting proxy");
    VSmartPtr<VSocket> socket;
    {
        // The connect waits for the agent's socket for up to two seconds:
        // with the lock let go of. What changed meanwhile is looked at after.
        VSmartPtr<VSocketEndpoint> endpoint = m_proxyEndpoint;
        int64_t peerUser = m_proxyPeerUser;
        VOutboxMutex::Release release(m_lock);
        socket = connectToAgent(endpoint, peerUser);
    }
    if (!socket)
        return false;
    // The same conditions as before the connect are checked again. If a stop or another link came
    // first, the new socket is of no use and is cancelled.
    if (m_proxyR2U || m_stopped || !m_src || !m_dest) {
        socket->cancel();
        return false;
    }
    VSmartPtr<VInputStream> input = VSocketInputStream::create(socket);
    VSmartPtr<VOutputStream> output = VSocketOutputStream::create(socket);
    VSmartPtr<KTPTransportSrc> link = newObject<KTPTransportSrc>(nullptr, nullptr, nullptr);
    link->replaceStreams(input);
    link->setMultiplexed();
    link->readerFailureSignal.addListener(KTPServerListener<int32_t>::create(this, &KTPServer::onProxyLinkFailure));

    VSmartPtr<KTPServerUserProxyU2R> u2r = newObject<KTPServerUserProxyU2R>(link, m_dest);
    u2r->netInfoRequest.addListener(KTPServerListener<int64_t>::create(this, &KTPServer::onProxyNetInfoRequest));
    u2r->askAuthAnswer.addListener(KTPServerListener<int32_t>::create(this, &KTPServer::onProxyAskAuthAnswer));
    u2r->sas.addListener(KTPServerListener<>::create(this, &KTPServer::onProxySAS));
    u2r->stateChange.addListener(
        KTPServerListener<bool, VSmartPtr<VString>>::create(this, &KTPServer::onProxyStateChange));
    u2r->curtainQuery.addListener(KTPServerListener<>::create(this, &KTPServer::onProxyCurtainQuery));
    u2r->failure.addListener(KTPServerListener<int32_t>::create(this, &KTPServer::onProxyUserFailure));

    VSmartPtr<KTPServerUserProxyR2U> r2u = newObject<KTPServerUserProxyR2U>(m_src, link, input, output, u2r);
    r2u->failure.addListener(KTPServerListener<int32_t>::create(this, &KTPServer::onProxyLinkFailure));
    // The members are set before reading starts, so an early message from the agent finds the link
    // in place, and sendToAgent below has something to send to.
    m_proxySrc = link;
    m_proxyU2R = u2r;
    m_proxyR2U = r2u;
    link->startReading();

    VSmartPtr<VMutableDictionary> peerInfo = VMutableDictionary::dictionary();
    if (VSmartPtr<VString> target = m_params->targetMachineID())
        peerInfo->setObjectForKey(target, VSTR("targetMachineID"));
    // Peer information is queued first, then the credentials, then whatever connectProxy adds. The
    // agent applies the limits in the credentials before it reads the channel open behind them, so
    // this order must stay.
    sendToAgent([peerInfo](KTPServerUserProxyR2U* link) { (void)link->sendPeerInfo(peerInfo); });
    sendProxyCredentials(linkAsks);
    return true;
}

// Runs without the server's lock and therefore takes its inputs as arguments instead of reading
// members. It returns null on failure, with the socket already cancelled.
VSmartPtr<VSocket> KTPServer::connectToAgent(const VSmartPtr<VSocketEndpoint>& endpoint, int64_t peerUser)
{
    VSmartPtr<VSocketAddress> address = endpoint->address();
    VSmartPtr<VSocket> socket = address ? VSocket::createStream(address->kind()) : nullptr;
    VResult result = socket ? socket->connectWithTimeout(endpoint, kProxyConnectTimeout) : kVResultFail;
    if (result < 0) {
        VSmartPtr<VString> description = endpoint->description();
        logMessage(kModule, this, 1, "proxy %s connect failed", description ? description->UTF8String() : "(null)");
        if (socket)
            socket->cancel();
        return nullptr;
    }
    // Compares the user who runs the other end of the socket with the expected one, so that
    // another local user who listens at the endpoint does not get the viewer's session. A socket
    // that cannot tell its peer's user is refused as well.
    if (peerUser >= 0) {
        uid_t user = uid_t(-1);
        gid_t group = gid_t(-1);
        pid_t process = -1;
        VSocketPosix* posix = vCast<VSocketPosix>(socket.get());
        VResult credentials = posix ? posix->peerCredentials(&user, &group, &process) : VResult(kVResultNotImplemented);
        if (credentials < 0 || int64_t(user) != peerUser) {
            logMessage(kModule, this, 1, "proxy peer uid %d is not the agent's %d, refusing it",
                credentials < 0 ? -1 : int32_t(user), int32_t(peerUser));
            socket->cancel();
            return nullptr;
        }
    }
    return socket;
}

// Gives the waiting channel to the agent, making the link first if there is none. The channel and
// its parameters are moved out before the connect, during which the lock is free, so a second call
// does not open the same channel again.
void KTPServer::connectProxy()
{
    // The pending open is handled here once, whatever the outcome.
    int64_t channel = m_pendingChannel;
    std::vector<uint8_t> parameters;
    parameters.swap(m_pendingParameters);
    m_pendingChannel = -1;
    (void)startProxy(false);
    if (!m_proxyR2U) {
        logMessage(kModule, this, 1, "failed to connect to proxy, informing remote party");
        (void)sendOpenResult(channel, kErrorNoAgent);
        return;
    }
    logMessage(kModule, this, 3, "connected to proxy");
    notifySessionActive(true);
    // The viewer's bytes of the channel go to the agent once it has the
    // open, which is queued before them; a failed open drops the link.
    if (m_src)
        m_src->addChannelHandler(channel, m_proxyR2U.get(), m_proxyR2U.get());
    VSmartPtr<KTPServer> protectedThis(this);
    sendToAgent([protectedThis, channel, parameters](KTPServerUserProxyR2U* link) {
        if (link->requestOpenChannel(channel, parameters.data(), parameters.size()) < 0)
            protectedThis->agentOpenFailed(link);
    });
}

void KTPServer::agentOpenFailed(KTPServerUserProxyR2U* link)
{
    VOutboxLocker locker(m_lock);
    // The failure is heard after the lock was free, so the link may have been replaced by then.
    // Only the link that failed is dropped, never its successor.
    if (m_proxyR2U.get() != link)
        return;
    logMessage(kModule, this, 1, "requestOpenChannel fail");
    dropProxy();
}

void KTPServer::sendCredentialsToAgent(int32_t method)
{
    // Put together now, under the lock. The function that sends it runs later without the lock and
    // so must not read the members itself.
    VSmartPtr<VDictionary> info = proxyCredentialsInfo();
    sendToAgent([method, info](KTPServerUserProxyR2U* link) { (void)link->sendCredentials(method, info); });
}

void KTPServer::sendToAgent(std::function<void(KTPServerUserProxyR2U*)> send)
{
    if (!m_proxyR2U)
        return;
    {
        std::lock_guard<std::mutex> outbox(m_agentOutboxLock);
        // The packet is queued together with its link and goes to that one even if the member has
        // changed by the time it is written.
        m_agentOutbox.push_back({ m_proxyR2U, std::move(send) });
    }
    VSmartPtr<KTPServer> protectedThis(this);
    m_lock.defer([protectedThis] { protectedThis->flushAgentOutbox(); });
}

// Holds m_agentSendLock for the whole run and the outbox lock only to take out a packet. A send
// may take the server's lock, as agentOpenFailed does, so this must not be called with that lock
// held; deferring it sees to that. What a send calls back must not queue another packet, because
// its flush would wait on this same thread for m_agentSendLock.
void KTPServer::flushAgentOutbox()
{
    // One writer at a time takes the queue in order, so what was queued
    // first under the lock is written first, whichever thread writes it.
    std::lock_guard<std::mutex> sending(m_agentSendLock);
    for (;;) {
        AgentPacket next;
        {
            std::lock_guard<std::mutex> outbox(m_agentOutboxLock);
            if (m_agentOutbox.empty())
                return;
            next = std::move(m_agentOutbox.front());
            m_agentOutbox.pop_front();
        }
        next.send(next.link.get());
    }
}

// Takes the link to the agent apart and leaves the session with the viewer running. The members
// are emptied first, so a new link can be made at once and a second call finds nothing to do.
void KTPServer::dropProxy()
{
    VSmartPtr<KTPServerUserProxyU2R> u2r = std::move(m_proxyU2R);
    VSmartPtr<KTPServerUserProxyR2U> r2u = std::move(m_proxyR2U);
    VSmartPtr<KTPTransportSrc> link = std::move(m_proxySrc);
    // The halves take only a lock of their own that they never hold across
    // a call and wait for nothing: disconnected here, nothing more of the
    // agent's starts on its way to the viewer.
    if (u2r)
        u2r->disconnect();
    if (r2u) {
        if (m_src)
            m_src->removeChannelHandler(static_cast<MKTPTransportCallback*>(r2u.get()));
        r2u->disconnect();
    }
    m_proxyNetworkInfoTimer.invalidate();
    if (!link)
        return;
    // The removal of this server's listener waits for a call under way:
    // after the release.
    const void* identity = vSelectorTargetIdentity(static_cast<VObject*>(this));
    m_lock.defer([link, identity] {
        link->cancel();
        VTMutexLocker<VMutex> linkLocker(*link->mutex());
        link->readerFailureSignal.removeIdentity(identity);
    });
}

// The listener is removed before the stop, so a failure that the stopping itself causes is not
// reported to this server. The identity is a plain pointer used for comparison; a smart pointer
// would be wrong here, as the call also comes from the destructor.
void KTPServer::retireAfterRelease(const VSmartPtr<KTPServerModule>& module)
{
    const void* identity = vSelectorTargetIdentity(static_cast<VObject*>(this));
    m_lock.defer([module, identity] {
        module->failureSignal.removeIdentity(identity);
        module->stop();
    });
}

void KTPServer::retireAfterRelease(const VSmartPtr<KTPRelayServer>& relay)
{
    const void* identity = vSelectorTargetIdentity(static_cast<VObject*>(this));
    m_lock.defer([relay, identity] {
        relay->failure.removeIdentity(identity);
        relay->stop();
    });
}

// Called when the agent's side is gone. The viewer is told either that the session is finished or
// that it changed, and keeps its connection. In the second case the next channel for the agent
// makes the host start one again. During a stop nothing is sent.
void KTPServer::stopProxy()
{
    VOutboxLocker locker(m_lock);
    if (!m_proxyR2U && !m_proxySrc)
        return;
    logMessage(kModule, this, 2, "stopping proxy");
    dropProxy();
    if (m_src)
        m_src->removeAllChannelHandlers();
    m_channelParameters.clear();
    if (m_stopped)
        return;
    if (m_virtualOrRDPSession) {
        logMessage(kModule, this, 2, "telling clients the virtual/rdp session is terminated");
        (void)sendError(kErrorSessionFinished, "Session finished");
    } else {
        logMessage(kModule, this, 2, "telling clients to disconnect channels");
        (void)sendError(kErrorSessionChange, "Session change");
        m_needStartUserAgent = true;
    }
}

bool KTPServer::isProxyRunning()
{
    VOutboxLocker locker(m_lock);
    return bool(m_proxyR2U);
}

// Moved to the run loop because dropping the link waits for listener calls under way: done from
// inside this one, it would wait for itself. The same pattern of an on-method that only posts its
// work is used by the other signals of the link.
void KTPServer::onProxyLinkFailure(int32_t code)
{
    if (m_runLoop)
        m_runLoop->performSelector(VSelectorWithTarget::create(this, &KTPServer::proxyLinkFailed, code), false);
}

void KTPServer::proxyLinkFailed(int32_t code)
{
    logMessage(kModule, this, 1, "proxy user transport failed, error %d", int(code));
    stopProxy();
}

void KTPServer::onProxyNetInfoRequest(int64_t interval)
{
    if (m_runLoop)
        m_runLoop->performSelector(VSelectorWithTarget::create(this, &KTPServer::proxyNetInfoRequested, interval), false);
}

// The interval is in microseconds and the timer takes seconds, so 2000000 becomes 2.0. Each
// request replaces the former timer, and a value of zero or less just ends it.
void KTPServer::proxyNetInfoRequested(int64_t interval)
{
    VOutboxLocker locker(m_lock);
    m_proxyNetworkInfoTimer.invalidate();
    if (interval <= 0 || !m_runLoop || m_stopped || !m_proxyR2U)
        return;
    // The agent sets the pace; a floor keeps it from making the timer spin.
    if (interval < kMinProxyNetInfoInterval)
        interval = kMinProxyNetInfoInterval;
    m_proxyNetworkInfoTimer = m_runLoop->addTimer(
        vNetListener<VRunLoop*, int32_t>(this, &KTPServer::proxyNetworkInfoTimerFired), double(interval) / 1000000.0,
        true, "ni proxy");
}

void KTPServer::proxyNetworkInfoTimerFired(VRunLoop*, int32_t)
{
    VOutboxLocker locker(m_lock);
    if (!m_proxyR2U || m_stopped)
        return;
    VSmartPtr<MNetworkRateInfo> info = m_dest ? m_dest->networkRateInfo() : nullptr;
    if (!info) {
        logMessage(kModule, this, 3, "no network info to send");
        return;
    }
    // The figures are copied now; the function queued below runs after the lock is released and
    // sends them as they were at this tick.
    VNetworkRate rate = info->rateInfo();
    sendToAgent([rate](KTPServerUserProxyR2U* link) {
        (void)link->sendNetworkFigures(rate.rtt, int64_t(rate.rate), rate.buffered);
    });
}

void KTPServer::onProxyAskAuthAnswer(int32_t result)
{
    if (m_runLoop)
        m_runLoop->performSelector(VSelectorWithTarget::create(this, &KTPServer::proxyAskAuthAnswered, result), false);
}

void KTPServer::proxyAskAuthAnswered(int32_t result)
{
    VOutboxLocker locker(m_lock);
    logMessage(kModule, this, 3, "askAuthResponseFromUser");
    // The server does nothing with the user's answer itself. The host hears it here and decides,
    // and continueAfterAskAuth is where the session goes on.
    raise(askAuthAnswered, result);
}

void KTPServer::onProxySAS() { logMessage(kModule, this, 3, "injectSASFromUser"); }

void KTPServer::onProxyStateChange(bool set, VSmartPtr<VString> text)
{
    if (m_runLoop)
        m_runLoop->performSelector(VSelectorWithTarget::create(this, &KTPServer::proxyStateChanged, set, text), false);
}

// Passes the agent's wish to lock or unlock the screen on as a notification. The dictionary
// carries this server, so that an observer can reply through sendCurtainModeStatus. The server's
// lock is not taken here, which leaves observers free to call back or take locks of their own.
void KTPServer::proxyStateChanged(bool set, VSmartPtr<VString> text)
{
    VSmartPtr<VMutableDictionary> info = VMutableDictionary::dictionary();
    info->setObjectForKey(VSmartPtr<VObject>(this), VSTR("ktpserver"));
    if (set) {
        logMessage(kModule, this, 3, "set curtain mode request");
        if (text)
            info->setObjectForKey(text, VSTR("message"));
        VNotificationCenter::defaultCenter()->postNotificationName(VSTR("lockScreen"), nullptr, info);
    } else {
        logMessage(kModule, this, 3, "unset curtain mode request");
        VNotificationCenter::defaultCenter()->postNotificationName(VSTR("unlockScreen"), nullptr, info);
    }
}

void KTPServer::onProxyCurtainQuery()
{
    if (m_runLoop)
        m_runLoop->performSelector(VSelectorWithTarget::create(this, &KTPServer::proxyCurtainQueried), false);
}

void KTPServer::proxyCurtainQueried()
{
    // Without a screen locker in this process the screen is not locked. The
    // locker keeps a lock of its own and reads the sessions: asked before
    // the lock is taken.
    VSmartPtr<VScreenLocker> screenLocker = VScreenLocker::sharedInstance();
    bool locked = screenLocker && screenLocker->isScreenLocked();
    VOutboxLocker locker(m_lock);
    logMessage(kModule, this, 3, "query curtain mode status, is locked %d", int(locked));
    bool available = lockAvailable();
    sendToAgent([locked, available](KTPServerUserProxyR2U* link) { (void)link->sendCurtainStatus(locked, available, 0); });
}

// Both values are fixed at the time of the call and travel with the packet, so a later change of
// the lock's availability does not alter a status that is already queued.
void KTPServer::sendCurtainModeStatus(int32_t result, bool locked)
{
    VOutboxLocker locker(m_lock);
    bool available = lockAvailable();
    sendToAgent([locked, available, result](KTPServerUserProxyR2U* link) {
        (void)link->sendCurtainStatus(locked, available, result);
    });
}

void KTPServer::onProxyUserFailure(int32_t code)
{
    if (m_runLoop)
        m_runLoop->performSelector(VSelectorWithTarget::create(this, &KTPServer::proxyUserFailed, code), false);
}

// This failure ends the whole session, in contrast to proxyLinkFailed, after which only the link
// is dropped.
void KTPServer::proxyUserFailed(int32_t code)
{
    VOutboxLocker locker(m_lock);
    logMessage(kModule, this, 1, "proxy failed %d, user error", int(code));
    failWithError(code);
}

// The posted call holds the module by a smart pointer, so it still exists when the run loop gets
// to it, even if it has been removed from the list by then.
void KTPServer::onModuleFailure(VSmartPtr<KTPServerModule> module, int32_t code, VSmartPtr<VString> text)
{
    if (m_runLoop)
        m_runLoop->performSelector(
            VSelectorWithTarget::create(this, &KTPServer::moduleFailed, module, code, text), false);
}

void KTPServer::moduleFailed(VSmartPtr<KTPServerModule> module, int32_t code, VSmartPtr<VString> text)
{
    VOutboxLocker locker(m_lock);
    // A module let go of meanwhile is heard no more.
    if (m_stopped || !module || !m_modules->containsObject(module.get()))
        return;
    // The end of a module's data is no error outside the user server: the module loses its channel
    // handlers, its listener and its place in the list, and the viewer gets no error record. Any
    // other code leaves the module listed and is reported, for instance as Module X failure
    // (text), with the brackets left out when there is no text.
    if (code == kVResultEOF && m_mode != kModeUserServer) {
        logMessage(kModule, this, 2, "module %s EOF, removing", module->className());
        if (m_src)
            m_src->removeChannelHandler(static_cast<MKTPTransportCallback*>(module.get()));
        const void* identity = vSelectorTargetIdentity(static_cast<VObject*>(this));
        m_lock.defer([module, identity] { module->failureSignal.removeIdentity(identity); });
        m_modules->removeObject(module.get());
        return;
    }
    logMessage(kModule, this, 1, "module %s fail %d", module->className(), int(code));
    std::string message = std::string("Module ") + module->className() + " failure";
    if (text && text->length())
        message += std::string(" (") + text->UTF8String() + ")";
    (void)sendError(code, message.c_str());
}

bool KTPServer::isPingTimerRunning()
{
    VOutboxLocker locker(m_lock);
    return m_pingTimer.id() >= 0;
}

bool KTPServer::isNetworkInfoTimerRunning()
{
    VOutboxLocker locker(m_lock);
    return m_networkInfoTimer.id() >= 0;
}

// Works in two steps. If no data came for longer than kPingIdleLimit, a ping is sent and its time
// kept; if that ping is still open after a further kPingIdleLimit, the session ends with a
// time-out. A dead connection is thus noticed after a little more than twice the limit. While
// reading is paused nothing is judged, since no data could arrive.
void KTPServer::pingTimerFired(VRunLoop*, int32_t)
{
    VOutboxLocker locker(m_lock);
    if (!m_src || m_src->isPaused() || m_stopped)
        return;
    int64_t current = now();
    if (!m_pingSentTime) {
        if (current - m_src->lastDataTime() > kPingIdleLimit) {
            logMessage(kModule, this, 3, "no data from client for 30 sec, pinging");
            (void)sendEmptyRecord(kKTPRecordPing);
            m_pingSentTime = current;
        }
        return;
    }
    if (current - m_pingSentTime > kPingIdleLimit) {
        logMessage(kModule, this, 1, "ping timer expired");
        failWithError(kVResultTimeout);
    }
}

// Ends sessions that linger before they are let in. Two limits apply one after the other: the
// first from the start to the hello, the second from the hello to authentication. A limit of zero
// is not enforced. The timer ends itself once the session is authenticated, or once the hello is
// in and no authentication is asked for.
void KTPServer::preAuthTimerFired(VRunLoop*, int32_t)
{
    const char* late = nullptr;
    {
        VOutboxLocker locker(m_lock);
        if (m_stopped)
            return;
        bool needsAuth = m_authRequired || m_authRequiredForRemoteControl;
        if (m_authenticated || (m_helloReceived && !needsAuth)) {
            m_preAuthTimer.invalidate();
            return;
        }
        int64_t current = now();
        double helloLimit = m_params->helloTimeout();
        double authLimit = m_params->authTimeout();
        if (!m_helloReceived) {
            // The clock counts microseconds and the limit seconds: with a limit of 10, a session
            // is late once 10000000 have passed since the start. As this is looked at only when
            // the timer fires, the closing can come up to one kPreAuthCheckInterval later.
            if (helloLimit > 0 && double(current - m_startTime) >= helloLimit * 1e6)
                late = "no hello within %d s, closing";
        } else if (authLimit > 0 && double(current - m_helloTime) >= authLimit * 1e6) {
            late = "not authenticated within %d s of the hello, closing";
        }
        // Both texts hold exactly one %d, filled with the limit that was exceeded; a new text must
        // keep to that, as it is used as the format.
        if (late)
            logMessage(kModule, this, 2, late, int(m_helloReceived ? authLimit : helloLimit));
    }
    if (late)
        failWithError(kVResultTimeout);
}

bool KTPServer::isPreAuthTimerRunning()
{
    VOutboxLocker locker(m_lock);
    return m_preAuthTimer.id() >= 0;
}

void KTPServer::networkInfoTimerFired(VRunLoop*, int32_t)
{
    VOutboxLocker locker(m_lock);
    if (m_stopped)
        return;
    // The record goes out at every tick, with or without a value, and the round-trip time is
    // filled in only once startMultichannel has provided the rate information.
    KTPMessageNetworkInfo record;
    if (m_rateInfo) {
        record.hasValue = 1;
        record.value = m_rateInfo->rateInfo().rtt;
    }
    (void)sendRecord(kKTPRecordNetworkInfo, record);
}

// Only posts the work, like onDestFailure below, so the stop runs on the run loop. Without a run
// loop the failure is not passed on.
void KTPServer::onSrcFailure(int32_t code)
{
    if (m_runLoop)
        m_runLoop->performSelector(VSelectorWithTarget::create(this, &KTPServer::srcFailed, code), false);
}

void KTPServer::onDestFailure(int32_t code)
{
    if (m_runLoop)
        m_runLoop->performSelector(VSelectorWithTarget::create(this, &KTPServer::destFailed, code), false);
}

void KTPServer::srcFailed(int32_t code)
{
    VOutboxLocker locker(m_lock);
    logMessage(kModule, this, 1, "transport src fail %d", int(code));
    failWithError(code);
}

void KTPServer::destFailed(int32_t code)
{
    VOutboxLocker locker(m_lock);
    logMessage(kModule, this, 1, "transport dst fail %d", int(code));
    failWithError(code);
}

void KTPServer::onPeerInfo(VSmartPtr<VDictionary> info)
{
    if (m_runLoop)
        m_runLoop->performSelector(VSelectorWithTarget::create(this, &KTPServer::peerInfoReceived, info), false);
}

void KTPServer::peerInfoReceived(VSmartPtr<VDictionary> info)
{
    VOutboxLocker locker(m_lock);
    VSmartPtr<VString> description = info ? info->description() : nullptr;
    logMessage(kModule, this, 3, "Got peer info %s", description ? description->UTF8String() : "(null)");
    // Only the service speaks for the target machine; a remote viewer does
    // not get to choose what the agent is told.
    if (m_mode != kModeUserServer) {
        logMessage(kModule, this, 1, "peer info ignored in mode %d", int(m_mode));
        return;
    }
    if (VSmartPtr<VString> target = info ? info->stringForKey(VSTR("targetMachineID")) : nullptr)
        m_params->setTargetMachineID(target);
}

// In the user server, takes over what the service says about the session. The limits only ever
// tighten: observe mode and the restriction to files are switched on here but never off, and a
// missing entry leaves things as they are. kMethodNone means that the service has already let the
// viewer in, so the link counts as authenticated. The presentation to the host follows on the run
// loop.
void KTPServer::onCredentials(int32_t method, VSmartPtr<VDictionary> info)
{
    // The limits hold before the next record is read: the service opens a
    // channel right behind the credentials, on this same reader thread.
    {
        VOutboxLocker locker(m_lock);
        if (m_mode == kModeUserServer && !m_stopped) {
            VSmartPtr<VNumber> observe = info ? info->objectForKey(VSTR("observeMode")).cast<VNumber>() : nullptr;
            VSmartPtr<VNumber> remoteControl
                = info ? info->objectForKey(VSTR("remoteControlAllowed")).cast<VNumber>() : nullptr;
            if (method == KTPServerAuthCredentials::kMethodAskViewOnly || (observe && observe->boolValue()))
                m_params->setObserveMode(true);
            if (remoteControl && !remoteControl->boolValue())
                m_fileTransferOnly = true;
            if (method == KTPServerAuthCredentials::kMethodNone)
                m_authenticated = true;
        }
    }
    if (m_runLoop)
        m_runLoop->performSelector(
            VSelectorWithTarget::create(this, &KTPServer::credentialsReceived, method, info), false);
}

void KTPServer::credentialsReceived(int32_t method, VSmartPtr<VDictionary> info)
{
    VOutboxLocker locker(m_lock);
    if (m_stopped)
        return;
    // Credentials come from the service alone; a remote peer presents its
    // own only through the authentication records.
    if (m_mode != kModeUserServer) {
        logMessage(kModule, this, 1, "credentials ignored in mode %d", int(m_mode));
        return;
    }
    logMessage(kModule, this, 3, "got credentials, method %d", int(method));
    // Presented like the credentials of a viewer; the host's answer then takes the user server's
    // branch in answerAskAuth and goes back to the service.
    VSmartPtr<KTPServerAuthCredentials> credentials = makeCredentials(method);
    credentials->setUserInfo(info);
    presentCredentials(credentials);
}

// The notification is heard from construction to destruction, but the sending half exists only
// between a start and a stop, so outside that span there is nothing to send the request through.
void KTPServer::injectSASNotification(VNotification*)
{
    VOutboxLocker locker(m_lock);
    if (!m_dest) {
        logMessage(kModule, this, 1, "no transport to injectSAS");
        return;
    }
    logMessage(kModule, this, 3, "telling daemon to do SAS");
    (void)m_dest->requestSAS();
}
