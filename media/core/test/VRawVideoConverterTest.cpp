/*
 * Tests conversion between planar YV12 and packed 2VUY in both directions, along with helpers that
 * turn planes into RGB and split interleaved chroma. A converter has to accept an input type
 * before it converts, and that type decides the direction; the sample's own type then supplies
 * size, pitches and offsets. Random planar frames are compared with libyuv's output, small
 * hand-written frames pin exact layouts, and damaged layouts have to yield no sample.
 */
#include "media/core/VRawVideoConverter.h"

#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"

#include <gtest/gtest.h>
#include <libyuv/convert_from.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A YV12 sample with random planes of the given pitches (V before U, as the
// format has them).
VSmartPtr<VMediaSample> yv12Sample(int32_t width, int32_t height, int32_t yPitch, int32_t chromaPitch,
    uint32_t seed, Bytes* planes = nullptr)
{
    // Chroma rows round up, so an odd last luma row still has chroma. For 6 x 3 with pitches 8 and
    // 4 there are 2 chroma rows, V starts at 24, U at 32, and the whole frame takes 40 bytes.
    int32_t chromaRows = (height + 1) / 2;
    int32_t vOffset = yPitch * height;
    int32_t uOffset = vOffset + chromaPitch * chromaRows;
    Bytes bytes(size_t(uOffset + chromaPitch * chromaRows));
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(seed);
    for (uint8_t& byte : bytes)
        byte = uint8_t(random());
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(kVMediaTypeYV12);
    type->setIntForProperty(kVMediaTypeWidth, width);
    type->setIntForProperty(kVMediaTypeHeight, height);
    type->setIntForProperty(kVMediaTypeYOffset, 0);
    type->setIntForProperty(kVMediaTypeYPitch, yPitch);
    type->setIntForProperty(kVMediaTypeUOffset, uOffset);
    type->setIntForProperty(kVMediaTypeUPitch, chromaPitch);
    type->setIntForProperty(kVMediaTypeVOffset, vOffset);
    type->setIntForProperty(kVMediaTypeVPitch, chromaPitch);
    // The caller gets its own copy of the planes, to use as reference data after the conversion.
    if (planes)
        *planes = bytes;
    return VMediaSample::sampleWithType(type.get(), bytes.data(), bytes.size(), 0, nullptr, -1.0);
}

