/*
 * Draws into a bitmap in two ways: vector and text calls go to the bitmap's own drawing
 * implementation if it has one, while fills, copies, masks, blends and scaled copies are worked
 * out here on the raw pixels. A pixel operation takes a Target, a view of the buffer and its
 * geometry, clips its rectangle against it and then works row by row, mostly through rowTo32 or
 * rowTo16. Source encodings are named by a Kind, so that one clipping loop serves many entry
 * points. No mutex is taken here, so callers must serialise access; without a usable bitmap no
 * pixel is changed.
 */
#include "media/graphics/VBitmapCanvas.h"

#include "media/graphics/MBitmapReadOnly.h"
#include "media/graphics/VBitmapCanvasPrivate.h"
#include "media/graphics/VBitmapGeneric.h"
#include "media/graphics/VColor.h"
#include "media/graphics/VFont.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VMemory.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VAttributedString.h"
#include "foundation/text/VString.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

using namespace VBitmapPixels;

namespace {

// kKindRaw32 means 32-bit values already in the target's own byte order: they are copied unchanged
// into a 32-bit bitmap and read as RGBA32 for a 16-bit one.
enum Kind { kKindRGBA32, kKindBGRA32, kKindRGB555, kKindRGB565, kKindRaw32, kKindRGB24, kKindBGR233, kKindGrey4 };

// The bitmap's pixels as the pixel operations see them. For a read-only
// target (plain copies and fills of an "RGBA32" bitmap, the banded copy) the
// operations work on a copy of its buffer, handed over when they end.
class Target {
public:
    // Takes the buffer address and geometry once, so the bitmap must not be resized or freed while
    // the Target lives.
    Target(VBitmap* bitmap, bool copyIfReadOnly)
    {
        if (!bitmap)
            return;
        base = bitmap->pixels();
        VIntSize size = bitmap->size();
        width = size.width;
        height = size.height;
        stride = bitmap->bytesPerRow();
        format = bitmap->format();
        is16 = bitmapFormatIs16Bit(format);
        bgra = format == kVBitmapFormatBGRA32;
        if (!base || width <= 0 || height <= 0) {
            // A bitmap without pixels is reduced to 0 x 0, so that usable() is the one test a
            // caller needs.
            width = height = 0;
            return;
        }
        if (copyIfReadOnly && format == kVBitmapFormatRGBA32) {
            m_readOnly = vCast<MBitmapReadOnly>(bitmap);
            if (m_readOnly) {
                // The copy starts from the present pixels because the whole buffer is handed back
                // at the end; pixels outside the drawn rectangle must keep their values.
                int64_t count = bitmap->byteCount();
                m_copy = static_cast<uint8_t*>(allocateMemory(count > 0 ? size_t(count) : 1));
                if (count > 0)
                    memcpy(m_copy, base, size_t(count));
                base = m_copy;
            }
        }
    }
    // The hand-over happens on whichever path the operation leaves by, including an early return
    // after an empty clip.
    ~Target()
    {
        if (m_copy) {
            m_readOnly->replacePixels(m_copy, width, height, stride);
            freeMemory(m_copy);
        }
    }
    // Copying is forbidden because two destructors would hand over and free the same buffer.
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    bool usable() const { return width > 0 && height > 0; }
    // Nothing is checked here, so x and y must already be clipped. With a stride of 2560 and
    // 32-bit pixels, (3, 2) lies at byte 2 x 2560 + 3 x 4 = 5132.
    uint8_t* at(int64_t x, int64_t y) const { return base + y * stride + x * (is16 ? 2 : 4); }

