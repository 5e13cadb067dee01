/*
 * Finds an endpoint at which two computers reach each other directly, by exchanging small hello
 * datagrams over one UDP socket. startPartyWait opens the receiving side and startConnectAttempts
 * the sending side; both share one stream where possible. A received hello passes from onDatagram
 * through decodeDatagram to receiveDatagram, which can add a candidate, mark the peer as heard or
 * report an acknowledgement. The repeating timer reads that state afresh for every hello it sends.
 * stop is final: the entry points and callbacks check m_stopped and do nothing after it.
 */
#include "service/hyper/KTHyperP2P.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/runtime/crypto/VAESCryptorECB.h"
#include "foundation/runtime/crypto/VRandomStream.h"
#include "foundation/text/VString.h"
#include "service/hyper/KTHyperClock.h"

#include <cstring>

namespace {

constexpr const char* kModule = "KTHyperP2P";
constexpr int32_t kDebug = 3;

MObject* asObject(const VObject* object)
{
    return const_cast<VObject*>(object);
}

int32_t addressKind(const VSocketEndpoint* endpoint)
{
    // A missing endpoint or address gives the "none" kind, so callers can compare kinds without
    // checking for null.
    VSmartPtr<VSocketAddress> address = endpoint ? endpoint->address() : nullptr;
    return address ? address->kind() : VSocketAddress::kKindNone;
}

}

KTHyperP2P::KTHyperP2P(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VString>& token,
    const VSmartPtr<VSocket>& socket, const VSmartPtr<VString>& ownMachineUID,
    const VSmartPtr<VString>& peerMachineUID, const VSmartPtr<VAESCryptorECB>& cryptor, uint32_t blockSize)
    : m_runLoop(runLoop)
    , m_token(token)
    , m_socket(socket)
    , m_ownMachineUID(ownMachineUID)
    , m_peerMachineUID(peerMachineUID)
    , m_cryptor(cryptor)
    , m_blockSize(blockSize ? blockSize : VAESCryptorECB::kBlockSize)
    , m_clock(KTHyperClock::systemClock())
    , m_random(VRandomStream::create())
{
    // One handler serves every read; onDatagram compares the stream it is given with the current
    // one.
    m_datagramHandler = vNetListener<VSmartPtr<VIOUDPStream>, VSmartPtr<VSocketEndpoint>, VSmartPtr<VMutableData>,
        int32_t>(this, &KTHyperP2P::onDatagram);
}

KTHyperP2P::~KTHyperP2P()
{
    stop();
    if (m_stream)
        m_stream->stopWriting();
}

void KTHyperP2P::setClock(const VSmartPtr<KTHyperClock>& clock)
{
    m_clock = clock ? clock : KTHyperClock::systemClock();
}

void KTHyperP2P::startPartyWait()
{
    if (m_stopped)
        return;
    if (!m_socket) {
        logMessage(kModule, this, kDebug, "not starting party wait, no udp");
        return;
    }
    logMessage(kModule, this, kDebug, "start party wait");
    // A repeated call replaces the stream. The old one stops reading first, and onDatagram ignores
    // whatever it still delivers.
    if (m_stream)
        m_stream->stopReading();
    m_stream = VIOUDPStream::create(m_socket);
    m_stream->startReading(m_runLoop, m_datagramHandler);
}

void KTHyperP2P::startConnectAttempts(const VSmartPtr<VArray>& endpoints)
{
    if (m_stopped)
        return;
    // Remembered even when there are no endpoints yet: a candidate learnt later from a peer's
    // hello then starts the sending through resend.
    m_attemptsRequested = true;
    logMessage(kModule, this, kDebug, "startConnectAttempts to: %N", asObject(endpoints.get()));
    // Each call gives the attempts a full new limit, so the timer of an earlier call must not
    // fire.
    cancelLimit();
    m_limitTimer = m_clock->addTimer(m_runLoop, vNetListener<VRunLoop*, int32_t>(this, &KTHyperP2P::onLimit),
        kLimitSeconds, false, "KTHyperP2P restart");
    // A null array adds nothing and elements of another type are passed over. addCandidate answers
    // false only when the list is full, so going on would be useless.
    for (int64_t i = 0; endpoints && i < endpoints->count(); ++i) {
        VSocketEndpoint* endpoint = vCast<VSocketEndpoint>(endpoints->rawObjectAtIndex(i));
        if (endpoint && !addCandidate(VSmartPtr<VSocketEndpoint>(endpoint)))
            break;
    }
    resend();
}

