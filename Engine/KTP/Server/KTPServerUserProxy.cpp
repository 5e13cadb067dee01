/*
 * Passes a session between the viewer's transport and a local link to an agent, with one class for
 * each direction. KTPServerUserProxyU2R listens to the link and forwards its records, channel data
 * and requests towards the viewer or to the server's signals; KTPServerUserProxyR2U packs channel
 * data, records and control packets and writes them to the link. The halves meet in
 * requestOpenChannel, which registers the first as the link's handler for a channel. Both keep
 * their references under m_lock and copy them out before a write that may block, so disconnect can
 * clear them at any time.
 */
#include "Engine/KTP/Server/KTPServerUserProxy.h"

#include "Engine/KTP/Protocol/KTPControlPackets.h"
#include "Engine/KTP/Server/KTPHoldingListener.h"
#include "Engine/KTP/Protocol/KTPMessages.h"
#include "Engine/KTP/Protocol/KTPPacket.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VWriteByteBuffer.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/net/MMultichannelDest.h"
#include "foundation/net/MStreamPriority.h"

#include <vector>

namespace {

constexpr char kModule[] = "KTPServerUserProxy";

}

// A listener of the link that holds its half, so that a call under way when
// the half disconnects never meets a half that is gone, and disconnect need
// not wait for it (it may be waiting for the viewer). The link lets go of it
// when the link goes.
template <class... Args> using KTPServerUserProxyListener = KTPHoldingListener<KTPServerUserProxyU2R, Args...>;

// Subscribes to the link's signals only. Channel bytes come another way, through onData, once
// requestOpenChannel of the other half has registered this object for the channel. The listeners
// hold this object and it holds the link, a cycle that lasts until disconnect drops m_linkSrc.
KTPServerUserProxyU2R::KTPServerUserProxyU2R(
    const VSmartPtr<KTPTransportSrc>& linkSrc, const VSmartPtr<KTPTransportDest>& remoteDest)
    : m_remoteDest(remoteDest)
    , m_linkSrc(linkSrc)
{
    using Self = KTPServerUserProxyU2R;
    linkSrc->packetSignal.addListener(
        KTPServerUserProxyListener<int32_t, const uint8_t*, uint64_t>::create(this, &Self::onRecord));
    linkSrc->netInfoRequestSignal.addListener(KTPServerUserProxyListener<int64_t>::create(this, &Self::onNetInfoRequest));
    linkSrc->askAuthResultSignal.addListener(KTPServerUserProxyListener<int32_t>::create(this, &Self::onAskAuthResult));
    linkSrc->channelPrioritySignal.addListener(
        KTPServerUserProxyListener<int64_t, int32_t>::create(this, &Self::onChannelPriority));
    linkSrc->sasRequestSignal.addListener(KTPServerUserProxyListener<>::create(this, &Self::onSAS));
    linkSrc->stateChangeSignal.addListener(
        KTPServerUserProxyListener<bool, VSmartPtr<VString>>::create(this, &Self::onStateChange));
    linkSrc->queryCurtainStatusSignal.addListener(KTPServerUserProxyListener<>::create(this, &Self::onCurtainQuery));
}

KTPServerUserProxyU2R::~KTPServerUserProxyU2R() = default;

void KTPServerUserProxyU2R::disconnect()
{
    // The link's listeners stay until the link goes: a removal would wait
    // for a record under way, which may wait for the viewer. Without the
    // references they pass nothing on.
    VSmartPtr<KTPTransportSrc> src;
    // Declared ahead of the locker and filled by moving, so the last references may go only after
    // the unlock and no destructor of the link or the destination runs under m_lock.
    VSmartPtr<KTPTransportDest> dest;
    VOutboxLocker locker(m_lock);
    src = std::move(m_linkSrc);
    dest = std::move(m_remoteDest);
    locker.unlock();
}

// Hands out a copy, which keeps the destination alive for a caller that writes without m_lock;
// null after disconnect.
VSmartPtr<KTPTransportDest> KTPServerUserProxyU2R::remoteDest()
{
    VOutboxLocker locker(m_lock);
    return m_remoteDest;
}