    uint8_t* base = nullptr;
    int64_t width = 0, height = 0, stride = 0;
    VBitmapFormat format = kVBitmapFormatUnset;
    bool is16 = false, bgra = false;

private:
    // Set together with m_copy when a copy is made, which is why the destructor may use it after
    // testing m_copy alone.
    MBitmapReadOnly* m_readOnly = nullptr;
    uint8_t* m_copy = nullptr;
};

// The fill rule: a start outside the bitmap moves onto its edge, only the far
// edges are cut.
Clip fillClip(const VIntRect& rect, int64_t width, int64_t height)
{
    Clip clip;
    if (width <= 0 || height <= 0 || rect.width <= 0 || rect.height <= 0)
        return clip;
    // In a bitmap 100 wide, x = -5 with width 10 becomes x = 0 still with width 10, and x = 150
    // becomes x = 99 with width 1.
    clip.x = rect.x < 0 ? 0 : (rect.x >= width ? width - 1 : rect.x);
    clip.y = rect.y < 0 ? 0 : (rect.y >= height ? height - 1 : rect.y);
    // Comparing with the room that is left avoids adding start and width, a sum that could
    // overflow.
    clip.width = rect.width >= width - clip.x ? width - clip.x : rect.width;
    clip.height = rect.height >= height - clip.y ? height - clip.y : rect.height;
    return clip;
}

// Formats other than RGB565 get the 555 form, 32-bit ones included; fillWithValue ignores the
// 16-bit value for those.
uint16_t colorTo16(uint32_t color, VBitmapFormat format)
{
    return format == kVBitmapFormatRGB565 ? wordTo565(color) : wordTo555(color);
}

// A colour word has red in its lowest byte and alpha in its highest, which is the byte order of
// RGBA32; BGRA32 needs red and blue exchanged.
uint32_t colorTo32(uint32_t color, VBitmapFormat format)
{
    return format == kVBitmapFormatBGRA32 ? swapRedBlue(color) : color;
}

// A colour word into a 32-bit bitmap's pixel value, or a 16-bit one's.
void convertColor(uint32_t color, const Target& target, uint32_t* value32, uint16_t* value16)
{
    *value32 = colorTo32(color, target.format);
    *value16 = colorTo16(color, target.format);
}

// Red is in the low three bits, green in the next three and blue in the top two. The fields move
// to the top of their bytes with zeros below, so 0xFF gives 0xFFC0E0E0.
uint32_t bgr233Word(uint32_t c)
{
    return ((c & 7) << 5) | (((c >> 3) & 7) << 5) << 8 | ((c >> 6) << 6) << 16 | 0xFF000000u;
}

// The fields are placed at the top of the wider 16-bit ones: 0xFF gives 0xE718 in RGB565 and
// 0x7398 in RGB555.
uint16_t bgr233To16(uint32_t c, bool is565)
{
    uint32_t r = c & 7, g = (c >> 3) & 7, b = c >> 6;
    return is565 ? uint16_t(r << 13 | g << 8 | b << 3) : uint16_t(r << 12 | g << 7 | b << 3);
}

// Converts one run of pixels to 32 bits. firstPixel matters to the 4-bit kind alone, where two
// pixels share a byte; for the others src already points at the first pixel. The __restrict
// qualifiers require that source and destination do not overlap.
void rowTo32(int kind, const uint8_t* __restrict src, int64_t firstPixel, uint8_t* __restrict dst, int64_t count,
    bool targetBGRA)
{
    switch (kind) {
    case kKindRGBA32:
    case kKindBGRA32:
        // When source and target agree on the byte order the row is copied whole; otherwise red
        // and blue are exchanged pixel by pixel.
        if ((kind == kKindBGRA32) == targetBGRA) {
            memcpy(dst, src, size_t(count) * 4);
        } else {
            for (int64_t i = 0; i < count; ++i)
                store32(dst + 4 * i, swapRedBlue(load32(src + 4 * i)));
        }
        break;
    case kKindRaw32:
        memcpy(dst, src, size_t(count) * 4);
        break;
    case kKindRGB555:
    case kKindRGB565:
        // One loop per case, so that each is a straight run the compiler can
        // widen.
        if (kind == kKindRGB565 && reinterpret_cast<uintptr_t>(src) % 2 == 0
            && reinterpret_cast<uintptr_t>(dst) % 2 == 0) {
            // In 16-bit lanes: x * 33 >> 2 repeats a 5-bit field's top bits
            // below it, x * 65 >> 4 a 6-bit one's.
            const uint16_t* in = reinterpret_cast<const uint16_t*>(src);
            // Access through uint16_t pointers needs even addresses, hence the test above; odd
            // ones take the load16 loops further down.
            uint16_t* out = reinterpret_cast<uint16_t*>(dst);
            for (int64_t i = 0; i < count; ++i) {
                uint16_t p = in[i];
                // Full red, 31, gives 31 x 33 = 1023, and 1023 >> 2 = 255. A red of 16 gives 528
                // >> 2 = 132.
                uint16_t r = uint16_t(((p >> 11) * 33) >> 2), g = uint16_t((((p >> 5) & 0x3F) * 65) >> 4),
                         b = uint16_t(((p & 0x1F) * 33) >> 2);
                uint16_t first = targetBGRA ? b : r, third = targetBGRA ? r : b;
                // The low byte of each word comes first in memory, so the two words are written as
                // first channel, green, third channel, 255.
                out[2 * i] = uint16_t(first | g << 8);
                out[2 * i + 1] = uint16_t(third | 0xFF00);
            }
        } else if (kind == kKindRGB565 && targetBGRA) {
            for (int64_t i = 0; i < count; ++i)
                store32(dst + 4 * i, word565Swapped(load16(src + 2 * i)));
        } else if (kind == kKindRGB565) {
            for (int64_t i = 0; i < count; ++i)
                store32(dst + 4 * i, word565(load16(src + 2 * i)));
        } else if (targetBGRA) {
            for (int64_t i = 0; i < count; ++i)
                store32(dst + 4 * i, swapRedBlue(word555(load16(src + 2 * i))));
        } else {
            for (int64_t i = 0; i < count; ++i)
                store32(dst + 4 * i, word555(load16(src + 2 * i)));
        }
        break;
    case kKindRGB24:
        for (int64_t i = 0; i < count; ++i) {
            dst[4 * i] = src[3 * i];
            dst[4 * i + 1] = src[3 * i + 1];
            dst[4 * i + 2] = src[3 * i + 2];
            dst[4 * i + 3] = 0xFF;
        }
        break;
    case kKindBGR233:
        for (int64_t i = 0; i < count; ++i)
            store32(dst + 4 * i, bgr233Word(src[i]));
        break;
    case kKindGrey4:
        for (int64_t i = 0; i < count; ++i) {
            int64_t index = firstPixel + i;
            // The even pixel of a pair is in the high four bits: index 5 reads the low half of
            // byte 2.
            uint32_t n = (src[index >> 1] >> ((index & 1) ? 0 : 4)) & 0xF;
            // The multiplication puts the value in the upper half of three bytes, so 10 gives
            // 0xFFA0A0A0. Grey is the same in RGBA and BGRA order, so nothing is swapped.
            store32(dst + 4 * i, n * 0x101010u | 0xFF000000u);
        }
        break;
    }
}

// The 16-bit counterpart of rowTo32, with firstPixel used in the same way. is565 picks the field
// layout; otherwise the pixels are packed as 555.
void rowTo16(int kind, const uint8_t* src, int64_t firstPixel, uint8_t* dst, int64_t count, bool is565)
{
    switch (kind) {
    case kKindRGBA32:
    case kKindRaw32:
    case kKindBGRA32:
        for (int64_t i = 0; i < count; ++i) {
            uint32_t word = load32(src + 4 * i);
            // The packing functions expect red in the lowest byte, so a BGRA word is put in that
            // order first.
            if (kind == kKindBGRA32)
                word = swapRedBlue(word);
            store16(dst + 2 * i, is565 ? wordTo565(word) : wordTo555(word));
        }
        break;
    case kKindRGB555:
    case kKindRGB565:
        memcpy(dst, src, size_t(count) * 2);
        break;
    case kKindRGB24:
        break;
    case kKindBGR233:
        for (int64_t i = 0; i < count; ++i)
            store16(dst + 2 * i, bgr233To16(src[i], is565));
        break;
    case kKindGrey4:
        for (int64_t i = 0; i < count; ++i) {
            int64_t index = firstPixel + i;
            uint32_t n = (src[index >> 1] >> ((index & 1) ? 0 : 4)) & 0xF;
            // The four bits fill the top of each field: a value of 15 gives 0xF79E in RGB565 and
            // 0x7BDE in RGB555.
            store16(dst + 2 * i, is565 ? uint16_t(n << 12 | n << 7 | n << 1) : uint16_t(n << 11 | n << 6 | n << 1));
        }
        break;
    }
}

// Values outside the four formats, kVBitmapFormatUnset among them, are read as RGBA32, in keeping
// with Target::at, which steps 4 bytes for them.
int kindOfFormat(VBitmapFormat format)
{
    switch (format) {
    case kVBitmapFormatRGB555:
        return kKindRGB555;
    case kVBitmapFormatRGB565:
        return kKindRGB565;
    case kVBitmapFormatBGRA32:
        return kKindBGRA32;
    default:
        return kKindRGBA32;
    }
}

// Bytes a source pixel takes (0 for the packed 4-bit kind) and how its stride
// is aligned.
int bytesOfKind(int kind)
{
    switch (kind) {
    case kKindRGBA32:
    case kKindBGRA32:
    case kKindRaw32:
        return 4;
    case kKindRGB555:
    case kKindRGB565:
        return 2;
    case kKindRGB24:
        return 3;
    case kKindBGR233:
        return 1;
    default:
        return 0;
    }
}

// Rounds a stride down to a whole number of pixels for the 2- and 4-byte kinds: 2563 becomes 2560
// for a 32-bit source. Other kinds use the stride as given.
int64_t alignedStride(int kind, int64_t stride)
{
    int bytes = bytesOfKind(kind);
    if (bytes == 4)
        return stride & ~int64_t(3);
    if (bytes == 2)
        return stride & ~int64_t(1);
    return stride;
}

}

VSmartPtr<VBitmapCanvas> VBitmapCanvas::canvasWithBitmap(VBitmap* bitmap)
{
    VSmartPtr<VBitmapCanvas> canvas = new VBitmapCanvas;
    canvas->setBitmap(bitmap);
    return canvas;
}

// The two members must change together; otherwise vector calls would go to one bitmap while pixel
// operations write another.
void VBitmapCanvas::setBitmap(VBitmap* bitmap)
{
    m_bitmap = bitmap;
    m_drawing = vCast<MBitmapDrawing>(bitmap);
}

// Drawing interface: passed on, or nothing.
#define V_CANVAS_FORWARD(call)                                                                                  \
    do {                                                                                                        \
        if (m_drawing)                                                                                          \
            m_drawing->call;                                                                                    \
    } while (0)

