/*
 * Checks the bitmap and colour classes against fixed numbers: buffer sizes, ownership of pixel
 * memory, conversion to platform images, and the text, float and hue forms of a colour. Bitmap
 * tests build a VBitmapGeneric, change it and read back its sizes or bytes; image tests go on
 * through createCGImage and compare what imagePixels returns. The hue test takes its expected
 * numbers from the checker script instead. Colours are 32-bit values with red in the lowest byte
 * and alpha in the highest, and the expected constants depend on that order.
 */
#include "media/graphics/RFBFramebuffer.h"
#include "media/graphics/VBitmap.h"
#include "media/graphics/VBitmapCanvas.h"
#include "media/graphics/VBitmapGeneric.h"
#include "media/graphics/VColor.h"
#include "media/graphics/VImageDecoderQuartz.h"
#include "media/graphics/VImageEncoderQuartz.h"
#include "media/graphics/VThumbnailer.h"

#include "VGraphicsTestSupport.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "host/Quartz/VHostQuartzImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

namespace {

// Turns a null string into "(null)", so a missing result shows up as a failed comparison instead
// of a null dereference.
std::string text(const VSmartPtr<VString>& string)
{
    return string ? string->UTF8String() : "(null)";
}

// Reads the image into tightly packed rows of four bytes a pixel, so the result can be compared
// with a literal list. The image is dereferenced without a check and must not be null. A failed
// read is reported with EXPECT, because ASSERT cannot be used in a function that returns a value.
std::vector<uint8_t> imagePixels(const std::shared_ptr<VHostQuartzImage>& image)
{
    std::vector<uint8_t> out(size_t(image->width() * image->height() * 4));
    EXPECT_EQ(image->readPixels(out.data(), size_t(image->width()) * 4, false), 0);
    return out;
}

TEST(VBitmapTest, TheLibraryRegistersItsClasses)
{
    VSmartPtr<VClassFactory> factory = VClassFactory::sharedFactory();
    for (const char* name : { VBitmapGeneric::kClassName, VColor::kClassName, VBitmapCanvas::kClassName,
             VThumbnailer::kClassName, RFBFramebuffer::kClassName, VImageDecoderQuartz::kClassName,
             VImageEncoderQuartz::kClassName }) {
        VSmartPtr<VObject> object = factory->createImplementation(true, name, 0);
        ASSERT_TRUE(object) << name;
        EXPECT_STREQ(object->className(), name);
    }
    // A lower bound, not an exact count, because VImageCodingTest.cpp registers further
    // implementations of both classes.
    EXPECT_GE(VClassFactory::count<VImageDecoder>(), 1);
    EXPECT_GE(VClassFactory::count<VImageEncoder>(), 1);
}

TEST(VBitmapTest, SetSizeRoundsRowsAndAddsSpareRows)
{
    VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatBGRA32);
    // Before a size is set there is no buffer, and the byte count is -1, not 0; ownership already
    // reads true.
    EXPECT_EQ(bitmap->byteCount(), -1);
    EXPECT_FALSE(bitmap->pixels());
    EXPECT_TRUE(bitmap->ownsPixels());
    EXPECT_FALSE(bitmap->flipped());
    bitmap->setSize(13, 10);
    // 13 pixels of 4 bytes make 52, which becomes 64, and the 10 rows become 24. These numbers and
    // the cases below fit rows rounded up to a multiple of 32 bytes, and a row count rounded up to
    // a multiple of 8 with 8 more added: 10 and 16 both give 16 + 8, and 0 gives 8.
    EXPECT_EQ(bitmap->bytesPerRow(), 64);
    EXPECT_EQ(bitmap->byteCount(), 64 * 24);
    EXPECT_EQ(text(bitmap->description()), "<VBitmap BGRA32 13x10 64>");
    // The same size keeps the buffer and its contents.
    uint8_t* pixels = bitmap->pixels();
    // A marker byte: together with the address check it shows that the second setSize neither
    // reallocates nor clears.
    pixels[5] = 0xA5;
    bitmap->setSize(13, 10);
    EXPECT_EQ(bitmap->pixels(), pixels);
    EXPECT_EQ(bitmap->pixels()[5], 0xA5);
    EXPECT_EQ(bitmap->rowAddress(3), pixels + 3 * 64);

