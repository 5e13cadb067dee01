/*
 * Checks the exact pixel values and edge-case behaviour of VBitmapCanvas on 32-bit and 16-bit
 * bitmaps. A typical test builds a bitmap filled with a known byte, puts a canvas on it, draws,
 * and reads raw pixels back through the small helpers to compare them with expected words.
 * Expected values come from three sources: constants worked out by hand, pixman for 16/32-bit
 * conversions, and a plain reference version of the scaling rule. Several tests draw repeatedly on
 * one canvas, so later expectations depend on what earlier calls left behind. The 32-bit constants
 * assume a little-endian host, where the first byte in memory is the lowest byte of the word.
 */
#include "media/graphics/MBitmapReadOnly.h"
#include "media/graphics/VBitmapCanvas.h"
#include "media/graphics/VBitmapGeneric.h"
#include "media/graphics/VColor.h"

#include <gtest/gtest.h>
#include <pixman.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// The fill byte is repeated through the whole buffer, so 0x5A reads back as 0x5A5A from a 16-bit
// pixel and 0x11 as 0x11111111 from a 32-bit one. Tests pick a non-zero fill when they must tell
// "nothing written" from "zero written".
VSmartPtr<VBitmapGeneric> makeBitmap(VBitmapFormat format, int64_t width, int64_t height, uint8_t fill = 0)
{
    VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithFormat(format);
    bitmap->setSize(width, height);
    memset(bitmap->pixels(), fill, size_t(bitmap->byteCount()));
    return bitmap;
}

// Reads four bytes in host order with memcpy, which needs no alignment. In RGBA32 red is therefore
// the lowest byte, and opaque red reads as 0xFF0000FF. The coordinates are not checked, so they
// must lie inside the bitmap.
uint32_t pixel32(VBitmap* bitmap, int64_t x, int64_t y)
{
    uint32_t value;
    memcpy(&value, bitmap->rowAddress(y) + 4 * x, 4);
    return value;
}

// Joins the bytes low one first whatever the host order: bytes 00 7C give 0x7C00.
uint16_t pixel16(VBitmap* bitmap, int64_t x, int64_t y)
{
    const uint8_t* p = bitmap->rowAddress(y) + 2 * x;
    return uint16_t(p[0] | p[1] << 8);
}

// The rectangle of pixels that differ from the background value.
VIntRect touched(VBitmap* bitmap, uint32_t background)
{
    // The start values are inverted, so the first differing pixel sets all four edges, and right
    // still being -1 afterwards means that no pixel differed.
    int64_t left = INT64_MAX, top = INT64_MAX, right = -1, bottom = -1;
    VIntSize size = bitmap->size();
    for (int64_t y = 0; y < size.height; ++y)
        for (int64_t x = 0; x < size.width; ++x) {
            // Formats that are not four bytes wide are read as 16-bit, so the background passed
            // for them must be a 16-bit value.
            uint32_t value = bitmap->bytesPerPixel() == 4 ? pixel32(bitmap, x, y) : pixel16(bitmap, x, y);
            if (value != background) {
                left = std::min(left, x), top = std::min(top, y);
                right = std::max(right, x), bottom = std::max(bottom, y);
            }
        }
    if (right < 0)
        return VIntRect {};
    // Edges are inclusive, hence the + 1. This is a bounding box: differing pixels at (0, 0) and
    // (2, 2) alone give { 0, 0, 3, 3 }.
    return VIntRect { left, top, right - left + 1, bottom - top + 1 };
}

TEST(VBitmapCanvasTest, FillsClipAsTheCanvasDoes)
{
    struct Case {
        VIntRect fill;
        VIntRect filled;
    };
    // The origin is pulled inside first and the size is then cut to what remains, so this is not a
    // plain intersection. From (-5, -5) the full 10 x 10 is filled at (0, 0), and x = 150 moves to
    // the last column, 99, leaving a width of 1. Zero and negative sizes fill nothing. The INT64
    // cases demand the same result where x + width would overflow.
    const Case cases[] = {
        { { -5, -5, 10, 10 }, { 0, 0, 10, 10 } },
        { { 150, 10, 20, 5 }, { 99, 10, 1, 5 } },
        { { 90, 95, 50, 50 }, { 90, 95, 10, 5 } },
        { { 10, 10, 0, 5 }, {} },
        { { 10, 10, -4, 5 }, {} },
        { { INT64_MAX - 1, 3, INT64_MAX, 2 }, { 99, 3, 1, 2 } },
        { { INT64_MIN, INT64_MIN, 3, 3 }, { 0, 0, 3, 3 } },
    };
    for (const Case& c : cases) {
        VSmartPtr<VBitmapGeneric> bitmap = makeBitmap(kVBitmapFormatRGBA32, 100, 100);
        // A fresh bitmap for each case keeps one fill from showing up in the next case's bounding
        // box.
        VBitmapCanvas::canvasWithBitmap(bitmap.get())->fillRect(0xFF0000FFu, c.fill);
        EXPECT_EQ(touched(bitmap.get(), 0), c.filled) << c.fill.x << "," << c.fill.width;
    }
    // An empty bitmap takes no fill at all.
    VSmartPtr<VBitmapGeneric> empty = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatRGBA32);
    empty->setSize(0, 0);
    VBitmapCanvas::canvasWithBitmap(empty.get())->fillRect(0xFFFFFFFFu, VIntRect { 0, 0, 10, 10 });
    // A canvas with no bitmap must accept the call as well; the check is simply that it returns.
    VBitmapCanvas::canvasWithBitmap(nullptr)->fillRect(0xFFFFFFFFu, VIntRect { 0, 0, 10, 10 });
}

