/*
 * Checks the run-length encoder byte for byte against hand-built packets and, for random frames,
 * by decoding its output again. Frame holds the pixels, sampleOf wraps them with an optional
 * rectangle list as a media sample, and encode pushes that sample and returns the packet. Expected
 * packets start from header(), whose ten bytes are the count and the first record header, so the
 * run codes of the first record begin at offset 10. The last test keeps one encoder and one
 * decoder through all rounds of a subtype, so the decoded picture carries over from round to
 * round.
 */
#include "Engine/KTP/Codecs/RLEEncoder/KTPRLEEncoder.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"
#include "media/core/VSampleInfoRects.h"
#include "testing/codecs/KTPRLETestDecoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Rows are packed without padding, so the pitch is width * 4, and pixels start as zero.
struct Frame {
    int32_t width;
    int32_t height;
    Bytes pixels;
    Frame(int32_t w, int32_t h) : width(w), height(h), pixels(size_t(w) * h * 4, 0) { }
    // Stores the lowest byte of the colour first: 0x102030 lies in memory as 30 20 10 and leaves a
    // 415 packet as 10 20 30. The 0x5A in the fourth byte must not appear in a packet, since the
    // encoder either drops that byte or writes 0xFF.
    void set(int32_t x, int32_t y, uint32_t rgb)
    {
        uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
        p[0] = uint8_t(rgb);
        p[1] = uint8_t(rgb >> 8);
        p[2] = uint8_t(rgb >> 16);
        p[3] = 0x5A;
    }
};

// A null pointer leaves the attachment off, while an empty vector attaches an empty list. These
// are different inputs for which the encoder must give the same packet.
VSmartPtr<VMediaSample> sampleOf(const Frame& frame, const std::vector<VIntRect>* rects, double time = 1.0)
{
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(kVMediaTypeRGBA);
    type->setIntForProperty(kVMediaTypeWidth, frame.width);
    type->setIntForProperty(kVMediaTypeHeight, frame.height);
    type->setIntForProperty(kVMediaTypePitch, frame.width * 4);
    VSmartPtr<VMediaSampleBuffer> buffer = newObject<VMediaSampleBuffer>(frame.pixels.data(), frame.pixels.size());
    VSmartPtr<VMutableMediaSample> sample = VMutableMediaSample::sampleWithType(type.get(), buffer.get(), 0, time);
    if (rects) {
        VSmartPtr<VSampleInfoRects> info = newObject<VSampleInfoRects>();
        for (const VIntRect& rect : *rects)
            info->rects().append(rect);
        sample->setAttachmentForKey(info.get(), VSTR("rects"));
    }
    return sample;
}

// The second pull must give null, which shows that the first one emptied the slot. An empty result
// means that no sample came out.
Bytes encode(KTPRLEEncoder* encoder, const Frame& frame, const std::vector<VIntRect>* rects)
{
    EXPECT_EQ(encoder->pushSample(sampleOf(frame, rects).get(), 0), 0);
    VSmartPtr<VMediaSample> out = encoder->pullSample();
    if (!out)
        return {};
    EXPECT_EQ(encoder->pullSample(), nullptr);
    const VMediaSampleBuffer* buffer = out->buffer().get();
    return Bytes(buffer->bytes(), buffer->bytes() + buffer->length());
}

// Tests with several records skip the first two bytes of this result and append only the
// eight-byte record header.
Bytes header(uint16_t count, uint16_t x, uint16_t y, uint16_t w, uint16_t h)
{
    return { uint8_t(count), uint8_t(count >> 8), uint8_t(x), uint8_t(x >> 8), uint8_t(y), uint8_t(y >> 8),
        uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8) };
}