    struct Case {
        VBitmapFormat format;
        int64_t width, height;
        int64_t bytesPerRow, byteCount;
    };
    // At two bytes a pixel, 13 pixels take 26 bytes and round to 32, while 16 pixels take exactly
    // 32 and stay there. Zero width gives a byte count of 0, but zero height still leaves the
    // eight spare rows, 256 bytes.
    const Case cases[] = {
        { kVBitmapFormatRGB565, 13, 10, 32, 32 * 24 },
        { kVBitmapFormatRGB555, 16, 16, 32, 32 * 24 },
        { kVBitmapFormatRGBA32, 0, 5, 0, 0 },
        { kVBitmapFormatRGBA32, 1, 0, 32, 32 * 8 },
    };
    for (const Case& c : cases) {
        VSmartPtr<VBitmapGeneric> other = VBitmapGeneric::bitmapWithFormat(c.format);
        other->setSize(c.width, c.height);
        EXPECT_EQ(other->bytesPerRow(), c.bytesPerRow) << c.width;
        EXPECT_EQ(other->byteCount(), c.byteCount) << c.width;
        // Holds for the 0 x 5 case too: an empty size still has a non-null pointer, so null pixels
        // mean failure and not emptiness.
        EXPECT_TRUE(other->pixels());
    }
    // With a minimum row length: exactly the rows, no spare ones.
    bitmap->setSizeWithRowBytes(10, 4, 16);
    // The longer of the two lengths wins: 10 pixels need 40 bytes, more than the minimum of 16,
    // and below the minimum of 100 gives 100. Neither is rounded up to 32.
    EXPECT_EQ(bitmap->bytesPerRow(), 40);
    EXPECT_EQ(bitmap->byteCount(), 160);
    bitmap->setSizeWithRowBytes(10, 4, 100);
    EXPECT_EQ(bitmap->bytesPerRow(), 100);
    EXPECT_EQ(bitmap->byteCount(), 400);
}

TEST(VBitmapTest, OverflowingByteCountsLeaveNoBuffer)
{
    VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatRGBA32);
    // The row alone is 2^42 bytes and still fits; multiplied by 2^40 rows it passes 64 bits. The
    // next size overflows earlier, in the row length itself, although it has one row.
    bitmap->setSize(int64_t(1) << 40, int64_t(1) << 40);
    EXPECT_FALSE(bitmap->pixels());
    EXPECT_EQ(bitmap->byteCount(), -1);
    EXPECT_FALSE(bitmap->createCGImage());
    bitmap->setSize(INT64_MAX, 1);
    EXPECT_FALSE(bitmap->pixels());
    bitmap->setSize(-1, 4);
    EXPECT_FALSE(bitmap->pixels());
    // It recovers with a size that fits.
    bitmap->setSize(4, 4);
    EXPECT_TRUE(bitmap->pixels());
    // Here the row length is small and the row count is what overflows: 64 times about 2^62.
    bitmap->setSizeWithRowBytes(4, INT64_MAX / 2, 64);
    EXPECT_FALSE(bitmap->pixels());
    uint8_t bytes[16] = {};
    EXPECT_FALSE(VBitmapGeneric::bitmapWithBytes(kVBitmapFormatRGBA32, 4, INT64_MAX / 8, 16, false, bytes, false));
    // 16 times INT64_MAX / 32 is about 2^62, which does fit in 64 bits. This case asks for a copy,
    // so it is the allocation that cannot be met, unlike the line above, where the product
    // overflows with borrowed bytes.
    EXPECT_FALSE(VBitmapGeneric::bitmapWithBytes(kVBitmapFormatRGBA32, 4, INT64_MAX / 32, 16, false, bytes, true));
    EXPECT_FALSE(VBitmapGeneric::bitmapWithBytes(kVBitmapFormatRGBA32, -4, 1, 16, false, bytes, true));
}

