#pragma once

#include "host/AudioToolbox/VHostAudioCodec.h"
#include "media/core/VMediaTransform.h"

#include <cstdint>
#include <vector>

class VMediaSampleBufferPool;
class VMediaSampleBufferPooled;
class VMediaType;
class VMutableMediaSample;

// AAC encoder over the system's encoder components, registered under
// "VAudioEncoder": 16-bit interleaved PCM in, raw AAC packets out (the
// payload of a pulled sample holds every packet produced since the last pull,
// back to back; its time is that of the first push that produced them). The
// first component that initialises with the input format is used, with its
// default bitrate. One thread; no lock.
class VAudioUnitEncoder : public VAudioEncoder {
    V_OBJECT(VAudioUnitEncoder, VAudioEncoder)
public:
    static constexpr uint32_t kScratchBytes = 16384;

    VAudioUnitEncoder();
    ~VAudioUnitEncoder() override;

    VSmartPtr<VString> name() override;
    VResult setInputType(VMediaType* type) override;
    VResult pushSample(VMediaSample* sample, uint32_t flags) override;
    VSmartPtr<VMediaSample> pullSample() override;
    VSmartPtr<VArray> outputTypes() override;
    VSmartPtr<VMediaType> outputType() override;
    VResult setOutputType(VMediaType* type) override;

private:
    void closeCodec();

    int64_t m_channels = 0;
    int64_t m_sampleRate = 0;
    int64_t m_depth = 16;
    VSmartPtr<VMediaType> m_outputType;
    VSmartPtr<VMutableMediaSample> m_pendingOutput;
    VHostAudioCodec m_codec = nullptr;
    std::vector<uint8_t> m_scratch;
    VSmartPtr<VMediaSampleBufferPool> m_bufferPool;
    VSmartPtr<VString> m_codecName;
};
