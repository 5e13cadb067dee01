#pragma once

#include "media/graphics/VBitmap.h"

// The plain in-memory bitmap, the one the system creates. setSize gives rows
// of whole groups of 8 pixels and 8 to 15 spare rows below the picture; the
// contents are never cleared. A buffer the bitmap allocated is freed with it;
// a caller's buffer (bitmapWithBytes without copy) is never freed. A byte
// count that does not fit a signed 64-bit value is refused: the bitmap is
// then left without a buffer (byteCount -1, null pixels).
class VBitmapGeneric : public VBitmap {
    V_OBJECT(VBitmapGeneric, VBitmap)
public:
    VBitmapGeneric() = default;
    ~VBitmapGeneric() override;

    // An empty bitmap: no buffer until the first setSize.
    static VSmartPtr<VBitmapGeneric> bitmapWithFormat(VBitmapFormat format);
    // With copy set, a buffer of bytesPerRow x (height rounded up to 8, and 8
    // rows more) receives height x bytesPerRow bytes; with copy clear the
    // caller's bytes are used in place and must outlive the bitmap. Null when
    // a size is negative or the byte count overflows.
    static VSmartPtr<VBitmapGeneric> bitmapWithBytes(VBitmapFormat format, int64_t width, int64_t height,
        int64_t bytesPerRow, bool flipped, uint8_t* bytes, bool copy);

    void setSize(int64_t width, int64_t height) override;
    void setSizeWithRowBytes(int64_t width, int64_t height, int64_t bytesPerRow) override;
    int64_t bytesPerRow() const override { return m_bytesPerRow; }
    uint8_t* pixels() override { return m_pixels; }
    VIntSize size() const override { return VIntSize { m_width, m_height }; }
    int64_t byteCount() const override { return m_byteCount; }

    // A new bitmap with the same format, size, row length and flag and a copy
    // of the pixels.
    VSmartPtr<VObject> copy() const override;

    bool ownsPixels() const { return m_ownsPixels; }

private:
    void releasePixels();
    void takeBuffer(int64_t width, int64_t height, int64_t bytesPerRow, int64_t byteCount);

    int64_t m_width = 0;
    int64_t m_height = 0;
    int64_t m_byteCount = -1;
    uint8_t* m_pixels = nullptr;
    int64_t m_bytesPerRow = 0;
    bool m_ownsPixels = true;
};
