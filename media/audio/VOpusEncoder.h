#pragma once

#include "media/core/VMediaTransform.h"

#include <cstdint>
#include <vector>

class VMediaType;
class VMutableArray;
struct OpusEncoder;

// Opus encoder over libopus, registered under "VAudioEncoder": 16-bit
// interleaved PCM, mono or stereo, at 8000, 12000, 16000, 24000 or 48000 Hz,
// in 20 ms packets (libopus's default bitrate and complexity). Pushed bytes
// that do not fill a frame wait for the next push; every packet is queued with
// the time of its first frame. One thread.
class VOpusEncoder : public VAudioEncoder {
    V_OBJECT(VOpusEncoder, VAudioEncoder)
public:
    VOpusEncoder();
    ~VOpusEncoder() override;

    VResult setInputType(VMediaType* type) override;
    VResult pushSample(VMediaSample* sample, uint32_t flags) override;
    VSmartPtr<VMediaSample> pullSample() override;
    VSmartPtr<VArray> outputTypes() override;
    VSmartPtr<VMediaType> outputType() override;
    VResult setOutputType(VMediaType* type) override;

    // The bytes waiting for a full frame.
    uint64_t pendingBytes() const { return m_pending.size(); }

private:
    int32_t m_application;
    OpusEncoder* m_encoder = nullptr;
    VSmartPtr<VMediaType> m_outputType;
    int32_t m_sampleRate = 0;
    int32_t m_channels = 0;
    int32_t m_frameBytes = 0;
    int32_t m_frameSamples = 0;
    std::vector<uint8_t> m_pending;
    VSmartPtr<VMutableArray> m_outputQueue;
    std::vector<int16_t> m_frame;
    std::vector<uint8_t> m_packet;
};

bool vOpusIsSupportedRate(int64_t rate);
