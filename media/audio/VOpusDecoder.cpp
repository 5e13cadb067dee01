/*
 * Turns Opus packets into PCM, one packet at a time. setInputType has to succeed first: it creates
 * the libopus state, sizes the scratch buffer m_pcm and fixes the output type. A successful
 * pushSample then decodes into m_pcm and wraps the result as the single pending sample, which
 * pullSample hands over and clears.
 */
#include "media/audio/VOpusDecoder.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "media/audio/VOpusEncoder.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"

#include <opus/opus.h>

namespace {

const char kModule[] = "VOpusDecoder";

}

VOpusDecoder::VOpusDecoder() = default;

VOpusDecoder::~VOpusDecoder()
{
    if (m_decoder)
        opus_decoder_destroy(m_decoder);
}

VSmartPtr<VString> VOpusDecoder::name()
{
    return VSTR("opus");
}

VResult VOpusDecoder::setInputType(VMediaType* type)
{
    if (!type || type->subtype() != kVMediaTypeOpus || !type->hasProperty(kVMediaTypeSampleRate)
        || !type->hasProperty(kVMediaTypeChannels))
        return kVResultFail;
    int64_t rate = type->int64ForProperty(kVMediaTypeSampleRate);
    int64_t channels = type->int64ForProperty(kVMediaTypeChannels);
    if (!vOpusIsSupportedRate(rate) || (channels != 1 && channels != 2))
        return kVResultFail;
    // Room for one second, far above the 120 ms an Opus packet can last. At 48000 Hz stereo that
    // is 96000 values, so pushSample offers libopus 48000 frames per channel.
    m_pcm.resize(size_t(rate * channels));
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(opus_int32(rate), int(channels), &error);
    if (!decoder || error != OPUS_OK) {
        logMessage(kModule, this, 3, "opus_decoder_create fail %d", error);
        return kVResultFail;
    }
    // The old decoder is destroyed only once its replacement exists, so a failed creation never
    // leaves m_decoder dangling.
    if (m_decoder)
        opus_decoder_destroy(m_decoder);
    m_decoder = decoder;
    m_sampleRate = int32_t(rate);
    m_channels = int32_t(channels);
    m_outputType = VMediaType::pcmType(m_channels, m_sampleRate, 16);
    return kVResultOK;
}

VResult VOpusDecoder::pushSample(VMediaSample* sample, uint32_t)
{
    if (!m_decoder || !sample)
        return kVResultFail;
    const VSmartPtr<VMediaSampleBuffer>& buffer = sample->buffer();
    uint64_t length = buffer ? buffer->length() : 0;
    int decoded = -1;
    // An Opus packet is at most 1275 bytes per frame and 48 frames long; an
    // empty packet would ask for concealment, which is not decoding.
    if (length > 0 && length <= 1275 * 48)
        decoded = opus_decode(m_decoder, buffer->bytes(), opus_int32(length), m_pcm.data(),
            int(m_pcm.size() / size_t(m_channels)), 0);
    // Catches both a negative libopus error code and the initial -1 left when the length check
    // skipped the decode. A pending sample from an earlier push stays as it was.
    if (decoded < 1) {
        logMessage(kModule, this, 3, "opus decode failed");
        return kVResultFail;
    }
    // opus_decode counts frames per channel, so the byte length multiplies by the channels and by
    // 2 bytes: 960 stereo frames give 3840.
    m_pendingOutput = VMediaSample::sampleWithType(m_outputType.get(), m_pcm.data(),
        uint64_t(decoded) * uint64_t(m_channels) * 2, 0, nullptr, sample->time());
    return kVResultOK;
}

VSmartPtr<VMediaSample> VOpusDecoder::pullSample()
{
    VSmartPtr<VMediaSample> sample = m_pendingOutput;
    m_pendingOutput = nullptr;
    return sample;
}

VSmartPtr<VArray> VOpusDecoder::outputTypes()
{
    if (m_outputType)
        return VArray::arrayWithObject(m_outputType.get());
    return VArray::arrayWithObject(VMediaType::audioType(kVMediaTypePCM).get());
}

VSmartPtr<VMediaType> VOpusDecoder::outputType()
{
    return m_outputType;
}

VResult VOpusDecoder::setOutputType(VMediaType*)
{
    return kVResultNotImplemented;
}

V_REGISTER_IMPLEMENTATION(VOpusDecoder, VAudioDecoder, 1)
