#include "Engine/KTP/Server/KTPServerUserProxy.h"

#include "Engine/KTP/Protocol/KTPControlPackets.h"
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

KTPServerUserProxyU2R::KTPServerUserProxyU2R(
    const VSmartPtr<KTPTransportSrc>& linkSrc, const VSmartPtr<KTPTransportDest>& remoteDest)
    : m_remoteDest(remoteDest)
    , m_linkSrc(linkSrc)
{
    linkSrc->packetSignal.addMemberListener(this, &KTPServerUserProxyU2R::onRecord);
    linkSrc->netInfoRequestSignal.addMemberListener(this, &KTPServerUserProxyU2R::onNetInfoRequest);
    linkSrc->askAuthResultSignal.addMemberListener(this, &KTPServerUserProxyU2R::onAskAuthResult);
    linkSrc->channelPrioritySignal.addMemberListener(this, &KTPServerUserProxyU2R::onChannelPriority);
    linkSrc->sasRequestSignal.addMemberListener(this, &KTPServerUserProxyU2R::onSAS);
    linkSrc->stateChangeSignal.addMemberListener(this, &KTPServerUserProxyU2R::onStateChange);
    linkSrc->queryCurtainStatusSignal.addMemberListener(this, &KTPServerUserProxyU2R::onCurtainQuery);
}

KTPServerUserProxyU2R::~KTPServerUserProxyU2R() = default;

void KTPServerUserProxyU2R::disconnect()
{
    VSmartPtr<KTPTransportSrc> src;
    {
        VOutboxLocker locker(m_lock);
        src = m_linkSrc;
        m_linkSrc = nullptr;
        m_remoteDest = nullptr;
    }
    if (src) {
        VTMutexLocker<VMutex> locker(*src->mutex());
        src->packetSignal.removeTarget(this);
        src->netInfoRequestSignal.removeTarget(this);
        src->askAuthResultSignal.removeTarget(this);
        src->channelPrioritySignal.removeTarget(this);
        src->sasRequestSignal.removeTarget(this);
        src->stateChangeSignal.removeTarget(this);
        src->queryCurtainStatusSignal.removeTarget(this);
    }
}

void KTPServerUserProxyU2R::onRecord(int32_t type, const uint8_t* body, uint64_t length)
{
    VOutboxLocker locker(m_lock);
    if (m_remoteDest)
        (void)m_remoteDest->sendRawRecord(type, body, length);
}

void KTPServerUserProxyU2R::onNetInfoRequest(int64_t interval)
{
    VOutboxLocker locker(m_lock);
    logMessage(kModule, this, 3, "netinfo request from user");
    raise(netInfoRequest, interval);
}

void KTPServerUserProxyU2R::onAskAuthResult(int32_t result)
{
    VOutboxLocker locker(m_lock);
    raise(askAuthAnswer, result);
}

void KTPServerUserProxyU2R::onChannelPriority(int64_t channel, int32_t priority)
{
    VOutboxLocker locker(m_lock);
    logMessage(kModule, this, 3, "user sets channel %d priority to %d", int(channel), int(priority));
    VSmartPtr<MMultichannelDest> multichannel = m_remoteDest ? m_remoteDest->multichannelDest() : nullptr;
    if (!multichannel || channel <= 0)
        return;
    VSmartPtr<VOutputStream> stream = multichannel->streamForChannel(uint64_t(channel));
    if (auto* target = stream ? vCast<MStreamPriority>(stream.get()) : nullptr) {
        logMessage(kModule, this, 3, "set stream priority");
        target->setPriority(priority);
    }
}

void KTPServerUserProxyU2R::onSAS()
{
    VOutboxLocker locker(m_lock);
    raise(sas);
}

void KTPServerUserProxyU2R::onStateChange(bool set, VSmartPtr<VString> text)
{
    VOutboxLocker locker(m_lock);
    raise(stateChange, set, text);
}

void KTPServerUserProxyU2R::onCurtainQuery()
{
    VOutboxLocker locker(m_lock);
    raise(curtainQuery);
}

