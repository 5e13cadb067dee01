#pragma once

#include "media/graphics/VBitmapCanvas.h"

#include "foundation/base/VResult.h"
#include "foundation/containers/VGeometry.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

// The picture a remote-framebuffer viewer keeps of a remote screen: a canvas
// over a bitmap that rectangles of pixel data are written into as they
// arrive, in whatever pixel size the remote side sends, with the region that
// changed since the last look. Every operation holds the framebuffer's
// recursive mutex, so a network thread may write rectangles while a display
// thread reads the changed region and the pixels.
//
// The drawing operations take the source's length: a source shorter than its
// rectangle needs is refused with -1 and nothing is written. Rectangles are
// clipped to the bitmap.
class RFBFramebuffer : public VBitmapCanvas {
    V_OBJECT(RFBFramebuffer, VBitmapCanvas)
public:
    // With fixedBitmap non-zero the framebuffer never replaces its bitmap.
    explicit RFBFramebuffer(uint32_t fixedBitmap = 0);
    ~RFBFramebuffer() override;

    // Changes the bitmap's format, keeping the picture.
    void setInternalFormat(VBitmapFormat format);
    // -1 when the bitmap cannot hold the size.
    [[nodiscard]] VResult setPhysicalSize(int64_t width, int64_t height);
    VSmartPtr<VBitmap> bitmap();
    uint8_t* pixels();
    int64_t bytesPerRow();
    VIntSize size();
    // bytesPerRow x height.
    int64_t bufferLength();

    // Fills.
    [[nodiscard]] VResult fillRect8(uint8_t color, const VIntRect& rect);
    // RGB555 when the bitmap is "RGB555", else RGB565.
    [[nodiscard]] VResult fillRect16(uint16_t color, const VIntRect& rect);
    [[nodiscard]] VResult fillRect32(uint32_t pixel, const VIntRect& rect);
    [[nodiscard]] VResult fillRectWithColor(uint32_t color, const VIntRect& rect);

    // Source pixels packed row after row.
    [[nodiscard]] VResult drawMask1(const uint8_t* bits, uint64_t length, const VIntRect& rect);
    [[nodiscard]] VResult drawPixels4(const uint8_t* pixels, uint64_t length, const VIntRect& rect);
    [[nodiscard]] VResult drawPixels8(const uint8_t* pixels, uint64_t length, const VIntRect& rect);
    [[nodiscard]] VResult drawPixels16(const uint8_t* pixels, uint64_t length, const VIntRect& rect);
    [[nodiscard]] VResult drawPixels24(const uint8_t* pixels, uint64_t length, const VIntRect& rect);
    [[nodiscard]] VResult drawPixels32(const uint8_t* pixels, uint64_t length, const VIntRect& rect);
    // Rows of rowLength pixels (the rectangle's width when 0 or less).
    [[nodiscard]] VResult drawPixelsRGBA(const uint8_t* pixels, uint64_t length, const VIntRect& rect,
        int64_t rowLength = 0);
    [[nodiscard]] VResult drawPixelsBGRA(const uint8_t* pixels, uint64_t length, const VIntRect& rect,
        int64_t rowLength);
    // 8 x 8 tiles; nothing when a coordinate is negative.
    void copyTile16(int32_t sourceX, int32_t sourceY, int32_t x, int32_t y);
    void copyTileAbove(int32_t x, int32_t y);

    // The changed region.
    void addDirtyRect(const VIntRect& rect);
    VIntRect dirtyRect();
    void clearDirtyRect();
    bool hasDirtyRect();
    VIntRect scaledDirtyRect(int64_t maximumWidth, int64_t maximumHeight);

    // The owner's values.
    void setScale(double scale);
    double scale();
    void setUserFlag(bool flag);
    bool userFlag();
    void setAttachment(VObject* attachment);
    VSmartPtr<VObject> attachment();

private:
    // True when the source holds rowBytes x height bytes.
    static bool sourceHolds(uint64_t length, const VIntRect& rect, int64_t rowBytes);

    VMutexInlineRec m_mutex;
    int64_t m_physicalWidth = 0;
    int64_t m_physicalHeight = 0;
    double m_scale = 1.0;
    bool m_userFlag = false;
    uint32_t m_fixedBitmap = 0;
    VIntRect m_dirtyRect;
    VSmartPtr<VObject> m_attachment;
};
