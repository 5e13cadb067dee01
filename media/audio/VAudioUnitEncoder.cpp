/*
 * Turns PCM samples into AAC by driving a system codec synchronously on the caller's thread.
 * setInputType must succeed first: it checks the format, closes any earlier codec and opens one
 * that accepts the new format. pushSample then feeds the codec and drains it into one pending
 * sample, which pullSample hands over and clears. Output gathers across pushes until it is pulled,
 * so a caller that pushes without pulling lets that sample grow.
 */
#include "media/audio/VAudioUnitEncoder.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"

namespace {

const char kModule[] = "VAudioUnitEncoder";

char printable(int32_t status, int shift)
{
    char c = char((uint32_t(status) >> shift) & 0xff);
    return (c >= 32 && c < 127) ? c : '?';
}

}

// The scratch buffer gets its full size here and is not resized later, so pushSample may offer the
// codec kScratchBytes on each pass.
VAudioUnitEncoder::VAudioUnitEncoder()
    : m_scratch(kScratchBytes)
    , m_bufferPool(newObject<VMediaSampleBufferPool>())
{
}

VAudioUnitEncoder::~VAudioUnitEncoder()
{
    closeCodec();
}

// Uninitialises before disposing, and clears the handle so that a second call does nothing.
// Pending output is left alone and can still be pulled.
void VAudioUnitEncoder::closeCodec()
{
    if (m_codec) {
        (void)VHostAudioCodecUninitialize(m_codec);
        (void)VHostAudioComponentInstanceDispose(m_codec);
        m_codec = nullptr;
    }
}

VSmartPtr<VString> VAudioUnitEncoder::name()
{
    return m_codecName;
}

VResult VAudioUnitEncoder::setInputType(VMediaType* type)
{
    if (!type || type->subtype() != kVMediaTypePCM || !type->hasProperty(kVMediaTypeChannels)
        || !type->hasProperty(kVMediaTypeSampleRate) || !type->hasProperty(kVMediaTypeDepthBits))
        return kVResultFail;
    m_channels = type->int64ForProperty(kVMediaTypeChannels);
    m_sampleRate = type->int64ForProperty(kVMediaTypeSampleRate);
    m_depth = type->int64ForProperty(kVMediaTypeDepthBits);
    // Only 16 bits pass because the input description below is fixed at signed 16-bit samples.
    if (m_channels < 1 || m_channels > 8 || m_sampleRate <= 0 || m_depth != 16)
        return kVResultFail;
    // Rate and channel count are copied unchanged, as the codec is asked neither to resample nor
    // to mix.
    VSmartPtr<VMutableMediaType> output = VMutableMediaType::audioType(kVMediaTypeMP4A);
    output->setInt64ForProperty(kVMediaTypeChannels, m_channels);
    output->setInt64ForProperty(kVMediaTypeSampleRate, m_sampleRate);
    m_outputType = output;
    // The old codec goes before the search, so when no component accepts the format m_codec stays
    // null and pushSample fails.
    closeCodec();

    // Only the component type is set; zero in the other fields matches anything. Encoders for
    // other formats may therefore turn up, and VHostAudioCodecInitialize decides which one fits.
    VHostAudioComponentDescription description { kVHostAudioEncoderComponentType, 0, 0, 0, 0 };
    for (VHostAudioComponent component = VHostAudioComponentFindNext(nullptr, &description); component;
         component = VHostAudioComponentFindNext(component, &description)) {
        char* text = nullptr;
        if (VHostAudioComponentCopyName(component, &text) == 0 && text) {
            m_codecName = VString::stringWithUTF8String(text);
            vHostAudioFreeString(text);
        }
        logMessage(kModule, this, 3, "checking %N", m_codecName.get());
        VHostAudioCodec codec = nullptr;
        if (VHostAudioComponentInstanceNew(component, &codec) != 0 || !codec)
            continue;
        char* format = nullptr;
        uint32_t size = sizeof(format);
        if (VHostAudioCodecGetProperty(codec, kVHostAudioCodecPropertyFormatName, &size, &format) == 0 && format) {
            VSmartPtr<VString> formatName = VString::stringWithUTF8String(format);
            vHostAudioFreeString(format);
            logMessage(kModule, this, 3, "format %N", formatName.get());
        }
        // Both limits are only logged, and stay 0 when their query fails.
        uint32_t minimum = 0;
        uint32_t maximum = 0;
        // The size is both input and output of the property call, so it is set again before each
        // query.
        size = sizeof(minimum);
        (void)VHostAudioCodecGetProperty(codec, kVHostAudioCodecPropertyMinimumNumberInputPackets, &size, &minimum);
        size = sizeof(maximum);
        (void)VHostAudioCodecGetProperty(codec, kVHostAudioCodecPropertyMaximumPacketByteSize, &size, &maximum);
        logMessage(kModule, this, 3, "min %d max %d", int(minimum), int(maximum));

        VHostAudioStreamBasicDescription input {};
        input.sampleRate = double(m_sampleRate);
        input.formatID = kVHostAudioFormatLinearPCM;
        input.formatFlags = kVHostAudioFormatFlagIsSignedInteger | kVHostAudioFormatFlagIsPacked;
        input.bitsPerChannel = 16;
        input.channelsPerFrame = uint32_t(m_channels);
        // In linear PCM a packet is one frame, so stereo has 2 * 2 = 4 bytes per frame and per
        // packet.
        input.framesPerPacket = 1;
        input.bytesPerFrame = uint32_t(2 * m_channels);
        input.bytesPerPacket = input.bytesPerFrame;
        VHostAudioStreamBasicDescription coded {};
        coded.sampleRate = double(m_sampleRate);
        coded.formatID = kVHostAudioFormatMPEG4AAC;
        coded.channelsPerFrame = uint32_t(m_channels);
        // One AAC packet covers 1024 frames, about 21 ms at 48000 Hz.
        coded.framesPerPacket = 1024;
        int32_t status = VHostAudioCodecInitialize(codec, &input, &coded, nullptr, 0);
        if (status == 0) {
            logMessage(kModule, this, 3, "audio codec initialized");
            // From here closeCodec is responsible for the handle; a codec that failed is disposed
            // of below before the next component is tried.
            m_codec = codec;
            break;
        }
        logMessage(kModule, this, 3, "audio codec init fail %d", status);
        (void)VHostAudioCodecUninitialize(codec);
        (void)VHostAudioComponentInstanceDispose(codec);
    }
    return m_codec ? kVResultOK : kVResultFail;
}

