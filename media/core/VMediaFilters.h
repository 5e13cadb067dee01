#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VMediaType;
class VMutableMediaSample;

// A processing step on blocks of "pcm" sound. setInputType accepts an audio
// "pcm" type that carries channels, sample rate and size, asks configure
// whether the filter can work on it and then builds the output type and an
// output sample of the output size. Used by one thread at a time.
class VAudioFilter : public VObject {
    V_OBJECT(VAudioFilter, VObject)
public:
    // The output type, or null when the input is refused.
    VSmartPtr<VMediaType> setInputType(VMediaType* type);

    // Keeps the inputs and gives channels and size back unchanged: true.
    virtual bool configure(int32_t inputChannels, int32_t sampleRate, int32_t inputSize, int32_t* outputChannels,
        int32_t* outputSize);
    virtual VResult process(VMutableMediaSample* input) = 0;

    const VSmartPtr<VMutableMediaSample>& outputSample() const { return m_outputSample; }
    int32_t inputChannels() const { return m_inputChannels; }
    int32_t sampleRate() const { return m_sampleRate; }
    int32_t blockSize() const { return m_blockSize; }

protected:
    int32_t m_inputChannels = 0;
    int32_t m_sampleRate = 0;
    int32_t m_blockSize = 0;
    VSmartPtr<VMutableMediaSample> m_outputSample;
};

// The video counterpart for 16-bit RGB (little-endian 5-6-5) frames.
class VVideoFilter : public VObject {
    V_OBJECT(VVideoFilter, VObject)
public:
    VSmartPtr<VMediaType> setInputType(VMediaType* type);

    virtual bool configure(int32_t inputWidth, int32_t inputHeight, int32_t* outputWidth, int32_t* outputHeight) = 0;
    const VSmartPtr<VMutableMediaSample>& outputSample() const { return m_outputSample; }

protected:
    VSmartPtr<VMutableMediaSample> m_outputSample;
};
