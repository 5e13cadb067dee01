#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"

#include <cstdint>

class VImageEncoder;

// One still image of a display, encoded by the encoder the caller chooses
// (one that encodes platform images: PNG or JPEG). Null on any failure.
// Stateless; any thread.
class VScreenshotCapture : public VObject {
    V_OBJECT(VScreenshotCapture, VObject)
public:
    virtual VSmartPtr<VData> captureMainDisplay(VObject* encoder) = 0;
    virtual VSmartPtr<VData> captureDisplay(VObject* encoder, uint32_t display) = 0;

    // A new object of the first implementation, or null.
    static VSmartPtr<VScreenshotCapture> create();
};
