#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VBitmap;
class VBitmapGeneric;
class VImageEncoder;
class VMutableData;

// Scales a bitmap to a fixed thumbnail size through a canvas and encodes the
// result with an image encoder. Modes: 0 fills the thumbnail with the centred
// part of the source that has the thumbnail's aspect; 1 fits the source in
// the thumbnail, centred, with bars of a colour beside it; 2 stretches the
// source over the thumbnail; 3 makes the thumbnail the fitted size. The
// result bitmap is kept between calls while the source format stays. One
// thread at a time.
class VThumbnailer : public VObject {
    V_OBJECT(VThumbnailer, VObject)
public:
    VThumbnailer() = default;
    ~VThumbnailer() override;

    static VSmartPtr<VThumbnailer> thumbnailerWithSize(int64_t width, int64_t height, VImageEncoder* encoder);
    // The encoded thumbnail, or null when the source or the thumbnail is
    // empty or the encoding failed.
    VSmartPtr<VMutableData> makeThumbnail(VBitmap* source, int32_t mode, uint32_t color);

    VBitmapGeneric* result() const { return m_result.get(); }

private:
    VSmartPtr<VImageEncoder> m_encoder;
    int64_t m_thumbnailWidth = 0;
    int64_t m_thumbnailHeight = 0;
    VSmartPtr<VBitmapGeneric> m_result;
};