VResult VAudioUnitEncoder::pushSample(VMediaSample* sample, uint32_t)
{
    if (!m_codec || !sample)
        return kVResultFail;
    // The reset comes before the append, so that audio the codec still holds is not joined to the
    // new data.
    if (sample->flags() & kVMediaSampleFlagResetCodec)
        (void)VHostAudioCodecReset(m_codec);
    double time = (sample->flags() & (kVMediaSampleFlagHasTime | kVMediaSampleFlagSendTime)) ? sample->time() : -1.0;
    const VSmartPtr<VMediaSampleBuffer>& buffer = sample->buffer();
    const uint8_t* bytes = buffer ? buffer->bytes() : nullptr;
    // A sample without a buffer counts as empty: the loop is skipped and the push succeeds.
    uint64_t remaining = buffer ? buffer->length() : 0;
    uint32_t frameBytes = uint32_t(m_depth * m_channels / 8);
    uint32_t maximumPackets = kScratchBytes / frameBytes;
    while (remaining > 0) {
        // The length is 64-bit but the codec counts in 32 bits, so a huge buffer goes in by
        // slices.
        uint32_t given = uint32_t(std::min<uint64_t>(remaining, UINT32_MAX / 2));
        uint32_t packets = given / frameBytes;
        // On return given holds the bytes the codec really took, and only those are stepped over.
        // For stereo, 4096 bytes are offered as 4096 / 4 = 1024 packets.
        int32_t status = VHostAudioCodecAppendInputData(m_codec, bytes, &given, &packets, nullptr);
        if (status != 0) {
            logMessage(kModule, this, 3, "err %d, '%c%c%c%c'", status, printable(status, 24), printable(status, 16),
                printable(status, 8), printable(status, 0));
            return kVResultFail;
        }
        bytes += given;
        remaining -= given;
        uint64_t producedBytes = 0;
        for (;;) {
            // Size and count go in as capacities and come back as amounts, so each pass sets them
            // again.
            uint32_t size = kScratchBytes;
            uint32_t count = maximumPackets;
            uint32_t state = 0;
            status = VHostAudioCodecProduceOutputPackets(m_codec, m_scratch.data(), &size, &count, nullptr, &state);
            if (status != 0) {
                logMessage(kModule, this, 3, "err2 %d, '%c%c%c%c'", status, printable(status, 24),
                    printable(status, 16), printable(status, 8), printable(status, 0));
                break;
            }
            if (size > 0) {
                // Created only when bytes really arrive, so a push that the codec merely buffers
                // adds no empty sample for pullSample to return.
                if (!m_pendingOutput) {
                    VSmartPtr<VMediaSampleBufferPooled> payload = m_bufferPool->takeBuffer();
                    m_pendingOutput = VMutableMediaSample::sampleWithType(m_outputType.get(), payload.get(), 0, time);
                }
                m_pendingOutput->buffer()->appendBytes(m_scratch.data(), size);
                producedBytes += size;
            }
            if (state != kVHostAudioCodecProduceOutputPacketSuccessHasMore)
                break;
        }
        // A pass in which the codec took nothing and gave nothing would repeat
        // for ever.
        if (given == 0 && producedBytes == 0) {
            logMessage(kModule, this, 3, "codec made no progress");
            return kVResultFail;
        }
    }
    return kVResultOK;
}

VSmartPtr<VMediaSample> VAudioUnitEncoder::pullSample()
{
    // The reference is taken before the member is cleared, which keeps the sample alive. Null
    // means that nothing was produced since the last pull.
    VSmartPtr<VMediaSample> sample(m_pendingOutput.get());
    m_pendingOutput = nullptr;
    return sample;
}

VSmartPtr<VArray> VAudioUnitEncoder::outputTypes()
{
    return VArray::arrayWithObject(VMediaType::audioType(kVMediaTypeMP4A).get());
}

VSmartPtr<VMediaType> VAudioUnitEncoder::outputType()
{
    return m_outputType;
}

// Checks the subtype only and stores nothing: rate and channels follow the input type.
VResult VAudioUnitEncoder::setOutputType(VMediaType* type)
{
    return type && type->subtype() == kVMediaTypeMP4A ? kVResultOK : kVResultFail;
}

V_REGISTER_IMPLEMENTATION(VAudioUnitEncoder, VAudioEncoder, 1)
