#pragma once

#include "media/graphics/VImageDecoder.h"

// The system's image decoder over the platform's image functions: PNG (bytes
// 89 50 4E 47) and JPEG (bytes FF D8 FF E0) into "RGBA32", "BGRA32" or
// "RGB555" bitmaps, premultiplied. The bitmap takes the picture's size and is
// cleared first; corrupt bytes give -1 (the bitmap may then be resized and
// cleared).
class VImageDecoderQuartz final : public VImageDecoder {
    V_OBJECT(VImageDecoderQuartz, VImageDecoder)
public:
    bool isPrimary() override { return true; }
    [[nodiscard]] VResult decode(const VData* data, VBitmap* bitmap) override;
};
