#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

class VBitmap;
class VData;

// The interface of image decoders, registered under "VImageDecoder": PNG or
// JPEG bytes into a bitmap. Decoders are made per request and hold no shared
// state; any thread.
class VImageDecoder : public VObject {
    V_OBJECT(VImageDecoder, VObject)
public:
    // Tried in the first pass of decodeImage.
    virtual bool isPrimary() = 0;
    // Fills the bitmap from the bytes; 0, or negative.
    [[nodiscard]] virtual VResult decode(const VData* data, VBitmap* bitmap) = 0;

    // Decodes with the first registered decoder that succeeds: the primary
    // ones in registry order, then the others in the order met. -1 for a null
    // argument or when no decoder is registered, else the last failure.
    [[nodiscard]] static VResult decodeImage(const VData* data, VBitmap* bitmap);
};
