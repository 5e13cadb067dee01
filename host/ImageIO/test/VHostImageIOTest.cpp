#include "host/ImageIO/VHostImageDestination.h"
#include "host/ImageIO/VHostImageSource.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> encode(const char* type, const std::shared_ptr<VHostQuartzImage>& image, double quality = 0.9)
{
    auto destination = VHostImageDestination::createWithType(type);
    EXPECT_TRUE(destination);
    destination->addImage(image, VHostImageDestination::Properties { true, quality });
    EXPECT_TRUE(destination->finalize());
    return destination->data();
}

TEST(VHostImageIOTest, PNGRoundTripsEveryByteOrder)
{
    std::vector<uint8_t> bgra(5 * 3 * 4);
    for (size_t i = 0; i < bgra.size(); ++i)
        bgra[i] = uint8_t(i * 7 + 3);
    auto image = VHostQuartzImage::createWithBytes(5, 3, { 8, 32, VHostAlphaInfo::First, VHostByteOrder::Little32 }, 20,
        bgra.data(), bgra.size());
    std::vector<uint8_t> png = encode("public.png", image);
    auto decoded = VHostImageSource::createWithPNGData(png.data(), png.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width(), 5);
    EXPECT_EQ(decoded->height(), 3);
    EXPECT_TRUE(decoded->hasAlpha());
    std::vector<uint8_t> back(bgra.size());
    ASSERT_EQ(decoded->readPixels(back.data(), 20, true), 0);
    EXPECT_EQ(back, bgra);
    // Without alpha the unused byte is dropped and reads back as 255.
    auto opaque = VHostQuartzImage::createWithBytes(5, 3, { 8, 32, VHostAlphaInfo::NoneSkipLast, VHostByteOrder::Big32 }, 20,
        bgra.data(), bgra.size());
    png = encode("public.png", opaque);
    decoded = VHostImageSource::createWithPNGData(png.data(), png.size());
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->hasAlpha());
    ASSERT_EQ(decoded->readPixels(back.data(), 20, false), 0);
    for (size_t i = 0; i < back.size(); ++i)
        EXPECT_EQ(back[i], i % 4 == 3 ? 255 : bgra[i]) << i;
}

TEST(VHostImageIOTest, CorruptAndUnknownInputFails)
{
    std::vector<uint8_t> rgba(16 * 16 * 4, 0x40);
    auto image = VHostQuartzImage::createWithBytes(16, 16, { 8, 32, VHostAlphaInfo::Last, VHostByteOrder::Big32 }, 64,
        rgba.data(), rgba.size());
    std::vector<uint8_t> png = encode("public.png", image);
    std::vector<uint8_t> jpeg = encode("public.jpeg", image);
    std::vector<uint8_t> out(rgba.size());
    for (size_t cut : { size_t(40), png.size() - 20 }) {
        auto truncated = VHostImageSource::createWithPNGData(png.data(), cut);
        if (truncated) {
            EXPECT_EQ(truncated->readPixels(out.data(), 64, false), -1) << cut;
        }
    }
    std::vector<uint8_t> flipped = png;
    flipped[flipped.size() / 2] ^= 0x55;
    auto damaged = VHostImageSource::createWithPNGData(flipped.data(), flipped.size());
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->readPixels(out.data(), 64, false), -1);
    auto shortJpeg = VHostImageSource::createWithJPEGData(jpeg.data(), jpeg.size() - 8);
    ASSERT_TRUE(shortJpeg);
    EXPECT_EQ(shortJpeg->readPixels(out.data(), 64, false), -1);
    EXPECT_FALSE(VHostImageSource::createWithPNGData(jpeg.data(), jpeg.size()));
    EXPECT_FALSE(VHostImageSource::createWithJPEGData(png.data(), png.size()));
    EXPECT_FALSE(VHostImageDestination::createWithType("public.tiff"));
    auto empty = VHostImageDestination::createWithType("public.png");
    EXPECT_FALSE(empty->finalize());
    EXPECT_TRUE(empty->data().empty());
}

TEST(VHostImageIOTest, HugePicturesAreRefusedFromTheHeader)
{
    // A PNG header of 65536 x 65536 (2^32 pixels) with a valid checksum.
    const uint8_t header[] = { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 1, 0,
        0, 0, 1, 0, 0, 8, 6, 0, 0, 0, 0x90, 0xB5, 0x59, 0xB1 };
    EXPECT_FALSE(VHostImageSource::createWithPNGData(header, sizeof header));
}

TEST(VHostImageIOTest, QualityMapsOntoLibjpegsScale)
{
    EXPECT_EQ(VHostImageDestination::jpegQuality(0.7), 70);
    EXPECT_EQ(VHostImageDestination::jpegQuality(0.705), 71);
    EXPECT_EQ(VHostImageDestination::jpegQuality(1.5), 100);
    EXPECT_EQ(VHostImageDestination::jpegQuality(0.0), 1);
    EXPECT_EQ(VHostImageDestination::jpegQuality(-3.0), 1);
}

}
