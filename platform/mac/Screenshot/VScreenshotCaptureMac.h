#pragma once

#include "platform/mac/Screenshot/VScreenshotCapture.h"

// The capture over the window server's display images and the media
// framework's CoreGraphics-image encoders.
class VScreenshotCaptureMac final : public VScreenshotCapture {
    V_OBJECT(VScreenshotCaptureMac, VScreenshotCapture)
public:
    VSmartPtr<VData> captureMainDisplay(VObject* encoder) override;
    VSmartPtr<VData> captureDisplay(VObject* encoder, uint32_t display) override;
};
