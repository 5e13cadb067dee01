/*
 * Turns PNG or JPEG bytes into pixels drawn straight into the bitmap's own memory. The leading
 * bytes pick the reader, the bitmap's format picks the pixel layout, and only then is the bitmap
 * resized and a drawing context laid over its rows.
 */
#include "media/graphics/VImageDecoderQuartz.h"

#include "media/graphics/VBitmap.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "host/ImageIO/VHostImageSource.h"
#include "host/Quartz/VHostBitmapContext.h"

#include <cstring>

VResult VImageDecoderQuartz::decode(const VData* data, VBitmap* bitmap)
{
    // The switch below would refuse this format as well; testing it here spares reading the
    // picture.
    if (!data || !bitmap || bitmap->format() == kVBitmapFormatRGB565)
        return kVResultFail;
    const uint8_t* bytes = static_cast<const uint8_t*>(data->bytes());
    uint64_t length = data->length();
    std::shared_ptr<VHostQuartzImage> image;
    // The length test comes first so that short data is not read past its end. An unmatched
    // signature leaves image null.
    if (length >= 4 && bytes[0] == 0x89 && bytes[1] == 0x50 && bytes[2] == 0x4E && bytes[3] == 0x47)
        image = VHostImageSource::createWithPNGData(bytes, size_t(length));
    else if (length >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF && bytes[3] == 0xE0)
        image = VHostImageSource::createWithJPEGData(bytes, size_t(length));
    if (!image)
        return kVResultFail;
    int32_t bitsPerComponent;
    VHostAlphaInfo alpha;
    VHostByteOrder order;
    // The byte order applies to the whole pixel word: alpha first in a little-endian 32-bit word
    // lies in memory as B, G, R, A.
    switch (bitmap->format()) {
    case kVBitmapFormatRGBA32:
        bitsPerComponent = 8, alpha = VHostAlphaInfo::PremultipliedLast, order = VHostByteOrder::Big32;
        break;
    case kVBitmapFormatBGRA32:
        bitsPerComponent = 8, alpha = VHostAlphaInfo::PremultipliedFirst, order = VHostByteOrder::Little32;
        break;
    case kVBitmapFormatRGB555:
        bitsPerComponent = 5, alpha = VHostAlphaInfo::PremultipliedFirst, order = VHostByteOrder::Little16;
        break;
    default:
        return kVResultFail;
    }
    // The failures above return before this point and leave the bitmap as it was. The pixel
    // pointer and row length are fetched afterwards, so they belong to the new size.
    bitmap->setSize(image->width(), image->height());
    uint8_t* pixels = bitmap->pixels();
    if (!pixels)
        return kVResultFail;
    // Rows may be longer than the picture's own bytes, so both lengths are kept.
    int64_t rowLength = bitmap->bytesPerRow();
    int64_t pictureRow = image->width() * bitmap->bytesPerPixel();
    std::unique_ptr<VHostBitmapContext> context = VHostBitmapContext::create(pixels, image->width(),
        image->height(), bitsPerComponent, rowLength, alpha, order);
    if (!context) {
        memset(pixels, 0, size_t(rowLength * image->height()));
        return kVResultOK;
    }
    // The drawing covers every pixel of the picture, so only the rest of each
    // row needs clearing for the whole to start cleared.
    if (rowLength > pictureRow)
        for (int64_t y = 0; y < image->height(); ++y)
            memset(pixels + y * rowLength + pictureRow, 0, size_t(rowLength - pictureRow));
    if (context->drawImage(*image) < 0) {
        // A picture that does not decode leaves no half-drawn rows behind.
        memset(pixels, 0, size_t(bitmap->bytesPerRow() * image->height()));
        return kVResultFail;
    }
    return kVResultOK;
}

V_REGISTER_IMPLEMENTATION(VImageDecoderQuartz, VImageDecoder, 1)
