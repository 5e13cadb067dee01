/*
 * Turns a display's current picture into encoded bytes: it takes the image, looks for the
 * CoreGraphics interface on the caller's encoder and lets that write into a new data object. Each
 * step can end in null, but only a failed encoding is logged here.
 */
#include "platform/mac/Screenshot/VScreenshotCaptureMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "host/CoreGraphics/VHostCGDisplayImage.h"
#include "host/Quartz/VHostQuartzImage.h"
#include "media/graphics/VImageEncoder.h"

namespace {
constexpr const char* kModule = "VScreenshotCaptureMac";
}

VSmartPtr<VScreenshotCapture> VScreenshotCapture::create()
{
    return VClassFactory::create<VScreenshotCapture>();
}

VSmartPtr<VData> VScreenshotCaptureMac::captureMainDisplay(VObject* encoder)
{
    return captureDisplay(encoder, VHostCGMainDisplayID());
}

VSmartPtr<VData> VScreenshotCaptureMac::captureDisplay(VObject* encoder, uint32_t display)
{
    std::shared_ptr<VHostQuartzImage> image = VHostCGDisplayCreateImage(display);
    if (!image)
        return nullptr;
    // Null for a missing encoder as well as for an object without this interface.
    auto* quartz = encoder ? vCast<MImageEncoderQuartz>(encoder) : nullptr;
    if (!quartz)
        return nullptr;
    VSmartPtr<VMutableData> data = VMutableData::data();
    // Data written before a failure is dropped, so callers never get a partial image.
    if (quartz->encodeCGImage(image, data.get()) < 0) {
        logMessage(kModule, this, 3, "image encoding failed");
        return nullptr;
    }
    return data;
}

V_REGISTER_IMPLEMENTATION(VScreenshotCaptureMac, VScreenshotCapture, 1)