void VBitmapCanvas::pathMoveTo(float x, float y) { V_CANVAS_FORWARD(pathMoveTo(x, y)); }
void VBitmapCanvas::pathLineTo(float x, float y) { V_CANVAS_FORWARD(pathLineTo(x, y)); }
void VBitmapCanvas::pathAddCircle(float x, float y, float radius) { V_CANVAS_FORWARD(pathAddCircle(x, y, radius)); }
void VBitmapCanvas::pathAddRectangle(const VRect& rect) { V_CANVAS_FORWARD(pathAddRectangle(rect)); }
void VBitmapCanvas::pathAddRoundedRectangle(const VRect& rect, float radius)
{
    V_CANVAS_FORWARD(pathAddRoundedRectangle(rect, radius));
}
void VBitmapCanvas::pathAddArc(bool clockwise, float x, float y, float radius, float start, float end)
{
    V_CANVAS_FORWARD(pathAddArc(clockwise, x, y, radius, start, end));
}
void VBitmapCanvas::pathClose() { V_CANVAS_FORWARD(pathClose()); }
void VBitmapCanvas::fillPath() { V_CANVAS_FORWARD(fillPath()); }
void VBitmapCanvas::fillPathWithGradient(const VPoint& start, const VPoint& end, const VArray* colors,
    const float* locations)
{
    V_CANVAS_FORWARD(fillPathWithGradient(start, end, colors, locations));
}
void VBitmapCanvas::strokePath() { V_CANVAS_FORWARD(strokePath()); }
void VBitmapCanvas::resetPath() { V_CANVAS_FORWARD(resetPath()); }
// Without a drawing implementation the bounds are still written, as an empty rectangle, so the
// caller does not read an unset value.
void VBitmapCanvas::characterBounds(uint32_t character, const VFont* font, VRect* bounds)
{
    if (m_drawing)
        m_drawing->characterBounds(character, font, bounds);
    else if (bounds)
        *bounds = VRect {};
}
void VBitmapCanvas::setFillColor(const VColor* color) { V_CANVAS_FORWARD(setFillColor(color)); }
void VBitmapCanvas::setStrokeColor(const VColor* color) { V_CANVAS_FORWARD(setStrokeColor(color)); }
void VBitmapCanvas::setTextColor(const VColor* color) { V_CANVAS_FORWARD(setTextColor(color)); }
void VBitmapCanvas::setLineWidth(float width) { V_CANVAS_FORWARD(setLineWidth(width)); }
void VBitmapCanvas::setLineDash(const float* lengths, int32_t count) { V_CANVAS_FORWARD(setLineDash(lengths, count)); }
void VBitmapCanvas::setTransform(const float matrix[16]) { V_CANVAS_FORWARD(setTransform(matrix)); }
void VBitmapCanvas::drawCircle(float x, float y, float radius) { V_CANVAS_FORWARD(drawCircle(x, y, radius)); }
void VBitmapCanvas::fillCircle(float x, float y, float radius) { V_CANVAS_FORWARD(fillCircle(x, y, radius)); }
void VBitmapCanvas::strokeCircle(float x, float y, float radius) { V_CANVAS_FORWARD(strokeCircle(x, y, radius)); }
void VBitmapCanvas::strokeLine(float x1, float y1, float x2, float y2) { V_CANVAS_FORWARD(strokeLine(x1, y1, x2, y2)); }
void VBitmapCanvas::strokeArc(bool clockwise, float x, float y, float radius, float start, float end)
{
    V_CANVAS_FORWARD(strokeArc(clockwise, x, y, radius, start, end));
}
void VBitmapCanvas::drawRectangle(const VRect& rect) { V_CANVAS_FORWARD(drawRectangle(rect)); }
void VBitmapCanvas::fillRectangle(const VRect& rect) { V_CANVAS_FORWARD(fillRectangle(rect)); }
void VBitmapCanvas::strokeRectangle(const VRect& rect) { V_CANVAS_FORWARD(strokeRectangle(rect)); }
void VBitmapCanvas::fillRoundedRectangle(const VRect& rect, float radius)
{
    V_CANVAS_FORWARD(fillRoundedRectangle(rect, radius));
}
void VBitmapCanvas::strokeRoundedRectangle(const VRect& rect, float radius)
{
    V_CANVAS_FORWARD(strokeRoundedRectangle(rect, radius));
}
void VBitmapCanvas::drawTextInRect(const VString* text, const VFont* font, int32_t alignment, int32_t lineBreakMode,
    const VRect& rect)
{
    V_CANVAS_FORWARD(drawTextInRect(text, font, alignment, lineBreakMode, rect));
}
void VBitmapCanvas::drawText(const VString* text, const VFont* font, float x, float y)
{
    V_CANVAS_FORWARD(drawText(text, font, x, y));
}
void VBitmapCanvas::drawAttributedText(const VAttributedString* text, float x, float y)
{
    V_CANVAS_FORWARD(drawAttributedText(text, x, y));
}
// Answers a zero size when the bitmap has no drawing implementation, so a caller that lays out by
// it must expect that.
VSize VBitmapCanvas::textSize(const VString* text, const VFont* font, int32_t lineBreakMode, float maximumWidth,
    float maximumHeight)
{
    return m_drawing ? m_drawing->textSize(text, font, lineBreakMode, maximumWidth, maximumHeight) : VSize {};
}
VRect VBitmapCanvas::textImageBounds(const VString* text, const VFont* font)
{
    return m_drawing ? m_drawing->textImageBounds(text, font) : VRect {};
}
// The vector is emptied when there is nobody to measure, so advances from an earlier call are not
// mistaken for new ones.
void VBitmapCanvas::glyphAdvances(const VString* text, const VFont* font, std::vector<double>* advances)
{
    if (m_drawing)
        m_drawing->glyphAdvances(text, font, advances);
    else if (advances)
        advances->clear();
}

#undef V_CANVAS_FORWARD

// Draws a string run by run, each with its own font and colours, moving x on by the measured width
// of the run just drawn.
void VBitmapCanvas::drawAttributedString(const VAttributedString* text, float x, float y)
{
    if (!m_drawing || !text)
        return;
    VSmartPtr<VString> string = text->string();
    VSmartPtr<VAttributedStringEnumerator> runs = text->runEnumerator();
    VRange range;
    while (VSmartPtr<VDictionary> attributes = text->nextRun(runs.get(), &range)) {
        VSmartPtr<VObject> fontObject = attributes->objectForKey(VSTR("NSFont"));
        const VFont* font = vCast<VFont>(fontObject.get());
        // A run without a font, or whose range leaves the string, is skipped and does not move x.
        // The location is tested first so that the subtraction cannot go below zero.
        if (!font || !string || range.location > string->length() || range.length > string->length() - range.location)
            continue;
        VSmartPtr<VObject> foregroundObject = attributes->objectForKey(VSTR("CTForegroundColor"));
        VSmartPtr<VObject> backgroundObject = attributes->objectForKey(VSTR("CTBackgroundColor"));
        const VColor* foreground = vCast<VColor>(foregroundObject.get());
        const VColor* background = vCast<VColor>(backgroundObject.get());
        VSmartPtr<VString> piece = string->substringWithRange(range.location, range.length);
        double width = 0;
        // A fixed-pitch font needs no measuring: 5 characters with an advance of 7.5 take 37.5.
        // For others the advances of the glyphs are added up.
        if (font->fixedPitch())
            width = double(range.length) * font->advance();
        else {
            std::vector<double> advances;
            m_drawing->glyphAdvances(piece.get(), font, &advances);
            for (double advance : advances)
                width += advance;
        }
        // The background is filled before the text, which would otherwise be painted over.
        if (background) {
            m_drawing->setFillColor(background);
            // For a proportional font with descent 3 and cap height 10 the height is round(6 + 10)
            // = 16.
            double height = font->fixedPitch() ? font->lineHeight()
                                               : std::round(2.0 * font->descent() + font->capHeight());
            // The box starts the rounded-up cap height above y and its width is rounded up too, so
            // a fraction of a pixel is covered rather than lost.
            m_drawing->fillRectangle(VRect { x, y - std::ceil(font->capHeight()), std::ceil(width), height });
        }
        // A run without a foreground colour is drawn in whatever text colour was set last, which
        // may be that of an earlier run.
        if (foreground)
            m_drawing->setTextColor(foreground);
        m_drawing->drawText(piece.get(), font, x, y);
        // The unrounded width is added, so rounding the background box does not push the following
        // runs along.
        x += float(width);
    }
}

// Fills.