TEST(KTPRLEEncoderTest, RegistrationTypesAndNames)
{
    EXPECT_GE(VClassFactory::sharedFactory()->countImplementations(false, "VVideoEncoder"), 1);
    // Creating the encoder by name instead of on the stack also covers its registration.
    VSmartPtr<VObject> object = VClassFactory::sharedFactory()->createImplementation(false, "KTPRLEEncoder", 0);
    ASSERT_TRUE(object);
    KTPRLEEncoder* encoder = vCast<KTPRLEEncoder>(object.get());
    ASSERT_NE(encoder, nullptr);
    EXPECT_NE(vCast<VVideoEncoder>(object.get()), nullptr);
    // The encoder overrides neither name nor flush, so these two lines pin the answers of its base
    // class.
    EXPECT_EQ(encoder->name(), nullptr);
    EXPECT_EQ(encoder->flush(), -7);
    EXPECT_EQ(encoder->setInputType(VMediaType::videoType(kVMediaTypeRGBA).get()), 0);
    EXPECT_EQ(encoder->setInputType(VMediaType::videoType(kVMediaTypeScreenCodecInput).get()), -1);
    VSmartPtr<VArray> types = encoder->outputTypes();
    ASSERT_EQ(types->count(), 2);
    EXPECT_EQ(vCast<VMediaType>(types->rawObjectAtIndex(0))->subtype(), 412);
    EXPECT_EQ(vCast<VMediaType>(types->rawObjectAtIndex(1))->subtype(), 415);
    EXPECT_EQ(encoder->outputType(), nullptr);
    EXPECT_EQ(encoder->setOutputType(VMediaType::videoType(414).get()), -1);
    EXPECT_EQ(encoder->setOutputType(VMediaType::videoType(412).get()), 0);
}

// The runs of one rectangle, from the codec's worked examples.
TEST(KTPRLEEncoderTest, RunTables)
{
    const uint32_t p0 = 0x102030, p1 = 0x405060, p2 = 0x708090;
    struct Case {
        std::vector<uint32_t> pixels;
        Bytes runs;
    };
    // Three different pixels give a literal of two, 0xFE being 256 - 2, and then the last pixel
    // alone under 0xFF. When p2 is doubled, the literal still ends after two pixels and the pair
    // becomes a run with code 2.
    std::vector<Case> cases = {
        { { p0, p1, p2 }, { 0xFE, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0xFF, 0x70, 0x80, 0x90 } },
        { { p0, p1, p2, p2 }, { 0xFE, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x02, 0x70, 0x80, 0x90 } },
        { { p0 }, { 0xFF, 0x10, 0x20, 0x30 } },
        { { p0, p0, p1 }, { 0x02, 0x10, 0x20, 0x30, 0xFF, 0x40, 0x50, 0x60 } },
        { { p0, p1 }, { 0xFF, 0x10, 0x20, 0x30, 0xFF, 0x40, 0x50, 0x60 } },
    };
    // 300 equal pixels split at the run limit into 127 + 127 + 46.
    Case repeated;
    repeated.pixels.assign(300, p1);
    repeated.runs = { 127, 0x40, 0x50, 0x60, 127, 0x40, 0x50, 0x60, 46, 0x40, 0x50, 0x60 };
    cases.push_back(repeated);
    for (const Case& test : cases) {
        Frame frame(int32_t(test.pixels.size()), 1);
        for (size_t i = 0; i < test.pixels.size(); ++i)
            frame.set(int32_t(i), 0, test.pixels[i]);
        KTPRLEEncoder encoder;
        // Without a rectangle list the count is 0 and the record spans the whole one-row frame.
        Bytes expected = header(0, 0, 0, uint16_t(frame.width), 1);
        expected.insert(expected.end(), test.runs.begin(), test.runs.end());
        EXPECT_EQ(encode(&encoder, frame, nullptr), expected) << test.pixels.size() << " pixels";
    }
}