TEST(VBitmapCanvasTest, FillsConvertColoursToTheFormat)
{
    // op picks the fill method in the switch below, value is what that method receives, and stored
    // is the raw pixel expected in the bitmap's own layout.
    struct Case {
        VBitmapFormat format;
        int op;
        uint32_t value;
        uint32_t stored;
    };
    // fillRect takes red in the low byte: 0xFF804020 is red 0x20, green 0x40, blue 0x80, which in
    // RGB565 is 4 << 11 | 16 << 5 | 16 = 0x2210. The two 16-bit sources widen differently: RGB555
    // fields are just shifted (31 becomes 0xF8), while RGB565 repeats its top bits (0x8410 has
    // fields 16, 32, 16 and becomes 0x84, 0x82, 0x84). The low three bits of a BGR233 byte land in
    // the lowest byte even on BGRA32, so 0x07 gives 0xFF0000E0 there.
    const Case cases[] = {
        { kVBitmapFormatRGBA32, 0, 0xFF0000FFu, 0xFF0000FFu },
        { kVBitmapFormatBGRA32, 0, 0xFF0000FFu, 0xFFFF0000u },
        { kVBitmapFormatRGB565, 0, 0xFF0000FFu, 0xF800 },
        { kVBitmapFormatRGB555, 0, 0xFF0000FFu, 0x7C00 },
        { kVBitmapFormatRGB565, 0, 0xFF804020u, 0x2210 | (0x40 >> 2) << 5 },
        { kVBitmapFormatBGRA32, 1, 0x12345678u, 0x12345678u },
        { kVBitmapFormatRGB565, 1, 0xFF0000FFu, 0xF800 },
        { kVBitmapFormatBGRA32, 2, 0xFFFF0000u, 0xFFFF0000u },
        { kVBitmapFormatRGBA32, 3, 0xFF, 0xFFC0E0E0u },
        { kVBitmapFormatBGRA32, 3, 0x07, 0xFF0000E0u },
        { kVBitmapFormatRGB565, 3, 0xFF, 0xE718u },
        { kVBitmapFormatRGB555, 3, 0xC0, 0x0018 },
        { kVBitmapFormatRGB555, 4, 0x7FFF, 0x7FFF },
        { kVBitmapFormatRGBA32, 4, 0x7C00, 0xFF0000F8u },
        { kVBitmapFormatBGRA32, 4, 0x7C00, 0xFFF80000u },
        { kVBitmapFormatRGBA32, 5, 0x8410, 0xFF848284u },
        { kVBitmapFormatRGB565, 5, 0x1234, 0x1234 },
    };
    for (const Case& c : cases) {
        VSmartPtr<VBitmapGeneric> bitmap = makeBitmap(c.format, 8, 4);
        VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(bitmap.get());
        VIntRect all { 0, 0, 8, 4 };
        switch (c.op) {
        case 0:
            canvas->fillRect(c.value, all);
            break;
        case 1:
            // On BGRA32 the value is stored untouched, but on RGB565 it is converted like a
            // fillRect colour: 0xFF0000FF becomes 0xF800.
            canvas->fillRectWithPixel(c.value, all);
            break;
        case 2:
            canvas->fillRectWithBGRA(c.value, all);
            break;
        case 3:
            canvas->fillRectWithBGR233(uint8_t(c.value), all);
            break;
        case 4:
            canvas->fillRectRGB555(uint16_t(c.value), all);
            break;
        case 5:
            canvas->fillRectRGB565(uint16_t(c.value), all);
            break;
        }
        for (int64_t y = 0; y < 4; ++y)
            for (int64_t x = 0; x < 8; ++x) {
                uint32_t stored = bitmapFormatIs16Bit(c.format) ? pixel16(bitmap.get(), x, y) : pixel32(bitmap.get(), x, y);
                // An ASSERT ends the test at the first wrong pixel instead of reporting up to 32
                // failures for one case.
                ASSERT_EQ(stored, c.stored) << "format " << c.format << " op " << c.op << " value " << std::hex << c.value;
            }
    }
    // Opaque red in "BGRA32" is the bytes 00 00 FF FF.
    VSmartPtr<VBitmapGeneric> bgra = makeBitmap(kVBitmapFormatBGRA32, 1, 1);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(bgra.get());
    canvas->clear(VColor::colorWithBytes(255, 0, 0, 255).get());
    // Comparing bytes rather than a word checks the memory order itself, independent of the host.
    EXPECT_EQ(std::vector<uint8_t>(bgra->pixels(), bgra->pixels() + 4), (std::vector<uint8_t> { 0, 0, 0xFF, 0xFF }));
}

// Sixteen-bit pixels expanded and 32-bit pixels cut to sixteen bits, as
// pixman's source composite does them.
TEST(VBitmapCanvasTest, ConversionsMatchPixman)
{
    // 256 x 256 is 65536 pixels, so the loop below places each possible 16-bit value exactly once
    // and the expansion is tested exhaustively.
    const int width = 256, height = 256;
    std::vector<uint16_t> words(size_t(width * height));
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = uint16_t(i);
    VSmartPtr<VBitmapGeneric> ours = makeBitmap(kVBitmapFormatBGRA32, width, height);
    VBitmapCanvas::canvasWithBitmap(ours.get())
        ->drawPixelsRGB565(reinterpret_cast<const uint8_t*>(words.data()), width, height, width * 2, 0, 0);
    std::vector<uint32_t> theirs(size_t(width * height));
    // pixman uses the caller's memory in place and does not free it, so both vectors must outlive
    // the images. Its row strides are in bytes and must be multiples of four, which 256 * 2 is.
    // Its a8r8g8b8 is a host-order word with alpha on top, matching BGRA32 on a little-endian
    // host.
    pixman_image_t* source = pixman_image_create_bits(PIXMAN_r5g6b5, width, height,
        reinterpret_cast<uint32_t*>(words.data()), width * 2);
    pixman_image_t* target = pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height, theirs.data(), width * 4);
    // The SRC operator replaces the target without blending, and r5g6b5 has no alpha, so each
    // result is opaque.
    pixman_image_composite32(PIXMAN_OP_SRC, source, nullptr, target, 0, 0, 0, 0, 0, 0, width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            ASSERT_EQ(pixel32(ours.get(), x, y), theirs[size_t(y * width + x)]) << std::hex << words[size_t(y * width + x)];
    // The image pointers are reused for the second conversion, so this pair is released first.
    pixman_image_unref(source);
    pixman_image_unref(target);

    // 32 to 16 bits: random colours in "BGRA32" (pixman's a8r8g8b8) into "RGB565".
    std::mt19937 random(7);
    std::vector<uint32_t> colours(size_t(width * height));
    for (uint32_t& c : colours)
        c = random();
    VSmartPtr<VBitmapGeneric> cut = makeBitmap(kVBitmapFormatRGB565, width, height);
    VBitmapCanvas::canvasWithBitmap(cut.get())
        ->drawPixelsBGRA32(reinterpret_cast<const uint8_t*>(colours.data()), width, height, width * 4, 0, 0);
    std::vector<uint16_t> reference(size_t(width * height));
    source = pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height, colours.data(), width * 4);
    target = pixman_image_create_bits(PIXMAN_r5g6b5, width, height, reinterpret_cast<uint32_t*>(reference.data()),
        width * 2);
    pixman_image_composite32(PIXMAN_OP_SRC, source, nullptr, target, 0, 0, 0, 0, 0, 0, width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            ASSERT_EQ(pixel16(cut.get(), x, y), reference[size_t(y * width + x)]) << std::hex << colours[size_t(y * width + x)];
    pixman_image_unref(source);
    pixman_image_unref(target);
}