void VBitmapCanvas::fillWithValue(uint32_t value32, uint16_t value16, const VIntRect& rect)
{
    // The caller passes the colour in both widths and the target's format decides which is used. A
    // read-only RGBA32 bitmap is filled through a copy.
    Target target(m_bitmap.get(), true);
    if (!target.usable())
        return;
    Clip clip = fillClip(rect, target.width, target.height);
    if (clip.empty())
        return;
    // The first row is filled pixel by pixel; the others copy it.
    uint8_t* first = target.at(clip.x, clip.y);
    // std::fill_n through a wider pointer needs an aligned address; a buffer that does not give
    // one is filled through byte copies instead.
    if (target.is16) {
        if (reinterpret_cast<uintptr_t>(first) % alignof(uint16_t) == 0)
            std::fill_n(reinterpret_cast<uint16_t*>(first), clip.width, value16);
        else
            for (int64_t i = 0; i < clip.width; ++i)
                memcpy(first + 2 * i, &value16, 2);
    } else {
        if (reinterpret_cast<uintptr_t>(first) % alignof(uint32_t) == 0)
            std::fill_n(reinterpret_cast<uint32_t*>(first), clip.width, value32);
        else
            for (int64_t i = 0; i < clip.width; ++i)
                store32(first + 4 * i, value32);
    }
    // Just the clipped part of a row is copied, so pixels left and right of the rectangle and any
    // row padding keep their values.
    size_t rowLength = size_t(clip.width) * (target.is16 ? 2 : 4);
    for (int64_t row = 1; row < clip.height; ++row)
        memcpy(target.at(clip.x, clip.y + row), first, rowLength);
}

// Takes a colour word with red in the lowest byte and prepares it for both pixel widths, of which
// fillWithValue uses one.
void VBitmapCanvas::fillRect(uint32_t color, const VIntRect& rect)
{
    if (!m_bitmap)
        return;
    VBitmapFormat format = m_bitmap->format();
    fillWithValue(colorTo32(color, format), colorTo16(color, format), rect);
}

// Unlike fillRect, the value goes into a 32-bit bitmap without a swap, so it must already be in
// the bitmap's byte order. For a 16-bit bitmap it is read as a colour word with red lowest.
void VBitmapCanvas::fillRectWithPixel(uint32_t pixel, const VIntRect& rect)
{
    if (!m_bitmap)
        return;
    fillWithValue(pixel, colorTo16(pixel, m_bitmap->format()), rect);
}

// Brings the word into the order fillRect expects; on a BGRA32 bitmap fillRect then swaps it back.
void VBitmapCanvas::fillRectWithBGRA(uint32_t color, const VIntRect& rect)
{
    fillRect(swapRedBlue(color), rect);
}

void VBitmapCanvas::fillRectWithBGR233(uint8_t color, const VIntRect& rect)
{
    if (!m_bitmap)
        return;
    fillWithValue(bgr233Word(color), bgr233To16(color, m_bitmap->format() == kVBitmapFormatRGB565), rect);
}

// A 16-bit bitmap gets the value unchanged, whichever 16-bit format it has, so the caller must
// pick this or fillRectRGB565 by the bitmap's format, as RFBFramebuffer::fillRect16 does.
void VBitmapCanvas::fillRectRGB555(uint16_t color, const VIntRect& rect)
{
    if (!m_bitmap)
        return;
    uint32_t word = word555(color);
    fillWithValue(m_bitmap->format() == kVBitmapFormatBGRA32 ? swapRedBlue(word) : word, color, rect);
}

void VBitmapCanvas::fillRectRGB565(uint16_t color, const VIntRect& rect)
{
    if (!m_bitmap)
        return;
    uint32_t word = word565(color);
    fillWithValue(m_bitmap->format() == kVBitmapFormatBGRA32 ? swapRedBlue(word) : word, color, rect);
}

// A null color clears to zero in every channel, alpha included.
void VBitmapCanvas::clear(const VColor* color)
{
    if (!m_bitmap)
        return;
    // The pixels are locked before the size is read and until the fill is done, because a subclass
    // may give these calls a meaning.
    m_bitmap->lockPixels();
    VIntSize size = m_bitmap->size();
    fillRect(color ? color->value() : 0, VIntRect { 0, 0, size.width, size.height });
    m_bitmap->unlockPixels();
}

// Copies in.

void VBitmapCanvas::drawPixelsOfKind(int kind, const uint8_t* pixels, int64_t width, int64_t height, int64_t stride,
    int64_t x, int64_t y)
{
    if (!pixels)
        return;
    Target target(m_bitmap.get(), true);
    if (!target.usable())
        return;
    if (kind == kKindRGB24 && target.is16)
        return;
    // The clip tells both where to write and, in skipX and skipY, how many source pixels were cut
    // at the left and top.
    Clip clip = clipToArea(x, y, width, height, target.width, target.height);
    if (clip.empty())
        return;
    int64_t rowStride = alignedStride(kind, stride);
    int bytes = bytesOfKind(kind);
    bool is565 = target.format == kVBitmapFormatRGB565;
    for (int64_t row = 0; row < clip.height; ++row) {
        // Rows cut at the top are stepped over in the source, so a picture partly above the bitmap
        // shows its lower part.
        const uint8_t* src = pixels + (clip.skipY + row) * rowStride;
        int64_t firstPixel = 0;
        // A skip of 3 pixels moves a 32-bit source on by 12 bytes. Packed 4-bit pixels may start
        // in the middle of a byte, so their start is passed on as a pixel index instead.
        if (bytes)
            src += clip.skipX * bytes;
        else
            firstPixel = clip.skipX;
        uint8_t* dst = target.at(clip.x, clip.y + row);
        if (target.is16)
            rowTo16(kind, src, firstPixel, dst, clip.width, is565);
        else
            rowTo32(kind, src, firstPixel, dst, clip.width, target.bgra);
    }
}

void VBitmapCanvas::drawPixelsRGBA32(const uint8_t* p, int64_t w, int64_t h, int64_t s, int64_t x, int64_t y)
{
    drawPixelsOfKind(kKindRGBA32, p, w, h, s, x, y);
}

void VBitmapCanvas::drawPixelsBGRA32(const uint8_t* p, int64_t w, int64_t h, int64_t s, int64_t x, int64_t y)
{
    drawPixelsOfKind(kKindBGRA32, p, w, h, s, x, y);
}

void VBitmapCanvas::drawPixelsRGB555(const uint8_t* p, int64_t w, int64_t h, int64_t s, int64_t x, int64_t y)
{
    drawPixelsOfKind(kKindRGB555, p, w, h, s, x, y);
}

void VBitmapCanvas::drawPixelsRGB565(const uint8_t* p, int64_t w, int64_t h, int64_t s, int64_t x, int64_t y)
{
    drawPixelsOfKind(kKindRGB565, p, w, h, s, x, y);
}

// The raw kind makes this a plain copy on a 32-bit bitmap, so the source must already be in the
// bitmap's byte order.
void VBitmapCanvas::drawPixels32(const uint8_t* p, int64_t w, int64_t h, int64_t s, int64_t x, int64_t y)
{
    drawPixelsOfKind(kKindRaw32, p, w, h, s, x, y);
}

void VBitmapCanvas::drawPixelsRGB24(const uint8_t* p, int64_t w, int64_t h, int64_t s, int64_t x, int64_t y)
{
    drawPixelsOfKind(kKindRGB24, p, w, h, s, x, y);
}

void VBitmapCanvas::drawPixelsBGR233(const uint8_t* p, int64_t w, int64_t h, int64_t s, int64_t x, int64_t y)
{
    drawPixelsOfKind(kKindBGR233, p, w, h, s, x, y);
}

void VBitmapCanvas::drawPixelsGrey4(const uint8_t* p, int64_t w, int64_t h, int64_t s, int64_t x, int64_t y)
{
    drawPixelsOfKind(kKindGrey4, p, w, h, s, x, y);
}

// Uses the source's own format, size and row length, so the two bitmaps may differ in these; parts
// that fall outside the canvas's bitmap are cut.
void VBitmapCanvas::drawBitmap(VBitmap* source, int64_t x, int64_t y)
{
    if (!source || !source->pixels())
        return;
    VIntSize size = source->size();
    drawPixelsOfKind(kindOfFormat(source->format()), source->pixels(), size.width, size.height,
        source->bytesPerRow(), x, y);
}

