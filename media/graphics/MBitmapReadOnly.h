#pragma once

#include "foundation/base/VObject.h"

#include <cstdint>

// A bitmap whose pixels cannot be written in place: the canvas draws into a
// copy of its buffer and hands the whole copy over.
class MBitmapReadOnly : public MObject {
    V_INTERFACE(MBitmapReadOnly, MObject)
public:
    virtual void replacePixels(const uint8_t* pixels, int64_t width, int64_t height, int64_t bytesPerRow) = 0;
};