TEST(VBitmapCanvasTest, CopiesInFromEveryLayout)
{
    // Two pixels of each source layout into each bitmap format.
    const uint8_t rgba[] = { 0xF0, 0x80, 0x10, 0x40, 0x08, 0x04, 0xFC, 0xFF };
    // The same two colours as in rgba with red and blue swapped, so both layouts must produce the
    // same word, 0x40F08010, in the BGRA32 target.
    const uint8_t bgra[] = { 0x10, 0x80, 0xF0, 0x40, 0xFC, 0x04, 0x08, 0xFF };
    const uint8_t rgb24[] = { 1, 2, 3, 4, 5, 6 };
    const uint8_t bgr233[] = { 0xFF, 0x49 };
    const uint8_t grey4[] = { 0x3F };
    VSmartPtr<VBitmapGeneric> target = makeBitmap(kVBitmapFormatBGRA32, 4, 1);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(target.get());
    canvas->drawPixelsRGBA32(rgba, 2, 1, 8, 0, 0);
    EXPECT_EQ(pixel32(target.get(), 0, 0), 0x40F08010u);
    canvas->drawPixelsBGRA32(bgra, 2, 1, 8, 2, 0);
    EXPECT_EQ(pixel32(target.get(), 2, 0), 0x40F08010u);
    // The first byte of an RGB24 pixel goes to the lowest byte even in a BGRA32 target: bytes 4,
    // 5, 6 become 0xFF060504, with alpha set to opaque.
    canvas->drawPixelsRGB24(rgb24, 2, 1, 6, 0, 0);
    EXPECT_EQ(pixel32(target.get(), 1, 0), 0xFF060504u);
    // 0x49 is 01 001 001 in binary. The two low fields of 1 become 0x20 and the top field of 1
    // becomes 0x40, giving 0xFF402020.
    canvas->drawPixelsBGR233(bgr233, 2, 1, 2, 0, 0);
    EXPECT_EQ(pixel32(target.get(), 0, 0), 0xFFC0E0E0u);
    EXPECT_EQ(pixel32(target.get(), 1, 0), 0xFF402020u);
    // Two pixels share a byte, high nibble first: 0x3F is 3 then 15, widened by a shift to 0x30
    // and 0xF0.
    canvas->drawPixelsGrey4(grey4, 2, 1, 1, 2, 0);
    EXPECT_EQ(pixel32(target.get(), 2, 0), 0xFF303030u);
    EXPECT_EQ(pixel32(target.get(), 3, 0), 0xFFF0F0F0u);
    // Copied word for word with no channel swap, so the RGBA bytes F0 80 10 40 read back as
    // 0x401080F0 instead of 0x40F08010.
    canvas->drawPixels32(rgba, 2, 1, 8, 0, 0);
    EXPECT_EQ(pixel32(target.get(), 0, 0), 0x401080F0u);

    // The 0x5A fill lets the next check see that an RGB24 draw into a 16-bit bitmap leaves the
    // pixel as it was.
    VSmartPtr<VBitmapGeneric> words = makeBitmap(kVBitmapFormatRGB565, 4, 1, 0x5A);
    canvas->setBitmap(words.get());
    canvas->drawPixelsRGB24(rgb24, 2, 1, 6, 0, 0);
    EXPECT_EQ(pixel16(words.get(), 0, 0), 0x5A5A);
    canvas->drawPixelsRGBA32(rgba, 2, 1, 8, 0, 0);
    EXPECT_EQ(pixel16(words.get(), 0, 0), (0xF0 >> 3) << 11 | (0x80 >> 2) << 5 | (0x10 >> 3));
    // Into RGB565, drawPixels32 takes the first byte as red. Given the BGRA array it puts 0x10 in
    // the red field and 0xF0 in the blue one, the reverse of the RGBA32 draw above.
    canvas->drawPixels32(bgra, 2, 1, 8, 2, 0);
    EXPECT_EQ(pixel16(words.get(), 2, 0), (0x10 >> 3) << 11 | (0x80 >> 2) << 5 | (0xF0 >> 3));
    const uint8_t word555[] = { 0x00, 0x7C };
    // Between 16-bit layouts the word is copied without moving its fields, so RGB555 red stays
    // 0x7C00 in the RGB565 bitmap.
    canvas->drawPixelsRGB555(word555, 1, 1, 2, 0, 0);
    EXPECT_EQ(pixel16(words.get(), 0, 0), 0x7C00);
    canvas->drawPixelsGrey4(grey4, 2, 1, 1, 0, 0);
    // The nibble fills the top four bits of each field: bits 12-15 of red, 7-10 of green and 1-4
    // of blue. The lower field bits stay zero, so full grey is not 0xFFFF.
    EXPECT_EQ(pixel16(words.get(), 1, 0), 0xF << 12 | 0xF << 7 | 0xF << 1);
    canvas->drawPixelsBGR233(bgr233, 1, 1, 1, 0, 0);
    EXPECT_EQ(pixel16(words.get(), 0, 0), 7 << 13 | 7 << 8 | 3 << 3);

    // A bitmap drawn by its own format.
    VSmartPtr<VBitmapGeneric> from555 = makeBitmap(kVBitmapFormatRGB555, 1, 1);
    from555->pixels()[0] = 0xFF;
    from555->pixels()[1] = 0x7F;
    canvas->setBitmap(target.get());
    // The source format is taken from the bitmap: 0x7FFF has three fields of 31, each shifted to
    // 0xF8.
    canvas->drawBitmap(from555.get(), 3, 0);
    EXPECT_EQ(pixel32(target.get(), 3, 0), 0xFFF8F8F8u);
    // Strides lose their low bits for 32- and 16-bit rows.
    const uint8_t two[] = { 1, 1, 1, 1, 0, 0, 0, 0, 9, 9, 9, 9 };
    VSmartPtr<VBitmapGeneric> tall = makeBitmap(kVBitmapFormatRGBA32, 1, 2);
    // A stride of 10 is taken as 8, so the second row is the four nines. Starting at byte 10 would
    // run past the end of the 12-byte array.
    VBitmapCanvas::canvasWithBitmap(tall.get())->drawPixelsRGBA32(two, 1, 2, 10, 0, 0);
    EXPECT_EQ(pixel32(tall.get(), 0, 1), 9u * 0x01010101u);
}

