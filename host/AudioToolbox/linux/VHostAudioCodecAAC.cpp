/*
 * Turns 16-bit PCM into AAC packets in two steps. appendInputData only copies samples into a
 * bounded queue; produceOutputPackets encodes the full packets found there and hands out the
 * finished ones. A caller therefore has to alternate the two, since only producing makes room
 * again. A non-null context marks the instance as initialised, and input, output and reset fail
 * without it.
 */
#include "host/AudioToolbox/VHostAudioCodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

// The AAC-LC encoder component on libavcodec's native "aac" encoder: 16-bit
// interleaved input, raw 1024-frame packets out (no ADTS headers). Input is
// taken into a queue of at most four packets' frames.

namespace {

constexpr uint32_t kFramesPerPacket = 1024;
// Bounds the memory used when a caller appends without fetching packets.
constexpr uint32_t kQueuedPackets = 4;

class AACEncoder final : public VHostAudioCodecBase {
public:
    // uninitialize accepts null members, so an instance that was never initialised can be
    // destroyed as well.
    ~AACEncoder() override { uninitialize(); }

    int32_t getProperty(uint32_t property, uint32_t* ioSize, void* data) override
    {
        switch (property) {
        case kVHostAudioCodecPropertyFormatName: {
            if (*ioSize < sizeof(char*))
                return kVHostAudioCodecNotEnoughBufferSpaceError;
            char* name = vHostAudioCopyName("AAC");
            std::memcpy(data, &name, sizeof(name));
            *ioSize = sizeof(char*);
            return 0;
        }
        // One PCM input packet is one frame, so the minimum input is 1024. The largest output is
        // 768 * 2 = 1536 bytes for stereo, and also before initialisation, when two channels are
        // assumed.
        case kVHostAudioCodecPropertyMinimumNumberInputPackets:
        case kVHostAudioCodecPropertyMaximumPacketByteSize: {
            if (*ioSize < sizeof(uint32_t))
                return kVHostAudioCodecNotEnoughBufferSpaceError;
            // A raw AAC frame is at most 768 bytes per channel.
            uint32_t value = property == kVHostAudioCodecPropertyMinimumNumberInputPackets ? kFramesPerPacket
                                                                                           : 768 * (m_channels ? m_channels : 2);
            std::memcpy(data, &value, sizeof(value));
            *ioSize = sizeof(uint32_t);
            return 0;
        }
        default:
            return kVHostAudioCodecUnspecifiedError;
        }
    }

    int32_t initialize(const VHostAudioStreamBasicDescription* input, const VHostAudioStreamBasicDescription* output,
        const void*, uint32_t) override
    {
        // A second initialise needs uninitialize first, or the old context would leak.
        if (m_context)
            return kVHostAudioCodecStateError;
        // Frames must be packed and interleaved: stereo needs 4 bytes per frame. No resampling or
        // remixing is done, so rate and channels must agree on both sides. An output packet size
        // of 0 leaves the choice to the encoder.
        if (input->formatID != kVHostAudioFormatLinearPCM || input->bitsPerChannel != 16
            || !(input->formatFlags & kVHostAudioFormatFlagIsSignedInteger) || input->channelsPerFrame < 1
            || input->channelsPerFrame > 8 || input->bytesPerFrame != 2 * input->channelsPerFrame
            || output->formatID != kVHostAudioFormatMPEG4AAC || output->channelsPerFrame != input->channelsPerFrame
            || output->sampleRate != input->sampleRate
            || (output->framesPerPacket && output->framesPerPacket != kFramesPerPacket))
            return kVHostAudioCodecUnsupportedFormatError;
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec)
            return kVHostAudioCodecUnsupportedFormatError;
        m_context = avcodec_alloc_context3(codec);
        if (!m_context)
            return kVHostAudioCodecUnspecifiedError;
        m_channels = input->channelsPerFrame;
        // The native encoder takes planar floats, so encodeQueued converts the interleaved
        // integers.
        m_context->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m_context->sample_rate = int(input->sampleRate);
        m_context->profile = FF_PROFILE_AAC_LOW;
        av_channel_layout_default(&m_context->ch_layout, int(m_channels));
        if (avcodec_open2(m_context, codec, nullptr) < 0) {
            // Freeing also sets the pointer to null, so the instance counts as uninitialised and
            // can be tried again.
            avcodec_free_context(&m_context);
            return kVHostAudioCodecUnsupportedFormatError;
        }
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        // Format, sample count and channel layout must be set before av_frame_get_buffer, which
        // works out the plane sizes from them.
        m_frame->format = AV_SAMPLE_FMT_FLTP;
        m_frame->nb_samples = int(kFramesPerPacket);
        m_frame->sample_rate = m_context->sample_rate;
        av_channel_layout_copy(&m_frame->ch_layout, &m_context->ch_layout);
        if (av_frame_get_buffer(m_frame, 0) < 0) {
            uninitialize();
            return kVHostAudioCodecUnspecifiedError;
        }
        // Stereo needs 1024 * 4 * 2 = 8192 samples. appendInputData stays within this, so the
        // queue does not reallocate later.
        m_queue.reserve(size_t(kFramesPerPacket) * kQueuedPackets * m_channels);
        m_pts = 0;
        return 0;
    }

