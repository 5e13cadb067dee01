#pragma once

#include "media/core/VMediaTransform.h"

#include <cstdint>
#include <vector>

class VMediaType;
struct OpusDecoder;

// Opus decoder over libopus, registered under "VAudioDecoder": one packet per
// push, decoded to 16-bit interleaved PCM held until the next pull (a newer
// packet replaces an unpulled one). One thread.
class VOpusDecoder : public VAudioDecoder {
    V_OBJECT(VOpusDecoder, VAudioDecoder)
public:
    VOpusDecoder();
    ~VOpusDecoder() override;

    VSmartPtr<VString> name() override;
    VResult setInputType(VMediaType* type) override;
    VResult pushSample(VMediaSample* sample, uint32_t flags) override;
    VSmartPtr<VMediaSample> pullSample() override;
    VSmartPtr<VArray> outputTypes() override;
    VSmartPtr<VMediaType> outputType() override;
    VResult setOutputType(VMediaType* type) override;

private:
    OpusDecoder* m_decoder = nullptr;
    int32_t m_sampleRate = 0;
    int32_t m_channels = 0;
    VSmartPtr<VMediaSample> m_pendingOutput;
    VSmartPtr<VMediaType> m_outputType;
    std::vector<int16_t> m_pcm;
};