TEST(VBitmapCanvasTest, CopiesInAndOutAreClippedMovingTheSource)
{
    // A 4 x 4 source of distinct pixels drawn at (-1, -2) onto 3 x 3.
    std::vector<uint32_t> source(16);
    for (uint32_t i = 0; i < 16; ++i)
        source[i] = 0xFF000000u | i;
    VSmartPtr<VBitmapGeneric> bitmap = makeBitmap(kVBitmapFormatRGBA32, 3, 3);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(bitmap.get());
    canvas->drawPixelsRGBA32(reinterpret_cast<const uint8_t*>(source.data()), 4, 4, 16, -1, -2);
    // With the source at (-1, -2), target (0, 0) shows source (1, 2), which is index 2 * 4 + 1 =
    // 9, and target (2, 1) shows source (3, 3), index 15. Target row 2 would need source row 4, so
    // it stays zero.
    EXPECT_EQ(pixel32(bitmap.get(), 0, 0), 0xFF000009u);
    EXPECT_EQ(pixel32(bitmap.get(), 2, 1), 0xFF00000Fu);
    EXPECT_EQ(pixel32(bitmap.get(), 0, 2), 0u);
    // Far away or huge: nothing, and no read beyond the source.
    canvas->drawPixelsRGBA32(reinterpret_cast<const uint8_t*>(source.data()), 4, 4, 16, INT64_MAX - 2, 0);
    // INT64_MIN + INT64_MAX is -1, so this rectangle ends left of column 0 despite its huge width.
    canvas->drawPixelsRGBA32(reinterpret_cast<const uint8_t*>(source.data()), INT64_MAX, 4, 16, INT64_MIN, 0);
    canvas->drawPixelsRGBA32(reinterpret_cast<const uint8_t*>(source.data()), 0, 4, 16, 0, 0);
    EXPECT_EQ(pixel32(bitmap.get(), 0, 2), 0u);
    // Reading out past the edges fills only the part inside.
    std::vector<uint32_t> out(16, 0xAAAAAAAAu);
    // The buffer keeps the layout of the full 4 x 4 rectangle. Bitmap (0, 0) lands at buffer (1,
    // 1), index 5, while row 0 and column 0 keep the 0xAA marker. Index 15 is bitmap (2, 2), which
    // is inside and still zero.
    canvas->readPixelsRGBA32(reinterpret_cast<uint8_t*>(out.data()), 16, VIntRect { -1, -1, 4, 4 });
    EXPECT_EQ(out[0], 0xAAAAAAAAu);
    EXPECT_EQ(out[5], 0xFF000009u);
    EXPECT_EQ(out[3], 0xAAAAAAAAu);
    EXPECT_EQ(out[15], 0u);
    // Masks and bits likewise.
    const uint8_t mask[] = { 0xFF, 0xFF, 0xFF, 0xFF };
    // The 8 x 4 mask at (1, 1) is cut to the 2 x 2 corner of the bitmap, so (0, 0) keeps the 9
    // drawn earlier.
    canvas->drawMask(mask, 8, 4, 1, 1, 1, 0xFFFFFFFFu, 0, true);
    EXPECT_EQ(touched(bitmap.get(), 0), (VIntRect { 0, 0, 3, 3 }));
    EXPECT_EQ(pixel32(bitmap.get(), 2, 2), 0xFFFFFFFFu);
    EXPECT_EQ(pixel32(bitmap.get(), 0, 0), 0xFF000009u);
}

TEST(VBitmapCanvasTest, ReadBackFollowsTheBitmapsFormat)
{
    VSmartPtr<VBitmapGeneric> words = makeBitmap(kVBitmapFormatRGB565, 2, 1);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(words.get());
    canvas->fillRectRGB565(0x8410, VIntRect { 0, 0, 2, 1 });
    uint8_t out[8] = {};
    canvas->readPixelsBGRA32(out, 8, VIntRect { 0, 0, 2, 1 });
    // 0x8410 widens by repeating top bits, 16 to 132 and 32 to 130, and comes out in blue, green,
    // red, alpha order.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t> { 132, 130, 132, 255 }));
    uint8_t out16[4] = {};
    // Reading a 16-bit bitmap as the other 16-bit layout returns the stored word unconverted.
    canvas->readPixelsRGB555(out16, 4, VIntRect { 0, 0, 2, 1 });
    EXPECT_EQ(out16[0] | out16[1] << 8, 0x8410);
    VSmartPtr<VBitmapGeneric> rgba = makeBitmap(kVBitmapFormatRGBA32, 1, 1);
    canvas->setBitmap(rgba.get());
    canvas->fillRect(0xFF3080F8u, VIntRect { 0, 0, 1, 1 });
    // A 32-bit bitmap reads out in its own byte order into either buffer.
    canvas->readPixelsBGRA32(out, 4, VIntRect { 0, 0, 1, 1 });
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t> { 0xF8, 0x80, 0x30, 0xFF }));
    canvas->readPixelsRGB565(out16, 2, VIntRect { 0, 0, 1, 1 });
    EXPECT_EQ(out16[0] | out16[1] << 8, (0xF8 >> 3) << 11 | (0x80 >> 2) << 5 | (0x30 >> 3));
}