TEST(VBitmapTest, CallerBytesAreBorrowedAndCopiesOwnTheirs)
{
    uint8_t bytes[3 * 8];
    for (int i = 0; i < 24; ++i)
        bytes[i] = uint8_t(i);
    VSmartPtr<VBitmapGeneric> borrowed =
        VBitmapGeneric::bitmapWithBytes(kVBitmapFormatRGBA32, 2, 3, 8, false, bytes, false);
    EXPECT_EQ(borrowed->pixels(), bytes);
    // Borrowed memory is described exactly as given, 3 rows of 8 bytes, with no spare rows assumed
    // behind it.
    EXPECT_EQ(borrowed->byteCount(), 24);
    EXPECT_FALSE(borrowed->ownsPixels());
    // After setSize the bitmap owns (and will free) only the new buffer.
    borrowed->setSize(4, 4);
    EXPECT_NE(borrowed->pixels(), bytes);
    EXPECT_TRUE(borrowed->ownsPixels());
    // The caller's array still holds its last value after the bitmap has moved to a buffer of its
    // own.
    EXPECT_EQ(bytes[23], 23);

    VSmartPtr<VBitmapGeneric> copied = VBitmapGeneric::bitmapWithBytes(kVBitmapFormatRGBA32, 2, 3, 8, true, bytes, true);
    EXPECT_NE(copied->pixels(), bytes);
    // A copy keeps the caller's row length of 8 but gets spare rows like setSize: 3 rows become
    // 16.
    EXPECT_EQ(copied->byteCount(), 8 * 16);
    EXPECT_EQ(memcmp(copied->pixels(), bytes, 24), 0);
    // Copying a bitmap must carry the flipped flag and the row length along with the pixels, in a
    // separate buffer.
    VSmartPtr<VBitmapGeneric> copy = copied->copyAs<VBitmapGeneric>();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->flipped());
    EXPECT_EQ(copy->size(), (VIntSize { 2, 3 }));
    EXPECT_EQ(copy->bytesPerRow(), 8);
    EXPECT_EQ(memcmp(copy->pixels(), bytes, 24), 0);
    EXPECT_NE(copy->pixels(), copied->pixels());
}

TEST(VBitmapTest, PlatformImagesOfEveryFormat)
{
    // A flipped "RGBA32" bitmap of three rows: the image's top row is the
    // buffer's third.
    uint8_t rows[3 * 4] = { 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3 };
    VSmartPtr<VBitmapGeneric> flipped = VBitmapGeneric::bitmapWithBytes(kVBitmapFormatRGBA32, 1, 3, 4, true, rows, false);
    auto image = flipped->createCGImage();
    ASSERT_TRUE(image);
    // Turning the rows over needs new memory, so the image cannot point at the caller's bytes.
    EXPECT_NE(image->bytes(), rows);
    EXPECT_EQ(imagePixels(image), (std::vector<uint8_t> { 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1 }));
    // Not flipped, the image reads the bitmap in place.
    flipped->setFlipped(false);
    image = flipped->createCGImage();
    // The image shares the bitmap's memory here, so that memory has to outlive the image.
    EXPECT_EQ(image->bytes(), rows);
    EXPECT_EQ(image->layout().alpha, VHostAlphaInfo::Last);
    uint8_t bgraPixel[4] = { 10, 20, 30, 40 };
    VSmartPtr<VBitmapGeneric> bgra = VBitmapGeneric::bitmapWithBytes(kVBitmapFormatBGRA32, 1, 1, 4, false, bgraPixel,
        true);
    // Red and blue change places, and the colour bytes are not scaled by the alpha of 40.
    EXPECT_EQ(imagePixels(bgra->createCGImage()), (std::vector<uint8_t> { 30, 20, 10, 40 }));

    struct Case {
        VBitmapFormat format;
        uint16_t word;
        std::vector<uint8_t> rgba;
    };
    // 565 channels are widened by repeating their top bits: 0x8410 holds 16, 32 and 16, giving 128
    // + 4, 128 + 2 and 128 + 4. 555 channels are just shifted, so 31 gives 248. The last case sets
    // bit 15, which must not affect colour or alpha.
    const Case cases[] = {
        { kVBitmapFormatRGB565, 0xFFFF, { 255, 255, 255, 255 } },
        { kVBitmapFormatRGB565, 0x8410, { 132, 130, 132, 255 } },
        { kVBitmapFormatRGB555, 0x7FFF, { 248, 248, 248, 255 } },
        { kVBitmapFormatRGB555, 0xFC00, { 248, 0, 0, 255 } },
    };
    for (const Case& c : cases) {
        // The word is laid out low byte first, whatever the byte order of the machine.
        uint8_t word[2] = { uint8_t(c.word), uint8_t(c.word >> 8) };
        VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithBytes(c.format, 1, 1, 2, true, word, true);
        std::shared_ptr<VHostQuartzImage> expanded = bitmap->createCGImage();
        ASSERT_TRUE(expanded);
        EXPECT_EQ(imagePixels(expanded), c.rgba) << c.word;
    }
}

