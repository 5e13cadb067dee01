/*
 * Tests the image factory, the readers and the bitmap context on images of a few pixels whose
 * expected bytes can be worked out by hand. The first test covers refusals and the release of the
 * buffer, the second reads one colour from several layouts, and the third draws an image into each
 * context layout. Rounding is part of the expectations, so a change to the arithmetic shows up
 * here.
 */
#include "host/Quartz/VHostBitmapContext.h"
#include "host/Quartz/VHostQuartzImage.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(VHostQuartzImageTest, RefusesWhatItCannotHold)
{
    // Exactly 4 rows of 16 bytes, so one row more is already too much.
    std::vector<uint8_t> bytes(64);
    VHostPixelLayout rgba { 8, 32, VHostAlphaInfo::Last, VHostByteOrder::Big32 };
    EXPECT_TRUE(VHostQuartzImage::createWithBytes(4, 4, rgba, 16, bytes.data(), bytes.size()));
    // Five rows of 16 need 80 bytes, but there are 64.
    EXPECT_FALSE(VHostQuartzImage::createWithBytes(4, 5, rgba, 16, bytes.data(), bytes.size()));
    // Five pixels need 20 bytes a row, so a row length of 16 is too short even though the total
    // would fit.
    EXPECT_FALSE(VHostQuartzImage::createWithBytes(5, 4, rgba, 16, bytes.data(), bytes.size()));
    EXPECT_FALSE(VHostQuartzImage::createWithBytes(0, 4, rgba, 16, bytes.data(), bytes.size()));
    // The row length of 1 << 22 is just enough for 1 << 20 pixels, so the refusal has to come from
    // the total size.
    EXPECT_FALSE(VHostQuartzImage::createWithBytes(int64_t(1) << 20, int64_t(1) << 20, rgba, int64_t(1) << 22, bytes.data(),
        bytes.size()));
    VHostPixelLayout odd { 8, 24, VHostAlphaInfo::None, VHostByteOrder::Default };
    EXPECT_FALSE(VHostQuartzImage::createWithBytes(4, 4, odd, 16, bytes.data(), bytes.size()));
    // An owned buffer is handed back also when the image is refused.
    int released = 0;
    EXPECT_FALSE(VHostQuartzImage::createWithBytes(4, 5, rgba, 16, bytes.data(), bytes.size(), [&] { ++released; }));
    // The release has run before the refusing call returns, and just once.
    EXPECT_EQ(released, 1);
    {
        auto image = VHostQuartzImage::createWithBytes(4, 4, rgba, 16, bytes.data(), bytes.size(), [&] { ++released; });
        // A live image keeps its buffer; the count moves to 2 only when the scope drops the last
        // reference.
        EXPECT_EQ(released, 1);
    }
    EXPECT_EQ(released, 2);
}

TEST(VHostQuartzImageTest, ReadsEveryLayoutAsPlainRGBA)
{
    // One pixel red 200, green 100, blue 50, alpha 128 in each layout.
    struct Case {
        // How the pixel is described, how it lies in memory, and what reading it as RGBA must
        // give.
        VHostPixelLayout layout;
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> rgba;
    };
    // The unused byte 7 must come out as alpha 255. In the premultiplied case red reads as 199
    // instead of 200, since (100 * 255 + 64) / 128 rounds to 199 and the original value cannot be
    // recovered.
    const Case cases[] = {
        { { 8, 32, VHostAlphaInfo::Last, VHostByteOrder::Big32 }, { 200, 100, 50, 128 }, { 200, 100, 50, 128 } },
        { { 8, 32, VHostAlphaInfo::First, VHostByteOrder::Big32 }, { 128, 200, 100, 50 }, { 200, 100, 50, 128 } },
        { { 8, 32, VHostAlphaInfo::First, VHostByteOrder::Little32 }, { 50, 100, 200, 128 }, { 200, 100, 50, 128 } },
        { { 8, 32, VHostAlphaInfo::Last, VHostByteOrder::Little32 }, { 128, 50, 100, 200 }, { 200, 100, 50, 128 } },
        { { 8, 32, VHostAlphaInfo::NoneSkipFirst, VHostByteOrder::Little32 }, { 50, 100, 200, 7 },
            { 200, 100, 50, 255 } },
        // Premultiplied 100, 50, 25 at alpha 128 divide back.
        { { 8, 32, VHostAlphaInfo::PremultipliedLast, VHostByteOrder::Big32 }, { 100, 50, 25, 128 },
            { 199, 100, 50, 128 } },
        // 16-bit 5-5-5 words: 0x7C00 is full red.
        { { 5, 16, VHostAlphaInfo::NoneSkipFirst, VHostByteOrder::Little16 }, { 0x00, 0x7C }, { 255, 0, 0, 255 } },
    };
    for (const Case& c : cases) {
        // With a single pixel the byte count serves as the row length too: 4 for the 32-bit
        // layouts, 2 for 5-5-5.
        auto image = VHostQuartzImage::createWithBytes(1, 1, c.layout, int64_t(c.bytes.size()), c.bytes.data(),
            c.bytes.size());
        ASSERT_TRUE(image);
        uint8_t out[4] = {};
        ASSERT_EQ(image->readPixels(out, 4, false), 0);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), c.rgba);
        // The second read asks for BGRA, which must differ only by red and blue changing places.
        ASSERT_EQ(image->readPixels(out, 4, true), 0);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t> { c.rgba[2], c.rgba[1], c.rgba[0],
                                                          c.rgba[3] }));
    }
}