TEST(VBitmapCanvasTest, BlockCopiesAreOverlapSafe)
{
    VSmartPtr<VBitmapGeneric> bitmap = makeBitmap(kVBitmapFormatRGBA32, 10, 10);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(bitmap.get());
    // Each row carries its own number in the low byte, so a read-back shows which row a pixel came
    // from.
    for (int64_t y = 0; y < 10; ++y)
        canvas->fillRect(uint32_t(0xFF000000u | y), VIntRect { 0, y, 10, 1 });
    // Source and destination share rows 1 to 8. Copying top-down would spread row 0 over the
    // bitmap, so the rows have to move bottom-up; the copy back up below needs the opposite order.
    canvas->copyRect(VIntRect { 0, 0, 10, 9 }, 0, 1);
    for (int64_t y = 1; y < 10; ++y)
        EXPECT_EQ(pixel32(bitmap.get(), 4, y), 0xFF000000u | uint32_t(y - 1)) << y;
    canvas->copyRect(VIntRect { 0, 1, 10, 9 }, 0, 0);
    for (int64_t y = 0; y < 9; ++y)
        EXPECT_EQ(pixel32(bitmap.get(), 4, y), 0xFF000000u | uint32_t(y)) << y;
    // Sideways overlap in 16-bit pixels.
    VSmartPtr<VBitmapGeneric> words = makeBitmap(kVBitmapFormatRGB555, 10, 1);
    for (int i = 0; i < 10; ++i)
        words->pixels()[2 * i] = uint8_t(i);
    // Columns 2 to 7 are both read and written, so the pixels within a row also need an
    // overlap-safe move. Pixels 2 to 9 must end up holding 0 to 7.
    VBitmapCanvas::canvasWithBitmap(words.get())->copyRect(VIntRect { 0, 0, 8, 1 }, 2, 0);
    for (int i = 2; i < 10; ++i)
        EXPECT_EQ(words->pixels()[2 * i], i - 2);
    // Tiles, and copies reaching outside, are cut to the bitmap.
    canvas->copyTile(0, 0, 6, 6);
    // Rows 0 to 8 hold their own numbers again at this point, and (9, 9) receives tile pixel (3,
    // 3), hence the 3.
    EXPECT_EQ(pixel32(bitmap.get(), 9, 9), 0xFF000003u);
    // Cutting the source from (-5, -5) to (0, 0) shifts the destination from (3, 3) to (8, 8),
    // leaving a 2 x 2 copy. The two calls after it have extreme coordinates and must not disturb
    // that result.
    canvas->copyRect(VIntRect { -5, -5, 20, 20 }, 3, 3);
    canvas->copyRect(VIntRect { 0, 0, 10, 10 }, INT64_MAX, INT64_MIN);
    canvas->copyTile(INT64_MIN, 0, 0, 0);
    // The source's cut-off corner moved the destination with it: (0, 0) lands
    // at (8, 8).
    EXPECT_EQ(pixel32(bitmap.get(), 8, 8), 0xFF000000u);
    EXPECT_EQ(pixel32(bitmap.get(), 9, 9), 0xFF000001u);
}

TEST(VBitmapCanvasTest, MasksBitsAndAlpha)
{
    VSmartPtr<VBitmapGeneric> bitmap = makeBitmap(kVBitmapFormatRGBA32, 10, 2, 0x11);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(bitmap.get());
    // Rows of two bytes, most significant bit first.
    const uint8_t mask[] = { 0xA0, 0x40, 0x00, 0xC0 };
    // 0xA0 sets columns 0 and 2, and 0x40 in the second byte sets column 9. With false as the last
    // argument, clear bits leave the pixel alone, so column 1 keeps its fill; with true they get
    // the second colour.
    canvas->drawMask(mask, 10, 2, 2, 0, 0, 0xFF0000FFu, 0xFF00FF00u, false);
    EXPECT_EQ(pixel32(bitmap.get(), 0, 0), 0xFF0000FFu);
    EXPECT_EQ(pixel32(bitmap.get(), 1, 0), 0x11111111u);
    EXPECT_EQ(pixel32(bitmap.get(), 2, 0), 0xFF0000FFu);
    EXPECT_EQ(pixel32(bitmap.get(), 9, 0), 0xFF0000FFu);
    EXPECT_EQ(pixel32(bitmap.get(), 8, 1), 0xFF0000FFu);
    canvas->drawMask(mask, 10, 2, 2, 0, 0, 0xFF0000FFu, 0xFF00FF00u, true);
    EXPECT_EQ(pixel32(bitmap.get(), 1, 0), 0xFF00FF00u);
    // Bits least significant first, values as they are.
    const uint8_t bits[] = { 0x05, 0x00, 0x00, 0x02 };
    // Here bit 0 is the leftmost pixel, the reverse of drawMask: 0x05 sets columns 0 and 2. Set
    // bits store 7 and clear bits 9. Ten columns take two bytes a row, so the final 0x02 is column
    // 9 of row 1.
    canvas->drawBits(bits, 7, 9, VIntRect { 0, 0, 10, 2 });
    EXPECT_EQ(pixel32(bitmap.get(), 0, 0), 7u);
    EXPECT_EQ(pixel32(bitmap.get(), 1, 0), 9u);
    EXPECT_EQ(pixel32(bitmap.get(), 2, 0), 7u);
    EXPECT_EQ(pixel32(bitmap.get(), 9, 1), 7u);
    // Masked pixel streams: each set bit takes the next pixel.
    const uint8_t streamMask[] = { 0x81, 0x00, 0x01, 0x02 };
    const uint8_t stream[] = { 0xFF, 0x07, 0xC0, 0x38 };
    // The mask has four set bits, least significant first: columns 0 and 7 of row 0, then 0 and 9
    // of row 1. The return value is the number of stream pixels used.
    EXPECT_EQ(canvas->drawMaskedPixelsBGR233(streamMask, stream, 4, VIntRect { 0, 0, 10, 2 }), 4);
    EXPECT_EQ(pixel32(bitmap.get(), 0, 0), 0xFFC0E0E0u);
    EXPECT_EQ(pixel32(bitmap.get(), 7, 0), 0xFF0000E0u);
    EXPECT_EQ(pixel32(bitmap.get(), 0, 1), 0xFFC00000u);
    EXPECT_EQ(pixel32(bitmap.get(), 9, 1), 0xFF00E000u);
    // A short stream stops early, and pixels outside use theirs unwritten.
    EXPECT_EQ(canvas->drawMaskedPixelsBGR233(streamMask, stream, 2, VIntRect { 0, 0, 10, 2 }), 2);
    const uint8_t rgbaStream[] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    const uint8_t all[] = { 0xFF, 0xFF };
    // The stream length counts pixels, not bytes. The first set bit falls at x = -1 and uses up
    // bytes 1 to 4 without drawing, so column 0 gets the second pixel, 0x08070605.
    EXPECT_EQ(canvas->drawMaskedPixelsRGBA32(all, rgbaStream, 2, VIntRect { -1, 0, 2, 1 }), 2);
    EXPECT_EQ(pixel32(bitmap.get(), 0, 0), 0x08070605u);
    // Alpha from a mask, at the origin.
    const uint8_t alphaMask[] = { 0x80, 0x00, 0x40, 0x00 };
    // Bits run from the most significant: set ones give alpha 0xFF and clear ones 0. The 100 x 100
    // size is cut to the bitmap's 10 x 2, so the four mask bytes are enough.
    canvas->applyAlphaMask(alphaMask, 2, 100, 100);
    EXPECT_EQ(bitmap->pixels()[3], 0xFF);
    EXPECT_EQ(bitmap->pixels()[7], 0x00);
    EXPECT_EQ(bitmap->rowAddress(1)[7], 0xFF);
}