void KTPServerUserProxyU2R::onRecord(int32_t type, const uint8_t* body, uint64_t length)
{
    // Taken before m_sendLock, so m_lock is free again while the write waits, and disconnect can
    // get through.
    VSmartPtr<KTPTransportDest> dest = remoteDest();
    if (!dest)
        return;
    // The write may wait for the viewer to take the record.
    VMutexLocker sending(m_sendLock);
    (void)dest->sendRawRecord(type, body, length);
}

void KTPServerUserProxyU2R::onNetInfoRequest(int64_t interval)
{
    // m_linkSrc doubles as the sign of being connected. Test and raise share one hold of the lock,
    // so a request that comes after disconnect has cleared it is dropped. The other handlers that
    // raise signals follow the same pattern.
    VOutboxLocker locker(m_lock);
    if (!m_linkSrc)
        return;
    logMessage(kModule, this, 3, "netinfo request from user");
    raise(netInfoRequest, interval);
}

void KTPServerUserProxyU2R::onAskAuthResult(int32_t result)
{
    VOutboxLocker locker(m_lock);
    if (m_linkSrc)
        raise(askAuthAnswer, result);
}

void KTPServerUserProxyU2R::onChannelPriority(int64_t channel, int32_t priority)
{
    logMessage(kModule, this, 3, "user sets channel %d priority to %d", int(channel), int(priority));
    VSmartPtr<KTPTransportDest> dest = remoteDest();
    VSmartPtr<MMultichannelDest> multichannel = dest ? dest->multichannelDest() : nullptr;
    // Channel 0 and negative numbers stop here; cast to unsigned, -1 would otherwise ask for the
    // channel with the largest 64-bit number.
    if (!multichannel || channel <= 0)
        return;
    VSmartPtr<VOutputStream> stream = multichannel->streamForChannel(uint64_t(channel));
    // A stream that does not implement MStreamPriority keeps its priority, and the request passes
    // without an error.
    if (auto* target = stream ? vCast<MStreamPriority>(stream.get()) : nullptr) {
        logMessage(kModule, this, 3, "set stream priority");
        target->setPriority(priority);
    }
}

void KTPServerUserProxyU2R::onSAS()
{
    VOutboxLocker locker(m_lock);
    if (m_linkSrc)
        raise(sas);
}

void KTPServerUserProxyU2R::onStateChange(bool set, VSmartPtr<VString> text)
{
    VOutboxLocker locker(m_lock);
    if (m_linkSrc)
        raise(stateChange, set, text);
}

void KTPServerUserProxyU2R::onCurtainQuery()
{
    VOutboxLocker locker(m_lock);
    if (m_linkSrc)
        raise(curtainQuery);
}

// Bytes for a channel that has no stream on the viewer's side, or that arrive after disconnect,
// are dropped without raising failure.
void KTPServerUserProxyU2R::onData(int64_t channel, const uint8_t* bytes, uint64_t length)
{
    VSmartPtr<KTPTransportDest> dest = remoteDest();
    VSmartPtr<MMultichannelDest> multichannel = dest ? dest->multichannelDest() : nullptr;
    VSmartPtr<VOutputStream> stream = multichannel ? multichannel->streamForChannel(uint64_t(channel)) : nullptr;
    if (!stream)
        return;
    // Waits while the viewer's stream is full: the link is read no further
    // meanwhile, which holds the agent's producers back. Without the lock,
    // so that disconnect never waits for the viewer.
    VResult result = stream->write(bytes, length);
    // A cancelled write belongs to an orderly end and stays quiet; other negative results are
    // raised, with no lock of this half held.
    if (result < 0 && result != kVResultCancelled)
        failure.invoke(result);
}

