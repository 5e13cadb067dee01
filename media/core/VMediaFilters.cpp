/*
 * Checks an input type, lets the filter's configure choose the shape of the output, and prepares
 * an output type with a sample of matching size. Both setInputType methods take this path and
 * return null at the first refusal. m_outputSample is replaced as the last step, so after a
 * refusal it still holds the sample of the last accepted input.
 */
#include "media/core/VMediaFilters.h"

#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"

VSmartPtr<VMediaType> VAudioFilter::setInputType(VMediaType* type)
{
    if (!type || type->majorType() != kVMediaTypeAudio || type->subtype() != kVMediaTypePCM
        || !type->hasProperty(kVMediaTypeChannels) || !type->hasProperty(kVMediaTypeSampleRate)
        || !type->hasProperty(kVMediaTypeSize))
        return nullptr;
    int32_t channels = type->intForProperty(kVMediaTypeChannels);
    int32_t rate = type->intForProperty(kVMediaTypeSampleRate);
    int32_t size = type->intForProperty(kVMediaTypeSize);
    int32_t outputChannels = 0;
    int32_t outputSize = 0;
    // The base configure passes the size through, so an input size of -1 comes back as -1 and is
    // refused here. The cast to uint64_t below would otherwise turn it into a huge length.
    if (!configure(channels, rate, size, &outputChannels, &outputSize) || outputSize < 0)
        return nullptr;
    VSmartPtr<VMutableMediaType> output = VMutableMediaType::audioType(kVMediaTypePCM);
    output->setIntForProperty(kVMediaTypeSampleRate, rate);
    output->setIntForProperty(kVMediaTypeChannels, outputChannels);
    output->setIntForProperty(kVMediaTypeSize, outputSize);
    // Null bytes ask for room alone: the payload gets outputSize bytes, and no content is copied
    // into it.
    VSmartPtr<VMediaSampleBuffer> payload = newObject<VMediaSampleBuffer>(nullptr, uint64_t(outputSize));
    m_outputSample = VMutableMediaSample::sampleWithType(output.get(), payload.get(), 0, -1.0);
    return output;
}

bool VAudioFilter::configure(int32_t inputChannels, int32_t sampleRate, int32_t inputSize, int32_t* outputChannels,
    int32_t* outputSize)
{
    m_inputChannels = inputChannels;
    m_sampleRate = sampleRate;
    m_blockSize = inputSize;
    *outputChannels = inputChannels;
    *outputSize = inputSize;
    return true;
}

VSmartPtr<VMediaType> VVideoFilter::setInputType(VMediaType* type)
{
    if (!type || type->majorType() != kVMediaTypeVideo || type->subtype() != kVMediaTypeRGB565LE)
        return nullptr;
    int32_t width = 0;
    int32_t height = 0;
    if (!configure(type->intForProperty(kVMediaTypeWidth), type->intForProperty(kVMediaTypeHeight), &width, &height))
        return nullptr;
    VSmartPtr<VMutableMediaType> output = VMutableMediaType::videoType(kVMediaTypeRGB565LE);
    output->setIntForProperty(kVMediaTypeWidth, width);
    output->setIntForProperty(kVMediaTypeHeight, height);
    // Asked for once width and height are set, as the type describes a whole frame only then. A
    // negative answer must not reach the unsigned cast below.
    int64_t size = output->bufferSize();
    if (size < 0)
        return nullptr;
    VSmartPtr<VMediaSampleBuffer> payload = newObject<VMediaSampleBuffer>(nullptr, uint64_t(size));
    m_outputSample = VMutableMediaSample::sampleWithType(output.get(), payload.get(), 0, -1.0);
    return output;
}