void KTHyperP2P::stop()
{
    if (m_stopped)
        return;
    // Set before the timers and the stream are taken down, and never cleared, so the object cannot
    // be started again.
    m_stopped = true;
    cancelLimit();
    if (m_resendTimer) {
        m_resendTimer->invalidate();
        m_resendTimer = nullptr;
    }
    if (m_stream)
        m_stream->stopReading();
    logMessage(kModule, this, kDebug, "stopped P2P");
}

bool KTHyperP2P::addCandidate(const VSmartPtr<VSocketEndpoint>& endpoint)
{
    // Checked before the limit, so an endpoint already in a full list still answers true.
    for (const VSmartPtr<VSocketEndpoint>& candidate : m_candidates) {
        if (candidate->isEqual(endpoint.get()))
            return true;
    }
    // A peer decides which endpoints its hellos come from, so the list is
    // bounded: nobody makes this computer send to any number of addresses.
    if (m_candidates.size() >= kMaxCandidates) {
        logMessage(kModule, this, kDebug, "too many candidates, not adding %N", asObject(endpoint.get()));
        return false;
    }
    // The list keeps its own copy, independent of what the caller does with the endpoint later.
    m_candidates.push_back(VSmartPtr<VSocketEndpoint>(vCast<VSocketEndpoint>(endpoint->copy().get())));
    return true;
}

// MARK: - Sending

void KTHyperP2P::resend()
{
    // Does nothing while the timer runs, since its next tick covers new candidates too. It also
    // waits until attempts were requested, so a party that only listens learns candidates without
    // sending.
    if (m_stopped || !m_attemptsRequested || m_resendTimer || !m_socket || m_candidates.empty())
        return;
    logMessage(kModule, this, kDebug, "starting connect attempts");
    // Reuses the stream startPartyWait made. Without one, this stream only sends, as no read is
    // started on it.
    if (!m_stream)
        m_stream = VIOUDPStream::create(m_socket);
    // The first hello goes out at once instead of one timer period later.
    sendHello();
    m_resendTimer = m_clock->addTimer(m_runLoop, vNetListener<VRunLoop*, int32_t>(this, &KTHyperP2P::onResend),
        kResendSeconds, true, "KTHyperP2P resend");
}

void KTHyperP2P::onResend(VRunLoop*, int32_t)
{
    if (!m_stopped)
        sendHello();
}

VSmartPtr<VMutableData> KTHyperP2P::encodeHello(const VDictionary* hello)
{
    VSmartPtr<VMutableData> plist = VPropertyListWriter::dataWithPropertyList(hello);
    // Without a cryptor the bare property list is the datagram, with no length and no fill.
    if (!plist || !m_cryptor)
        return plist;
    uint64_t length = plist->length();
    if (length > UINT32_MAX)
        return nullptr;
    // At least one byte of fill, then up to a whole number of blocks.
    uint64_t fill = m_blockSize - (4 + length) % m_blockSize;
    // With blocks of 16, a list of 100 bytes gets 16 - 104 % 16 = 8 bytes of fill, 112 in all. A
    // list of 108 bytes already ends on a block boundary (112), so it gets a whole block of fill,
    // 128 in all.
    uint64_t total = 4 + length + fill;
    VSmartPtr<VMutableData> frame = VMutableData::dataWithLength(total);
    uint8_t* bytes = static_cast<uint8_t*>(frame->mutableBytes());
    uint32_t stated = uint32_t(length);
    // Written byte by byte, lowest first, so the frame does not depend on the byte order of the
    // machine: a length of 300 becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(stated >> (8 * i));
    memcpy(bytes + 4, plist->bytes(), size_t(length));
    uint64_t got = 0;
    // The fill must be random to its last byte; a short read gives no datagram at all.
    if (!m_random || m_random->readFully(bytes + 4 + length, fill, &got).m_code < 0 || got != fill)
        return nullptr;
    // Enciphers the whole frame in place, length field included, so the receiver must decipher
    // before it can read the length.
    if (m_cryptor->encrypt(bytes, total, nullptr).m_code < 0)
        return nullptr;
    return frame;
}