KTPServerUserProxyR2U::KTPServerUserProxyR2U(const VSmartPtr<KTPTransportSrc>& remoteSrc,
    const VSmartPtr<KTPTransportSrc>& linkSrc, const VSmartPtr<VInputStream>& linkInput,
    const VSmartPtr<VOutputStream>& linkOutput, const VSmartPtr<KTPServerUserProxyU2R>& userToRemote)
    : m_remoteSrc(remoteSrc)
    , m_linkSrc(linkSrc)
    , m_userToRemote(userToRemote)
    , m_linkInput(linkInput)
    , m_linkOutput(linkOutput)
{
}

KTPServerUserProxyR2U::~KTPServerUserProxyR2U()
{
    // After disconnect m_linkSrc is null, so the link is cancelled here only if nobody
    // disconnected first.
    logMessage(kModule, this, 3, "~KTPServerUserProxyR2U");
    if (m_linkSrc)
        m_linkSrc->cancel();
}

// Clears the references under the lock and acts on the copies outside it. A second call finds only
// nulls and does nothing. m_sendLock is left alone on purpose: a writer stuck in writePacket holds
// it, and closing the output is what frees that writer.
void KTPServerUserProxyR2U::disconnect()
{
    VSmartPtr<KTPTransportSrc> link;
    VSmartPtr<VOutputStream> output;
    {
        VMutexLocker locker(m_lock);
        link = m_linkSrc;
        output = m_linkOutput;
        m_linkSrc = nullptr;
        m_remoteSrc = nullptr;
        m_userToRemote = nullptr;
        m_linkInput = nullptr;
        m_linkOutput = nullptr;
    }
    if (link)
        link->cancel();
    if (output)
        output->close();
}

// Builds header and payload in one buffer and sends them in a single write under m_sendLock, so
// packets from several threads cannot mix on the link.
VResult KTPServerUserProxyR2U::writePacket(uint8_t type, int64_t channel, const uint8_t* payload, uint64_t length)
{
    // Sized for the longest header; the payload is then placed right behind the actual one. If the
    // header took 3 bytes and the payload 10, 13 bytes are written and the unused tail is left
    // out.
    std::vector<uint8_t> packet(KTPPacket::kMaxHeaderLength + length);
    uint64_t header = KTPPacket::encodeHeader(type, channel, int64_t(length), packet.data());
    if (length)
        std::memcpy(packet.data() + header, payload, size_t(length));
    VSmartPtr<VOutputStream> output;
    {
        VMutexLocker locker(m_lock);
        output = m_linkOutput;
    }
    // Disconnected: what was queued for the link before is dropped quietly.
    if (!output)
        return kVResultCancelled;
    // May wait for the agent to read; disconnect closes the output, which
    // ends the wait.
    VMutexLocker sending(m_sendLock);
    return output->write(packet.data(), header + length);
}

VResult KTPServerUserProxyR2U::sendRecord(int32_t type, const VWriteByteBuffer& body)
{
    // Channel 0 of the link frames records compactly: [u16 type][u16 n].
    if (body.length() > 0xffff)
        return kVResultInvalidArguments;
    // Both header fields go low byte first: type 5 with a body of 300 bytes begins 05 00 2c 01.
    // The length field has 16 bits, hence the limit of 65535 checked above.
    std::vector<uint8_t> record(4 + body.length());
    record[0] = uint8_t(type);
    record[1] = uint8_t(type >> 8);
    record[2] = uint8_t(body.length());
    record[3] = uint8_t(body.length() >> 8);
    if (body.length())
        std::memcpy(record.data() + 4, body.bytes(), size_t(body.length()));
    return writePacket(KTPC_ChannelData, 0, record.data(), record.size());
}

// Raises failure and returns the result as well. sendRecord only returns it, so callers that open
// or close channels learn of a failed write from the result alone.
VResult KTPServerUserProxyR2U::sendControlPacket(uint8_t type, const VWriteByteBuffer& payload)
{
    VResult result = writePacket(type, 0, payload.bytes(), payload.length());
    if (result < 0 && result != kVResultCancelled)
        failure.invoke(result);
    return result;
}