// Paints two colours by a 1-bit mask whose leftmost pixel is the highest bit of a byte. With
// opaque false, pixels whose bit is clear are left as they were.
void VBitmapCanvas::drawMask(const uint8_t* mask, int64_t width, int64_t height, int64_t stride, int64_t x, int64_t y,
    uint32_t foreground, uint32_t background, bool opaque)
{
    if (!mask)
        return;
    Target target(m_bitmap.get(), false);
    if (!target.usable())
        return;
    Clip clip = clipToArea(x, y, width, height, target.width, target.height);
    if (clip.empty())
        return;
    uint32_t fg32, bg32;
    uint16_t fg16, bg16;
    // The colours are brought into the target's format once, before the loops, so the inner loop
    // just stores them.
    convertColor(foreground, target, &fg32, &fg16);
    convertColor(background, target, &bg32, &bg16);
    for (int64_t row = 0; row < clip.height; ++row) {
        const uint8_t* bits = mask + (clip.skipY + row) * stride;
        uint8_t* dst = target.at(clip.x, clip.y + row);
        for (int64_t i = 0; i < clip.width; ++i) {
            int64_t bit = clip.skipX + i;
            // Bit 10 is in byte 1 and is reached by a shift of 7 - 2 = 5.
            bool set = (bits[bit >> 3] >> (7 - (bit & 7))) & 1;
            if (!set && !opaque)
                continue;
            if (target.is16)
                store16(dst + 2 * i, set ? fg16 : bg16);
            else
                store32(dst + 4 * i, set ? fg32 : bg32);
        }
    }
}

// Differs from drawMask in two ways: the leftmost pixel is the lowest bit of a byte, and both
// values are stored without conversion, so they must already be in the bitmap's own pixel format.
void VBitmapCanvas::drawBits(const uint8_t* bits, uint32_t foreground, uint32_t background, const VIntRect& rect)
{
    if (!bits)
        return;
    Target target(m_bitmap.get(), false);
    if (!target.usable())
        return;
    Clip clip = clipToArea(rect.x, rect.y, rect.width, rect.height, target.width, target.height);
    if (clip.empty())
        return;
    // The row length follows from the full width of the rectangle, not the clipped one, because
    // the source still holds the parts that are cut: 10 pixels take 2 bytes.
    int64_t rowBytes = rect.width / 8 + (rect.width % 8 != 0);
    for (int64_t row = 0; row < clip.height; ++row) {
        const uint8_t* line = bits + (clip.skipY + row) * rowBytes;
        uint8_t* dst = target.at(clip.x, clip.y + row);
        for (int64_t i = 0; i < clip.width; ++i) {
            int64_t bit = clip.skipX + i;
            // Bit 10 is in byte 1 and is reached by a shift of 2.
            bool set = (line[bit >> 3] >> (bit & 7)) & 1;
            uint32_t value = set ? foreground : background;
            if (target.is16)
                store16(dst + 2 * i, uint16_t(value));
            else
                store32(dst + 4 * i, value);
        }
    }
}

// The pixel array holds values for the set mask bits alone, packed in row order, so pixels are
// taken from it one after another. The answer is how many were used, by which a caller can move on
// in its data.
int64_t VBitmapCanvas::drawMaskedPixels(int kind, const uint8_t* mask, const uint8_t* pixels, int64_t pixelCount,
    const VIntRect& rect)
{
    if (!mask || !pixels || pixelCount <= 0 || rect.width <= 0 || rect.height <= 0)
        return 0;
    // An unusable bitmap does not end the call here: the mask is still walked so that the count of
    // used pixels comes out right.
    Target target(m_bitmap.get(), false);
    int64_t rowBytes = rect.width / 8 + (rect.width % 8 != 0);
    int bytes = kind == kKindBGR233 ? 1 : 4;
    bool is565 = target.format == kVBitmapFormatRGB565;
    int64_t used = 0;
    for (int64_t row = 0; row < rect.height && used < pixelCount; ++row) {
        const uint8_t* line = mask + row * rowBytes;
        // Positions are formed in 128 bits, since a rectangle near the end of the 64-bit range
        // would overflow when the row is added.
        __int128 y = __int128(rect.y) + row;
        for (int64_t column = 0; column < rect.width && used < pixelCount; ++column) {
            if (!((line[column >> 3] >> (column & 7)) & 1))
                continue;
            const uint8_t* pixel = pixels + used * bytes;
            // Counted before the bounds test on purpose: a set bit outside the bitmap still has a
            // pixel in the array, and not counting it would shift the pixels that follow.
            ++used;
            __int128 x = __int128(rect.x) + column;
            if (!target.usable() || x < 0 || y < 0 || x >= target.width || y >= target.height)
                continue;
            // The casts cannot lose anything, because the test above has put both values inside
            // the bitmap.
            uint8_t* dst = target.at(int64_t(x), int64_t(y));
            if (target.is16)
                rowTo16(kind, pixel, 0, dst, 1, is565);
            else
                rowTo32(kind, pixel, 0, dst, 1, target.bgra);
        }
    }
    return used;
}

int64_t VBitmapCanvas::drawMaskedPixelsBGR233(const uint8_t* mask, const uint8_t* pixels, int64_t pixelCount,
    const VIntRect& rect)
{
    return drawMaskedPixels(kKindBGR233, mask, pixels, pixelCount, rect);
}

int64_t VBitmapCanvas::drawMaskedPixelsRGBA32(const uint8_t* mask, const uint8_t* pixels, int64_t pixelCount,
    const VIntRect& rect)
{
    return drawMaskedPixels(kKindRGBA32, mask, pixels, pixelCount, rect);
}

// Copies out.

void VBitmapCanvas::readPixelsOfKind(int kind, uint8_t* buffer, int64_t stride, const VIntRect& rect)
{
    if (!buffer)
        return;
    Target target(m_bitmap.get(), false);
    if (!target.usable())
        return;
    // The rectangle may reach past the bitmap; the part that does is cut, and its places in the
    // buffer are left as they were.
    Clip clip = clipToArea(rect.x, rect.y, rect.width, rect.height, target.width, target.height);
    if (clip.empty())
        return;
    bool out16 = kind == kKindRGB555 || kind == kKindRGB565;
    int outBytes = out16 ? 2 : 4;
    for (int64_t row = 0; row < clip.height; ++row) {
        const uint8_t* src = target.at(clip.x, clip.y + row);
        // The buffer is laid out for the whole rectangle, so what remains after clipping goes to
        // its own place in it: with skipX = 2 and 32-bit output a row is written from byte 8 on.
        uint8_t* dst = buffer + (clip.skipY + row) * stride + clip.skipX * outBytes;
        if (out16 == target.is16) {
            memcpy(dst, src, size_t(clip.width) * outBytes);
        } else if (out16) {
            rowTo16(kindOfFormat(target.format), src, 0, dst, clip.width, kind == kKindRGB565);
        } else {
            rowTo32(kindOfFormat(target.format), src, 0, dst, clip.width, kind == kKindBGRA32);
        }
    }
}

void VBitmapCanvas::readPixelsRGBA32(uint8_t* buffer, int64_t stride, const VIntRect& rect)
{
    readPixelsOfKind(kKindRGBA32, buffer, stride, rect);
}

void VBitmapCanvas::readPixelsBGRA32(uint8_t* buffer, int64_t stride, const VIntRect& rect)
{
    readPixelsOfKind(kKindBGRA32, buffer, stride, rect);
}

void VBitmapCanvas::readPixelsRGB565(uint8_t* buffer, int64_t stride, const VIntRect& rect)
{
    readPixelsOfKind(kKindRGB565, buffer, stride, rect);
}

void VBitmapCanvas::readPixelsRGB555(uint8_t* buffer, int64_t stride, const VIntRect& rect)
{
    readPixelsOfKind(kKindRGB555, buffer, stride, rect);
}

// Block copies, masks and blending.