TEST(VBitmapTest, UnsupportedFormatsGiveNoImageAndSayWhy)
{
    // Formats without a layout of their own still report four bytes a pixel, so size arithmetic
    // has a non-zero factor.
    EXPECT_EQ(VBitmapGeneric::bitmapWithFormat(kVBitmapFormatUnset)->bytesPerPixel(), 4);
    EXPECT_EQ(VBitmapGeneric::bitmapWithFormat(-3)->bytesPerPixel(), 4);
    EXPECT_EQ(VBitmapGeneric::bitmapWithFormat(kVBitmapFormatRGB555)->bytesPerPixel(), 2);
    VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatRGBA32);
    bitmap->setSize(2, 2);
    // Changing the format after setSize leaves the size and the row length of 32 as they were; the
    // description loses just the format's name.
    bitmap->setFormat(kVBitmapFormatUnset);
    EXPECT_EQ(text(bitmap->description()), "<VBitmap  2x2 32>");
    VSmartPtr<VMutableArray> earlier = VLogger::sharedLogger()->memoryLogLines();
    ASSERT_TRUE(earlier);
    // The count is stored before the call, so messages logged by earlier tests cannot satisfy the
    // search below. The search relies on new lines being appended and old ones staying in place.
    uint64_t before = uint64_t(earlier->count());
    EXPECT_FALSE(bitmap->createCGImage());
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    bool said = false;
    for (uint64_t i = before; i < uint64_t(lines->count()); ++i) {
        VSmartPtr<VObject> line = lines->objectAtIndex(i);
        std::string entry = text(line->description());
        said = said || entry.find("unsupported format 5") != std::string::npos;
    }
    EXPECT_TRUE(said);
    // The platform bitmap is registered: it is the one made, with the
    // format given.
    VSmartPtr<VBitmap> platform = VBitmap::bitmapWithFormat(kVBitmapFormatRGB565, 0x1234);
    ASSERT_TRUE(platform);
    EXPECT_STREQ(platform->className(), "VBitmapQuartz");
    EXPECT_EQ(platform->format(), kVBitmapFormatRGB565);
}

TEST(VColorTest, TextsAndTheirColours)
{
    struct Case {
        const char* text;
        uint32_t value;
    };
    // Digits are read in pairs as red, green, blue, alpha, with or without the hash and in either
    // case. Reading stops at the first character that is no digit, so "#12G456" keeps just 0x12. A
    // lone last digit is the high half of its byte: "#1234567" ends in 0x70. Digits past the
    // eighth are ignored, and an absent alpha is 0xFF.
    const Case cases[] = {
        { "#ff000080", 0x800000FFu },
        { "ff0000", 0xFF0000FFu },
        { "#12G456", 0xFF000012u },
        { "", 0xFF000000u },
        { "#", 0xFF000000u },
        { "#F", 0xFF0000F0u },
        { "#1234567", 0x70563412u },
        { "#11223344556677889900aabbccddeeff", 0x44332211u },
        { "AbCdEf01", 0x01EFCDABu },
    };
    for (const Case& c : cases) {
        VSmartPtr<VColor> color = VColor::colorWithString(VString::stringWithUTF8String(c.text).get());
        ASSERT_TRUE(color) << c.text;
        EXPECT_EQ(color->value(), c.value) << c.text;
    }
    // A null string gives no colour at all, unlike unreadable text, which gives a colour.
    EXPECT_FALSE(VColor::colorWithString(nullptr));
    EXPECT_EQ(text(VColor::colorWithBytes(255, 0, 0, 255)->hexString()), "#ff0000ff");
    EXPECT_EQ(text(VColor::colorWithValue(0x0A0B0C0D)->hexString()), "#0d0c0b0a");
    EXPECT_EQ(text(VColor::colorWithBytes(1, 2, 3, 4)->description()), "<VColor: 1 2 3 a:4>");
}