TEST(VBitmapCanvasTest, BlendingFollowsTheSourcesAlpha)
{
    VSmartPtr<VBitmapGeneric> target = makeBitmap(kVBitmapFormatRGBA32, 3, 1, 100);
    VSmartPtr<VBitmapGeneric> source = makeBitmap(kVBitmapFormatRGBA32, 2, 1);
    // An alpha of 51 is exactly 0.2 of 255, which keeps the expected values easy to work out. The
    // alpha channel is mixed like the colours: 100 x 0.8 + 51 x 0.2, cut to 90.
    const uint8_t pixels[] = { 10, 20, 30, 255, 200, 100, 50, 51 };
    memcpy(source->pixels(), pixels, 8);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(target.get());
    canvas->blendBitmap(source.get(), 0, 0, false);
    EXPECT_EQ(std::vector<uint8_t>(target->pixels(), target->pixels() + 4), (std::vector<uint8_t> { 10, 20, 30, 255 }));
    // 100 x 0.8 + src x 0.2.
    EXPECT_EQ(std::vector<uint8_t>(target->pixels() + 4, target->pixels() + 8),
        (std::vector<uint8_t> { 120, 100, 90, 90 }));
    // The first blend changed the target, so it is refilled with 100 before the other mode is
    // tried.
    memset(target->pixels(), 100, 12);
    canvas->blendBitmap(source.get(), 2, 0, true);
    EXPECT_EQ(std::vector<uint8_t>(target->pixels() + 8, target->pixels() + 12),
        (std::vector<uint8_t> { 10, 20, 30, 255 }));
    // With true the source colour counts as already multiplied by its alpha: the target is still
    // scaled by 0.8, but red is added as the whole 200 rather than 200 x 0.2. At x = -1 the second
    // source pixel falls on column 0.
    canvas->blendBitmap(source.get(), -1, 0, true);
    EXPECT_EQ(target->pixels()[0], uint8_t(100 * 0.8 + 200));
}

TEST(VBitmapCanvasTest, ScaledCopiesInterpolate)
{
    // A 2 x 2 source scaled to 3 x 3: corners exact, centre the mean.
    VSmartPtr<VBitmapGeneric> source = makeBitmap(kVBitmapFormatRGBA32, 2, 2);
    const uint32_t corners[] = { 0xFF000000u, 0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u };
    // Each row is written through rowAddress, so the test does not depend on rows being adjacent
    // in memory.
    memcpy(source->rowAddress(0), corners, 8);
    memcpy(source->rowAddress(1), corners + 2, 8);
    VSmartPtr<VBitmapGeneric> target = makeBitmap(kVBitmapFormatRGBA32, 3, 3);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(target.get());
    canvas->drawBitmapScaled(source.get(), VIntRect { 0, 0, 2, 2 }, VIntRect { 0, 0, 3, 3 });
    EXPECT_EQ(pixel32(target.get(), 0, 0), corners[0]);
    EXPECT_EQ(pixel32(target.get(), 2, 0), corners[1]);
    EXPECT_EQ(pixel32(target.get(), 0, 2), corners[2]);
    EXPECT_EQ(pixel32(target.get(), 2, 2), corners[3]);
    // Halfway between 0 and 255 is cut to 127 (0x7F). The centre is mixed twice, first to 127 and
    // then to 63 (0x3F), so it falls a little below the true mean of 63.75.
    EXPECT_EQ(pixel32(target.get(), 1, 0), 0xFF00007Fu);
    EXPECT_EQ(pixel32(target.get(), 1, 1), 0xFF3F3F3Fu);
    // Into another format, and in 16-bit fields.
    VSmartPtr<VBitmapGeneric> words = makeBitmap(kVBitmapFormatRGB565, 3, 1);
    canvas->setBitmap(words.get());
    canvas->drawBitmapScaled(source.get(), VIntRect { 0, 0, 2, 1 }, VIntRect { 0, 0, 3, 1 });
    EXPECT_EQ(pixel16(words.get(), 0, 0), 0);
    EXPECT_EQ(pixel16(words.get(), 2, 0), 0xF800);
    VSmartPtr<VBitmapGeneric> small = makeBitmap(kVBitmapFormatRGB565, 2, 1);
    small->pixels()[0] = 0, small->pixels()[1] = 0;
    small->pixels()[2] = 0xFF, small->pixels()[3] = 0xFF;
    canvas->drawBitmapScaled(small.get(), VIntRect { 0, 0, 2, 1 }, VIntRect { 0, 0, 3, 1 });
    // Two RGB565 bitmaps are mixed within their own fields: half of 31 is 15 and half of 63 is 31,
    // each rounded down.
    EXPECT_EQ(pixel16(words.get(), 1, 0), 15 << 11 | 31 << 5 | 15);
    // A destination cut by the canvas maps its source with it; empty
    // sources and destinations write nothing.
    VSmartPtr<VBitmapGeneric> wide = makeBitmap(kVBitmapFormatRGBA32, 4, 4, 0x33);
    canvas->setBitmap(wide.get());
    canvas->drawBitmapScaled(source.get(), VIntRect { 0, 0, 2, 2 }, VIntRect { 2, 2, 4, 4 });
    EXPECT_EQ(pixel32(wide.get(), 2, 2), corners[0]);
    EXPECT_EQ(pixel32(wide.get(), 1, 1), 0x33333333u);
    // Refilled so that the bounding-box check below sees just the three calls that must write
    // nothing: an empty source, a negative width and a destination outside the canvas.
    memset(wide->pixels(), 0x33, size_t(wide->byteCount()));
    canvas->drawBitmapScaled(source.get(), VIntRect { 0, 0, 0, 2 }, VIntRect { 0, 0, 4, 4 });
    canvas->drawBitmapScaled(source.get(), VIntRect { 0, 0, 2, 2 }, VIntRect { 0, 0, -4, 4 });
    canvas->drawBitmapScaled(source.get(), VIntRect { 0, 0, 2, 2 }, VIntRect { 10, 10, 4, 4 });
    EXPECT_EQ(touched(wide.get(), 0x33333333u), VIntRect {});
    // A one-pixel destination takes the first source pixel.
    canvas->drawBitmapScaled(source.get(), VIntRect { 0, 0, 2, 2 }, VIntRect { 3, 3, 1, 1 });
    EXPECT_EQ(pixel32(wide.get(), 3, 3), corners[0]);
}