void VBitmapCanvas::copyRect(const VIntRect& source, int64_t x, int64_t y)
{
    Target target(m_bitmap.get(), false);
    if (!target.usable())
        return;
    Clip from = clipToArea(source.x, source.y, source.width, source.height, target.width, target.height);
    if (from.empty())
        return;
    // What the source lost at its left and top moves the destination by as much: a source at x =
    // -2 with width 8 copied to x = 10 keeps 6 columns, which land at 12. The skips are not
    // negative, so the upper bound alone needs testing.
    __int128 toX = __int128(x) + from.skipX, toY = __int128(y) + from.skipY;
    if (toX > INT64_MAX || toY > INT64_MAX)
        return;
    Clip to = clipToArea(int64_t(toX), int64_t(toY), from.width, from.height, target.width, target.height);
    if (to.empty())
        return;
    // Clipping the destination cuts pixels too, and the source start has to move along with them.
    int64_t sourceX = from.x + to.skipX, sourceY = from.y + to.skipY;
    size_t rowLength = size_t(to.width) * (target.is16 ? 2 : 4);
    // When the block moves down, the rows are copied from the last to the first; otherwise an
    // overlapping copy would overwrite source rows before they are read. memmove takes care of an
    // overlap within one row.
    if (to.y > sourceY) {
        for (int64_t row = to.height - 1; row >= 0; --row)
            memmove(target.at(to.x, to.y + row), target.at(sourceX, sourceY + row), rowLength);
    } else {
        for (int64_t row = 0; row < to.height; ++row)
            memmove(target.at(to.x, to.y + row), target.at(sourceX, sourceY + row), rowLength);
    }
}

void VBitmapCanvas::copyTile(int64_t sourceX, int64_t sourceY, int64_t x, int64_t y)
{
    copyRect(VIntRect { sourceX, sourceY, 8, 8 }, x, y);
}

// Writes the alpha byte alone and leaves the colours, so they are not premultiplied afterwards.
// The mask has its leftmost pixel in the highest bit and is laid on the bitmap's top left corner.
void VBitmapCanvas::applyAlphaMask(const uint8_t* mask, int64_t stride, int64_t width, int64_t height)
{
    if (!mask)
        return;
    Target target(m_bitmap.get(), false);
    // The 16-bit formats have no alpha to set.
    if (!target.usable() || target.is16)
        return;
    Clip clip = clipToArea(0, 0, width, height, target.width, target.height);
    for (int64_t row = 0; row < clip.height; ++row) {
        const uint8_t* bits = mask + row * stride;
        uint8_t* dst = target.at(0, row);
        // Byte 3 is alpha in both RGBA32 and BGRA32, so no case for the byte order is needed.
        for (int64_t i = 0; i < clip.width; ++i)
            dst[4 * i + 3] = ((bits[i >> 3] >> (7 - (i & 7))) & 1) ? 0xFF : 0x00;
    }
}

// Puts the source over the bitmap by the source's alpha. premultiplied says that its colours are
// already multiplied by alpha and must not be multiplied again.
void VBitmapCanvas::blendBitmap(VBitmap* source, int64_t x, int64_t y, bool premultiplied)
{
    if (!source || !source->pixels())
        return;
    Target target(m_bitmap.get(), false);
    if (!target.usable())
        return;
    VIntSize size = source->size();
    Clip clip = clipToArea(x, y, size.width, size.height, target.width, target.height);
    if (clip.empty())
        return;
    int sourceBytes = source->bytesPerPixel();
    int targetBytes = target.is16 ? 2 : 4;
    int used = std::min(sourceBytes, targetBytes);
    for (int64_t row = 0; row < clip.height; ++row) {
        const uint8_t* src = source->rowAddress(clip.skipY + row) + clip.skipX * sourceBytes;
        uint8_t* dst = target.at(clip.x, clip.y + row);
        for (int64_t i = 0; i < clip.width; ++i, src += sourceBytes, dst += targetBytes) {
            double alpha = src[sourceBytes - 1] / 255.0;
            for (int b = 0; b < used; ++b) {
                // With alpha 128, a source of 200 over 100 gives 49.8 + 100.4, stored as 150.
                // Alpha itself is blended in the same way.
                double value = dst[b] * (1.0 - alpha) + (premultiplied ? src[b] : src[b] * alpha);
                // A premultiplied colour larger than its alpha can push the sum past 255, so it is
                // capped before the conversion, which drops the fraction.
                dst[b] = uint8_t(value > 255.0 ? 255.0 : value);
            }
        }
    }
}

namespace {

// Channels 0 and 2, and 1 and 3, of a 32-bit pixel in the two 32-bit lanes
// of a 64-bit word.
inline uint64_t spreadEven(uint32_t p)
{
    // 0x44332211 becomes 0x0000003300000011. A channel times at most 65536 stays within its 32-bit
    // lane, so two channels can be multiplied at once without touching each other.
    return (p & 0xFF) | uint64_t((p >> 16) & 0xFF) << 32;
}

// The counterpart for channels 1 and 3: 0x44332211 becomes 0x0000004400000022.
inline uint64_t spreadOdd(uint32_t p)
{
    return ((p >> 8) & 0xFF) | uint64_t(p >> 24) << 32;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The two passes of the 32-bit scaled copy once more for processors with
// AVX2, chosen at run time: the same rules, twice the bytes a step.
bool hasAVX2()
{
    // A static local, so the processor is asked on the first call alone.
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

// n counts bytes, not pixels. The weights must add up to 256, so that the largest sum, 255 x 256 =
// 65280, still fits in 16 bits.
__attribute__((target("avx2"))) void blendRowsAVX2(const uint8_t* top, const uint8_t* bottom, uint8_t* out,
    int64_t n, uint16_t upper, uint16_t lower)
{
    for (int64_t i = 0; i < n; ++i)
        out[i] = uint8_t(uint16_t(top[i] * upper + bottom[i] * lower) >> 8);
}

// Four destination pixels a step (see the SSE2 form in drawBitmapScaled);
// answers how many pixels it wrote.
__attribute__((target("avx2"))) int64_t scaleRowAVX2(const uint8_t* rows, const int32_t* offsets,
    const int16_t* weights, uint8_t* dst, int64_t dw)
{
    int64_t i = 0;
    // Stops while fewer than four pixels are left; the caller finishes the row from the returned
    // index.
    for (; i + 4 <= dw; i += 4) {
        // Each pixel has two offsets, those of its left and right source pixel, so p collects the
        // even entries and q the odd ones.
        const int32_t* at = offsets + 2 * i;
        __m128i p = _mm_setr_epi32(int(load32(rows + at[0])), int(load32(rows + at[2])), int(load32(rows + at[4])),
            int(load32(rows + at[6])));
        __m128i q = _mm_setr_epi32(int(load32(rows + at[1])), int(load32(rows + at[3])), int(load32(rows + at[5])),
            int(load32(rows + at[7])));
        // The channels are widened to 16 bits because the difference d can be negative, and twice
        // the difference reaches 510.
        __m256i a = _mm256_cvtepu8_epi16(p);
        __m256i d = _mm256_sub_epi16(_mm256_cvtepu8_epi16(q), a);
        __m256i twice = _mm256_add_epi16(d, d);
        // Each 128-bit half holds two pixels: the low pairs are pixels 0 and
        // 2, the high pairs 1 and 3.
        const __m128i* w = reinterpret_cast<const __m128i*>(weights + 8 * i);
        __m256i evenWeights
            = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(w)), _mm_loadu_si128(w + 2), 1);
        __m256i oddWeights
            = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(w + 1)), _mm_loadu_si128(w + 3), 1);
        // Pairing d with twice d and multiplying by the two weight parts gives d x w in 32 bits;
        // the arithmetic shift then rounds downwards for negative differences as well.
        __m256i first = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(d, twice), evenWeights), 16);
        __m256i second = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(d, twice), oddWeights), 16);
        __m256i sum = _mm256_add_epi16(_mm256_packs_epi32(first, second), a);
        // The packing works within each 128-bit half and leaves the wanted eight bytes in 64-bit
        // parts 0 and 2; the permutation brings them together in the low half for the store.
        __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(sum, sum), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), _mm256_castsi256_si128(bytes));
    }
    return i;
}
#endif