TEST(VRawVideoConverterTest, TypesAndWorkedSizes)
{
    VSmartPtr<VRawVideoConverter> converter = VRawVideoConverter::create();
    // An unsupported type gives a null output type and is not remembered, so the following convert
    // has no input type and returns null as well.
    EXPECT_EQ(converter->setInputType(VMediaType::videoType(kVMediaTypeRGBA).get()), nullptr);
    EXPECT_EQ(converter->inputType(), nullptr);
    EXPECT_EQ(converter->convert(yv12Sample(4, 2, 4, 2, 1).get()), nullptr);

    VSmartPtr<VMediaType> output = converter->setInputType(VMediaType::videoType(kVMediaTypeYV12).get());
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->subtype(), kVMediaType2VUY);
    VSmartPtr<VMediaSample> packed = converter->convert(yv12Sample(4, 2, 4, 2, 1).get());
    ASSERT_NE(packed, nullptr);
    // Packed rows are padded to a multiple of 16 bytes: 4 pixels need 8 bytes, so each of the two
    // rows takes 16.
    EXPECT_EQ(packed->buffer()->length(), 16u * 2);
    EXPECT_EQ(packed->flags(), 0u);
    EXPECT_EQ(packed->time(), -1.0);
    EXPECT_EQ(packed->type()->intForProperty(kVMediaTypeWidth), 4);

    VSmartPtr<VMutableMediaType> packedType = VMutableMediaType::videoType(kVMediaType2VUY);
    packedType->setIntForProperty(kVMediaTypeWidth, 6);
    packedType->setIntForProperty(kVMediaTypeHeight, 2);
    packedType->setIntForProperty(kVMediaTypePitch, 12);
    // Each group of four bytes is U, Y, V, Y for two pixels: 10, 1, 20, 2 holds lumas 1 and 2 with
    // U 10 and V 20. Distinct values make a swapped channel visible.
    Bytes uyvy { 10, 1, 20, 2, 11, 3, 21, 4, 12, 5, 22, 6, 13, 7, 23, 8, 14, 9, 24, 10, 15, 11, 25, 12 };
    ASSERT_NE(converter->setInputType(packedType.get()), nullptr);
    VSmartPtr<VMediaSample> planar
        = converter->convert(VMediaSample::sampleWithType(packedType.get(), uyvy.data(), uyvy.size(), 0, nullptr, 3).get());
    ASSERT_NE(planar, nullptr);
    VMediaType* type = planar->type().get();
    EXPECT_EQ(type->subtype(), kVMediaTypeYV12);
    // Six luma bytes are padded to a pitch of 8, and three chroma bytes to 4.
    EXPECT_EQ(type->intForProperty(kVMediaTypeYPitch), 8);
    EXPECT_EQ(type->intForProperty(kVMediaTypeUPitch), 4);
    // Here U comes before V, whereas yv12Sample places V first. Code reading a YV12 sample
    // therefore has to go by the offset properties and not assume a plane order.
    EXPECT_EQ(type->intForProperty(kVMediaTypeUOffset), 16);
    EXPECT_EQ(type->intForProperty(kVMediaTypeVOffset), 20);
    EXPECT_EQ(type->intForProperty(kVMediaTypeVPitch), 4);
    ASSERT_EQ(planar->buffer()->length(), 24u);
    const uint8_t* out = planar->buffer()->bytes();
    EXPECT_EQ(Bytes(out, out + 6), (Bytes { 1, 2, 3, 4, 5, 6 }));
    EXPECT_EQ(Bytes(out + 8, out + 14), (Bytes { 7, 8, 9, 10, 11, 12 }));
    // The odd row's chroma wins.
    EXPECT_EQ(Bytes(out + 16, out + 20), (Bytes { 13, 14, 15, 0 }));
    // These come from the second packed row, not from 20, 21 and 22 in the first; the closing 0 is
    // padding.
    EXPECT_EQ(Bytes(out + 20, out + 24), (Bytes { 23, 24, 25, 0 }));
}

TEST(VRawVideoConverterTest, RefusesPayloadsShorterThanTheirLayout)
{
    VSmartPtr<VRawVideoConverter> converter = VRawVideoConverter::create();
    ASSERT_NE(converter->setInputType(VMediaType::videoType(kVMediaTypeYV12).get()), nullptr);
    VSmartPtr<VMediaSample> good = yv12Sample(16, 8, 16, 8, 2);
    VSmartPtr<VMutableMediaType> type = good->type()->mutableMediaType();
    // The full payload is 128 luma bytes plus two chroma planes of 32, 192 in all, so dropping one
    // byte is the smallest possible shortage.
    VSmartPtr<VMediaSample> cut = VMediaSample::sampleWithType(type.get(), good->buffer()->bytes(),
        good->buffer()->length() - 1, 0, nullptr, -1);
    EXPECT_EQ(converter->convert(cut.get()), nullptr);
    for (int32_t property : { kVMediaTypeYPitch, kVMediaTypeUOffset, kVMediaTypeVOffset, kVMediaTypeHeight }) {
        VSmartPtr<VMutableMediaType> bad = good->type()->mutableMediaType();
        // A pitch of 1 << 30 over 8 rows is 2^33 bytes, beyond 32-bit arithmetic, so a bounds
        // check has to compute in a wider type. The height of 100000 asks for 1600000 luma bytes
        // at pitch 16.
        bad->setIntForProperty(property, property == kVMediaTypeHeight ? 100000 : 1 << 30);
        VSmartPtr<VMediaSample> sample = VMediaSample::sampleWithType(bad.get(), good->buffer().get(), 0, nullptr, -1);
        EXPECT_EQ(converter->convert(sample.get()), nullptr) << property;
        bad->setIntForProperty(property, -8);
        EXPECT_EQ(converter->convert(sample.get()), nullptr) << property;
    }

    VSmartPtr<VMutableMediaType> packed = VMutableMediaType::videoType(kVMediaType2VUY);
    packed->setIntForProperty(kVMediaTypeWidth, 8);
    packed->setIntForProperty(kVMediaTypeHeight, 4);
    packed->setIntForProperty(kVMediaTypePitch, 16);
    ASSERT_NE(converter->setInputType(packed.get()), nullptr);
    // One byte short of 4 rows at pitch 16; the byte appended below makes exactly 64, which has to
    // be accepted.
    Bytes bytes(16 * 4 - 1);
    EXPECT_EQ(converter->convert(VMediaSample::sampleWithType(packed.get(), bytes.data(), bytes.size(), 0, nullptr, -1).get()),
        nullptr);
    bytes.push_back(0);
    EXPECT_NE(converter->convert(VMediaSample::sampleWithType(packed.get(), bytes.data(), bytes.size(), 0, nullptr, -1).get()),
        nullptr);

    // Frames of one column or too narrow for their own chroma rounding stay inside their payload.
    for (int32_t width : { 1, 2, 3, 5 }) {
        for (int32_t height : { 1, 2, 3 }) {
            // The pitch stays 16, so even 3 rows need only 48 of the 64 bytes and the input is
            // never the reason for a refusal.
            packed->setIntForProperty(kVMediaTypeWidth, width);
            packed->setIntForProperty(kVMediaTypeHeight, height);
            VSmartPtr<VMediaSample> converted = converter->convert(
                VMediaSample::sampleWithType(packed.get(), bytes.data(), bytes.size(), 0, nullptr, -1).get());
            ASSERT_NE(converted, nullptr);
            // The V plane has to fit behind its offset. height / 2 rounds down: height 1 asks for
            // no chroma row here and height 3 for one.
            EXPECT_GE(int64_t(converted->buffer()->length()),
                converted->type()->int64ForProperty(kVMediaTypeVOffset)
                    + converted->type()->int64ForProperty(kVMediaTypeVPitch) * (height / 2));
        }
    }
}

