/*
 * Cuts a PCM byte stream into 20 ms frames and encodes each into one Opus packet. setInputType has
 * to succeed first, since it creates the encoder and derives the frame sizes the other steps use.
 * pushSample appends to m_pending, encodes whole frames from its front into m_outputQueue and
 * keeps the rest, so one push may yield no packet or several. pullSample takes packets out in the
 * order they were encoded.
 */
#include "media/audio/VOpusEncoder.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"

#include <opus/opus.h>

#include <cstring>

namespace {

const char kModule[] = "VOpusEncoder";

}

// Shared with the decoder. A rate such as 44100 is refused here and has to be converted
// beforehand.
bool vOpusIsSupportedRate(int64_t rate)
{
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

VOpusEncoder::VOpusEncoder()
    : m_application(OPUS_APPLICATION_AUDIO)
    , m_outputQueue(VMutableArray::array())
{
}

VOpusEncoder::~VOpusEncoder()
{
    if (m_encoder)
        opus_encoder_destroy(m_encoder);
}

VResult VOpusEncoder::setInputType(VMediaType* type)
{
    if (!type || type->subtype() != kVMediaTypePCM || !type->hasProperty(kVMediaTypeSampleRate)
        || !type->hasProperty(kVMediaTypeChannels) || !type->hasProperty(kVMediaTypeDepthBits))
        return kVResultFail;
    int64_t rate = type->int64ForProperty(kVMediaTypeSampleRate);
    int64_t channels = type->int64ForProperty(kVMediaTypeChannels);
    if (!vOpusIsSupportedRate(rate) || (channels != 1 && channels != 2)
        || type->int64ForProperty(kVMediaTypeDepthBits) != 16)
        return kVResultFail;
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(opus_int32(rate), int(channels), m_application, &error);
    if (!encoder || error != OPUS_OK) {
        logMessage(kModule, this, 3, "opus_encoder_create fail %d", error);
        return kVResultFail;
    }
    if (m_encoder)
        opus_encoder_destroy(m_encoder);
    m_encoder = encoder;
    m_sampleRate = int32_t(rate);
    m_channels = int32_t(channels);
    // 20 ms is rate / 50 frames of 2 bytes per channel, hence the division by 25. At 48000 Hz
    // stereo a frame is 3840 bytes, or 960 samples per channel.
    m_frameBytes = m_sampleRate * m_channels / 25;
    m_frameSamples = m_sampleRate / 50;
    m_frame.resize(size_t(m_frameBytes / 2));
    m_packet.resize(size_t(m_frameBytes));
    // Leftover bytes belong to the previous format and would be misread at the new rate or channel
    // count.
    m_pending.clear();
    VSmartPtr<VMutableMediaType> output = VMutableMediaType::audioType(kVMediaTypeOpus);
    output->setIntForProperty(kVMediaTypeChannels, m_channels);
    output->setIntForProperty(kVMediaTypeSampleRate, m_sampleRate);
    m_outputType = output;
    return kVResultOK;
}

VResult VOpusEncoder::pushSample(VMediaSample* sample, uint32_t)
{
    if (!m_encoder || !sample)
        return kVResultFail;
    double bytesPerSecond = double(m_sampleRate) * double(m_channels) * 2;
    double time = -1.0;
    // The next packet starts with the bytes already waiting, so its time lies before this
    // sample's. With 1160 bytes pending at 192000 bytes per second, it is moved back by about 6.04
    // ms.
    if (sample->flags() & (kVMediaSampleFlagHasTime | kVMediaSampleFlagSendTime))
        time = sample->time() - double(m_pending.size()) / bytesPerSecond;
    if (sample->buffer() && sample->buffer()->length())
        m_pending.insert(m_pending.end(), sample->buffer()->bytes(),
            sample->buffer()->bytes() + sample->buffer()->length());
    size_t position = 0;
    VResult result = kVResultOK;
    while (m_pending.size() - position >= size_t(m_frameBytes)) {
        std::memcpy(m_frame.data(), m_pending.data() + position, size_t(m_frameBytes));
        opus_int32 length = opus_encode(m_encoder, m_frame.data(), m_frameSamples, m_packet.data(), m_frameBytes);
        // The loop stops before position moves on, so the frame that failed remains in m_pending,
        // while packets queued earlier in this push stay available.
        if (length < 0) {
            logMessage(kModule, this, 3, "opus enc fail %d", int(length));
            result = kVResultFail;
            break;
        }
        m_outputQueue->addObject(VMediaSample::sampleWithType(m_outputType.get(), m_packet.data(), uint64_t(length),
            0, nullptr, time >= 0 ? time : -1.0)
                                     .get());
        position += size_t(m_frameBytes);
        if (time >= 0)
            time += double(m_frameBytes) / bytesPerSecond;
    }
    // Consumed frames are erased once, after the loop, which avoids shifting the remaining bytes
    // for every packet.
    m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(position));
    return result;
}

VSmartPtr<VMediaSample> VOpusEncoder::pullSample()
{
    if (m_outputQueue->count() == 0)
        return nullptr;
    // The smart pointer takes its reference before the queue drops its own.
    VSmartPtr<VMediaSample> sample(vCast<VMediaSample>(m_outputQueue->rawObjectAtIndex(0)));
    m_outputQueue->removeFirstObject();
    return sample;
}

VSmartPtr<VArray> VOpusEncoder::outputTypes()
{
    if (m_outputType)
        return VArray::arrayWithObject(m_outputType.get());
    return VArray::arrayWithObject(VMediaType::audioType(kVMediaTypeOpus).get());
}

VSmartPtr<VMediaType> VOpusEncoder::outputType()
{
    return m_outputType;
}

VResult VOpusEncoder::setOutputType(VMediaType* type)
{
    return type && type->subtype() == kVMediaTypeOpus ? kVResultOK : kVResultFail;
}

V_REGISTER_IMPLEMENTATION(VOpusEncoder, VAudioEncoder, 1)
