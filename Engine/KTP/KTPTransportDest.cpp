/*
 * Sends a connection's records and control packets and chooses the stream that carries channel 0.
 * That stream comes from the socket if it multiplexes by itself, otherwise from a streaming buffer
 * over the plain output, and after startMultichannel from a KTPMultichannelWriter made here.
 * Records are framed and written to channel 0, while control packets go to the writer's queue and
 * so need that writer. The output has to be set with replaceOutputStream before startMultichannel
 * can create it. The mutex guards the choice of streams; the send paths copy the pointer they need
 * and release the mutex before writing.
 */
#include "Engine/KTP/KTPTransportDest.h"

#include "Engine/KTP/KTPMultichannelDest.h"
#include "Engine/KTP/KTPMultichannelWriter.h"
#include "Engine/KTP/KTPProxyRateInfo.h"
#include "Engine/KTP/Protocol/KTPControlPackets.h"
#include "Engine/KTP/Protocol/KTPMessage.h"
#include "Engine/KTP/Protocol/KTPPacket.h"
#include "Engine/KTP/Protocol/KTPRecordFraming.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VWriteByteBuffer.h"
#include "foundation/net/MMultichannelDest.h"
#include "foundation/net/MNetworkRateInfo.h"
#include "foundation/net/MStreamSocketInfo.h"
#include "foundation/net/VDestStreamingBuffer.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VUDPDestStream.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VTime.h"

#include <cstring>

namespace {

constexpr char kModule[] = "KTPTransportDest";

}

KTPTransportDest::KTPTransportDest() = default;

KTPTransportDest::~KTPTransportDest()
{
    // The writer's thread can keep the writer alive beyond this object, so the listeners are
    // removed before it is cancelled.
    if (m_writer) {
        m_writer->removeFailureListeners(this);
        m_writer->cancel();
    }
}

// Called with the mutex held. Only a streaming buffer is flushed and detached; a stream from a
// socket or a writer is merely released. The flush has to precede the detaching, while the buffer
// still has an output for its bytes.
void KTPTransportDest::retireChannel0Stream()
{
    VSmartPtr<VDestStreamingBuffer> buffer = m_channel0.cast<VDestStreamingBuffer>();
    m_channel0 = nullptr;
    if (!buffer)
        return;
    (void)buffer->flush();
    buffer->setOutputStream(nullptr);
}

void KTPTransportDest::replaceOutputStream(const VSmartPtr<VOutputStream>& stream, bool withProxyRate)
{
    VMutexLocker locker(m_mutex);
    logMessage(kModule, this, 3, "replacing output stream");
    m_output = stream;
    m_rateInfo = nullptr;
    m_multichannelDest = nullptr;
    m_socketMultiplexes = false;
    retireChannel0Stream();
    MStreamSocketInfo* socketInfo = vCast<MStreamSocketInfo>(stream.get());
    VSmartPtr<VSocket> socket = socketInfo ? socketInfo->socket() : nullptr;
    if (socket) {
        // A socket may offer multiplexing, rate figures, both or neither; each is looked up on its
        // own.
        if (MMultichannelDest* dest = vCast<MMultichannelDest>(socket.get())) {
            m_multichannelDest = dest;
            m_socketMultiplexes = true;
        }
        if (MNetworkRateInfo* rate = vCast<MNetworkRateInfo>(socket.get()))
            m_rateInfo = rate;
    }
    // Replaces figures offered by the socket: from here on onProxyRate supplies them.
    if (withProxyRate)
        m_rateInfo = newObject<KTPProxyRateInfo>();
    if (m_multichannelDest) {
        m_channel0 = m_multichannelDest->streamForChannel(0);
        // The session writes its records under its own lock on its loop: a
        // full stream refuses one whole rather than hold the loop.
        if (VUDPDestStream* records = vCast<VUDPDestStream>(m_channel0.get()))
            records->setRefusesWhatDoesNotFit(true);
    } else if (stream)
        m_channel0 = newObject<VDestStreamingBuffer>(stream, kStreamingBufferSize);
}

// The multichannel flag is set in every case, but a writer is created only when the socket does
// not multiplex, none exists yet and there is an output. Repeated calls therefore keep the
// existing writer.
void KTPTransportDest::startMultichannel()
{
    VMutexLocker locker(m_mutex);
    m_multichannel = true;
    if (m_socketMultiplexes || m_writer)
        return;
    logMessage(kModule, this, 3, "socket does not support direct multichannel, let's create ours");
    // Records written so far leave before the first packet.
    retireChannel0Stream();
    if (!m_output)
        return;
    m_writer = newObject<KTPMultichannelWriter>(m_output);
    // Registered before start, so a failure of the very first write already finds its listener.
    m_writer->addAsyncFailureListener(this, &KTPTransportDest::writerFailed);
    // Made before any other channel stream. The writer serves non-urgent streams in order of
    // creation, so records go ahead of ordinary channel data.
    m_channel0 = m_writer->channelStream(0);
    m_multichannelDest = m_writer;
    m_writer->start();
}