TEST(VRawVideoConverterTest, YV12To2vuyEqualsLibyuvI420ToUYVY)
{
    struct Size {
        int32_t width, height, yPitch, chromaPitch;
    };
    // The list mixes pitches wider than the picture with odd heights such as 3, 7 and 1081, where
    // the last luma row has no partner to share its chroma with.
    for (const Size& s : { Size { 2, 2, 2, 1 }, Size { 6, 3, 8, 4 }, Size { 16, 16, 16, 8 }, Size { 34, 7, 40, 20 },
             Size { 640, 480, 640, 320 }, Size { 1920, 1080, 1920, 960 }, Size { 1918, 1081, 1984, 992 } }) {
        Bytes planes;
        VSmartPtr<VMediaSample> sample = yv12Sample(s.width, s.height, s.yPitch, s.chromaPitch, uint32_t(s.width), &planes);
        VSmartPtr<VRawVideoConverter> converter = VRawVideoConverter::create();
        ASSERT_NE(converter->setInputType(sample->type().get()), nullptr);
        VSmartPtr<VMediaSample> packed = converter->convert(sample.get());
        ASSERT_NE(packed, nullptr);
        // Rounds up to 16 as the converter does: width 34 needs 68 bytes, and 83 / 16 * 16 gives
        // 80. Passing this stride to libyuv lets both results be compared at equal offsets.
        int32_t rowLength = (2 * s.width + 15) / 16 * 16;
        ASSERT_EQ(packed->buffer()->length(), size_t(rowLength) * s.height);

        VMediaType* type = sample->type().get();
        Bytes theirs(size_t(rowLength) * s.height, 0);
        // libyuv takes U before V, while the sample stores V first, so both pointers come from the
        // offsets in the type.
        ASSERT_EQ(libyuv::I420ToUYVY(planes.data(), s.yPitch, planes.data() + type->intForProperty(kVMediaTypeUOffset),
                      s.chromaPitch, planes.data() + type->intForProperty(kVMediaTypeVOffset), s.chromaPitch,
                      theirs.data(), rowLength, s.width, s.height),
            0);
        const uint8_t* ours = packed->buffer()->bytes();
        for (int32_t row = 0; row < s.height; ++row) {
            // Whole pixel pairs; an odd last column has none of its own.
            size_t pairBytes = size_t(s.width / 2) * 4;
            // Only pixel bytes are compared: width 6 gives 12 of the 16 bytes in a row, and the
            // padding is left out.
            ASSERT_EQ(Bytes(ours + size_t(row) * rowLength, ours + size_t(row) * rowLength + pairBytes),
                Bytes(theirs.data() + size_t(row) * rowLength, theirs.data() + size_t(row) * rowLength + pairBytes))
                << s.width << "x" << s.height << " row " << row;
        }

        // And back: the luma survives exactly, the chroma of the odd rows.
        ASSERT_NE(converter->setInputType(packed->type().get()), nullptr);
        // The converter is reused with the packed type as its input, which turns its direction
        // round.
        VSmartPtr<VMediaSample> again = converter->convert(packed.get());
        ASSERT_NE(again, nullptr);
        VMediaType* back = again->type().get();
        for (int32_t row = 0; row < s.height; ++row) {
            for (int32_t column = 0; column < s.width / 2 * 2; ++column)
                ASSERT_EQ(again->buffer()->bytes()[back->int64ForProperty(kVMediaTypeYOffset)
                              + row * back->int64ForProperty(kVMediaTypeYPitch) + column],
                    planes[size_t(row * s.yPitch + column)]);
        }
    }
}