// f runs from 0 for a to just under 65536 for b: a = 10, b = 20 and f = 32768 give 15. The
// fraction is dropped.
inline uint32_t lerp16(uint32_t a, uint32_t b, uint32_t f)
{
    return (a * (65536 - f) + b * f) >> 16;
}

// The fields are taken apart, mixed and put back one by one, since mixing the whole words would
// let the bits of one colour run into the next.
uint32_t interpolate16(uint32_t p, uint32_t q, uint32_t f, bool is565)
{
    if (is565) {
        return lerp16(p >> 11, q >> 11, f) << 11 | lerp16(p >> 5 & 0x3F, q >> 5 & 0x3F, f) << 5
            | lerp16(p & 0x1F, q & 0x1F, f);
    }
    return lerp16(p >> 10 & 0x1F, q >> 10 & 0x1F, f) << 10 | lerp16(p >> 5 & 0x1F, q >> 5 & 0x1F, f) << 5
        | lerp16(p & 0x1F, q & 0x1F, f);
}

}

void VBitmapCanvas::drawBitmapScaled(VBitmap* source, const VIntRect& sourceRect, const VIntRect& destinationRect)
{
    if (!source || !source->pixels() || sourceRect.width <= 0 || sourceRect.height <= 0
        || destinationRect.width <= 0 || destinationRect.height <= 0)
        return;
    Target target(m_bitmap.get(), false);
    if (!target.usable())
        return;
    VIntSize sourceSize = source->size();
    if (sourceSize.width <= 0 || sourceSize.height <= 0)
        return;
    // Work is done for the visible part alone, but its corners are mapped back through the full
    // rectangles, so that clipping does not change the scale.
    VIntRect cut = VIntRect::intersection(destinationRect, VIntRect { 0, 0, target.width, target.height });
    if (cut.width <= 0 || cut.height <= 0)
        return;
    VIntPoint first = VIntRect::mapPoint(VIntPoint { cut.x, cut.y }, sourceRect, destinationRect);
    VIntPoint last = VIntRect::mapPoint(VIntPoint { cut.x + cut.width, cut.y + cut.height }, sourceRect,
        destinationRect);
    int64_t sx = first.x, sy = first.y, sw = last.x - first.x, sh = last.y - first.y;
    if (sw <= 0 || sh <= 0)
        return;
    int64_t dw = cut.width, dh = cut.height;
    // The column step in 16.16 fixed point, chosen so that the first and last destination columns
    // meet the first and last source columns. From 3 columns to 5 it is (196608 - 65536) / 4 =
    // 32768, which is half a column.
    int64_t step = dw > 1 ? ((sw << 16) - 65536) / (dw - 1) : 0;
    int sourceFormatKind = kindOfFormat(source->format());
    bool source16 = bitmapFormatIs16Bit(source->format());
    int sourceBytes = source16 ? 2 : 4;
    bool source565 = source->format() == kVBitmapFormatRGB565;
    // With equal formats the result goes straight into the bitmap. The second half also matches
    // formats that differ in value but are handled as the same kind.
    bool sameFormat = source->format() == target.format || (!source16 && !target.is16 && kindOfFormat(target.format)
        == sourceFormatKind);
    auto clampColumn = [&](int64_t column) {
        // The source rectangle may reach past the source bitmap; its edge pixels are then
        // repeated.
        return column < 0 ? 0 : (column >= sourceSize.width ? sourceSize.width - 1 : column);
    };
    auto clampRow = [&](int64_t row) { return row < 0 ? 0 : (row >= sourceSize.height ? sourceSize.height - 1 : row); };

    // Source columns and weights of each destination column.
    std::vector<int64_t> columns(size_t(dw) * 2);
    std::vector<uint32_t> weights(static_cast<size_t>(dw));
    int64_t minColumn = INT64_MAX, maxColumn = INT64_MIN;
    for (int64_t i = 0; i < dw; ++i) {
        int64_t position = (sx << 16) + i * step;
        int64_t column = position >> 16;
        // The last column of the rectangle has no right neighbour inside it and is paired with
        // itself, so pixels from outside the rectangle do not bleed in.
        int64_t next = column + 1 < sx + sw ? column + 1 : column;
        columns[2 * i] = clampColumn(column);
        columns[2 * i + 1] = clampColumn(next);
        weights[i] = uint32_t(position & 0xFFFF);
        minColumn = std::min(minColumn, columns[2 * i]);
        maxColumn = std::max(maxColumn, columns[2 * i + 1]);
    }
    // Rows are blended vertically just over the source columns that are used, so the offsets below
    // count from minColumn.
    int64_t span = maxColumn - minColumn + 1;
#if defined(__SSE2__)
    // The horizontal rule (a x (65536 - w) + b x w) >> 16 equals
    // a + ((b - a) x w >> 16) with an arithmetic shift, because a x 65536
    // divides by 65536. (b - a) x w is formed exactly by pairs of 16-bit
    // products: (b - a) x (w mod 32768) + 2(b - a) x 16384 when w >= 32768.
    std::vector<int16_t> pairWeights;
    std::vector<int32_t> offsets;
    if (!source16) {
        pairWeights.resize(size_t(dw) * 8);
        offsets.resize(size_t(dw) * 2);
        for (int64_t i = 0; i < dw; ++i) {
            // _mm_madd_epi16 takes signed 16-bit factors, so a weight above 32767 has to be split:
            // 40000 becomes 7232 and 16384, and 7232 + 2 x 16384 = 40000.
            int16_t low = int16_t(weights[i] & 0x7FFF);
            int16_t high = int16_t(weights[i] >= 32768 ? 16384 : 0);
            // Eight entries a pixel: the same pair of weights repeated for its four channels.
            for (int lane = 0; lane < 8; lane += 2) {
                pairWeights[size_t(i) * 8 + size_t(lane)] = low;
                pairWeights[size_t(i) * 8 + size_t(lane) + 1] = high;
            }
            offsets[2 * i] = int32_t(4 * (columns[2 * i] - minColumn));
            offsets[2 * i + 1] = int32_t(4 * (columns[2 * i + 1] - minColumn));
        }
    }
#endif
    // blended holds one source row after the vertical step and out one finished row that still
    // needs converting; both are reused for each destination row.
    std::vector<uint8_t> blended(size_t(span) * sourceBytes);
    std::vector<uint8_t> out(size_t(dw) * sourceBytes);
    for (int64_t t = 0; t < dh; ++t) {
        // The source row in fixed point with 8 fraction bits. Going from 3 rows to 5, t = 1 gives
        // 256 x 2 / 4 = 128, which is halfway between the first two rows.
        int64_t position = (dh > 1 ? t * 256 * (sh - 1) / (dh - 1) : 0) + sy * 256;
        int64_t row = position >> 8;
        uint32_t f = uint32_t(position & 0xFF) << 8;
        // On the last source row, or with a zero weight, the row below contributes nothing, so the
        // source row is used directly and the next one is not read.
        bool lastRow = row >= sy + sh - 1 || f == 0;
        const uint8_t* top = source->rowAddress(clampRow(row)) + minColumn * sourceBytes;
        const uint8_t* rowsBlended = top;
        if (!lastRow) {
            const uint8_t* bottom = source->rowAddress(clampRow(row + 1)) + minColumn * sourceBytes;
            if (source16) {
                for (int64_t i = 0; i < span; ++i)
                    store16(blended.data() + 2 * i,
                        uint16_t(interpolate16(load16(top + 2 * i), load16(bottom + 2 * i), f, source565)));
            } else {
                // The vertical weight has 8 significant bits, so the 16-bit
                // formula reduces to (a x (256 - w) + b x w) >> 8 exactly.
                uint8_t* b = blended.data();
                uint16_t lower = uint16_t(f >> 8), upper = uint16_t(256 - lower);
#if defined(__x86_64__) && defined(__GNUC__)
                if (hasAVX2())
                    blendRowsAVX2(top, bottom, b, span * 4, upper, lower);
                else
#endif
                    for (int64_t i = 0; i < span * 4; ++i)
                        b[i] = uint8_t(uint16_t(top[i] * upper + bottom[i] * lower) >> 8);
            }
            rowsBlended = blended.data();
        }
        uint8_t* dst = sameFormat ? target.at(cut.x, cut.y + t) : out.data();
        if (source16) {
            for (int64_t i = 0; i < dw; ++i) {
                uint32_t p = load16(rowsBlended + 2 * (columns[2 * i] - minColumn));
                uint32_t q = load16(rowsBlended + 2 * (columns[2 * i + 1] - minColumn));
                // A zero weight takes the left pixel as it is and saves the mixing.
                store16(dst + 2 * i, uint16_t(weights[i] ? interpolate16(p, q, weights[i], source565) : p));
            }
        } else {
            int64_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
            // The three loops share i: of 11 pixels the AVX2 one does 8, the SSE2 one 2 and the
            // plain one the last. They must give identical results, or the joins would show.
            if (hasAVX2())
                i = scaleRowAVX2(rowsBlended, offsets.data(), pairWeights.data(), dst, dw);
#endif
#if defined(__SSE2__)
            // Two pixels at a time, each channel exactly as below.
            const __m128i zero = _mm_setzero_si128();
            for (; i + 2 <= dw; i += 2) {
                const int32_t* at = offsets.data() + 2 * i;
                __m128i p = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(load32(rowsBlended + at[0]))),
                    _mm_cvtsi32_si128(int(load32(rowsBlended + at[2]))));
                __m128i q = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(load32(rowsBlended + at[1]))),
                    _mm_cvtsi32_si128(int(load32(rowsBlended + at[3]))));
                __m128i a = _mm_unpacklo_epi8(p, zero);
                // The signed difference from the left to the right pixel for each channel; the
                // weighted part of it is added back to a further down.
                __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(q, zero), a);
                __m128i twice = _mm_add_epi16(d, d);
                const __m128i* w = reinterpret_cast<const __m128i*>(pairWeights.data() + 8 * i);
                __m128i first
                    = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(d, twice), _mm_loadu_si128(w)), 16);
                __m128i second
                    = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(d, twice), _mm_loadu_si128(w + 1)), 16);
                __m128i sum = _mm_add_epi16(_mm_packs_epi32(first, second), a);
                // Eight bytes are stored, which is just the two finished pixels; a wider store
                // would run past the end of a row.
                _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 4 * i), _mm_packus_epi16(sum, sum));
            }