    int32_t uninitialize() override
    {
        // The libav free functions accept null and reset the pointers. Samples short of a packet
        // and packets not yet fetched are dropped below.
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_context);
        m_queue.clear();
        m_packets.clear();
        return 0;
    }

    int32_t appendInputData(const void* data, uint32_t* ioBytes, uint32_t* ioPackets) override
    {
        if (!m_context)
            return kVHostAudioCodecStateError;
        uint32_t frameBytes = 2 * m_channels;
        size_t queuedFrames = m_queue.size() / m_channels;
        // The queue never holds more than 4096 frames, so this cannot wrap. With 3000 stereo
        // frames queued and 8192 bytes offered, 1096 of the 2048 frames fit and 4384 bytes are
        // reported as taken.
        size_t room = size_t(kFramesPerPacket) * kQueuedPackets - queuedFrames;
        // Rounds down to whole frames; leftover bytes are not counted as taken, so the caller must
        // offer them again.
        size_t frames = std::min<size_t>(*ioBytes / frameBytes, room);
        const int16_t* samples = static_cast<const int16_t*>(data);
        m_queue.insert(m_queue.end(), samples, samples + frames * m_channels);
        *ioBytes = uint32_t(frames * frameBytes);
        *ioPackets = uint32_t(frames);
        return 0;
    }

    int32_t produceOutputPackets(void* data, uint32_t* ioBytes, uint32_t* ioPackets, uint32_t* status) override
    {
        if (!m_context)
            return kVHostAudioCodecStateError;
        // Encoding happens before the output room is looked at, so packets that do not fit wait in
        // m_packets.
        if (int32_t error = encodeQueued())
            return error;
        uint8_t* out = static_cast<uint8_t*>(data);
        uint32_t room = *ioBytes;
        uint32_t wanted = *ioPackets;
        uint32_t written = 0;
        uint32_t packets = 0;
        // Only whole packets are copied, and written never exceeds room, so the subtraction cannot
        // wrap. With packets of 300 and 400 bytes and room for 600, the first goes out and the
        // second waits.
        while (!m_packets.empty() && packets < wanted && m_packets.front().size() <= room - written) {
            std::memcpy(out + written, m_packets.front().data(), m_packets.front().size());
            written += uint32_t(m_packets.front().size());
            m_packets.pop_front();
            ++packets;
        }
        *ioBytes = written;
        *ioPackets = packets;
        // Waiting packets give this status even when none was copied, for instance because the
        // first is larger than the buffer.
        if (!m_packets.empty())
            *status = kVHostAudioCodecProduceOutputPacketSuccessHasMore;
        else
            *status = packets ? kVHostAudioCodecProduceOutputPacketSuccess
                              : kVHostAudioCodecProduceOutputPacketNeedsMoreInputData;
        return 0;
    }

    int32_t reset() override
    {
        if (!m_context)
            return kVHostAudioCodecStateError;
        avcodec_flush_buffers(m_context);
        // The context stays, so input can follow without another initialise, and m_pts runs on.
        m_queue.clear();
        m_packets.clear();
        return 0;
    }

private:
    static char* vHostAudioCopyName(const char* text)
    {
        size_t length = std::strlen(text) + 1;
        // The copy includes the terminator and belongs to the caller; it is null when memory runs
        // out.
        char* copy = static_cast<char*>(std::malloc(length));
        if (copy)
            std::memcpy(copy, text, length);
        return copy;
    }

    // Encodes every full packet's frames of the queue.
    int32_t encodeQueued()
    {
        size_t packetSamples = size_t(kFramesPerPacket) * m_channels;
        // Marks how far the queue is used, so that one erase at the end replaces a shift after
        // each packet. With 5000 stereo samples, two packets take 4096 and 904 remain.
        size_t at = 0;
        while (m_queue.size() - at >= packetSamples) {
            // The encoder may still refer to the previous frame's buffer; this gives the frame its
            // own copy before the samples are overwritten.
            if (av_frame_make_writable(m_frame) < 0)
                return kVHostAudioCodecUnspecifiedError;
            const int16_t* from = m_queue.data() + at;
            for (uint32_t c = 0; c < m_channels; ++c) {
                float* plane = reinterpret_cast<float*>(m_frame->data[c]);
                // Picks every m_channels-th sample for this plane and scales it: -32768 becomes
                // -1.0 and 16384 becomes 0.5.
                for (uint32_t f = 0; f < kFramesPerPacket; ++f)
                    plane[f] = float(from[f * m_channels + c]) * (1.0f / 32768.0f);
            }
            // Timestamps count samples per channel: 0, 1024, 2048 and so on.
            m_frame->pts = m_pts;
            m_pts += kFramesPerPacket;
            at += packetSamples;
            if (avcodec_send_frame(m_context, m_frame) < 0)
                return kVHostAudioCodecUnspecifiedError;
            // One frame need not give one packet, as the encoder may hold back its first output,
            // so this reads until it asks for more input.
            for (;;) {
                int result = avcodec_receive_packet(m_context, m_packet);
                if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                    break;
                if (result < 0)
                    return kVHostAudioCodecUnspecifiedError;
                // The bytes are copied because the unref below releases them.
                m_packets.emplace_back(m_packet->data, m_packet->data + m_packet->size);
                av_packet_unref(m_packet);
            }
        }
        m_queue.erase(m_queue.begin(), m_queue.begin() + std::ptrdiff_t(at));
        return 0;
    }

    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    uint32_t m_channels = 0;
    int64_t m_pts = 0;
    // Counts single samples, not frames, with the channels interleaved; divide by m_channels for
    // frames.
    std::vector<int16_t> m_queue;
    std::deque<std::vector<uint8_t>> m_packets;
};

// The initialiser registers the encoder during static initialisation, so no other code has to call
// it.
const bool gRegistered = [] {
    vHostAudioComponentRegister(
        VHostAudioComponentDescription { kVHostAudioEncoderComponentType, kVHostAudioFormatMPEG4AAC,
            vHostAudioCode("lavc"), 0, 0 },
        "libavcodec: AAC encoder", []() -> VHostAudioComponentInstance { return new AACEncoder; });
    return true;
}();

}
