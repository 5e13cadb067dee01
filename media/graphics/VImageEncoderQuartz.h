#pragma once

#include "media/graphics/VImageEncoder.h"

// The system's image encoder over the platform's image destinations: PNG
// (type 0, the default) and JPEG (type 1) at a quality that starts at 0.7 and
// is passed on as it is set. A failed encoding gives -1 and appends nothing.
class VImageEncoderQuartz final : public VImageEncoder, public MImageEncoderQuality, public MImageEncoderQuartz {
    V_OBJECT(VImageEncoderQuartz, VImageEncoder, MImageEncoderQuality, MImageEncoderQuartz)
public:
    [[nodiscard]] VResult encodeBitmap(VBitmap* bitmap, VMutableData* out) override;
    bool supportsType(VImageEncoderType type) override { return uint32_t(type) <= 1; }
    [[nodiscard]] VResult setType(VImageEncoderType type) override;
    void setQuality(float quality) override { m_quality = quality; }
    [[nodiscard]] VResult encodeCGImage(const std::shared_ptr<VHostQuartzImage>& image, VMutableData* out) override;

    VImageEncoderType type() const { return m_type; }
    float quality() const { return m_quality; }

private:
    VImageEncoderType m_type = kVImageEncoderTypePNG;
    float m_quality = 0.7f;
};
