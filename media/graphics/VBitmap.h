#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VGeometry.h"

#include <cstdint>
#include <memory>

class NSObject;
class VHostQuartzImage;
class VString;

// The pixel formats of a bitmap. The names are those a bitmap's description
// shows.
using VBitmapFormat = int32_t;
enum : VBitmapFormat {
    // Bytes R, G, B, A.
    kVBitmapFormatRGBA32 = 0,
    // Little-endian 16-bit words: bit 15 unused (written 0), red 14-10, green
    // 9-5, blue 4-0.
    kVBitmapFormatRGB555 = 1,
    // Bytes B, G, R, A.
    kVBitmapFormatBGRA32 = 2,
    // Little-endian 16-bit words: red 15-11, green 10-5, blue 4-0.
    kVBitmapFormatRGB565 = 3,
    // No format set yet.
    kVBitmapFormatUnset = 5,
};

// "RGBA32", "RGB555", "BGRA32", "RGB565", or null for any other value.
const char* bitmapFormatName(VBitmapFormat format);
inline bool bitmapFormatIs16Bit(VBitmapFormat format)
{
    return format == kVBitmapFormatRGB555 || format == kVBitmapFormatRGB565;
}

// A rectangle of pixels in one of the four formats, its rows in one buffer.
// Whether colours are premultiplied by alpha is not part of the format: the
// image decoders write premultiplied values, createCGImage hands alpha on as
// not premultiplied. A bitmap has no lock of its own; whoever shares one
// serialises access.
class VBitmap : public VObject {
    V_OBJECT(VBitmap, VObject)
public:
    VBitmap() = default;
    ~VBitmap() override = default;

    // A new bitmap of the platform implementation registered under
    // "VBitmapPlatform", given the option word and then the format; without
    // one a generic bitmap (the option word is then ignored).
    static VSmartPtr<VBitmap> bitmapWithFormat(VBitmapFormat format, uint32_t options);

    // Stores the format; nothing is converted or reallocated.
    virtual void setFormat(VBitmapFormat format) { m_format = format; }
    virtual void lockPixels() { }
    virtual void unlockPixels() { }
    // (Re)allocates the pixel buffer.
    virtual void setSize(int64_t width, int64_t height) = 0;
    // As setSize with a minimum row length; here bytesPerRow is ignored.
    virtual void setSizeWithRowBytes(int64_t width, int64_t height, int64_t bytesPerRow);
    // 2 for the 16-bit formats, 4 for every other value.
    virtual int32_t bytesPerPixel() const;
    virtual int64_t bytesPerRow() const = 0;
    virtual uint8_t* rowAddress(int64_t row);
    virtual uint8_t* pixels() = 0;
    virtual VIntSize size() const = 0;
    virtual VBitmapFormat format() const { return m_format; }
    virtual int64_t byteCount() const = 0;
    // An autoreleased Cocoa image of the bitmap; none here.
    virtual NSObject* nsImage() { return nullptr; }
    // A new platform image of the pixels, or null for a format outside 0-3 or
    // a bitmap without pixels. The 32-bit formats are read in place (the
    // bitmap must outlive the image and keep its pixels) unless the rows are
    // stored bottom-up; the 16-bit formats are expanded to R, G, B, 255.
    virtual std::shared_ptr<VHostQuartzImage> createCGImage();

    // "<VBitmap %s %dx%d %d>": format name, width, height, bytes per row.
    VSmartPtr<VString> description() const override;

    // Set when the rows are stored bottom-up; only createCGImage honours it.
    bool flipped() const { return m_flipped; }
    void setFlipped(bool flipped) { m_flipped = flipped; }

protected:
    VBitmapFormat m_format = kVBitmapFormatUnset;
    bool m_flipped = false;
};