TEST(VBitmapCanvasTest, BandedCopiesRepeatTheMiddle)
{
    // A 3 x 3 source: edges copied, centre repeated over a 6 x 5 canvas.
    VSmartPtr<VBitmapGeneric> source = makeBitmap(kVBitmapFormatRGBA32, 3, 3);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 3; ++x) {
            // The low byte is the source index y * 3 + x, so each expected value names its source
            // pixel: 0, 2, 6 and 8 are corners, 1 is the top edge and 4 the centre.
            uint32_t value = 0xFF000000u | (y * 3 + x);
            memcpy(source->rowAddress(y) + 4 * x, &value, 4);
        }
    VSmartPtr<VBitmapGeneric> target = makeBitmap(kVBitmapFormatRGBA32, 6, 5);
    VBitmapCanvas::canvasWithBitmap(target.get())->drawBitmapBanded(source.get(), 1, 1, 1, 1);
    EXPECT_EQ(pixel32(target.get(), 0, 0), 0xFF000000u);
    EXPECT_EQ(pixel32(target.get(), 5, 0), 0xFF000002u);
    EXPECT_EQ(pixel32(target.get(), 3, 0), 0xFF000001u);
    EXPECT_EQ(pixel32(target.get(), 3, 2), 0xFF000004u);
    EXPECT_EQ(pixel32(target.get(), 0, 4), 0xFF000006u);
    EXPECT_EQ(pixel32(target.get(), 5, 4), 0xFF000008u);
    // From fewer bytes a pixel the last byte is made opaque.
    VSmartPtr<VBitmapGeneric> words = makeBitmap(kVBitmapFormatRGB565, 1, 1, 0x12);
    // With no margins the single source pixel is the repeated middle and reaches the whole canvas.
    VBitmapCanvas::canvasWithBitmap(target.get())->drawBitmapBanded(words.get(), 0, 0, 0, 0);
    // The OR forces the third byte to 0xFF on the left as well, leaving it out of the comparison;
    // the two 0x12 bytes and the opaque alpha are what is checked.
    EXPECT_EQ(pixel32(target.get(), 4, 4) | 0x00FF0000u, 0xFFFF1212u);
}

TEST(VBitmapCanvasTest, SubBitmapsCopyTheClippedRectangle)
{
    VSmartPtr<VBitmapGeneric> bitmap = makeBitmap(kVBitmapFormatRGB555, 5, 5);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(bitmap.get());
    canvas->fillRectRGB555(0x1234, VIntRect { 2, 2, 3, 3 });
    // The request is cut to the 3 x 3 pixels inside, and the result keeps the canvas's format.
    // Requests that are empty or wholly outside give null, as the last two checks show.
    VSmartPtr<VBitmapGeneric> part = canvas->subBitmap(VIntRect { 2, 2, 10, 10 });
    ASSERT_TRUE(part);
    EXPECT_EQ(part->format(), kVBitmapFormatRGB555);
    EXPECT_EQ(part->size(), (VIntSize { 3, 3 }));
    EXPECT_EQ(pixel16(part.get(), 2, 2), 0x1234);
    EXPECT_FALSE(canvas->subBitmap(VIntRect { 5, 5, 2, 2 }));
    EXPECT_FALSE(canvas->subBitmap(VIntRect { 0, 0, 0, 2 }));
}

TEST(VBitmapCanvasTest, DrawingWithoutAnInterfaceDoesNothing)
{
    VSmartPtr<VBitmapGeneric> bitmap = makeBitmap(kVBitmapFormatRGBA32, 4, 4, 0x44);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(bitmap.get());
    // This is the condition the test rests on: with no drawing interface, the path, text and
    // measuring calls below must return without touching a pixel.
    EXPECT_FALSE(canvas->drawing());
    canvas->setFillColor(VColor::whiteColor().get());
    canvas->fillRectangle(VRect { 0, 0, 4, 4 });
    canvas->pathMoveTo(0, 0);
    canvas->pathLineTo(3, 3);
    canvas->strokePath();
    canvas->drawText(nullptr, nullptr, 1, 1);
    canvas->drawAttributedString(nullptr, 0, 0);
    EXPECT_EQ(touched(bitmap.get(), 0x44444444u), VIntRect {});
    VSize size = canvas->textSize(nullptr, nullptr, 0, 50, 10);
    EXPECT_EQ(size.width, 0);
    EXPECT_EQ(size.height, 0);
    // Bounds and advances start out non-empty, so the checks prove that the canvas clears its
    // outputs instead of leaving them as they were.
    VRect bounds { 1, 2, 3, 4 };
    canvas->characterBounds('w', nullptr, &bounds);
    EXPECT_TRUE(VRect::isEqualToRect(bounds, VRect {}));
    std::vector<double> advances { 1.0 };
    canvas->glyphAdvances(nullptr, nullptr, &advances);
    EXPECT_TRUE(advances.empty());
}

// A bitmap whose pixels are handed over whole after each plain operation.
class ReadOnlyBitmap final : public VBitmapGeneric, public MBitmapReadOnly {
    V_OBJECT(ReadOnlyBitmap, VBitmapGeneric, MBitmapReadOnly)
public:
    void replacePixels(const uint8_t* pixels, int64_t, int64_t height, int64_t bytesPerRow) override
    {
        ++handedOver;
        // Copies bytesPerRow * height bytes in one block, so the given row length must equal this
        // bitmap's own.
        memcpy(this->pixels(), pixels, size_t(bytesPerRow * height));
    }
    int handedOver = 0;
};

