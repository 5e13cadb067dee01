#pragma once

#include "media/graphics/MBitmapDrawing.h"
#include "media/graphics/VBitmap.h"

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VGeometry.h"

#include <cstdint>
#include <vector>

class VArray;
class VAttributedString;
class VBitmapGeneric;
class VColor;
class VFont;
class VString;

// Draws into one bitmap of any of the four formats: pixel operations of its
// own (fills, copies in from many source layouts converted to the bitmap's
// format, read-back, block copies, masks, alpha blending, scaled and banded
// copies), and vector drawing and text, which go to the bitmap's drawing
// interface when it has one and otherwise do nothing (measuring ones give
// zero sizes).
//
// Colour words are VColor values: R in bits 0-7, G 8-15, B 16-23, A 24-31.
// Rectangles are x, y, width, height in pixels; source strides in bytes.
// Every rectangle is clipped to the bitmap: fills move a start outside the
// bitmap onto its edge (a start left of it to 0, one beyond it to the last
// column or row) and cut the far edges; copies, read-back, masks and tiles
// cut all four edges, moving the source offset by what was cut. Empty
// rectangles, sources and bitmaps write nothing. The canvas locks nothing;
// whoever shares it serialises access.
class VBitmapCanvas : public VObject {
    V_OBJECT(VBitmapCanvas, VObject)
public:
    VBitmapCanvas() = default;
    ~VBitmapCanvas() override = default;

    static VSmartPtr<VBitmapCanvas> canvasWithBitmap(VBitmap* bitmap);
    // Replaces the target and its drawing interface.
    void setBitmap(VBitmap* bitmap);
    VBitmap* bitmap() const { return m_bitmap.get(); }
    MBitmapDrawing* drawing() const { return m_drawing.get(); }

    // The path operations of the drawing interface, passed on unchanged.
    virtual void pathMoveTo(float x, float y);
    virtual void pathLineTo(float x, float y);
    virtual void pathAddCircle(float x, float y, float radius);
    virtual void pathAddRectangle(const VRect& rect);
    virtual void pathAddRoundedRectangle(const VRect& rect, float radius);
    virtual void pathAddArc(bool clockwise, float x, float y, float radius, float start, float end);
    virtual void pathClose();
    virtual void fillPath();
    virtual void fillPathWithGradient(const VPoint& start, const VPoint& end, const VArray* colors,
        const float* locations);
    virtual void strokePath();
    virtual void resetPath();
    virtual void characterBounds(uint32_t character, const VFont* font, VRect* bounds);

    // The other drawing operations, passed on likewise.
    void setFillColor(const VColor* color);
    void setStrokeColor(const VColor* color);
    void setTextColor(const VColor* color);
    void setLineWidth(float width);
    void setLineDash(const float* lengths, int32_t count);
    void setTransform(const float matrix[16]);
    void drawCircle(float x, float y, float radius);
    void fillCircle(float x, float y, float radius);
    void strokeCircle(float x, float y, float radius);
    void strokeLine(float x1, float y1, float x2, float y2);
    void strokeArc(bool clockwise, float x, float y, float radius, float start, float end);
    void drawRectangle(const VRect& rect);
    void fillRectangle(const VRect& rect);
    void strokeRectangle(const VRect& rect);
    void fillRoundedRectangle(const VRect& rect, float radius);
    void strokeRoundedRectangle(const VRect& rect, float radius);
    void drawTextInRect(const VString* text, const VFont* font, int32_t alignment, int32_t lineBreakMode,
        const VRect& rect);
    void drawText(const VString* text, const VFont* font, float x, float y);
    void drawAttributedText(const VAttributedString* text, float x, float y);
    VSize textSize(const VString* text, const VFont* font, int32_t lineBreakMode, float maximumWidth,
        float maximumHeight);
    VRect textImageBounds(const VString* text, const VFont* font);
    void glyphAdvances(const VString* text, const VFont* font, std::vector<double>* advances);
    // Styled text run by run through the drawing interface; nothing without
    // one.
    void drawAttributedString(const VAttributedString* text, float x, float y);

    // Fills.
    void fillRect(uint32_t color, const VIntRect& rect);
    // The value written unchanged into a 32-bit bitmap, as a colour word into
    // a 16-bit one.
    void fillRectWithPixel(uint32_t pixel, const VIntRect& rect);
    // A colour word with red and blue exchanged.
    void fillRectWithBGRA(uint32_t color, const VIntRect& rect);
    // A 3-3-2 colour (red bits 0-2, green 3-5, blue 6-7).
    void fillRectWithBGR233(uint8_t color, const VIntRect& rect);
    // Unchanged into a 16-bit bitmap, expanded with alpha 255 into a 32-bit one.
    void fillRectRGB555(uint16_t color, const VIntRect& rect);
    void fillRectRGB565(uint16_t color, const VIntRect& rect);
    void clear(const VColor* color);