void KTHyperP2P::sendHello()
{
    if (!m_stream || !m_socket)
        return;
    VSmartPtr<VMutableDictionary> hello = VMutableDictionary::dictionary();
    hello->setValueForKey(m_ownMachineUID, VSTR("machine_uid"));
    // Tells the peer that its hellos arrive here. On the peer's side this flag is what turns a
    // hello into an acknowledgement.
    if (m_heard)
        hello->setObjectForKey(VNumber::numberWithBool(true), VSTR("is_ack"));
    if (m_token)
        hello->setObjectForKey(m_token, VSTR("token"));
    // Encoded once per round, so all candidates get the same bytes, including the same random
    // fill.
    VSmartPtr<VMutableData> datagram = encodeHello(hello.get());
    if (!datagram) {
        logMessage(kModule, this, kDebug, "cannot make hello");
        return;
    }
    VSmartPtr<VSocketEndpoint> local = m_socket->localEndpoint();
    // A candidate whose address kind differs from that of the local endpoint is skipped, but stays
    // in the list.
    int32_t family = addressKind(local.get());
    auto sendTo = [&](const VSmartPtr<VSocketEndpoint>& candidate) {
        if (addressKind(candidate.get()) != family) {
            logMessage(kModule, this, kDebug, "Wrong socket address family %N", asObject(candidate.get()));
            return;
        }
        VResult result = m_stream->sendTo(datagram->bytes(), datagram->length(), candidate, nullptr);
        // A send in progress is not a failure. Real failures are only logged, since the next tick
        // tries again.
        if (result.m_code < 0 && result.m_code != kVResultSocketInProgress)
            logMessage(kModule, this, kDebug, "send datagram fail");
    };
    // Once the peer acknowledged one endpoint, the others are left alone.
    if (m_acknowledged) {
        sendTo(m_acknowledged);
        return;
    }
    for (const VSmartPtr<VSocketEndpoint>& candidate : m_candidates)
        sendTo(candidate);
}

// MARK: - Receiving

VSmartPtr<VDictionary> KTHyperP2P::decodeDatagram(const void* bytes, uint64_t length)
{
    VSmartPtr<VObject> root;
    if (m_cryptor) {
        // The cipher works on whole blocks only. A length of 0 passes this test, which is why the
        // minimum is checked separately below.
        if (length % m_blockSize != 0) {
            logMessage(kModule, this, kDebug, "unaligned datagram, ignoring");
            return nullptr;
        }
        if (length < 4)
            return nullptr;
        VSmartPtr<VMutableData> plain = VMutableData::dataWithLength(length);
        if (m_cryptor->decrypt(bytes, length, plain->mutableBytes()).m_code < 0)
            return nullptr;
        const uint8_t* frame = static_cast<const uint8_t*>(plain->bytes());
        // Each byte is widened to 64 bits before the shift, so the highest one cannot reach a sign
        // bit and the addition below cannot wrap.
        uint64_t stated = uint64_t(frame[0]) | uint64_t(frame[1]) << 8 | uint64_t(frame[2]) << 16
            | uint64_t(frame[3]) << 24;
        // In a datagram of 112 bytes a stated length of 108 just fits; 109 is refused before the
        // parser could read past the buffer.
        if (length < stated + 4)
            return nullptr;
        // Only the stated bytes are parsed, which leaves the random fill out.
        root = VPropertyList::propertyListWithBytes(frame + 4, stated);
    } else {
        root = VPropertyList::propertyListWithBytes(bytes, length);
    }
    // A property list whose root is not a dictionary ends as null, like one that cannot be parsed.
    return VSmartPtr<VDictionary>(vCast<VDictionary>(root.get()));
}