TEST(VBitmapCanvasTest, ReadOnlyTargetsGetTheirPixelsHandedOver)
{
    // Built directly instead of through bitmapWithFormat, so the format has to be set before the
    // size.
    VSmartPtr<ReadOnlyBitmap> bitmap = new ReadOnlyBitmap;
    bitmap->setFormat(kVBitmapFormatRGBA32);
    bitmap->setSize(4, 4);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(bitmap.get());
    canvas->fillRect(0xFF00FF00u, VIntRect { 0, 0, 4, 4 });
    EXPECT_EQ(bitmap->handedOver, 1);
    EXPECT_EQ(pixel32(bitmap.get(), 3, 3), 0xFF00FF00u);
    const uint8_t pixel[] = { 1, 2, 3, 4 };
    // Even a one-pixel draw causes exactly one further handover, taking the count from 1 to 2.
    canvas->drawPixelsRGBA32(pixel, 1, 1, 4, 0, 0);
    EXPECT_EQ(bitmap->handedOver, 2);
    EXPECT_EQ(pixel32(bitmap.get(), 0, 0), 0x04030201u);
}

}

namespace {

// The scaled copy written plainly from its rule, one pixel at a time: source
// columns in 16.16 and rows in 8.8 fixed point, each channel interpolated
// between the two rows and then between the two columns with
// (a x (65536 - f) + b x f) >> 16.
std::vector<uint32_t> plainScaled(const std::vector<uint32_t>& source, int64_t sourceWidth, int64_t sourceHeight,
    int64_t width, int64_t height)
{
    std::vector<uint32_t> out(size_t(width * height));
    // Spreads the columns so that the last output column meets the last source column, rounded
    // down: 37 to 80 gives 36 * 65536 / 79 = 29864. A width of 1 would divide by zero, so it gets
    // a step of 0 and reads source column 0.
    int64_t step = width > 1 ? ((sourceWidth << 16) - 65536) / (width - 1) : 0;
    auto channel = [](uint32_t p, int c) { return p >> (8 * c) & 0xFF; };
    // The largest product, 255 * 65536, fits in 32 bits. The two weights add up to 65536, so equal
    // inputs come back unchanged and opaque pixels stay opaque.
    auto mix = [](uint32_t a, uint32_t b, uint32_t f) { return (a * (65536 - f) + b * f) >> 16; };
    for (int64_t t = 0; t < height; ++t) {
        // Worked out afresh for each row, so rounding does not build up and the last row lands
        // exactly on the last source row. For 23 rows to 11, t = 1 gives 256 * 22 / 10 = 563: row
        // 2 with fraction 51.
        int64_t position = height > 1 ? t * 256 * (sourceHeight - 1) / (height - 1) : 0;
        int64_t row = position >> 8;
        // Raises the 8-bit fraction to the 16-bit scale that mix expects: 51 becomes 13056.
        uint32_t rowWeight = uint32_t(position & 0xFF) << 8;
        // On the last source row there is no next one, so the row is paired with itself and the
        // read stays inside the source. The columns below are handled the same way.
        int64_t nextRow = row + 1 < sourceHeight ? row + 1 : row;
        for (int64_t i = 0; i < width; ++i) {
            int64_t x = i * step;
            int64_t column = x >> 16, nextColumn = column + 1 < sourceWidth ? column + 1 : column;
            uint32_t columnWeight = uint32_t(x & 0xFFFF);
            uint32_t pixel = 0;
            for (int c = 0; c < 4; ++c) {
                // Rows are mixed before columns. Each mix rounds down, so swapping the order could
                // change a result by one and break the exact comparison.
                uint32_t left = mix(channel(source[size_t(row * sourceWidth + column)], c),
                    channel(source[size_t(nextRow * sourceWidth + column)], c), rowWeight);
                uint32_t right = mix(channel(source[size_t(row * sourceWidth + nextColumn)], c),
                    channel(source[size_t(nextRow * sourceWidth + nextColumn)], c), rowWeight);
                pixel |= mix(left, right, columnWeight) << (8 * c);
            }
            out[size_t(t * width + i)] = pixel;
        }
    }
    return out;
}

TEST(VBitmapCanvasTest, TheFastScaledCopyEqualsThePlainRule)
{
    std::mt19937 random(11);
    // Odd source sizes make most scale steps fractional, which exercises the rounding.
    const int64_t sourceWidth = 37, sourceHeight = 23;
    std::vector<uint32_t> pixels(size_t(sourceWidth * sourceHeight));
    for (uint32_t& p : pixels)
        p = random();
    VSmartPtr<VBitmapGeneric> source = makeBitmap(kVBitmapFormatRGBA32, sourceWidth, sourceHeight);
    VBitmapCanvas::canvasWithBitmap(source.get())
        ->drawPixelsRGBA32(reinterpret_cast<const uint8_t*>(pixels.data()), sourceWidth, sourceHeight, sourceWidth * 4, 0, 0);
    // Widths that end in each pass of the fast copy (four, two and one pixel a step).
    const VIntSize sizes[] = { { 37, 23 }, { 20, 11 }, { 80, 61 }, { 1, 9 }, { 9, 1 }, { 13, 64 }, { 25, 15 },
        { 2, 2 }, { 30, 7 }, { 7, 30 } };
    for (VIntSize size : sizes) {
        VSmartPtr<VBitmapGeneric> target = makeBitmap(kVBitmapFormatRGBA32, size.width, size.height);
        VBitmapCanvas::canvasWithBitmap(target.get())
            ->drawBitmapScaled(source.get(), VIntRect { 0, 0, sourceWidth, sourceHeight },
                VIntRect { 0, 0, size.width, size.height });
        // The reference works from the original pixel vector, so it is independent of the canvas
        // that loaded the source bitmap. The match must be exact, with no tolerance for rounding.
        std::vector<uint32_t> want = plainScaled(pixels, sourceWidth, sourceHeight, size.width, size.height);
        for (int64_t y = 0; y < size.height; ++y)
            for (int64_t x = 0; x < size.width; ++x)
                ASSERT_EQ(pixel32(target.get(), x, y), want[size_t(y * size.width + x)])
                    << size.width << "x" << size.height << " at " << x << "," << y;
    }
}

}
