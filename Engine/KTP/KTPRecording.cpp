/*
 * Writes a session recording to one output stream as a sequence of timestamped packets. Channel
 * data, opens, closes, markers and the end packet all go through writePacket, which stamps them
 * from the recording clock. The version header bypasses it, so it neither starts the clock nor
 * carries a time, and it leads the file only if the caller writes it before the first packet.
 * finish adds the end packet and the trailer and then drops the output, after which writePacket
 * answers success without writing.
 */
#include "Engine/KTP/KTPRecording.h"

#include "Engine/KTP/Protocol/KTPPacket.h"
#include "Engine/KTP/Protocol/KTPVersionHeader.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VWriteByteBuffer.h"
#include "foundation/io/MOutputStreamFlush.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/text/VString.h"

#include <algorithm>

namespace {
constexpr char kModule[] = "KTPRecording";
// The tag in front of the trailer's property list.
constexpr int64_t kTrailerTag = 2;
}

KTPRecording::KTPRecording(const VSmartPtr<VOutputStream>& output, const VSmartPtr<KTPClockSource>& clockSource)
    : m_output(output)
    , m_clockSource(clockSource ? clockSource : KTPClockSource::systemSource())
{
}

KTPRecording::~KTPRecording() = default;

VResult KTPRecording::writeHeader(int32_t major, int32_t minor, int32_t patch)
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    if (!m_output || m_headerWritten)
        return kVResultOK;
    VWriteByteBuffer writer;
    V_RETURN_IF_FAILED(KTPVersionHeader(major, minor, patch).encode(writer));
    VResult result = m_output->write(writer.bytes(), writer.length());
    if (V_FAILED(result))
        return result;
    // Set only after a successful write, so a failed call leaves the flag clear and the next call
    // tries again.
    m_headerWritten = true;
    return kVResultOK;
}

VResult KTPRecording::writePacket(uint8_t type, int64_t channel, const uint8_t* payload, uint64_t length)
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    if (!m_output)
        return kVResultOK;
    int64_t now = m_clockSource->nowMicroseconds();
    // The first packet gets timestamp 0. If the clock was paused before that, it holds this 0
    // until resumeClock.
    if (!m_clock.isRunning())
        m_clock.start(0, now);
    int64_t timestamp = m_clock.value(now);
    // Recorded before the write, so lastTimestamp also reflects a packet whose write then fails.
    m_lastTimestamp = timestamp;
    VWriteByteBuffer packet;
    uint8_t header[KTPPacket::kMaxHeaderLength];
    uint64_t headerLength = KTPPacket::encodeHeader(type, channel, timestamp, int64_t(length), header);
    (void)packet.writeBytes(header, headerLength);
    if (length)
        (void)packet.writeBytes(payload, length);
    return m_output->write(packet.bytes(), packet.length());
}

VResult KTPRecording::writeChannelData(int64_t channel, const uint8_t* bytes, uint64_t length)
{
    // The payload is the frame the channel's module reads: [varint length][message].
    VWriteByteBuffer payload;
    (void)payload.writeVarInt(int64_t(length));
    if (length)
        (void)payload.writeBytes(bytes, length);
    // Playback refuses a packet above the receive side's payload bound, so a
    // long frame goes in pieces as live traffic does: the channel reads a
    // stream. The pieces of one frame follow each other with nothing between.
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    uint64_t offset = 0;
    // The length prefix makes the payload at least one byte, so an empty message still yields one
    // packet. Only the first piece carries the prefix. writePacket takes the mutex again inside
    // the loop, which needs it to be recursive. A failure part way leaves the earlier pieces in
    // the output.
    do {
        uint64_t piece = std::min<uint64_t>(payload.length() - offset, KTPPacket::kMaxChunkLength);
        V_RETURN_IF_FAILED(writePacket(KTPC_RecordedChannelData, channel, payload.bytes() + offset, piece));
        offset += piece;
    } while (offset < payload.length());
    return kVResultOK;
}