#endif
            // Two channels at a time in the 32-bit lanes of a 64-bit word:
            // the same (a x (65536 - w) + b x w) >> 16 for each channel.
            for (; i < dw; ++i) {
                uint32_t p = load32(rowsBlended + 4 * (columns[2 * i] - minColumn));
                uint32_t q = load32(rowsBlended + 4 * (columns[2 * i + 1] - minColumn));
                uint64_t w = weights[i], v = 65536 - w;
                // After the shift the low bits of the upper lane lie in the upper part of the
                // lower one, which is why the channels are masked with 0xFF below.
                uint64_t even = (spreadEven(p) * v + spreadEven(q) * w) >> 16;
                uint64_t odd = (spreadOdd(p) * v + spreadOdd(q) * w) >> 16;
                store32(dst + 4 * i, uint32_t(even & 0xFF) | uint32_t(odd & 0xFF) << 8
                        | uint32_t((even >> 32) & 0xFF) << 16 | uint32_t((odd >> 32) & 0xFF) << 24);
            }
        }
        // The finished row is still in the source's format here and is converted into the bitmap
        // in one go.
        if (!sameFormat) {
            uint8_t* to = target.at(cut.x, cut.y + t);
            if (target.is16)
                rowTo16(sourceFormatKind, out.data(), 0, to, dw, target.format == kVBitmapFormatRGB565);
            else
                rowTo32(sourceFormatKind, out.data(), 0, to, dw, target.bgra);
        }
    }
}

// Covers the whole canvas with a source cut into bands: the four edge bands keep their size, and
// the middle is repeated, not stretched, to fill the space between.
void VBitmapCanvas::drawBitmapBanded(VBitmap* source, int64_t left, int64_t top, int64_t right, int64_t bottom)
{
    if (!source || !source->pixels())
        return;
    Target target(m_bitmap.get(), true);
    if (!target.usable())
        return;
    VIntSize size = source->size();
    if (size.width <= 0 || size.height <= 0)
        return;
    auto bound = [](int64_t band, int64_t extent) { return band < 0 ? 0 : (band > extent ? extent : band); };
    left = bound(left, size.width);
    // The far band gets at most what the near band leaves, so the two cannot overlap in the
    // source.
    right = bound(right, size.width - left);
    top = bound(top, size.height);
    bottom = bound(bottom, size.height - top);
    // Where each canvas column and row comes from.
    auto mapping = [](int64_t extent, int64_t sourceExtent, int64_t near, int64_t far) {
        std::vector<int64_t> from(static_cast<size_t>(extent));
        int64_t middle = sourceExtent - near - far;
        for (int64_t i = 0; i < extent; ++i) {
            int64_t s;
            // The near band is tested first, so it wins where the canvas is too small for both
            // bands.
            if (i < near)
                s = i;
            else if (i >= extent - far)
                s = sourceExtent - (extent - i);
            else
                s = middle > 0 ? near + (i - near) % middle : near;
            // Needed when the near band takes up the whole source: the middle then starts at
            // sourceExtent, one past the end, and is moved back onto the last pixel.
            from[size_t(i)] = s < 0 ? 0 : (s >= sourceExtent ? sourceExtent - 1 : s);
        }
        return from;
    };
    // The tables are built once for each axis, so the loops below just look positions up.
    std::vector<int64_t> columns = mapping(target.width, size.width, left, right);
    std::vector<int64_t> rows = mapping(target.height, size.height, top, bottom);
    int sourceBytes = source->bytesPerPixel();
    int targetBytes = target.is16 ? 2 : 4;
    int used = std::min(sourceBytes, targetBytes);
    bool opaque = sourceBytes < targetBytes;
    for (int64_t y = 0; y < target.height; ++y) {
        const uint8_t* src = source->rowAddress(rows[size_t(y)]);
        uint8_t* dst = target.at(0, y);
        for (int64_t x = 0; x < target.width; ++x, dst += targetBytes) {
            memcpy(dst, src + columns[size_t(x)] * sourceBytes, size_t(used));
            if (opaque)
                dst[targetBytes - 1] = 0xFF;
        }
    }
}

// Copies the part of the rectangle that lies inside the bitmap, so the result may be smaller than
// asked for. It has its own pixels and does not follow later drawing.
VSmartPtr<VBitmapGeneric> VBitmapCanvas::subBitmap(const VIntRect& rect)
{
    Target target(m_bitmap.get(), false);
    if (!target.usable())
        return nullptr;
    Clip clip = clipToArea(rect.x, rect.y, rect.width, rect.height, target.width, target.height);
    if (clip.empty())
        return nullptr;
    VSmartPtr<VBitmapGeneric> result = VBitmapGeneric::bitmapWithFormat(target.format);
    result->setSize(clip.width, clip.height);
    // No pixels after setSize means the allocation failed, and the caller gets null.
    if (!result->pixels())
        return nullptr;
    size_t rowLength = size_t(clip.width) * (target.is16 ? 2 : 4);
    // Copied row by row because the new bitmap may have a different row length.
    for (int64_t row = 0; row < clip.height; ++row)
        memcpy(result->rowAddress(row), target.at(clip.x, clip.y + row), rowLength);
    return result;
}

V_REGISTER_CLASS(VBitmapCanvas)