    // Copies in, converting to the bitmap's format.
    void drawPixelsRGBA32(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride, int64_t x, int64_t y);
    void drawPixelsBGRA32(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride, int64_t x, int64_t y);
    void drawPixelsRGB555(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride, int64_t x, int64_t y);
    void drawPixelsRGB565(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride, int64_t x, int64_t y);
    // 32-bit rows as they are into a 32-bit bitmap, as "RGBA32" into a 16-bit one.
    void drawPixels32(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride, int64_t x, int64_t y);
    void drawBitmap(VBitmap* source, int64_t x, int64_t y);
    // 3-byte pixels b0, b1, b2 as the word b0 | b1 << 8 | b2 << 16 | 0xFF << 24;
    // 32-bit bitmaps only.
    void drawPixelsRGB24(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride, int64_t x, int64_t y);
    void drawPixelsBGR233(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride, int64_t x, int64_t y);
    // 4-bit grey, two pixels a byte, high nibble first.
    void drawPixelsGrey4(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride, int64_t x, int64_t y);
    // A 1-bit mask, most significant bit first: 1 writes the foreground, 0 the
    // background when opaque is set and nothing otherwise (colour words).
    void drawMask(const uint8_t* mask, int64_t width, int64_t height, int64_t stride, int64_t x, int64_t y,
        uint32_t foreground, uint32_t background, bool opaque);
    // Packed bits, least significant bit first, each row starting on a new
    // byte: foreground where 1, background where 0, both in the bitmap's own
    // format.
    void drawBits(const uint8_t* bits, uint32_t foreground, uint32_t background, const VIntRect& rect);
    // For each pixel whose mask bit is 1 (least significant bit first, each
    // row of the mask starting on a new byte) the next of pixelCount stream
    // pixels is converted and written; answers how many were used. Pixels
    // outside the bitmap use their stream pixel without writing it.
    int64_t drawMaskedPixelsBGR233(const uint8_t* mask, const uint8_t* pixels, int64_t pixelCount,
        const VIntRect& rect);
    int64_t drawMaskedPixelsRGBA32(const uint8_t* mask, const uint8_t* pixels, int64_t pixelCount,
        const VIntRect& rect);

    // Copies out. From a 32-bit bitmap the 32-bit reads are plain copies in
    // the bitmap's own byte order.
    void readPixelsRGBA32(uint8_t* buffer, int64_t stride, const VIntRect& rect);
    void readPixelsBGRA32(uint8_t* buffer, int64_t stride, const VIntRect& rect);
    void readPixelsRGB565(uint8_t* buffer, int64_t stride, const VIntRect& rect);
    void readPixelsRGB555(uint8_t* buffer, int64_t stride, const VIntRect& rect);

    // Inside the bitmap, overlap-safe.
    void copyRect(const VIntRect& source, int64_t x, int64_t y);
    // One 8 x 8 block.
    void copyTile(int64_t sourceX, int64_t sourceY, int64_t x, int64_t y);
    // Alpha of each 32-bit pixel of the area at the origin from the mask
    // (most significant bit first): 0xFF for 1, 0 for 0.
    void applyAlphaMask(const uint8_t* mask, int64_t stride, int64_t width, int64_t height);
    // Each of the bytes both pixels have becomes dst x (1 - a) + src x a (src
    // alone when premultiplied), a being the source pixel's last byte / 255.
    void blendBitmap(VBitmap* source, int64_t x, int64_t y, bool premultiplied);
    // Scales with interpolation between the four closest source pixels.
    void drawBitmapScaled(VBitmap* source, const VIntRect& sourceRect, const VIntRect& destinationRect);
    // Covers the canvas from the source: its left, top, right and bottom bands
    // copied 1:1 at the canvas's edges, its middle repeated between them.
    void drawBitmapBanded(VBitmap* source, int64_t left, int64_t top, int64_t right, int64_t bottom);
    // A copy of the rectangle in the canvas's format; null when it is empty.
    VSmartPtr<VBitmapGeneric> subBitmap(const VIntRect& rect);

private:
    void fillWithValue(uint32_t value32, uint16_t value16, const VIntRect& rect);
    void drawPixelsOfKind(int kind, const uint8_t* pixels, int64_t width, int64_t height, int64_t stride, int64_t x,
        int64_t y);
    void readPixelsOfKind(int kind, uint8_t* buffer, int64_t stride, const VIntRect& rect);
    int64_t drawMaskedPixels(int kind, const uint8_t* mask, const uint8_t* pixels, int64_t pixelCount,
        const VIntRect& rect);

    VSmartPtr<VBitmap> m_bitmap;
    VSmartPtr<MBitmapDrawing> m_drawing;
};