// The packet itself goes out on channel 0; the opened channel is the first varint of the payload,
// followed by the parameter length and bytes. Null parameters are written like empty ones, with
// length 0.
VResult KTPRecording::writeChannelOpen(int64_t channel, const VData* parameters)
{
    uint64_t length = parameters ? parameters->length() : 0;
    VWriteByteBuffer payload;
    (void)payload.writeVarInt(channel);
    (void)payload.writeVarInt(int64_t(length));
    if (length)
        (void)payload.writeBytes(parameters->bytes(), length);
    // An open is one packet: one that playback could not read is refused
    // rather than written.
    if (payload.length() > uint64_t(KTPPacket::kMaxPayloadLength)) {
        logMessage(kModule, this, 1, "channel %lld open of %llu bytes is too long to record", (long long)channel,
            (unsigned long long)length);
        return kVResultOverflow;
    }
    return writePacket(KTPC_RecordedChannelOpen, 0, payload.bytes(), payload.length());
}

// As with an open, the channel number travels in the payload and the packet header says channel 0.
VResult KTPRecording::writeChannelClose(int64_t channel)
{
    VWriteByteBuffer payload;
    (void)payload.writeVarInt(channel);
    return writePacket(KTPC_RecordedChannelClose, 0, payload.bytes(), payload.length());
}

VResult KTPRecording::writeMarker() { return writePacket(KTPC_RecordedMarker, 0, nullptr, 0); }

// Packets can still be written while paused; they all carry the frozen time. A second pause keeps
// the value of the first.
void KTPRecording::pauseClock()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    int64_t now = m_clockSource->nowMicroseconds();
    logMessage(kModule, this, 3, "pausing clock at %f", double(m_clock.value(now)) / 1000000.0);
    m_clock.freeze(now);
}

// Continues from the frozen value, so the length of the pause does not appear in later timestamps.
void KTPRecording::resumeClock()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    logMessage(kModule, this, 3, "resuming clock");
    m_clock.unfreeze(m_clockSource->nowMicroseconds());
}

// Answers 0 until the first packet has started the clock.
int64_t KTPRecording::clock()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    return m_clock.value(m_clockSource->nowMicroseconds());
}

int64_t KTPRecording::lastTimestamp()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    return m_lastTimestamp;
}

VResult KTPRecording::finish(const VDictionary* info)
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    if (!m_output)
        return kVResultOK;
    VResult result = writePacket(KTPC_RecordingEnd, 0, nullptr, 0);
    if (result < 0) {
        logMessage(kModule, this, 1, "Failed to write final header");
    } else {
        VSmartPtr<VMutableDictionary> trailer = VMutableDictionary::dictionaryWithDictionary(info);
        // Microseconds to whole milliseconds, rounded down: 12345678 becomes 12345. In a recording
        // without earlier packets, the end packet above has just started the clock.
        int64_t duration = m_clock.value(m_clockSource->nowMicroseconds()) / 1000;
        trailer->setObjectForKey(VNumber::numberWithInt(int32_t(duration)), VString::stringWithUTF8String("duration"));
        VSmartPtr<VMutableData> list = VPropertyListWriter::dataWithPropertyList(trailer.get());
        VWriteByteBuffer body;
        (void)body.writeVarInt(kTrailerTag);
        if (list)
            (void)body.writeBytes(list->bytes(), list->length());
        // Taken before the length bytes are appended, so it counts the tag and the list but not
        // itself. It is stored low byte first: 300 becomes 2C 01 00 00.
        uint32_t length = uint32_t(body.length());
        uint8_t lengthBytes[4] = { uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
            uint8_t(length >> 24) };
        (void)body.writeBytes(lengthBytes, sizeof lengthBytes);
        result = m_output->write(body.bytes(), body.length());
        if (result >= 0) {
            // Flushing is optional for a stream; where it is offered, its failure becomes the
            // result of finish.
            if (MOutputStreamFlush* flush = vCast<MOutputStreamFlush>(m_output.get())) {
                result = flush->flush();
                if (result < 0)
                    logMessage(kModule, this, 1, "Failed to flush");
            }
        }
    }
    // Released on failure too, so finish cannot be retried: a second call finds no output and
    // answers success.
    m_output = nullptr;
    return result;
}
