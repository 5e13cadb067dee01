/*
 * Pictures built from known bytes are encoded in memory, decoded again and compared, and damaged
 * or dishonest input is expected to be refused. Most tests get their coded bytes from encode; two
 * helpers then patch a header's size and repair its checksum, so that a refusal is due to the size
 * alone. A source may reject input when it is created or later, when readPixels returns -1, and
 * the tests tell these two stages apart.
 */
#include "host/ImageIO/VHostImageDestination.h"
#include "host/ImageIO/VHostImageSource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The order matters here: the picture is added before finalize, and data is read after it. The
// default quality is for callers that don't care about JPEG loss.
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
    // Three rows of 20 bytes. The multiplier 7 is odd, so all 60 values differ modulo 256 (3, 10,
    // 17, and 6 at index 37), and a swapped channel, row or pixel would show up in the comparison.
    std::vector<uint8_t> bgra(5 * 3 * 4);
    for (size_t i = 0; i < bgra.size(); ++i)
        bgra[i] = uint8_t(i * 7 + 3);
    // Alpha first in a little-endian 32-bit word puts the bytes in memory as blue, green, red,
    // alpha. The read below passes true to get that same order back.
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
    // With false the bytes come back red first, which is the order of this big-endian source, so
    // the colour bytes can be compared index by index.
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
    // The signature and IHDR take 33 bytes, so 40 stops inside the next chunk's length and type.
    // The other cut removes the 12-byte IEND chunk and the last 8 bytes of the chunk before it.
    for (size_t cut : { size_t(40), png.size() - 20 }) {
        auto truncated = VHostImageSource::createWithPNGData(png.data(), cut);
        // Refusing at creation is as good as failing at the read, so a null source passes too.
        if (truncated) {
            EXPECT_EQ(truncated->readPixels(out.data(), 64, false), -1) << cut;
        }
    }
    std::vector<uint8_t> flipped = png;
    // XOR with a nonzero value is sure to change the byte. The header stays whole, so creation
    // must succeed and the damage must surface in readPixels.
    flipped[flipped.size() / 2] ^= 0x55;
    auto damaged = VHostImageSource::createWithPNGData(flipped.data(), flipped.size());
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->readPixels(out.data(), 64, false), -1);
    // Losing the last 8 bytes takes the end marker and some bytes before it, while the header that
    // creation needs is intact.
    auto shortJpeg = VHostImageSource::createWithJPEGData(jpeg.data(), jpeg.size() - 8);
    ASSERT_TRUE(shortJpeg);
    EXPECT_EQ(shortJpeg->readPixels(out.data(), 64, false), -1);
    // Each decoder must turn down the other's format, and an unknown type yields no destination.
    EXPECT_FALSE(VHostImageSource::createWithPNGData(jpeg.data(), jpeg.size()));
    EXPECT_FALSE(VHostImageSource::createWithJPEGData(png.data(), png.size()));
    EXPECT_FALSE(VHostImageDestination::createWithType("public.tiff"));
    auto empty = VHostImageDestination::createWithType("public.png");
    // Finalizing with no picture added must fail and leave no bytes behind.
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

// The CRC-32 that PNG chunks use, worked out bit by bit with the reflected polynomial, starting
// from all ones and inverted at the end.
uint32_t crc32Of(const uint8_t* bytes, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so
        // the polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Most significant byte first, as PNG stores its numbers: 16384 becomes 00 00 40 00.
void putBig32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(value >> (24 - 8 * i));
}

// The coded picture with the size its header names replaced.
std::vector<uint8_t> withSize(std::vector<uint8_t> coded, uint32_t width, uint32_t height)
{
    if (coded[0] == 0x89) {
        // IHDR follows the signature: length, type, width, height, ..., CRC.
        putBig32(&coded[16], width);
        putBig32(&coded[20], height);
        // The checksum covers the 4 type bytes and 13 data bytes from offset 12, and is stored
        // right behind them at 29. Left stale, it would get the picture refused for the wrong
        // reason.
        putBig32(&coded[29], crc32Of(&coded[12], 17));
        return coded;
    }
    // Starts behind the two-byte start marker and looks for a baseline (C0) or progressive (C2)
    // frame header. After the marker come two length bytes and one precision byte, then height
    // before width, 16 bits each.
    for (size_t i = 2; i + 9 < coded.size(); ++i) {
        if (coded[i] == 0xFF && (coded[i + 1] == 0xC0 || coded[i + 1] == 0xC2)) {
            coded[i + 5] = uint8_t(height >> 8);
            coded[i + 6] = uint8_t(height);
            coded[i + 7] = uint8_t(width >> 8);
            coded[i + 8] = uint8_t(width);
            return coded;
        }
    }
    // Records a failure but lets the test go on with the unchanged bytes.
    ADD_FAILURE() << "no frame header";
    return coded;
}

TEST(VHostImageIOTest, AHeaderNamesNoMorePixelsThanItsBytesCanHold)
{
    std::vector<uint8_t> solid(2048 * 2048 * 4, 0x5A);
    auto large = VHostQuartzImage::createWithBytes(2048, 2048, { 8, 32, VHostAlphaInfo::NoneSkipLast,
        VHostByteOrder::Big32 }, 2048 * 4, solid.data(), solid.size());
    // Borrows the first 1024 bytes of the large buffer, which hold the same colour.
    auto small = VHostQuartzImage::createWithBytes(16, 16, { 8, 32, VHostAlphaInfo::NoneSkipLast,
        VHostByteOrder::Big32 }, 64, solid.data(), 16 * 16 * 4);
    // The 2048 x 2048 size occurs both as accepted and as refused, so the verdict has to depend on
    // the number of coded bytes and not on the dimensions alone.
    struct Case {
        const char* name;
        std::vector<uint8_t> coded;
        bool accepted;
    } cases[] = {
        // As well as an encoder packs a picture of one colour, it fits.
        { "solid png", encode("public.png", large), true },
        { "solid jpeg", encode("public.jpeg", large, 0.1), true },
        { "small png", encode("public.png", small), true },
        { "small png named 16384 x 16384", withSize(encode("public.png", small), 16384, 16384), false },
        { "small jpeg named 16384 x 16384", withSize(encode("public.jpeg", small), 16384, 16384), false },
        { "small png named 2048 x 2048", withSize(encode("public.png", small), 2048, 2048), false },
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        bool png = item.coded[0] == 0x89;
        auto image = png ? VHostImageSource::createWithPNGData(item.coded.data(), item.coded.size())
                         : VHostImageSource::createWithJPEGData(item.coded.data(), item.coded.size());
        EXPECT_EQ(bool(image), item.accepted) << item.coded.size() << " bytes";
        // The accepted large pictures are also decoded in full, to show that passing the size
        // check leads to a usable source.
        if (image && image->width() == 2048) {
            std::vector<uint8_t> back(solid.size());
            EXPECT_EQ(image->readPixels(back.data(), 2048 * 4, false), 0);
        }
    }
}

TEST(VHostImageIOTest, QualityMapsOntoLibjpegsScale)
{
    EXPECT_EQ(VHostImageDestination::jpegQuality(0.7), 70);
    // 70.5 rounds up to 71 instead of being cut to 70. The cases below pin the range to 1 through
    // 100, so a quality of zero or less gives 1.
    EXPECT_EQ(VHostImageDestination::jpegQuality(0.705), 71);
    EXPECT_EQ(VHostImageDestination::jpegQuality(1.5), 100);
    EXPECT_EQ(VHostImageDestination::jpegQuality(0.0), 1);
    EXPECT_EQ(VHostImageDestination::jpegQuality(-3.0), 1);
}

}
