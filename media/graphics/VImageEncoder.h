#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>
#include <memory>

class VBitmap;
class VHostQuartzImage;
class VMutableData;

// Image types: PNG ("public.png") and JPEG ("public.jpeg").
using VImageEncoderType = int32_t;
enum : VImageEncoderType {
    kVImageEncoderTypePNG = 0,
    kVImageEncoderTypeJPEG = 1,
};

// The interface of image encoders, registered under "VImageEncoder": a
// bitmap, or a platform image taken straight from a display, into PNG or
// JPEG bytes appended to the caller's data. A failed encoding appends
// nothing. Encoders are made per request; any thread.
class VImageEncoder : public VObject {
    V_OBJECT(VImageEncoder, VObject)
public:
    [[nodiscard]] virtual VResult encodeBitmap(VBitmap* bitmap, VMutableData* out) = 0;
    virtual bool supportsType(VImageEncoderType type) = 0;
    // Negative when the type is not supported.
    [[nodiscard]] virtual VResult setType(VImageEncoderType type) = 0;
    // JPEG quality, 0 to 1.
    virtual void setQuality(float quality) = 0;
    [[nodiscard]] virtual VResult encodeCGImage(const std::shared_ptr<VHostQuartzImage>& image, VMutableData* out) = 0;

    // The first registered encoder that supports the type, set to it; null
    // when none does.
    static VSmartPtr<VImageEncoder> encoderForType(VImageEncoderType type);
    // Each registered encoder that supports the type encodes in turn until
    // one succeeds; the last failure otherwise (-1 when none supports it).
    [[nodiscard]] static VResult encodeImage(VBitmap* bitmap, VMutableData* out, VImageEncoderType type);
};

// The quality setting as an interface of its own.
class MImageEncoderQuality : public MObject {
    V_INTERFACE(MImageEncoderQuality, MObject)
public:
    virtual void setQuality(float quality) = 0;
};

// The encoding of a platform image as an interface of its own.
class MImageEncoderQuartz : public MObject {
    V_INTERFACE(MImageEncoderQuartz, MObject)
public:
    [[nodiscard]] virtual VResult encodeCGImage(const std::shared_ptr<VHostQuartzImage>& image, VMutableData* out) = 0;
};