void KTHyperP2P::onDatagram(VSmartPtr<VIOUDPStream> stream, VSmartPtr<VSocketEndpoint> sender,
    VSmartPtr<VMutableData> data, int32_t result)
{
    if (m_stopped || stream.get() != m_stream.get())
        return;
    // The signals sent while the datagram is handled may release the last outside reference.
    VSmartPtr<KTHyperP2P> protectedThis(this);
    if (result == 0 && data && sender)
        receiveDatagram(sender, data->bytes(), data->length());
    // Reading is asked for again after every datagram, failed or malformed ones included, or the
    // object would go deaf. The state is tested anew because a listener may have called stop
    // meanwhile.
    if (!m_stopped && m_stream)
        m_stream->startReading(m_runLoop, m_datagramHandler);
}

void KTHyperP2P::receiveDatagram(const VSmartPtr<VSocketEndpoint>& sender, const void* bytes, uint64_t length)
{
    if (m_stopped || !sender)
        return;
    VSmartPtr<VDictionary> hello = decodeDatagram(bytes, length);
    if (!hello)
        return;
    VSmartPtr<VString> machine = hello->objectForKeyAsString(VSTR("machine_uid"));
    VSmartPtr<VNumber> ackValue = hello->objectForKeyAsNumber(VSTR("is_ack"));
    bool ack = ackValue && ackValue->boolValue();
    VSmartPtr<VString> token = hello->objectForKeyAsString(VSTR("token"));
    logMessage(kModule, this, kDebug, "from %N machine %N ack %d", asObject(sender.get()), asObject(machine.get()),
        int(ack));
    // Both sides must have the same token, or both none. A token on one side only is a mismatch.
    bool tokenMatches = token ? (m_token && token->isEqual(m_token.get())) : !m_token;
    bool machineMatches = machine && m_peerMachineUID && machine->isEqual(m_peerMachineUID.get());
    if (!tokenMatches || !machineMatches) {
        logMessage(kModule, this, kDebug, "wrong machine uid");
        return;
    }
    VSmartPtr<KTHyperP2P> protectedThis(this);
    bool known = false;
    for (const VSmartPtr<VSocketEndpoint>& candidate : m_candidates)
        known = known || candidate->isEqual(sender.get());
    if (!known) {
        logMessage(kModule, this, kDebug, "This is new endpoint, not in candidates, adding");
        // A full list does not end the handling: the hello still counts as heard, and its
        // acknowledgement is still taken.
        if (addCandidate(sender))
            resend();
    }
    m_heard = true;
    if (ack) {
        logMessage(kModule, this, kDebug, "acked ep");
        cancelLimit();
        // The first acknowledged endpoint stays the target of the hellos. The signal below names
        // the sender of the present hello, which can be a different one.
        if (!m_acknowledged)
            m_acknowledged = VSmartPtr<VSocketEndpoint>(vCast<VSocketEndpoint>(sender->copy().get()));
        m_acknowledgedSignal.invoke(this, VSmartPtr<VSocketEndpoint>(vCast<VSocketEndpoint>(sender->copy().get())));
    }
}

// MARK: - The limit

void KTHyperP2P::onLimit(VRunLoop*, int32_t)
{
    VSmartPtr<KTHyperP2P> protectedThis(this);
    cancelLimit();
    // Stopped before the signal, so the listener finds an object that no longer sends or receives.
    stop();
    m_failedSignal.invoke(this);
}

void KTHyperP2P::cancelLimit()
{
    if (m_limitTimer) {
        m_limitTimer->invalidate();
        m_limitTimer = nullptr;
    }
}
