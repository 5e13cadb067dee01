/*
 * Supplies what bitmaps of different storage have in common: picking an implementation, addressing
 * rows, describing themselves and turning their pixels into a platform image. The storage comes
 * from the subclass through pixels, size and bytesPerRow, which must agree with one another.
 * createCGImage reads these together and, depending on format and row order, either lends the
 * bitmap's own buffer to the image or gives it a converted copy to free.
 */
#include "media/graphics/VBitmap.h"

#include "media/graphics/VBitmapGeneric.h"
#include "media/graphics/VBitmapPlatform.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VMemory.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VTime.h"
#include "host/Quartz/VHostQuartzImage.h"

#include <cstring>

const char* bitmapFormatName(VBitmapFormat format)
{
    switch (format) {
    case kVBitmapFormatRGBA32:
        return "RGBA32";
    case kVBitmapFormatRGB555:
        return "RGB555";
    case kVBitmapFormatBGRA32:
        return "BGRA32";
    case kVBitmapFormatRGB565:
        return "RGB565";
    default:
        return nullptr;
    }
}

// No size is set here, so the caller must call setSize before it can expect pixels.
VSmartPtr<VBitmap> VBitmap::bitmapWithFormat(VBitmapFormat format, uint32_t options)
{
    VSmartPtr<VBitmapPlatform> platform = VClassFactory::create<VBitmapPlatform>();
    if (platform) {
        platform->setOptions(options);
        platform->setFormat(format);
        return platform;
    }
    return VBitmapGeneric::bitmapWithFormat(format);
}

// The requested row length is dropped, so a caller must read bytesPerRow afterwards rather than
// assume it.
void VBitmap::setSizeWithRowBytes(int64_t width, int64_t height, int64_t)
{
    setSize(width, height);
}

// Reads m_format directly, so a subclass that overrides format() without storing m_format must
// override this as well.
int32_t VBitmap::bytesPerPixel() const
{
    return bitmapFormatIs16Bit(m_format) ? 2 : 4;
}

// The row is not checked; it must lie between 0 and height - 1.
uint8_t* VBitmap::rowAddress(int64_t row)
{
    return pixels() + row * bytesPerRow();
}

VSmartPtr<VString> VBitmap::description() const
{
    VBitmap* self = const_cast<VBitmap*>(this);
    VIntSize dimensions = self->size();
    return VString::stringWithFormat(VSTR("<VBitmap %s %dx%d %d>"), bitmapFormatName(self->format()),
        int32_t(dimensions.width), int32_t(dimensions.height), int32_t(self->bytesPerRow()));
}

std::shared_ptr<VHostQuartzImage> VBitmap::createCGImage()
{
    VBitmapFormat bitmapFormat = format();
    uint8_t* base = pixels();
    VIntSize dimensions = size();
    int64_t rowLength = bytesPerRow();
    if (bitmapFormat == kVBitmapFormatRGBA32 || bitmapFormat == kVBitmapFormatBGRA32) {
        if (!base)
            return nullptr;
        // Both layouts describe the bytes in memory: alpha last in a big-endian word is R, G, B,
        // A, and alpha first in a little-endian word is B, G, R, A.
        VHostPixelLayout layout = bitmapFormat == kVBitmapFormatRGBA32
            ? VHostPixelLayout { 8, 32, VHostAlphaInfo::Last, VHostByteOrder::Big32 }
            : VHostPixelLayout { 8, 32, VHostAlphaInfo::First, VHostByteOrder::Little32 };
        int64_t length = byteCount();
        if (length < 0)
            return nullptr;
        if (!m_flipped)
            return VHostQuartzImage::createWithBytes(dimensions.width, dimensions.height, layout, rowLength, base,
                size_t(length));
        auto* copy = static_cast<uint8_t*>(allocateMemory(size_t(length) ? size_t(length) : 1));
        // The last stored row becomes the first: with a height of 3, rows 0, 1, 2 of the copy come
        // from rows 2, 1, 0.
        for (int64_t i = 0; i < dimensions.height; ++i)
            memcpy(copy + i * rowLength, base + (dimensions.height - 1 - i) * rowLength, size_t(rowLength));
        return VHostQuartzImage::createWithBytes(dimensions.width, dimensions.height, layout, rowLength, copy,
            size_t(length), [copy] { freeMemory(copy); });
    }
    if (bitmapFormat == kVBitmapFormatRGB555 || bitmapFormat == kVBitmapFormatRGB565) {
        // Dividing the limit by the height tests width x height without forming a product that
        // could overflow.
        if (!base || dimensions.width <= 0 || dimensions.height <= 0
            || dimensions.width > kVHostQuartzImageMaxPixels / dimensions.height)
            return nullptr;
        VTime start = monotonicMicroseconds();
        size_t outRow = size_t(dimensions.width) * 4;
        size_t length = outRow * size_t(dimensions.height);
        auto* expanded = static_cast<uint8_t*>(allocateMemory(length));
        bool is565 = bitmapFormat == kVBitmapFormatRGB565;
        for (int64_t y = 0; y < dimensions.height; ++y) {
            const uint8_t* in = base + y * rowLength;
            uint8_t* out = expanded + size_t(y) * outRow;
            for (int64_t x = 0; x < dimensions.width; ++x, in += 2, out += 4) {
                uint32_t p = uint32_t(in[0]) | uint32_t(in[1]) << 8;
                if (is565) {
                    uint32_t r = p >> 11, g = (p >> 5) & 0x3F, b = p & 0x1F;
                    // The top bits are repeated below the field so that full intensity reaches
                    // 255: red 31 gives 248 | 7 = 255, and red 16 gives 128 | 4 = 132.
                    out[0] = uint8_t(r << 3 | r >> 2);
                    out[1] = uint8_t(g << 2 | g >> 4);
                    out[2] = uint8_t(b << 3 | b >> 2);
                } else {
                    // Here the 5-bit fields are shifted into place with their low three bits zero,
                    // so 31 gives 248.
                    out[0] = uint8_t((p >> 7) & 0xF8);
                    out[1] = uint8_t((p >> 2) & 0xF8);
                    out[2] = uint8_t((p << 3) & 0xF8);
                }
                out[3] = 255;
            }
        }
        logMessage("VBitmap", this, 3, "conversion time %d",
            int32_t((monotonicMicroseconds() - start).m_timeMCS / 1000));
        // The image reads the expanded buffer, so it is freed by the release callback and not
        // here.
        return VHostQuartzImage::createWithBytes(dimensions.width, dimensions.height,
            VHostPixelLayout { 8, 32, VHostAlphaInfo::Last, VHostByteOrder::Default }, int64_t(outRow), expanded,
            length, [expanded] { freeMemory(expanded); });
    }
    logMessage("VBitmap", this, 3, "unsupported format %d", bitmapFormat);
    return nullptr;
}