void KTPTransportDest::writerFailed(int32_t code)
{
    logMessage(kModule, this, 1, "mcwriter fail %d", int(code));
    m_failureSignal.invoke(code);
}

// Copies the pointers under the mutex and closes outside it, so a slow close does not block other
// callers. The writer is moved out: a second call finds none, and multichannelWriter answers null
// from then on.
void KTPTransportDest::cancel()
{
    VSmartPtr<VOutputStream> output;
    VSmartPtr<VOutputStream> channel0;
    VSmartPtr<KTPMultichannelWriter> writer;
    {
        VMutexLocker locker(m_mutex);
        output = m_output;
        channel0 = m_channel0;
        writer = std::move(m_writer);
    }
    if (output)
        output->close();
    if (channel0)
        channel0->close();
    if (writer) {
        writer->removeFailureListeners(this);
        writer->cancel();
    }
}

// Takes effect with the next record encoded; records already framed keep their form.
void KTPTransportDest::setVarintFraming()
{
    VMutexLocker locker(m_mutex);
    m_varintFraming = true;
}

bool KTPTransportDest::usesVarintFraming()
{
    VMutexLocker locker(m_mutex);
    return m_varintFraming;
}

// Encodes before the mutex is taken; a message that fails to encode writes nothing.
VResult KTPTransportDest::sendMessage(int32_t type, const KTPMessage& record)
{
    VWriteByteBuffer body;
    V_RETURN_IF_FAILED(record.encode(body));
    return writeRecord(type, body.bytes(), body.length());
}

VResult KTPTransportDest::sendRawRecord(int32_t type, const void* bytes, uint64_t length)
{
    return writeRecord(type, bytes, length);
}

VResult KTPTransportDest::writeRecord(int32_t type, const void* bytes, uint64_t length)
{
    VMutexLocker locker(m_mutex);
    if (!m_channel0) {
        logMessage(kModule, this, 1, "no output stream for record %d", int(type));
        return kVResultFail;
    }
    VWriteByteBuffer record;
    // Framed under the mutex because setVarintFraming may change the flag from another thread.
    VResult result = KTPRecordFraming::encode(m_varintFraming, type, bytes, length, record);
    if (result < 0) {
        logMessage(kModule, this, 1, "record %d of %llu bytes refused", int(type), (unsigned long long)length);
        return result;
    }
    // The copy keeps the stream alive if replaceOutputStream swaps it during the write. With the
    // mutex released, a write that waits does not hold up other callers.
    VSmartPtr<VOutputStream> channel0 = m_channel0;
    locker.unlock();
    // A broken connection shows up through the writer's failure or the
    // receive side, not here.
    (void)channel0->write(record.bytes(), record.length());
    // Success means the record was framed and handed to the stream, not that it was sent.
    return kVResultOK;
}

// A multiplexing socket answers not implemented, and a connection without a writer answers
// failure, before the arguments are looked at.
VResult KTPTransportDest::sendControlPacket(int32_t type, const void* payload, uint64_t length)
{
    VSmartPtr<KTPMultichannelWriter> writer;
    {
        VMutexLocker locker(m_mutex);
        if (m_socketMultiplexes)
            return kVResultNotImplemented;
        writer = m_writer;
    }
    if (!writer)
        return kVResultFail;
    // The type has to fit the single type byte of the packet header.
    if (type < 0 || type > 0xFF)
        return kVResultInvalidArguments;
    // Bounds the payload alone; queueControlPacket applies its own limit to header and payload
    // together.
    if (length > KTPPacket::kMaxControlPacketLength)
        return kVResultOverflow;
    uint8_t header[KTPPacket::kMaxHeaderLength];
    uint64_t headerLength = KTPPacket::encodeHeader(uint8_t(type), 0, int64_t(length), header);
    VWriteByteBuffer packet;
    V_RETURN_IF_FAILED(packet.writeBytes(header, headerLength));
    if (length)
        V_RETURN_IF_FAILED(packet.writeBytes(payload, length));
    return writer->queueControlPacket(packet.bytes(), packet.length());
}

namespace {

// Taking the payload by const reference lets callers build and encode a braced temporary in one
// expression.
template <class Payload> VResult encoded(const Payload& payload, VWriteByteBuffer& out)
{
    return payload.encode(out);
}

}

// A positive interval turns flight tracking on, zero or less turns it off. Tracking changes before
// the request is queued, so data sent ahead of the peer's first flight record is already tracked,
// and it stays changed even if queuing fails.
VResult KTPTransportDest::requestAcks(int64_t interval)
{
    VSmartPtr<KTPMultichannelWriter> writer = multichannelWriter();
    if (writer && !socketMultiplexes())
        writer->setFlightTracking(interval > 0);
    VWriteByteBuffer payload;
    V_RETURN_IF_FAILED(encoded(KTPCAckRequest { interval }, payload));
    return sendControlPacket(KTPC_AckRequest, payload.bytes(), payload.length());
}

