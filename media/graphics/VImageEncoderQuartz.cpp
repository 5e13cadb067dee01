/*
 * Encodes a bitmap or a platform image with the system's image destinations. A bitmap is first
 * turned into a platform image, so both entries share one path, which reads the type and quality
 * set beforehand and appends the finished bytes to the caller's data.
 */
#include "media/graphics/VImageEncoderQuartz.h"

#include "media/graphics/VBitmap.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "host/ImageIO/VHostImageDestination.h"

VResult VImageEncoderQuartz::setType(VImageEncoderType type)
{
    // The cast turns negative types into large values, so one comparison refuses them too; the
    // earlier type then stays in force.
    if (uint32_t(type) > 1)
        return kVResultFail;
    m_type = type;
    return kVResultOK;
}

VResult VImageEncoderQuartz::encodeBitmap(VBitmap* bitmap, VMutableData* out)
{
    if (!bitmap)
        return kVResultFail;
    std::shared_ptr<VHostQuartzImage> image = bitmap->createCGImage();
    if (!image)
        return kVResultFail;
    return encodeCGImage(image, out);
}

VResult VImageEncoderQuartz::encodeCGImage(const std::shared_ptr<VHostQuartzImage>& image, VMutableData* out)
{
    if (!image || !out)
        return kVResultFail;
    VHostImageDestination::Properties properties;
    const char* typeIdentifier;
    if (m_type == kVImageEncoderTypePNG) {
        typeIdentifier = "public.png";
    } else if (m_type == kVImageEncoderTypeJPEG) {
        typeIdentifier = "public.jpeg";
        // Only JPEG passes the quality on; for PNG the setting has no effect.
        properties.hasQuality = true;
        properties.quality = double(m_quality);
    } else {
        return kVResultFail;
    }
    std::unique_ptr<VHostImageDestination> destination = VHostImageDestination::createWithType(typeIdentifier);
    if (!destination)
        return kVResultFail;
    destination->addImage(image, properties);
    // out is first touched after this succeeds, which keeps it unchanged on failure.
    if (!destination->finalize())
        return kVResultFail;
    const std::vector<uint8_t>& bytes = destination->data();
    if (!bytes.empty())
        out->appendBytes(bytes.data(), bytes.size());
    return kVResultOK;
}

V_REGISTER_IMPLEMENTATION(VImageEncoderQuartz, VImageEncoder, 1)