TEST(VColorTest, ValuesFloatsAndEquality)
{
    EXPECT_EQ(VColor::blackColor()->value(), 0xFF000000u);
    EXPECT_EQ(VColor::whiteColor()->value(), 0xFFFFFFFFu);
    EXPECT_EQ(VColor::clearColor()->value(), 0u);
    EXPECT_EQ(VColor::colorWithFloats(1.5f, 0, 0, 1)->value(), 0xFF00007Eu);
    EXPECT_EQ(VColor::colorWithFloats(0.5f, 0.25f, 1.0f, 0.0f)->value(), 0x00FF3F7Fu);
    VSmartPtr<VColor> color = VColor::colorWithBytes(51, 102, 204, 128);
    float components[4];
    color->getComponents(components);
    EXPECT_FLOAT_EQ(components[0], 0.2f);
    EXPECT_FLOAT_EQ(components[3], 128.0f / 255.0f);
    color->getPremultipliedComponents(components);
    // Both factors are divided by 255, hence 65025; alpha itself is not multiplied.
    EXPECT_FLOAT_EQ(components[2], 204.0f * 128.0f / 65025.0f);
    EXPECT_FLOAT_EQ(components[3], 128.0f / 255.0f);
    EXPECT_TRUE(color->isEqual(VColor::colorWithValue(color->value()).get()));
    EXPECT_FALSE(color->isEqual(VColor::blackColor().get()));
    EXPECT_FALSE(color->isEqual(nullptr));
    EXPECT_FALSE(color->isEqual(VString::stringWithUTF8String("x").get()));
    EXPECT_EQ(color->hash(), color->value());
    VSmartPtr<VColor> copy = color->copyAs<VColor>();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), color.get());
    EXPECT_EQ(copy->value(), color->value());
}

TEST(VColorTest, HueSaturationAndBrightnessMatchColorsys)
{
    // The third entry works out as 0xFFFFFF00, since the shift binds tighter than the or.
    const uint32_t colors[] = { 0xFFFF0000u, 0xFF00FF00u, 0xFFFF0000u >> 8 | 0xFF000000u, 0xFF808080u, 0xFF000000u,
        0xFF102030u, 0x80C83264u, 0xFFFF00FFu, 0xFF00FFFFu, 0xFF3C14C8u, 0xFFFFFF00u, 0xFF0A0B0Cu, 0xFF05FA7Bu };
    std::vector<std::string> arguments { "hsb" };
    // Red is passed first, from the lowest byte. Alpha is left out, as the script has no use for
    // it, and is checked separately in the loop below.
    for (uint32_t c : colors)
        arguments.push_back(std::to_string(c & 0xFF) + "," + std::to_string(c >> 8 & 0xFF) + "," +
            std::to_string(c >> 16 & 0xFF));
    VGraphicsTest::Outcome checked = VGraphicsTest::runChecks(arguments);
    ASSERT_EQ(checked.status, 0) << checked.output;
    std::istringstream lines(checked.output);
    for (uint32_t c : colors) {
        double hue, saturation, value;
        // The script's output is read three numbers a colour, so this loop must walk the same
        // array in the same order as the one that built the arguments.
        lines >> hue >> saturation >> value;
        float h, s, b, a;
        VColor::colorWithValue(c)->getHSB(&h, &s, &b, &a);
        EXPECT_NEAR(h, hue, 1e-3) << std::hex << c;
        EXPECT_NEAR(s, saturation, 1e-5) << std::hex << c;
        EXPECT_NEAR(b, value, 1e-6) << std::hex << c;
        EXPECT_FLOAT_EQ(a, float(c >> 24) / 255.0f);
        // Back again, within the truncation of each channel.
        VSmartPtr<VColor> rebuilt = VColor::colorWithValue(0);
        rebuilt->setHSB(h, s, b, a);
        for (int shift = 0; shift < 32; shift += 8)
            EXPECT_NEAR(double(rebuilt->value() >> shift & 0xFF), double(c >> shift & 0xFF), 1.0) << std::hex << c;
    }
    float h, s, b, a;
    VColor::colorWithValue(0xFFFF0000u)->getHSB(&h, &s, &b, &a);
    // 0xFFFF0000 is pure blue in this byte order, hence 240 degrees and not 0.
    EXPECT_EQ(h, 240.0f);
    EXPECT_EQ(s, 1.0f);
    EXPECT_EQ(b, 1.0f);
    VSmartPtr<VColor> built = VColor::colorWithValue(0);
    // A hue of 360 is not taken as 0: the result is opaque black, so a full turn has to be reduced
    // by the caller.
    built->setHSB(360, 1, 1, 1);
    EXPECT_EQ(built->value(), 0xFF000000u);
    // With hue / 60 = -0.5, x is 1 - |-0.5 - 1| = -0.5; times 255 and truncated that is -127,
    // whose low byte is the 0x81 expected in red.
    built->setHSB(-30, 1, 1, 1);
    // A negative hue takes the second row, x wrapping below zero.
    EXPECT_EQ(built->value(), 0xFF00FF81u);
}

}