TEST(VRawVideoConverterTest, PlanesToRGBAndChromaSplit)
{
    VSmartPtr<VRawVideoConverter> converter = VRawVideoConverter::create();
    // One row pair of 2 x 2 pixels: Y plane, then U and V.
    Bytes frame { 255, 255, 255, 255, 128, 128 };
    uint8_t bgrx[16];
    // After the two dimensions, the numbers are the Y offset 0 and pitch 2, the U offset 4, the V
    // offset 5 and the chroma pitch 1.
    converter->planarToBGRX(frame.data(), 2, 2, 0, 2, 4, 5, 1, bgrx);
    // Luma only loses its offset of 16 and is not stretched to the full range: 255 - 16 = 239. The
    // fourth byte is written as 0.
    EXPECT_EQ(Bytes(bgrx, bgrx + 4), (Bytes { 239, 239, 239, 0 }));
    uint8_t rgbx[16];
    converter->planarToRGBX(frame.data(), 2, 2, 0, 2, 4, 5, 1, rgbx);
    EXPECT_EQ(Bytes(rgbx + 12, rgbx + 16), (Bytes { 239, 239, 239, 0 }));
    Bytes dark { 16, 16, 16, 16, 128, 128 };
    // The ones make sure that the black pixel, 16 - 16 = 0, was really written.
    uint16_t rgb565[4] = { 1, 1, 1, 1 };
    converter->planarToRGB565(dark.data(), 2, 2, 0, 2, 4, 5, 1, rgb565);
    EXPECT_EQ(rgb565[0], 0);
    // Saturation: full blue.
    Bytes blue { 255, 255, 255, 255, 255, 128 };
    // U at its maximum pushes blue above 255. It has to be clamped before packing, or it would
    // wrap or spill into the neighbouring bits.
    converter->planarToRGB565(blue.data(), 2, 2, 0, 2, 4, 5, 1, rgb565);
    EXPECT_EQ(rgb565[0] & 0x1F, 0x1F);
    converter->planarToBGRX(blue.data(), 2, 2, 0, 2, 4, 5, 1, bgrx);
    EXPECT_EQ(bgrx[0], 255);

    Bytes interleaved { 1, 2, 3, 4, 9, 5, 6, 7, 8, 9 };
    uint8_t first[4] = { }, second[4] = { };
    converter->splitInterleavedChroma(interleaved.data(), 5, 4, 4, first, second, 2);
    // The first eight bytes are split as one run: even positions give 1, 3, 9, 6 and odd ones 2,
    // 4, 5, 7.
    EXPECT_EQ(Bytes(first, first + 4), (Bytes { 1, 3, 9, 6 }));
    EXPECT_EQ(Bytes(second, second + 4), (Bytes { 2, 4, 5, 7 }));
}

}