TEST(VHostQuartzImageTest, ContextsDrawPremultipliedInTheirLayouts)
{
    // One half-transparent and one opaque pixel, so that both the multiplying and the untouched
    // path are covered.
    uint8_t rgba[8] = { 200, 100, 50, 128, 10, 20, 30, 255 };
    auto image = VHostQuartzImage::createWithBytes(2, 1, { 8, 32, VHostAlphaInfo::Last, VHostByteOrder::Big32 }, 8, rgba, 8);
    ASSERT_TRUE(image);
    uint8_t out[8] = {};
    auto context = VHostBitmapContext::create(out, 2, 1, 8, 8, VHostAlphaInfo::PremultipliedLast, VHostByteOrder::Big32);
    ASSERT_TRUE(context);
    ASSERT_EQ(context->drawImage(*image), 0);
    // At alpha 128 the colours 200, 100, 50 halve to 100, 50, 25, while the opaque pixel stays as
    // it was.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t> { 100, 50, 25, 128, 10, 20, 30, 255 }));
    // The same buffer is used again; the drawing replaces all 8 bytes, so nothing of the first
    // result remains.
    context = VHostBitmapContext::create(out, 2, 1, 8, 8, VHostAlphaInfo::PremultipliedFirst,
        VHostByteOrder::Little32);
    ASSERT_EQ(context->drawImage(*image), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t> { 25, 50, 100, 128, 30, 20, 10, 255 }));
    uint8_t words[4] = {};
    context = VHostBitmapContext::create(words, 2, 1, 5, 4, VHostAlphaInfo::PremultipliedFirst,
        VHostByteOrder::Little16);
    ASSERT_TRUE(context);
    ASSERT_EQ(context->drawImage(*image), 0);
    // 100, 50, 25 over black -> 12, 6, 3; the top bit stays 0.
    EXPECT_EQ(words[0] | words[1] << 8, 12 << 10 | 6 << 5 | 3);
    // The opaque pixel 10, 20, 30 loses its low three bits and becomes 1, 2, 3.
    EXPECT_EQ(words[2] | words[3] << 8, 1 << 10 | 2 << 5 | 3);
    // Other layouts and sizes are refused.
    EXPECT_FALSE(VHostBitmapContext::create(out, 2, 1, 8, 8, VHostAlphaInfo::Last, VHostByteOrder::Big32));
    EXPECT_FALSE(VHostBitmapContext::create(words, 2, 1, 5, 4, VHostAlphaInfo::PremultipliedLast,
        VHostByteOrder::Little16));
    // A context of one pixel is valid in itself; it is the drawing of a wider image that fails, as
    // nothing is cropped or scaled.
    auto small = VHostBitmapContext::create(out, 1, 1, 8, 4, VHostAlphaInfo::PremultipliedLast, VHostByteOrder::Big32);
    EXPECT_EQ(small->drawImage(*image), -1);
}

}