VResult KTPTransportDest::sendFlightRecord(int64_t bytesReceived, int64_t lastDataTime, int64_t now)
{
    VWriteByteBuffer payload;
    // Each figure is cut to its low 32 bits and so wraps: 4294967301 bytes received are sent as 5.
    KTPCFlightRecord record { uint32_t(uint64_t(bytesReceived)), uint32_t(uint64_t(lastDataTime)),
        uint32_t(uint64_t(now)) };
    V_RETURN_IF_FAILED(record.encode(payload));
    return sendControlPacket(KTPC_FlightRecord, payload.bytes(), payload.length());
}

VResult KTPTransportDest::requestNetInfo(int64_t interval)
{
    VWriteByteBuffer payload;
    V_RETURN_IF_FAILED(encoded(KTPCNetInfoRequest { interval }, payload));
    return sendControlPacket(KTPC_NetInfoRequest, payload.bytes(), payload.length());
}

VResult KTPTransportDest::sendAskAuthResult(int32_t result)
{
    VWriteByteBuffer payload;
    V_RETURN_IF_FAILED(encoded(KTPCAskAuthResult { result }, payload));
    return sendControlPacket(KTPC_AskAuthResult, payload.bytes(), payload.length());
}

VResult KTPTransportDest::sendChannelPriority(int64_t channel, int32_t priority)
{
    VWriteByteBuffer payload;
    // Only the low 8 bits of the priority travel, so callers keep it between 0 and 255.
    V_RETURN_IF_FAILED(encoded(KTPCChannelPriority { channel, uint8_t(priority) }, payload));
    return sendControlPacket(KTPC_ChannelPriority, payload.bytes(), payload.length());
}

VResult KTPTransportDest::requestSAS() { return sendControlPacket(KTPC_InjectSAS, nullptr, 0); }

VResult KTPTransportDest::sendStateChange(int32_t state, const VSmartPtr<VString>& text)
{
    VWriteByteBuffer payload;
    KTPCStateChange change;
    // The state is also sent as a single byte.
    change.state = uint8_t(state);
    change.text = text;
    V_RETURN_IF_FAILED(change.encode(payload));
    return sendControlPacket(KTPC_StateChange, payload.bytes(), payload.length());
}

VResult KTPTransportDest::queryCurtainModeStatus() { return sendControlPacket(KTPC_QueryCurtainStatus, nullptr, 0); }

// Ignored when there is no writer, as before startMultichannel or after cancel.
void KTPTransportDest::onFlightRecord(const KTPCFlightRecord& record)
{
    VSmartPtr<KTPMultichannelWriter> writer = multichannelWriter();
    if (writer)
        writer->onFlightRecord(record.bytesReceived, record.lastDataTime, record.sendTime);
}

void KTPTransportDest::onProxyRate(int64_t rtt, int64_t rate, int64_t buffered)
{
    VSmartPtr<KTPProxyRateInfo> info;
    {
        VMutexLocker locker(m_mutex);
        // The cast yields an object only if replaceOutputStream was called with withProxyRate;
        // otherwise the figures are dropped.
        info = m_rateInfo.cast<KTPProxyRateInfo>();
    }
    // Stamped with the local monotonic time of arrival. The mutex is already released, since the
    // info object has its own.
    if (info)
        info->update(rtt, rate, buffered, monotonicMicroseconds().m_timeMCS);
}

VSmartPtr<MMultichannelDest> KTPTransportDest::multichannelDest()
{
    VMutexLocker locker(m_mutex);
    return m_multichannelDest;
}

// Figures from the proxy or the socket take precedence over the writer's own; null when there is
// neither.
VSmartPtr<MNetworkRateInfo> KTPTransportDest::networkRateInfo()
{
    VMutexLocker locker(m_mutex);
    if (m_rateInfo)
        return m_rateInfo;
    return m_writer ? VSmartPtr<MNetworkRateInfo>(m_writer.get()) : nullptr;
}

VSmartPtr<VOutputStream> KTPTransportDest::channel0Stream()
{
    VMutexLocker locker(m_mutex);
    return m_channel0;
}

VSmartPtr<KTPMultichannelWriter> KTPTransportDest::multichannelWriter()
{
    VMutexLocker locker(m_mutex);
    return m_writer;
}

// Tells whether startMultichannel was called, not whether a writer exists: it is also true with a
// multiplexing socket, and replaceOutputStream does not reset it.
bool KTPTransportDest::isMultichannel()
{
    VMutexLocker locker(m_mutex);
    return m_multichannel;
}

bool KTPTransportDest::socketMultiplexes()
{
    VMutexLocker locker(m_mutex);
    return m_socketMultiplexes;
}