TEST(KTPRLEEncoderTest, LiteralRunsStopAt127AndBeforeTheLastPixel)
{
    // Neighbouring pixels differ, so no run can form. The 200 pixels go out as literals of 127, 72
    // and 1, the last one being held back.
    Frame frame(200, 1);
    for (int32_t x = 0; x < 200; ++x)
        frame.set(x, 0, uint32_t(x * 3 + 1));
    KTPRLEEncoder encoder;
    Bytes out = encode(&encoder, frame, nullptr);
    ASSERT_GT(out.size(), 10u);
    // The first code is at offset 10 and its 127 pixels take 381 bytes, which puts the second code
    // at 392. The third follows at 609, and the packet ends at 613 bytes.
    EXPECT_EQ(out[10], 256 - 127);
    EXPECT_EQ(out[10 + 1 + 127 * 3], 256 - 72);
    EXPECT_EQ(out[10 + 2 + 199 * 3], 0xFF);
    EXPECT_EQ(out.size(), 10 + 3 + 200 * 3u);
}

TEST(KTPRLEEncoderTest, PixelByteOrders)
{
    Frame frame(1, 1);
    // The colour lies in memory as 00 00 FF. Subtype 415 reverses it to FF 00 00, while 412 keeps
    // the order and appends 0xFF. The first 0xFF of both results is the code for a literal of one.
    frame.set(0, 0, 0xFF0000);
    KTPRLEEncoder encoder;
    Bytes out = encode(&encoder, frame, nullptr);
    EXPECT_EQ(Bytes(out.begin() + 10, out.end()), (Bytes { 0xFF, 0xFF, 0x00, 0x00 }));
    ASSERT_EQ(encoder.setOutputType(VMediaType::videoType(412).get()), 0);
    out = encode(&encoder, frame, nullptr);
    EXPECT_EQ(Bytes(out.begin() + 10, out.end()), (Bytes { 0xFF, 0x00, 0x00, 0xFF, 0xFF }));
}

TEST(KTPRLEEncoderTest, FullFrameRecordsAndTheOutputSample)
{
    Frame frame(4, 2);
    KTPRLEEncoder encoder;
    std::vector<VIntRect> whole = { { 0, 0, 4, 2 } }, none;
    Bytes expected = header(0, 0, 0, 4, 2);
    // The eight zero pixels of both rows form a single run, which shows that runs cross row ends.
    expected.insert(expected.end(), { 8, 0, 0, 0 });
    EXPECT_EQ(encode(&encoder, frame, &whole), expected);
    EXPECT_EQ(encode(&encoder, frame, &none), expected);
    EXPECT_EQ(encode(&encoder, frame, nullptr), expected);

    ASSERT_EQ(encoder.pushSample(sampleOf(frame, nullptr, 2.5).get(), 0), 0);
    VSmartPtr<VMediaSample> out = encoder.pullSample();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->type()->subtype(), 415);
    EXPECT_EQ(out->type()->intForProperty(kVMediaTypeWidth), 4);
    EXPECT_EQ(out->type()->intForProperty(kVMediaTypeHeight), 2);
    EXPECT_EQ(out->time(), 2.5);
    EXPECT_TRUE(out->flags() & kVMediaSampleFlagHasTime);
    // A negative time must come out as a sample without the has-time flag.
    ASSERT_EQ(encoder.pushSample(sampleOf(frame, nullptr, -1.0).get(), 0), 0);
    EXPECT_FALSE(encoder.pullSample()->flags() & kVMediaSampleFlagHasTime);
}