void KTPServerUserProxyU2R::onData(int64_t channel, const uint8_t* bytes, uint64_t length)
{
    VSmartPtr<VOutputStream> stream;
    {
        VOutboxLocker locker(m_lock);
        VSmartPtr<MMultichannelDest> multichannel = m_remoteDest ? m_remoteDest->multichannelDest() : nullptr;
        stream = multichannel ? multichannel->streamForChannel(uint64_t(channel)) : nullptr;
    }
    if (!stream)
        return;
    // Waits while the viewer's stream is full: the link is read no further
    // meanwhile, which holds the agent's producers back. Without the lock,
    // so that disconnect never waits for the viewer.
    VResult result = stream->write(bytes, length);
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
    logMessage(kModule, this, 3, "~KTPServerUserProxyR2U");
    if (m_linkSrc)
        m_linkSrc->cancel();
}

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

VResult KTPServerUserProxyR2U::writePacket(uint8_t type, int64_t channel, const uint8_t* payload, uint64_t length)
{
    std::vector<uint8_t> packet(KTPPacket::kMaxHeaderLength + length);
    uint64_t header = KTPPacket::encodeHeader(type, channel, int64_t(length), packet.data());
    if (length)
        std::memcpy(packet.data() + header, payload, size_t(length));
    VMutexLocker locker(m_lock);
    if (!m_linkOutput)
        return kVResultFail;
    return m_linkOutput->write(packet.data(), header + length);
}

VResult KTPServerUserProxyR2U::sendRecord(int32_t type, const VWriteByteBuffer& body)
{
    // Channel 0 of the link frames records compactly: [u16 type][u16 n].
    if (body.length() > 0xffff)
        return kVResultInvalidArguments;
    std::vector<uint8_t> record(4 + body.length());
    record[0] = uint8_t(type);
    record[1] = uint8_t(type >> 8);
    record[2] = uint8_t(body.length());
    record[3] = uint8_t(body.length() >> 8);
    if (body.length())
        std::memcpy(record.data() + 4, body.bytes(), size_t(body.length()));
    return writePacket(KTPC_ChannelData, 0, record.data(), record.size());
}

VResult KTPServerUserProxyR2U::sendControlPacket(uint8_t type, const VWriteByteBuffer& payload)
{
    VResult result = writePacket(type, 0, payload.bytes(), payload.length());
    if (result < 0)
        failure.invoke(result);
    return result;
}

VResult KTPServerUserProxyR2U::requestOpenChannel(int64_t channel, const uint8_t* parameters, uint64_t length)
{
    if (m_linkSrc && m_userToRemote)
        m_linkSrc->addChannelHandler(channel, m_userToRemote.get(), m_userToRemote.get());
    KTPMessageOpenChannel record;
    record.channel = channel;
    record.parameters.assign(parameters, parameters + length);
    VWriteByteBuffer body;
    V_RETURN_IF_FAILED(record.encode(body));
    return sendRecord(kKTPRecordOpenChannel, body);
}

VResult KTPServerUserProxyR2U::closeChannel(int64_t channel)
{
    if (m_linkSrc)
        m_linkSrc->removeChannelHandler(channel);
    KTPMessageCloseChannel record;
    record.channel = channel;
    VWriteByteBuffer body;
    V_RETURN_IF_FAILED(record.encode(body));
    return sendRecord(kKTPRecordCloseChannel, body);
}

void KTPServerUserProxyR2U::onData(int64_t channel, const uint8_t* bytes, uint64_t length)
{
    while (length) {
        uint64_t chunk = length < KTPPacket::kMaxChunkLength ? length : KTPPacket::kMaxChunkLength;
        VResult result = writePacket(KTPC_ChannelData, channel, bytes, chunk);
        if (result < 0) {
            if (result != kVResultCancelled)
                failure.invoke(result);
            return;
        }
        bytes += chunk;
        length -= chunk;
    }
}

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
