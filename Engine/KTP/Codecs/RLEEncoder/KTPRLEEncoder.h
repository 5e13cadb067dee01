#pragma once

#include "foundation/base/VSmartPtr.h"
#include "media/core/VMediaTransform.h"

#include <cstdint>

class VMediaSampleBuffer;

// The lossless run-length screen codec: each changed rectangle of a captured
// frame (32-bit B, G, R, A pixels, the "rects" attachment) as runs of equal
// pixels and literal runs, pixels as R, G, B (subtype 415, the default) or
// B, G, R, 0xFF (subtype 412). One output sample per pushSample. Called by
// one thread at a time; no lock.
class KTPRLEEncoder : public VVideoEncoder {
    V_OBJECT(KTPRLEEncoder, VVideoEncoder)
public:
    KTPRLEEncoder();
    ~KTPRLEEncoder() override;

    VResult setInputType(VMediaType* type) override;
    VResult pushSample(VMediaSample* sample, uint32_t flags) override;
    VSmartPtr<VMediaSample> pullSample() override;
    VSmartPtr<VArray> outputTypes() override;
    VSmartPtr<VMediaType> outputType() override;
    VResult setOutputType(VMediaType* type) override;

    // More rectangles than the 2-byte count holds go as one full-frame record.
    static constexpr int64_t kMaxRects = 65535;

private:
    void encodeRect(VMediaSampleBuffer* out, const uint8_t* pixels, int64_t stride, int64_t x, int64_t y, int64_t w,
        int64_t h, int64_t recordX, int64_t recordY, int64_t recordW, int64_t recordH);

    int32_t m_outputSubtype;
    VSmartPtr<VMediaSample> m_pendingOutput;
};