TEST(KTPRLEEncoderTest, RectanglesInListOrderClippedEmptyAndOverTheCount)
{
    Frame frame(16, 16);
    KTPRLEEncoder encoder;
    // The second rectangle has no width, and the third overhangs the 16 x 16 frame and is cut to 2
    // x 1.
    std::vector<VIntRect> rects = { { 8, 8, 2, 1 }, { 0, 0, 0, 5 }, { 14, 15, 10, 10 } };
    // The count stays 3 because the empty rectangle still sends a header, with width 0 and height
    // 5, and no runs.
    Bytes expected = { 3, 0 };
    Bytes first = header(0, 8, 8, 2, 1);
    expected.insert(expected.end(), first.begin() + 2, first.end());
    expected.insert(expected.end(), { 2, 0, 0, 0 });
    Bytes empty = header(0, 0, 0, 0, 5);
    expected.insert(expected.end(), empty.begin() + 2, empty.end());
    Bytes clipped = header(0, 14, 15, 2, 1);
    expected.insert(expected.end(), clipped.begin() + 2, clipped.end());
    expected.insert(expected.end(), { 2, 0, 0, 0 });
    EXPECT_EQ(encode(&encoder, frame, &rects), expected);

    // More rectangles than the count holds: one full-frame record instead.
    std::vector<VIntRect> many(70000, VIntRect { 1, 1, 1, 1 });
    Bytes out = encode(&encoder, frame, &many);
    Bytes full = header(0, 0, 0, 16, 16);
    ASSERT_GE(out.size(), full.size());
    // The count 0 in these ten bytes proves the full-frame form; the runs after them are not
    // compared.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), full);
}

TEST(KTPRLEEncoderTest, ShortBufferFailsTheFrame)
{
    Frame frame(8, 8);
    VSmartPtr<VMediaSample> sample = sampleOf(frame, nullptr);
    // One byte short of eight full rows, while the type still declares 8 x 8, so the length check
    // has to refuse the frame.
    sample->buffer()->setLength(8 * 8 * 4 - 1);
    KTPRLEEncoder encoder;
    EXPECT_EQ(encoder.pushSample(sample.get(), 0), -1);
    EXPECT_EQ(encoder.pullSample(), nullptr);
}

// Random frames and rectangles decode losslessly in both byte orders.
TEST(KTPRLEEncoderTest, LosslessAgainstTheTestDecoder)
{
    // The fixed seed makes each execution see the same frames and rectangles.
    std::mt19937 random(7);
    for (int32_t subtype : { 415, 412 }) {
        Frame frame(61, 37);
        KTPRLEEncoder encoder;
        ASSERT_EQ(encoder.setOutputType(VMediaType::videoType(subtype).get()), 0);
        KTPRLETestDecoder decoder(61, 37, subtype);
        for (int32_t round = 0; round < 20; ++round) {
            // Few colours so that both run kinds appear.
            for (int32_t y = 0; y < frame.height; ++y) {
                for (int32_t x = 0; x < frame.width; ++x)
                    frame.set(x, y, (random() % 4 == 0) ? random() % 3 * 0x404040 : uint32_t(round * 0x010203));
            }
            std::vector<VIntRect> rects;
            // Round 0 sends the whole frame, so the decoder starts from a complete picture. Later
            // rounds send five rectangles, which may overlap, overhang the frame or have a zero
            // side.
            if (round)
                for (int32_t i = 0; i < 5; ++i)
                    rects.push_back({ int64_t(random() % 61), int64_t(random() % 37), int64_t(random() % 30),
                        int64_t(random() % 30) });
            Bytes out = encode(&encoder, frame, round ? &rects : nullptr);
            ASSERT_TRUE(decoder.decode(out.data(), out.size())) << decoder.error();
            for (int32_t y = 0; y < frame.height; ++y) {
                for (int32_t x = 0; x < frame.width; ++x) {
                    // The whole frame is redrawn in each round but only the rectangles are sent,
                    // so pixels outside them may rightly differ in the decoder.
                    bool inside = !round;
                    for (const VIntRect& r : rects)
                        inside |= x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
                    if (!inside)
                        continue;
                    const uint8_t* want = &frame.pixels[(size_t(y) * 61 + x) * 4];
                    const uint8_t* got = &decoder.pixels()[(size_t(y) * 61 + x) * 4];
                    // Three bytes are compared because the packet does not carry the fourth.
                    ASSERT_EQ(memcmp(want, got, 3), 0) << x << "," << y;
                }
            }
        }
    }
}

} // namespace
