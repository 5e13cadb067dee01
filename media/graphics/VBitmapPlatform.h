#pragma once

#include "media/graphics/VBitmap.h"

// The interface of the platform's bitmap, registered under
// "VBitmapPlatform": a bitmap whose pixels live in a drawing context, with
// one operation beyond those of every bitmap.
class VBitmapPlatform : public VBitmap {
    V_OBJECT(VBitmapPlatform, VBitmap)
public:
    virtual void setOptions(uint32_t options) = 0;
};