VResult KTPServerUserProxyR2U::requestOpenChannel(int64_t channel, const uint8_t* parameters, uint64_t length)
{
    VSmartPtr<KTPTransportSrc> link;
    VSmartPtr<KTPServerUserProxyU2R> userToRemote;
    {
        VMutexLocker locker(m_lock);
        link = m_linkSrc;
        userToRemote = m_userToRemote;
    }
    // The handler goes in before the record is sent, because the agent may answer with channel
    // data as soon as it has read the record. After disconnect this step is skipped and the write
    // below ends with kVResultCancelled.
    if (link && userToRemote)
        link->addChannelHandler(channel, userToRemote.get(), userToRemote.get());
    KTPMessageOpenChannel record;
    record.channel = channel;
    record.parameters.assign(parameters, parameters + length);
    VWriteByteBuffer body;
    V_RETURN_IF_FAILED(record.encode(body));
    return sendRecord(kKTPRecordOpenChannel, body);
}

VResult KTPServerUserProxyR2U::closeChannel(int64_t channel)
{
    VSmartPtr<KTPTransportSrc> link;
    {
        VMutexLocker locker(m_lock);
        link = m_linkSrc;
    }
    // Removed before the agent is told, so bytes it still sends for this channel are no longer
    // handed to the other half.
    if (link)
        link->removeChannelHandler(channel);
    KTPMessageCloseChannel record;
    record.channel = channel;
    VWriteByteBuffer body;
    V_RETURN_IF_FAILED(record.encode(body));
    return sendRecord(kKTPRecordCloseChannel, body);
}

void KTPServerUserProxyR2U::onData(int64_t channel, const uint8_t* bytes, uint64_t length)
{
    // Cuts a delivery into packets of at most kMaxChunkLength; two and a half times that length
    // gives two full packets and a half one. m_sendLock is taken anew for each, so control packets
    // from other threads can slip in between. A length of 0 sends nothing.
    while (length) {
        uint64_t chunk = length < KTPPacket::kMaxChunkLength ? length : KTPPacket::kMaxChunkLength;
        VResult result = writePacket(KTPC_ChannelData, channel, bytes, chunk);
        if (result < 0) {
            if (result != kVResultCancelled)
                failure.invoke(result);
            // The first failed packet ends the delivery, and the bytes that remain are not sent.
            return;
        }
        bytes += chunk;
        length -= chunk;
    }
}

// Like the senders below, encodes first and returns early if that fails: nothing has been written
// then, and failure is not raised.
VResult KTPServerUserProxyR2U::sendNetworkFigures(int64_t rtt, int64_t rate, int64_t buffered)
{
    KTPCProxyRate figures;
    figures.rtt = rtt;
    figures.rate = rate;
    figures.buffered = buffered;
    VWriteByteBuffer payload;
    V_RETURN_IF_FAILED(figures.encode(payload));
    return sendControlPacket(KTPC_ProxyRate, payload);
}

VResult KTPServerUserProxyR2U::sendCredentials(int32_t method, const VSmartPtr<VDictionary>& dictionary)
{
    KTPCCredentials credentials;
    credentials.method = method;
    credentials.dictionary = dictionary;
    VWriteByteBuffer payload;
    V_RETURN_IF_FAILED(credentials.encode(payload));
    return sendControlPacket(KTPC_Credentials, payload);
}

VResult KTPServerUserProxyR2U::sendCurtainStatus(bool locked, bool lockAvailable, int32_t result)
{
    // lockAvailable travels in the packet's field named flag.
    KTPCCurtainStatus status;
    status.locked = locked;
    status.flag = lockAvailable;
    status.result = result;
    VWriteByteBuffer payload;
    V_RETURN_IF_FAILED(status.encode(payload));
    return sendControlPacket(KTPC_CurtainStatus, payload);
}

VResult KTPServerUserProxyR2U::sendPeerInfo(const VSmartPtr<VDictionary>& dictionary)
{
    KTPCPeerInfo info;
    info.dictionary = dictionary;
    VWriteByteBuffer payload;
    V_RETURN_IF_FAILED(info.encode(payload));
    return sendControlPacket(KTPC_PeerInfo, payload);
}
