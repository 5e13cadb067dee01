/*
 * Drives a tile-based video encoder frame by frame and checks what comes out in two ways: by exact
 * bits and bytes, and by decoding the stream with a test decoder and comparing the result with the
 * source picture. Frames are painted in memory, wrapped into media samples with an optional list
 * of changed rectangles, pushed, and pulled back as bytes. Encoder and decoder both carry state
 * from one frame to the next, so a decoder is paired with one encoder and is fed that encoder's
 * frames in the order they were made. Later tests look into the encoder's tiles, block cache,
 * buffer locks and reset.
 */
#include "Engine/KTP/Codecs/VVSEncoder/KTPVVSEncoder.h"

#include "Engine/KTP/Codecs/VVSEncoder/test/KTPVVSTestSupport.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/net/test/VTestLogLines.h"
#include "foundation/system/VCPUInfo.h"
#include "foundation/text/VString.h"
#include "host/OpenCL/fake/VHostOpenCLFaults.h"
#include "media/apple/VMediaSampleBufferApple.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"
#include "media/core/VSampleInfoRects.h"
#include "testing/codecs/KTPVVSTestDecoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Rects = std::vector<VIntRect>;

// A picture in memory, 4 bytes per pixel, rows packed without padding, so the pitch is width * 4.
// It starts all zero, which is black. None of the painting methods clip, so their rectangles must
// lie inside the frame.
struct Frame {
    int32_t width;
    int32_t height;
    Bytes pixels;
    Frame(int32_t w, int32_t h) : width(w), height(h), pixels(size_t(w) * h * 4, 0) { }
    uint8_t* at(int32_t x, int32_t y) { return &pixels[(size_t(y) * width + x) * 4]; }
    // Takes 0xRRGGBB and stores blue first, then green, then red.
    void set(int32_t x, int32_t y, uint32_t rgb)
    {
        uint8_t* p = at(x, y);
        p[0] = uint8_t(rgb);
        p[1] = uint8_t(rgb >> 8);
        p[2] = uint8_t(rgb >> 16);
        // The fourth byte varies with the colour instead of staying constant: 0x336699 stores 0x34
        // here. An encoder that took this byte for picture data would therefore miscode ordinary
        // frames too.
        p[3] = uint8_t(rgb >> 5);
    }
    void fill(int32_t x0, int32_t y0, int32_t w, int32_t h, uint32_t rgb)
    {
        for (int32_t y = y0; y < y0 + h; ++y)
            for (int32_t x = x0; x < x0 + w; ++x)
                set(x, y, rgb);
    }
    // A smooth picture with some grain, as photographs are.
    void photo(int32_t x0, int32_t y0, int32_t w, int32_t h, uint32_t seed)
    {
        // The noise depends on the seed alone and the waves below on the position inside the
        // rectangle. The same seed and size therefore give identical pixels anywhere in any frame,
        // which is how the cache tests make repeated blocks.
        std::mt19937 random(seed);
        for (int32_t y = y0; y < y0 + h; ++y) {
            for (int32_t x = x0; x < x0 + w; ++x) {
                double s = seed * 0.37;
                // Coordinates count from the rectangle's corner, not the frame's; with frame
                // coordinates, two blocks of one seed would differ.
                int32_t u = x - x0, v = y - y0;
                // Red stays within 38 to 226, and green and blue swing less, so the clamps below
                // do not flatten the picture.
                int32_t r = int32_t(128 + 90 * std::sin(u * 0.11 + s) + int32_t(random() % 9));
                int32_t g = int32_t(128 + 80 * std::cos(v * 0.07 + u * 0.03 + s) + int32_t(random() % 9));
                int32_t b = int32_t(120 + 70 * std::sin((u + v) * 0.05 + s) + int32_t(random() % 9));
                set(x, y, uint32_t(std::clamp(r, 0, 255)) << 16 | uint32_t(std::clamp(g, 0, 255)) << 8
                        | uint32_t(std::clamp(b, 0, 255)));
            }
        }
    }
};

// A sample buffer that counts its locks and unlocks, so that a test can tell when the encoder
// takes hold of the pixels and when it lets them go.
class LockingBuffer : public VMediaSampleBuffer, public MMediaSampleBufferLocking {
    V_OBJECT(LockingBuffer, VMediaSampleBuffer, MMediaSampleBufferLocking)
public:
    LockingBuffer(const void* bytes, uint64_t length) : VMediaSampleBuffer(bytes, length) { }
    VResult lock() override
    {
        // A refused lock is not counted, so locks and unlocks must still match after a failure.
        // The test expects pushSample to hand back this same -5.
        if (failLock)
            return -5;
        ++locks;
        return 0;
    }
    VResult unlock() override
    {
        ++unlocks;
        return 0;
    }
    bool failLock = false;
    int32_t locks = 0;
    int32_t unlocks = 0;
};

// Overrides the architecture alone and leaves the other answers to the base class. With it the
// encoder is expected to find no usable code path and to fail its first frame.
class CPUWithoutSSE2 : public VCPUInfo {
    V_OBJECT(CPUWithoutSSE2, VCPUInfo)
public:
    int32_t architecture() const override { return kVCPUArchitectureX86_64; }
};

// Wraps a frame into a timed sample. A null rects leaves the attachment out, while an empty list
// attaches one without rectangles; both forms are tested. A caller that needs to watch the locking
// passes its own buffer, which then replaces the copy of the frame's pixels as payload.
VSmartPtr<VMediaSample> sampleOf(const Frame& frame, const Rects* rects, double time = 1.0,
    VMediaSampleBuffer* buffer = nullptr)
{
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(kVMediaTypeRGBA);
    type->setIntForProperty(kVMediaTypeWidth, frame.width);
    type->setIntForProperty(kVMediaTypeHeight, frame.height);
    // The pitch is in bytes and must match the packed rows of Frame.
    type->setIntForProperty(kVMediaTypePitch, frame.width * 4);
    VSmartPtr<VMediaSampleBuffer> payload = buffer;
    if (!payload)
        payload = newObject<VMediaSampleBuffer>(frame.pixels.data(), frame.pixels.size());
    VSmartPtr<VMutableMediaSample> sample = VMutableMediaSample::sampleWithType(type.get(), payload.get(), 0, time);
    if (rects) {
        VSmartPtr<VSampleInfoRects> info = newObject<VSampleInfoRects>();
        for (const VIntRect& rect : *rects)
            info->rects().append(rect);
        sample->setAttachmentForKey(info.get(), VSTR("rects"));
    }
    return sample;
}

VSmartPtr<KTPVVSEncoder> newEncoder()
{
    VSmartPtr<KTPVVSEncoder> encoder = newObject<KTPVVSEncoder>();
    // Keeps the tests on the processor path. It has to be set again after reset(), which turns the
    // wish for OpenCL back on.
    encoder->setShouldUseOpenCL(false);
    return encoder;
}

// One push and one pull. A push that fails is reported but does not stop the test, and a frame
// without output gives an empty vector, so callers that index into the bytes check the size or
// decode first.
Bytes encode(KTPVVSEncoder* encoder, const Frame& frame, const Rects* rects, double time = 1.0)
{
    EXPECT_EQ(encoder->pushSample(sampleOf(frame, rects, time).get(), 0), 0);
    VSmartPtr<VMediaSample> out = encoder->pullSample();
    if (!out)
        return {};
    const VMediaSampleBuffer* buffer = out->buffer().get();
    return Bytes(buffer->bytes(), buffer->bytes() + buffer->length());
}

Rects whole(const Frame& frame)
{
    return { { 0, 0, frame.width, frame.height } };
}

// Encodes a change and the idle frames after it until nothing is pending,
// each frame decoded strictly; answers the number of frames.
int32_t encodeUntilComplete(KTPVVSEncoder* encoder, KTPVVSTestDecoder* decoder, const Frame& frame,
    const Rects* rects, double time = 1.0)
{
    int32_t frames = 0;
    // The rectangles go with the first frame only. The following frames carry none, so whatever
    // they send is left over from the change.
    const Rects* next = rects;
    do {
        Bytes out = encode(encoder, frame, next, time);
        EXPECT_TRUE(decoder->decode(out.data(), out.size())) << decoder->error();
        next = nullptr;
        // The limit stops a test from hanging if the encoder never finishes. It is generous: 64
        // coefficients in chunks of 2 take 32 frames.
        ++frames;
    } while (encoder->hasPendingUpdates() && frames < 100);
    return frames;
}

// Peak signal-to-noise ratio of a rectangle over the three colour bytes, leaving the fourth out. A
// mean squared error of 1 gives about 48 dB; a floor of 26 dB allows about 163, one of 38 dB about
// 10. The decoder must have the frame's size, since both pictures are indexed with the frame's
// width.
double psnr(const Frame& frame, const KTPVVSTestDecoder& decoder, int32_t x0, int32_t y0, int32_t w, int32_t h)
{
    double error = 0;
    for (int32_t y = y0; y < y0 + h; ++y) {
        for (int32_t x = x0; x < x0 + w; ++x) {
            const uint8_t* a = &frame.pixels[(size_t(y) * frame.width + x) * 4];
            const uint8_t* b = &decoder.pixels()[(size_t(y) * frame.width + x) * 4];
            for (int32_t c = 0; c < 3; ++c)
                error += (a[c] - b[c]) * (a[c] - b[c]);
        }
    }
    double mse = error / (3.0 * w * h);
    // Equal pixels give a fixed 99 instead of a division by zero. In an 8x8 tile a single byte off
    // by 1 already gives about 71, so 99 there means an exact match.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Tiles that are not blocks decode exactly, blocks above the floor once
// they hold all 64 coefficients.
void expectDecodesToSource(const Frame& frame, const KTPVVSTestDecoder& decoder, double floor)
{
    // Rounds up so that partial tiles at the right and bottom are checked too: a width of 203
    // gives 26 columns, the last one 3 pixels wide.
    for (int32_t row = 0; row < (frame.height + 7) / 8; ++row) {
        for (int32_t column = 0; column < (frame.width + 7) / 8; ++column) {
            int32_t w = std::min(8, frame.width - column * 8), h = std::min(8, frame.height - row * 8);
            int32_t type = decoder.typeAt(column, row);
            // Types from 7 up are coefficient blocks and lossy; the lower ones are fills and masks
            // and must come back exactly.
            if (type >= 7) {
                EXPECT_EQ(decoder.sentAt(column, row), 64);
                EXPECT_GE(psnr(frame, decoder, column * 8, row * 8, w, h), floor) << column << "," << row;
            } else {
                // Comparing doubles for equality works because psnr returns the literal 99.0 for
                // equal pixels. A failure leaves this helper at once, but the calling test goes
                // on.
                ASSERT_EQ(psnr(frame, decoder, column * 8, row * 8, w, h), 99.0)
                    << "tile " << column << "," << row << " type " << type;
            }
        }
    }
}

// Creates the encoder by name through the class factory and reaches its interfaces by casts, so a
// missing registration or interface shows up here before any frame is coded.
TEST(KTPVVSEncoderTest, RegistrationInterfacesAndTypes)
{
    VSmartPtr<VObject> object = VClassFactory::sharedFactory()->createImplementation(false, "KTPVVSEncoder", 0);
    ASSERT_TRUE(object);
    KTPVVSEncoder* encoder = vCast<KTPVVSEncoder>(object.get());
    ASSERT_NE(encoder, nullptr);
    EXPECT_NE(vCast<VVideoEncoder>(object.get()), nullptr);
    EXPECT_NE(vCast<MMediaDest>(object.get()), nullptr);
    EXPECT_NE(vCast<MMediaSourcePull>(object.get()), nullptr);
    EXPECT_NE(vCast<MEncoderQualityControl>(object.get()), nullptr);
    EXPECT_NE(vCast<MKTPEncoderFrameInfo>(object.get()), nullptr);
    EXPECT_NE(vCast<MKTPEncoderQualityMode>(object.get()), nullptr);
    MKTPEncoderOpenCL* openCL = vCast<MKTPEncoderOpenCL>(object.get());
    ASSERT_NE(openCL, nullptr);
    EXPECT_EQ(openCL->preferredInputType(), 201);
    EXPECT_TRUE(openCL->supportsOpenCL());
    EXPECT_FALSE(openCL->needsStagingDisabled());
    EXPECT_TRUE(encoder->name()->isEqual(VSTR("VVS")));
    // Flushing before any frame is an error, not a quiet success.
    EXPECT_EQ(encoder->flush(), -7);
    EXPECT_EQ(encoder->setInputType(VMediaType::videoType(201).get()), 0);
    EXPECT_EQ(encoder->setInputType(VMediaType::videoType(203).get()), 0);
    EXPECT_EQ(encoder->setInputType(VMediaType::videoType(202).get()), -1);
    VSmartPtr<VArray> types = encoder->outputTypes();
    ASSERT_EQ(types->count(), 1);
    EXPECT_EQ(vCast<VMediaType>(types->rawObjectAtIndex(0))->subtype(), 414);
    EXPECT_STREQ(VMediaType::subtypeName(414), "vvs");
    // There is no output type until one is set, even though a single type is on offer.
    EXPECT_EQ(encoder->outputType(), nullptr);
    EXPECT_EQ(encoder->setOutputType(VMediaType::videoType(414).get()), 0);
    EXPECT_EQ(encoder->setOutputType(VMediaType::videoType(412).get()), -1);
    EXPECT_FALSE(encoder->hasPendingUpdates());
}

TEST(KTPVVSEncoderTest, QualityLevels)
{
    // The expected levels fit 20 steps per unit of quality above 0.5, rounded down and held to
    // 0..9: 0.74 gives 4.8 and so 4, 0.75 gives 5, 1.0 gives 10 and is held at 9, and 0.2 falls
    // below the range and gives 0.
    const std::pair<double, int32_t> cases[] = { { 0.5, 0 }, { 0.97, 9 }, { 1.0, 9 }, { 0.2, 0 }, { 0.74, 4 },
        { 0.75, 5 } };
    for (auto [quality, level] : cases) {
        VSmartPtr<KTPVVSEncoder> encoder = newEncoder();
        ASSERT_EQ(encoder->setQuality(quality), 0);
        EXPECT_EQ(encoder->qualityLevel(), level) << quality;
    }
    VSmartPtr<KTPVVSEncoder> encoder = newEncoder();
    // Mode 1 holds the level at 9. A later setQuality still reports success but does not move it.
    encoder->setQualityMode(1);
    EXPECT_EQ(encoder->qualityLevel(), 9);
    ASSERT_EQ(encoder->setQuality(0.5), 0);
    EXPECT_EQ(encoder->qualityLevel(), 9);
    Frame frame(8, 8);
    Rects rects = whole(frame);
    Bytes out = encode(encoder.get(), frame, &rects);
    // The check below reads nine bits, which need two bytes.
    ASSERT_GE(out.size(), 2u);
    // Mode 1 codes at factor 1.
    EXPECT_EQ(bitsAt(out, 0, 9), 0b010000001u);
    // The quality read back is 0.9, not the 0.5 that was passed in.
    EXPECT_DOUBLE_EQ(encoder->quality(), 0.9);
}

TEST(KTPVVSEncoderTest, HeaderOnlyFramesAndTheFirstFrame)
{
    VSmartPtr<KTPVVSEncoder> encoder = newEncoder();
    Frame frame(16, 8);
    // Before the first coded frame, a sample without rectangles is accepted but starts nothing: no
    // output, and the encoder stays uninitialised. Once it runs, the same sample gives a short
    // frame, as seen further down.
    EXPECT_EQ(encoder->pushSample(sampleOf(frame, nullptr).get(), 0), 0);
    EXPECT_EQ(encoder->pullSample(), nullptr);
    EXPECT_FALSE(encoder->isInitialized());

    Rects rects = whole(frame);
    KTPVVSTestDecoder decoder(16, 8);
    Bytes first = encode(encoder.get(), frame, &rects);
    ASSERT_TRUE(decoder.decode(first.data(), first.size())) << decoder.error();
    // T 0, Q 1, R 0, factor 8, a whole-frame region (chunk 10), two black fills, the end marker.
    EXPECT_EQ(bitsAt(first, 0, 9), 0b010001000u);
    // The region record takes 66 bits, from bit 9 to bit 74, with width and height at 37 and 53.
    // The chunk is stored less one, so 10 is written as 9. Each black fill is then a 4-bit token
    // of value 0, and the end marker is the two bits 10.
    EXPECT_EQ(bitsAt(first, 9, 2), 0u);
    EXPECT_EQ(bitsAt(first, 11, 26), 0u);
    EXPECT_EQ(bitsAt(first, 37, 16), 16u);
    EXPECT_EQ(bitsAt(first, 53, 16), 8u);
    EXPECT_EQ(bitsAt(first, 69, 6), 9u);
    EXPECT_EQ(bitsAt(first, 75, 8), 0u);
    EXPECT_EQ(bitsAt(first, 83, 2), 2u);
    // The stream is longer than its 85 bits: 32 are added before the division, which gives 14
    // bytes. The short frames below fit the same sum, 5 bits giving 4 bytes and 11 bits giving 5.
    EXPECT_EQ(first.size(), size_t((85 + 32) / 8));

    // An idle frame is three zero header bits and the end marker, 00010 in binary, then padding.
    // An empty rectangle list must give the same bytes as no list.
    EXPECT_EQ(encode(encoder.get(), frame, nullptr), (Bytes { 0x10, 0x00, 0x00, 0x00 }));
    Rects none;
    EXPECT_EQ(encode(encoder.get(), frame, &none), (Bytes { 0x10, 0x00, 0x00, 0x00 }));

    // Lowering the factor re-sends everything with the reset bit; raising it
    // re-sends nothing.
    encoder->setQualityMode(1);
    // The factor changes with the mode at once, before a frame is coded; the next frame carries it
    // to the decoder.
    EXPECT_EQ(encoder->quantFactor(), 1);
    Bytes lowered = encode(encoder.get(), frame, nullptr);
    ASSERT_TRUE(decoder.decode(lowered.data(), lowered.size())) << decoder.error();
    // Q and R are both set here, followed by factor 1 in six bits. Both black tiles are sent again
    // although no pixel changed.
    EXPECT_EQ(bitsAt(lowered, 0, 9), 0b011000001u);
    EXPECT_TRUE(decoder.cacheWasReset());
    EXPECT_EQ(decoder.tokenCounts()[0], 2);
    // In mode 1 this call leaves the level at 9. That is why the quality is set once more after
    // the return to mode 0, where it gives level 0 and factor 8.
    ASSERT_EQ(encoder->setQuality(0.5), 0);
    EXPECT_EQ(encoder->qualityLevel(), 9);
    encoder->setQualityMode(0);
    ASSERT_EQ(encoder->setQuality(0.5), 0);
    EXPECT_EQ(encoder->quantFactor(), 8);
    // Header bits 010, factor 8 as 001000 and the end marker, eleven bits in all, with no tiles.
    // The frame after it drops the factor again, because a factor is announced once per change.
    EXPECT_EQ(encode(encoder.get(), frame, nullptr), (Bytes { 0x44, 0x40, 0x00, 0x00, 0x00 }));
    EXPECT_EQ(encode(encoder.get(), frame, nullptr), (Bytes { 0x10, 0x00, 0x00, 0x00 }));

    // The sample's time has to come out unchanged with its output, next to the type and size a
    // receiver needs.
    ASSERT_EQ(encoder->pushSample(sampleOf(frame, nullptr, 4.5).get(), 0), 0);
    VSmartPtr<VMediaSample> out = encoder->pullSample();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->type()->subtype(), 414);
    EXPECT_EQ(out->type()->intForProperty(kVMediaTypeWidth), 16);
    EXPECT_EQ(out->type()->intForProperty(kVMediaTypeHeight), 8);
    EXPECT_EQ(out->time(), 4.5);
    VSmartPtr<VString> info = out->attachments()->objectForKeyAsString(VSTR("debugInfo"));
    ASSERT_TRUE(info);
    EXPECT_STREQ(info->UTF8String(), "QMode: 0\nQLevel: 0\nQFactor: 8\n[Cache]\nOptimizations: SSE2\n+CACHE"
                                     "\n+CACHE_DISABLING\n+OPENCL\n+CHECK_DIRTY");
}

// Follows how many of a block's 64 coefficients have gone out after each frame, first with all
// tiles pending, then with a single one.
TEST(KTPVVSEncoderTest, ChunksAndFrameCounts)
{
    Frame frame(64, 48);
    frame.photo(0, 0, 64, 48, 1);
    VSmartPtr<KTPVVSEncoder> encoder = newEncoder();
    KTPVVSTestDecoder decoder(64, 48);
    Rects rects = whole(frame);
    std::vector<int32_t> sent;
    for (int32_t i = 0; i < 7; ++i) {
        // Only the first frame names a change; the other six are idle and carry the rest.
        Bytes out = encode(encoder.get(), frame, i ? nullptr : &rects);
        ASSERT_TRUE(decoder.decode(out.data(), out.size())) << decoder.error();
        EXPECT_EQ(decoder.chunk(), 10);
        // Tile (3, 2) stands for the others, as all 48 start pending in the same frame. Six chunks
        // of 10 leave 4 for the seventh frame, hence 64 at the end and not 70.
        sent.push_back(decoder.sentAt(3, 2));
    }
    EXPECT_EQ(sent, (std::vector<int32_t> { 10, 20, 30, 40, 50, 60, 64 }));
    EXPECT_FALSE(encoder->hasPendingUpdates());
    expectDecodesToSource(frame, decoder, 26);

    // One tile of 1,000 at level 0: all 64 coefficients at once.
    Frame large(320, 200);
    VSmartPtr<KTPVVSEncoder> low = newEncoder();
    ASSERT_EQ(low->setQuality(0.5), 0);
    KTPVVSTestDecoder lowDecoder(320, 200);
    Rects all = whole(large);
    // An all-black frame is made of fills, which are complete in one frame. Nothing is left
    // pending to influence the chunk measured next.
    ASSERT_EQ(encodeUntilComplete(low.get(), &lowDecoder, large, &all), 1);
    large.photo(80, 40, 8, 8, 2);
    Rects one = { { 80, 40, 8, 8 } };
    Bytes out = encode(low.get(), large, &one);
    ASSERT_TRUE(lowDecoder.decode(out.data(), out.size())) << lowDecoder.error();
    // The chunk shrinks as more of the frame is pending. At the same level the cache test further
    // down sees 4 with 40 of 80 tiles pending and 2 with all 80.
    EXPECT_EQ(lowDecoder.chunk(), 64);
    EXPECT_EQ(lowDecoder.sentAt(10, 5), 64);
    EXPECT_FALSE(low->hasPendingUpdates());
}

TEST(KTPVVSEncoderTest, LongSkipRuns)
{
    // 280 columns by 251 rows make 70,280 tiles, more than one 16-bit skip count can span.
    Frame frame(8 * 280, 8 * 251);
    VSmartPtr<KTPVVSEncoder> encoder = newEncoder();
    KTPVVSTestDecoder decoder(frame.width, frame.height);
    Rects all = whole(frame);
    ASSERT_EQ(encodeUntilComplete(encoder.get(), &decoder, frame, &all), 1);
    // Tile 70,000 in raster order changes: 70,000 tiles are skipped before it.
    frame.fill(0, 8 * 250, 8, 8, 0xFFFFFF);
    Rects one = { { 0, 8 * 250, 8, 8 } };
    Bytes out = encode(encoder.get(), frame, &one);
    ASSERT_TRUE(decoder.decode(out.data(), out.size())) << decoder.error();
    // Without a factor the header is 3 bits instead of 9, so after the 66-bit region the tokens
    // start at bit 69. A skip is the 4-bit value 10 and a 16-bit count: 65,535 and 4,465 add up to
    // the 70,000 tiles before the change, one white fill follows, and 279 tiles remain to the end.
    EXPECT_EQ(bitsAt(out, 69, 20), (10u << 16) | 65535);
    EXPECT_EQ(bitsAt(out, 89, 20), (10u << 16) | 4465);
    EXPECT_EQ(bitsAt(out, 109, 4), 1u);
    EXPECT_EQ(bitsAt(out, 113, 20), (10u << 16) | 279);
    EXPECT_EQ(decoder.tokenCounts()[10], 3);
}

// Paints one full tile per case and checks which type the encoder picks for it, from plain fills
// through two-colour masks to coefficient blocks.
TEST(KTPVVSEncoderTest, TileTypes)
{
    struct Case {
        const char* name;
        void (*paint)(Frame&);
        int32_t type;
    };
    const Case cases[] = {
        { "black", [](Frame& f) { f.fill(0, 0, 8, 8, 0); }, 0 },
        { "white", [](Frame& f) { f.fill(0, 0, 8, 8, 0xFFFFFF); }, 1 },
        { "colour", [](Frame& f) { f.fill(0, 0, 8, 8, 0x336699); }, 2 },
        { "black text on white",
            [](Frame& f) {
                // An L of black strokes on white. Its exact two colours matter: black with white
                // has a type of its own, apart from other colour pairs.
                f.fill(0, 0, 8, 8, 0xFFFFFF);
                f.fill(2, 1, 1, 6, 0);
                f.fill(2, 6, 4, 1, 0);
            },
            3 },
        { "white on black",
            [](Frame& f) {
                // Swapping foreground and background must not change the type.
                f.fill(0, 0, 8, 8, 0);
                f.fill(0, 3, 8, 1, 0xFFFFFF);
            },
            3 },
        { "two colours",
            [](Frame& f) {
                f.fill(0, 0, 8, 8, 0x204080);
                f.fill(4, 0, 4, 8, 0xF0E0D0);
            },
            4 },
        { "three colours",
            [](Frame& f) {
                f.fill(0, 0, 8, 8, 0x204080);
                f.fill(4, 0, 4, 8, 0xF0E0D0);
                // A single pixel of a third colour is enough to turn the tile into a coefficient
                // block.
                f.fill(0, 7, 1, 1, 0x00FF00);
            },
            7 },
        { "photo", [](Frame& f) { f.photo(0, 0, 8, 8, 5); }, 7 },
    };
    for (const Case& test : cases) {
        // A partial column and row beside the full tile.
        Frame frame(13, 11);
        // The painted tile is full, while the second column is 5 pixels wide and the second row 3
        // high. These partial tiles stay black and are checked by the decode as well.
        test.paint(frame);
        VSmartPtr<KTPVVSEncoder> encoder = newEncoder();
        KTPVVSTestDecoder decoder(13, 11);
        Rects all = whole(frame);
        encodeUntilComplete(encoder.get(), &decoder, frame, &all);
        EXPECT_EQ(int32_t(encoder->tileAt(0, 0).type), test.type) << test.name;
        expectDecodesToSource(frame, decoder, 22);
        if (test.type == 3) {
            // A set bit is always white.
            const uint8_t* masks = encoder->tileAt(0, 0).payload.bytes;
            // Byte y holds row y, and bit x, counted from the lowest, is column x. In the
            // black-on-white case row 1 is black at column 2 alone, giving 0xFB, and row 6 is
            // black at columns 2 to 5, giving 0xC3.
            for (int32_t y = 0; y < 8; ++y)
                for (int32_t x = 0; x < 8; ++x)
                    EXPECT_EQ((masks[y] >> x) & 1, frame.at(x, y)[0] == 0xFF ? 1 : 0) << test.name;
        }
    }
}

TEST(KTPVVSEncoderTest, AlphaIsIgnored)
{
    Frame frame(24, 16);
    frame.photo(0, 0, 24, 8, 9);
    frame.fill(0, 8, 24, 8, 0x112233);
    // A copy that differs from the frame in every fourth byte and in nothing else.
    Frame other = frame;
    for (size_t i = 3; i < other.pixels.size(); i += 4)
        other.pixels[i] ^= 0xA5;
    Rects all = whole(frame);
    // Separate encoders, so that neither benefits from what the other has already sent.
    VSmartPtr<KTPVVSEncoder> a = newEncoder(), b = newEncoder();
    EXPECT_EQ(encode(a.get(), frame, &all), encode(b.get(), other, &all));
    // An unchanged test over the previous rectangles ignores alpha too.
    EXPECT_EQ(encode(a.get(), frame, &all), encode(b.get(), frame, &all));
}

TEST(KTPVVSEncoderTest, CacheHitsSyncAndTheGenerationRule)
{
    // Two rows of 40 tiles at level 0: a pending row gives chunk 4, two give 2.
    Frame frame(320, 16);
    // Fills have no coefficients to send, so the picture starts complete and only the rows painted
    // below count as pending.
    frame.fill(0, 0, 320, 16, 0);
    VSmartPtr<KTPVVSEncoder> encoder = newEncoder();
    ASSERT_EQ(encoder->setQuality(0.5), 0);
    KTPVVSTestDecoder decoder(320, 16);
    Rects all = whole(frame);
    encodeUntilComplete(encoder.get(), &decoder, frame, &all, 1.0);

    for (int32_t column = 0; column < 40; ++column)
        frame.photo(column * 8, 0, 8, 8, 100 + column);
    // Tiles 0 and 39 get the same picture, replacing two of the 40 distinct ones. The first enters
    // the cache and the second becomes the frame's one hit, token 8.
    frame.photo(0, 0, 8, 8, 7);
    frame.photo(39 * 8, 0, 8, 8, 7);
    Rects row0 = { { 0, 0, 320, 8 } };
    Bytes out = encode(encoder.get(), frame, &row0, 2.0);
    ASSERT_TRUE(decoder.decode(out.data(), out.size())) << decoder.error();
    EXPECT_EQ(decoder.chunk(), 4);
    EXPECT_EQ(decoder.tokenCounts()[8], 1);
    EXPECT_EQ(int32_t(encoder->tileAt(39, 0).type), int32_t(KTPVVSEncoder::kTileJpegCached));

    // A third copy arrives a frame late. It is a hit again but starts with one chunk of 4, while
    // the earlier copies move on to 8.
    frame.photo(20 * 8, 0, 8, 8, 7);
    Rects tile20 = { { 160, 0, 8, 8 } };
    out = encode(encoder.get(), frame, &tile20, 2.0);
    ASSERT_TRUE(decoder.decode(out.data(), out.size())) << decoder.error();
    EXPECT_EQ(decoder.tokenCounts()[8], 1);
    EXPECT_EQ(decoder.sentAt(20, 0), 4);
    EXPECT_EQ(decoder.sentAt(39, 0), 8);

    // A second pending row halves the chunk: tile 20 catches up with the entry.
    for (int32_t column = 0; column < 40; ++column)
        frame.photo(column * 8, 8, 8, 8, 300 + column);
    Rects row1 = { { 0, 8, 320, 8 } };
    out = encode(encoder.get(), frame, &row1, 2.0);
    ASSERT_TRUE(decoder.decode(out.data(), out.size())) << decoder.error();
    EXPECT_EQ(decoder.chunk(), 2);
    // Token 9 lifts a tile to the state of its cache entry. Tile 20 goes from 4 to 8; a plain
    // chunk of 2 would have brought it to 6.
    EXPECT_EQ(decoder.tokenCounts()[9], 1);
    EXPECT_EQ(decoder.sentAt(20, 0), 8);
    encodeUntilComplete(encoder.get(), &decoder, frame, nullptr, 2.0);
    expectDecodesToSource(frame, decoder, 26);

    // Lowering the factor empties the cache in the same frame; tiles that
    // named entries send plain chunks.
    encoder->setQualityMode(1);
    // Taken before the frame is coded, since the generation is expected to grow when the lower
    // factor empties the cache.
    int32_t generation = encoder->cacheGeneration();
    out = encode(encoder.get(), frame, nullptr, 2.0);
    ASSERT_TRUE(decoder.decode(out.data(), out.size())) << decoder.error();
    EXPECT_TRUE(decoder.cacheWasReset());
    EXPECT_GT(encoder->cacheGeneration(), generation);
    encodeUntilComplete(encoder.get(), &decoder, frame, nullptr, 2.0);
    // Factor 1 quantises far more finely than 8, hence the much higher floor.
    expectDecodesToSource(frame, decoder, 38);
}

// Fills the block cache beyond its 50,000 places, so that the oldest entries are overwritten while
// a tile still names one of them.
TEST(KTPVVSEncoderTest, RingWrap)
{
    // 50,250 distinct blocks, the second equal to the first.
    Frame frame(2000, 1608);
    std::mt19937 random(11);
    // Independent noise in each byte keeps the blocks apart and leaves no tile simple enough for a
    // fill or a mask.
    for (size_t i = 0; i < frame.pixels.size(); ++i)
        frame.pixels[i] = uint8_t(random());
    // Copies tile 0 over tile 1, 32 bytes for each 8-pixel row.
    memcpy(frame.at(8, 0), frame.at(0, 0), 32);
    for (int32_t y = 1; y < 8; ++y)
        memcpy(frame.at(8, y), frame.at(0, y), 32);
    VSmartPtr<KTPVVSEncoder> encoder = newEncoder();
    ASSERT_EQ(encoder->setQuality(0.5), 0);
    KTPVVSTestDecoder decoder(frame.width, frame.height);
    Rects all = whole(frame);
    Bytes out = encode(encoder.get(), frame, &all, 1.0);
    ASSERT_TRUE(decoder.decode(out.data(), out.size())) << decoder.error();
    EXPECT_EQ(decoder.tokenCounts()[8], 1);
    // Tile 1 is a hit and takes no place of its own, so 50,249 blocks are stored. The ring wraps
    // once and stops at 249, which raises the generation to 1.
    EXPECT_EQ(encoder->cacheRingPosition(), 50249 - 50000);
    EXPECT_EQ(encoder->cacheGeneration(), 1);
    // Tile 1 was matched early in the frame, while the entry of tile 0 still stood. The wrap later
    // in the same frame overwrote that entry.
    EXPECT_EQ(int32_t(encoder->tileAt(1, 0).type), int32_t(KTPVVSEncoder::kTileJpegCached));
    // The tile naming an entry of the last generation falls back to a plain chunk.
    out = encode(encoder.get(), frame, nullptr, 1.0);
    ASSERT_TRUE(decoder.decode(out.data(), out.size())) << decoder.error();
    // A sync would now copy the state of an unrelated block, so none may be sent and the tile goes
    // back to the plain block type.
    EXPECT_EQ(decoder.tokenCounts()[9], 0);
    EXPECT_EQ(int32_t(encoder->tileAt(1, 0).type), int32_t(KTPVVSEncoder::kTileJpeg));
}

// Feeds mostly new blocks over about two and a half seconds of sample time until the cache is
// given up, then moves time on to see it return. Both changes follow the sample times passed in,
// not the clock.
TEST(KTPVVSEncoderTest, CacheSwitchesOffWhenItMostlyMissesAndOnAgain)
{
    Frame frame(64, 8);
    VSmartPtr<KTPVVSEncoder> encoder = newEncoder();
    KTPVVSTestDecoder decoder(64, 8);
    Rects all = whole(frame);
    double time = 10;
    for (int32_t round = 0; round < 4; ++round, time += 0.8) {
        // One hit and several misses per frame.
        for (int32_t column = 0; column < 8; ++column)
            frame.photo(column * 8, 0, 8, 8, uint32_t(round * 10 + column));
        // Tile 7 repeats tile 0, leaving seven distinct blocks and one hit. Seeds grow by 10 a
        // round, so no block returns from an earlier one.
        frame.photo(56, 0, 8, 8, uint32_t(round * 10));
        encodeUntilComplete(encoder.get(), &decoder, frame, &all, time);
    }
    EXPECT_FALSE(encoder->isCacheEnabled());
    // Blocks sent while the cache is off keep both rings in step.
    frame.photo(0, 0, 64, 8, 77);
    encodeUntilComplete(encoder.get(), &decoder, frame, &all, time);
    // This lands 6.3 s after the last of the mostly missing rounds.
    time += 5.5;
    Bytes out = encode(encoder.get(), frame, nullptr, time);
    ASSERT_TRUE(decoder.decode(out.data(), out.size())) << decoder.error();
    EXPECT_TRUE(encoder->isCacheEnabled());
    out = encode(encoder.get(), frame, nullptr, time);
    ASSERT_TRUE(decoder.decode(out.data(), out.size())) << decoder.error();
    // The first idle frame at the new time finds the cache enabled again; the reset is checked
    // after the second. Without it the decoder could keep entries the encoder has dropped.
    EXPECT_TRUE(decoder.cacheWasReset());
    frame.photo(0, 0, 8, 8, 3);
    // Two equal blocks side by side give the fresh cache something to match, and the decoder has
    // to resolve it correctly.
    frame.photo(8, 0, 8, 8, 3);
    Rects two = { { 0, 0, 16, 8 } };
    encodeUntilComplete(encoder.get(), &decoder, frame, &two, time);
    expectDecodesToSource(frame, decoder, 26);
}

// The encoder keeps a pushed buffer locked after pushSample returns. This test follows three
// buffers through release by a later sample, a failed lock and the encoder's destruction.
TEST(KTPVVSEncoderTest, PixelBufferLocksAreReleasedOnce)
{
    Frame frame(16, 16);
    frame.photo(0, 0, 16, 16, 4);
    Rects all = whole(frame);
    VSmartPtr<LockingBuffer> first = newObject<LockingBuffer>(frame.pixels.data(), frame.pixels.size());
    VSmartPtr<LockingBuffer> second = newObject<LockingBuffer>(frame.pixels.data(), frame.pixels.size());
    VSmartPtr<LockingBuffer> third = newObject<LockingBuffer>(frame.pixels.data(), frame.pixels.size());
    {
        // The inner scope ends the encoder's life before the final counts, so a lock it still
        // holds must be released by its destructor.
        VSmartPtr<KTPVVSEncoder> encoder = newEncoder();
        ASSERT_EQ(encoder->pushSample(sampleOf(frame, &all, 1.0, first.get()).get(), 0), 0);
        EXPECT_EQ(first->locks, 1);
        EXPECT_EQ(first->unlocks, 0);
        // An empty box locks nothing and lets the previous sample go.
        Rects none;
        ASSERT_EQ(encoder->pushSample(sampleOf(frame, &none, 1.0, second.get()).get(), 0), 0);
        EXPECT_TRUE(encoder->pullSample());
        EXPECT_EQ(first->unlocks, 1);
        EXPECT_EQ(second->locks, 0);
        third->failLock = true;
        // The lock's own error comes back from the push, and no output is left over from the frame
        // before.
        EXPECT_EQ(encoder->pushSample(sampleOf(frame, &all, 1.0, third.get()).get(), 0), -5);
        EXPECT_EQ(encoder->pullSample(), nullptr);
        third->failLock = false;
        ASSERT_EQ(encoder->pushSample(sampleOf(frame, &all, 1.0, third.get()).get(), 0), 0);
        EXPECT_EQ(third->locks, 1);
        // A buffer that was never locked must not be unlocked when the next sample replaces it.
        EXPECT_EQ(second->unlocks, 0);
    }
    // Still 1 after the destructor, so the first buffer is not released a second time.
    EXPECT_EQ(first->unlocks, 1);
    EXPECT_EQ(third->unlocks, 1);
}

// A stream of frames: photographs with repeated blocks (cache hits and
// syncs) or a run that switches the cache off, then perhaps a quality mode
// that lowers the factor (a cache reset); answers every output, decoded
// strictly.
Bytes runStream(KTPVVSEncoder* encoder, int32_t width, int32_t height, uint32_t seed, bool cacheOff, bool lower)
{
    Bytes all;
    auto keep = [&](const Bytes& out, KTPVVSTestDecoder* decoder) {
        EXPECT_TRUE(decoder->decode(out.data(), out.size())) << decoder->error();
        all.insert(all.end(), out.begin(), out.end());
    };
    // A reset encoder wants OpenCL again, so this is set here for new and reused encoders alike;
    // otherwise the two could be compared on different paths.
    encoder->setShouldUseOpenCL(false);
    EXPECT_EQ(encoder->setQuality(0.5), 0);
    Frame frame(width, height);
    KTPVVSTestDecoder decoder(width, height);
    Rects whole = { { 0, 0, width, height } };
    double time = 1.0;
    // Four rounds 0.8 apart repeat the pattern that switches the cache off; two rounds are too
    // short a stream for that purpose and serve the hit case.
    for (int32_t round = 0; round < (cacheOff ? 4 : 2); ++round, time += 0.8) {
        // Only the top row of tiles is painted. With column % 3 a row of 8 tiles holds three
        // distinct pictures and five repeats; with the cache to be switched off, all tiles in the
        // row differ.
        for (int32_t column = 0; column < width / 8; ++column)
            frame.photo(column * 8, 0, 8, 8, seed + uint32_t(round * 10 + (cacheOff ? column : column % 3)));
        const Rects* rects = &whole;
        do {
            keep(encode(encoder, frame, rects, time), &decoder);
            rects = nullptr;
        } while (encoder->hasPendingUpdates());
    }
    if (lower) {
        encoder->setQualityMode(1);
        // One frame is coded after the factor drops, without waiting for pending tiles, so a
        // following reset may find unfinished work to discard.
        keep(encode(encoder, frame, nullptr, time), &decoder);
    }
    return all;
}

// Runs several streams through one encoder with a reset before each, and compares the bytes with
// those of a new encoder. State that survives a reset would change the choice of chunks, hits or
// headers and so the output.
TEST(KTPVVSEncoderTest, AResetEncoderCodesAsANewOne)
{
    struct Case {
        int32_t width, height;
        uint32_t seed;
        bool cacheOff;
        bool lower;
    };
    // Each stream runs after the one before it in the same encoder; one
    // leaves the cache full of the blocks the next one sends.
    const Case cases[] = { { 64, 16, 1, false, true }, { 64, 8, 2, true, true }, { 40, 24, 1, false, false },
        { 64, 16, 1, false, true } };
    VSmartPtr<KTPVVSEncoder> reused = newEncoder();
    Frame frame(16, 16);
    Rects all = whole(frame);
    VSmartPtr<LockingBuffer> held = newObject<LockingBuffer>(frame.pixels.data(), frame.pixels.size());
    // Gives the encoder a locked buffer before the first reset, so that releasing it is part of
    // what reset() has to do.
    ASSERT_EQ(reused->pushSample(sampleOf(frame, &all, 1.0, held.get()).get(), 0), 0);
    for (const Case& c : cases) {
        reused->reset();
        // The previous sample's buffer is let go, and the configuration is
        // a new encoder's.
        EXPECT_EQ(held->unlocks, held->locks);
        EXPECT_FALSE(reused->isInitialized());
        EXPECT_EQ(reused->pullSample(), nullptr);
        // These are the values an encoder has before any setting: level 5, no level in force yet,
        // generation 0, cache on and OpenCL wanted.
        EXPECT_EQ(reused->qualityLevel(), 5);
        EXPECT_EQ(reused->levelInForce(), -1);
        EXPECT_EQ(reused->cacheGeneration(), 0);
        EXPECT_TRUE(reused->isCacheEnabled());
        EXPECT_TRUE(reused->shouldUseOpenCL());
        // The streams differ in size, and an encoder that is already running refuses another size.
        // The reused one can follow only because reset() forgets the old dimensions.
        VSmartPtr<KTPVVSEncoder> fresh = newEncoder();
        Bytes expected = runStream(fresh.get(), c.width, c.height, c.seed, c.cacheOff, c.lower);
        EXPECT_EQ(runStream(reused.get(), c.width, c.height, c.seed, c.cacheOff, c.lower), expected)
            << c.width << "x" << c.height << " seed " << c.seed;
        // Equal bytes do not prove equal state, so the cache's generation and switch are compared
        // as well.
        EXPECT_EQ(reused->cacheGeneration(), fresh->cacheGeneration());
        EXPECT_EQ(reused->isCacheEnabled(), fresh->isCacheEnabled());
    }
    // Four resets released the buffer once; the later ones had nothing left to unlock.
    EXPECT_EQ(held->unlocks, 1);
}

TEST(KTPVVSEncoderTest, AResetCostsWhatTheStreamUsedNotTheWholeCache)
{
    // A caller that resets its encoder for every short stream (a test
    // harness, say) pays for the buckets the stream filled: emptying all
    // 65,536 of both lists each time took most of a millisecond in a debug
    // build. The 4,000 resets took about 3 s before and 0.1-0.3 s now, on a
    // machine loaded by the whole suite: the bound lies between, apart from
    // both.
    VSmartPtr<KTPVVSEncoder> encoder = newEncoder();
    (void)runStream(encoder.get(), 64, 16, 1, false, false);
    // A steady clock does not jump when the system time is adjusted. No frame is coded between the
    // resets, so only the first has entries to empty and the rest measure the fixed cost.
    const auto start = std::chrono::steady_clock::now();
    for (int32_t round = 0; round < 4000; ++round)
        encoder->reset();
    // One second for 4,000 resets allows 0.25 ms each.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    // The emptied cache serves the next stream as a new encoder's does.
    VSmartPtr<KTPVVSEncoder> fresh = newEncoder();
    // The reused encoder gets the very stream it coded before, so an entry left in its cache would
    // turn a first block into a hit and change the bytes.
    EXPECT_EQ(runStream(encoder.get(), 64, 16, 1, false, false), runStream(fresh.get(), 64, 16, 1, false, false));
}

TEST(KTPVVSEncoderTest, InitialisationFailures)
{
    Frame frame(16, 16);
    Rects all = whole(frame);
    VSmartPtr<KTPVVSEncoder> encoder = newEncoder();
    // Set before the first push, because the encoder chooses its code path when the first frame
    // starts it.
    encoder->setCPUInfo(newObject<CPUWithoutSSE2>().get());
    // Other tests may have logged the same line, so the check is on the increase and not on the
    // total.
    int64_t before = logLinesHolding("no available optimizations.");
    EXPECT_EQ(encoder->pushSample(sampleOf(frame, &all).get(), 0), -1);
    EXPECT_EQ(logLinesHolding("no available optimizations."), before + 1);
    EXPECT_EQ(encoder->pullSample(), nullptr);

    // Asked for OpenCL, which a host without a device cannot set up: the
    // first frame fails with -10115 and later frames are coded on the
    // processor.
    VHostOpenCLFaults::hideDevices(true);
    // Made directly, as newEncoder() would switch OpenCL off and avoid the failure wanted here.
    VSmartPtr<KTPVVSEncoder> openCL = newObject<KTPVVSEncoder>();
    EXPECT_EQ(openCL->pushSample(sampleOf(frame, &all).get(), 0), -10115);
    // The fault reaches beyond this encoder, so it is undone as soon as the failing push is over.
    VHostOpenCLFaults::reset();
    EXPECT_FALSE(openCL->isOpenCLActive());
    EXPECT_EQ(openCL->pullSample(), nullptr);
    // Only the OpenCL setup failed. The encoder itself counts as started, and the next push is
    // coded normally.
    EXPECT_TRUE(openCL->isInitialized());
    KTPVVSTestDecoder decoder(16, 16);
    Bytes out = encode(openCL.get(), frame, &all);
    ASSERT_TRUE(decoder.decode(out.data(), out.size())) << decoder.error();
    EXPECT_EQ(decoder.quantFactor(), 8);
}

TEST(KTPVVSEncoderTest, FramesOfAnotherSizeShortBuffersAndRectanglesBeyondTheFrame)
{
    Frame frame(20, 12);
    frame.photo(0, 0, 20, 12, 8);
    VSmartPtr<KTPVVSEncoder> encoder = newEncoder();
    KTPVVSTestDecoder decoder(20, 12);
    // The first rectangle covers the frame once it is cut to the edges. The second lies wholly
    // outside and the third has a negative width, so neither may add tiles or lead to reads
    // outside the pixels.
    Rects beyond = { { -30, -30, 1000, 1000 }, { 500, 500, 5, 5 }, { 4, 4, -3, 2 } };
    encodeUntilComplete(encoder.get(), &decoder, frame, &beyond);
    expectDecodesToSource(frame, decoder, 26);

    Frame other(24, 12);
    Rects all = whole(other);
    // The size is fixed by the first coded frame; without a reset, 24 pixels of width are refused
    // by an encoder that started with 20.
    EXPECT_EQ(encoder->pushSample(sampleOf(other, &all).get(), 0), -1);
    VSmartPtr<VMediaSample> shortSample = sampleOf(frame, &beyond);
    // One byte less than the 960 that 20 x 12 pixels need.
    shortSample->buffer()->setLength(20 * 4 * 12 - 1);
    EXPECT_EQ(encoder->pushSample(shortSample.get(), 0), -1);
    EXPECT_EQ(encoder->pullSample(), nullptr);
    // The encoder goes on after a failed frame.
    frame.fill(0, 0, 20, 12, 0x445566);
    // These rectangles belong to the 24-pixel frame and reach 4 pixels past this one, so they are
    // cut to the edge again.
    encodeUntilComplete(encoder.get(), &decoder, frame, &all);
    expectDecodesToSource(frame, decoder, 26);
}

// A desktop-like scene: text, two colours, a picture, a scroll, a block
// that comes back; every state decodes to its source.
TEST(KTPVVSEncoderTest, ScenesDecodeToTheirSource)
{
    // Mode 0 and mode 1 run the same scene, the second at a finer factor and with a stricter
    // floor.
    for (int32_t mode : { 0, 1 }) {
        Frame frame(203, 149);
        frame.fill(0, 0, 203, 149, 0xFFFFFF);
        VSmartPtr<KTPVVSEncoder> encoder = newEncoder();
        encoder->setQualityMode(mode);
        KTPVVSTestDecoder decoder(203, 149);
        Rects all = whole(frame);
        double floor = mode ? 38 : 24;
        encodeUntilComplete(encoder.get(), &decoder, frame, &all);
        expectDecodesToSource(frame, decoder, floor);

        std::mt19937 random(5);
        // Strokes 1 pixel wide and 6 high stand in for text. The lines are 10 pixels apart and
        // tiles 8, so strokes are cut by tile edges in varying places.
        for (int32_t line = 0; line < 12; ++line)
            for (int32_t x = 10; x < 190; ++x)
                if (random() % 3 == 0)
                    frame.fill(x, 10 + line * 10, 1, 6, 0);
        frame.fill(0, 130, 203, 19, 0x3050A0);
        frame.fill(20, 134, 60, 8, 0xE0E0E0);
        Rects text = { { 0, 0, 203, 149 } };
        encodeUntilComplete(encoder.get(), &decoder, frame, &text);
        expectDecodesToSource(frame, decoder, floor);

        // Neither 100 nor 20 is a multiple of 8, so the tiles along the picture's border mix it
        // with the text around it.
        frame.photo(100, 20, 64, 48, 21);
        Rects picture = { { 100, 20, 64, 48 } };
        encodeUntilComplete(encoder.get(), &decoder, frame, &picture);
        expectDecodesToSource(frame, decoder, floor);

        // Scroll the top area up by 16 rows.
        memmove(frame.at(0, 0), frame.at(0, 16), size_t(203) * 4 * 100);
        // Rows 16 to 115 have moved to 0 to 99, two whole tile rows up, so tiles seen before turn
        // up again elsewhere. The rectangle also takes in rows 100 to 115, whose pixels stayed the
        // same.
        Rects scrolled = { { 0, 0, 203, 116 } };
        encodeUntilComplete(encoder.get(), &decoder, frame, &scrolled);
        expectDecodesToSource(frame, decoder, floor);

        // The picture comes back where it was.
        frame.photo(100, 20, 64, 48, 21);
        // The same seed paints the same pixels, so these blocks match ones already sent before the
        // scroll.
        encodeUntilComplete(encoder.get(), &decoder, frame, &picture);
        expectDecodesToSource(frame, decoder, floor);
    }
}

// At factor 8 each divisor is 8 x a libjpeg quantisation value, so libjpeg's
// own compression of the tile gives our coefficients exactly.
TEST(KTPVVSEncoderTest, TransformMatchesLibjpeg)
{
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        Frame frame(8, 8);
        frame.photo(0, 0, 8, 8, seed);
        // Every fourth seed swaps the smooth picture for noise, which puts weight on the high
        // frequencies that a smooth block leaves near zero.
        if (seed % 4 == 0) {
            std::mt19937 random(seed);
            for (int32_t i = 0; i < 64; ++i)
                frame.set(i % 8, i / 8, random() & 0xFFFFFF);
        }
        VSmartPtr<KTPVVSEncoder> encoder = newEncoder();
        Rects all = whole(frame);
        // One frame is enough, as the coefficients are read from the tile itself and not from what
        // has been sent so far.
        encode(encoder.get(), frame, &all);
        // The division by 8 below holds for this factor only, and a tile of another type would
        // have no coefficients to compare.
        ASSERT_EQ(encoder->quantFactor(), 8);
        ASSERT_EQ(encoder->tileAt(0, 0).type, KTPVVSEncoder::kTileJpeg);

        jpeg_compress_struct cinfo;
        jpeg_error_mgr error;
        // The default handler ends the process on a libjpeg error, so the calls that follow need
        // no checks of their own. The decompressor shares it.
        cinfo.err = jpeg_std_error(&error);
        jpeg_create_compress(&cinfo);
        unsigned char* out = nullptr;
        unsigned long outSize = 0;
        // With a null pointer and size 0, libjpeg allocates the output itself; the caller owns it
        // and frees it at the end.
        jpeg_mem_dest(&cinfo, &out, &outSize);
        cinfo.image_width = 8;
        cinfo.image_height = 8;
        cinfo.input_components = 4;
        // Matches Frame's byte order, with the fourth byte ignored. It must be set before
        // jpeg_set_defaults, which picks the JPEG colour space from it.
        cinfo.in_color_space = JCS_EXT_BGRX;
        jpeg_set_defaults(&cinfo);
        cinfo.dct_method = JDCT_ISLOW;
        // The defaults halve the chroma in both directions. Sampling 1x1 keeps all three
        // components at 8x8, one block each, and has to come after the defaults or they would
        // overwrite it.
        for (int32_t c = 0; c < 3; ++c) {
            cinfo.comp_info[c].h_samp_factor = 1;
            cinfo.comp_info[c].v_samp_factor = 1;
        }
        // Table 0 is for luminance and table 1 for chrominance, as the defaults assign them. Scale
        // 100 takes the values as they are.
        for (int32_t table = 0; table < 2; ++table) {
            unsigned int values[64];
            for (int32_t i = 0; i < 64; ++i)
                values[i] = encoder->divisor(table == 0, i) / 8;
            jpeg_add_quant_table(&cinfo, table, values, 100, TRUE);
        }
        jpeg_start_compress(&cinfo, TRUE);
        for (int32_t y = 0; y < 8; ++y) {
            JSAMPROW row = frame.at(0, y);
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);

        jpeg_decompress_struct dinfo;
        dinfo.err = jpeg_std_error(&error);
        jpeg_create_decompress(&dinfo);
        jpeg_mem_src(&dinfo, out, outSize);
        ASSERT_EQ(jpeg_read_header(&dinfo, TRUE), JPEG_HEADER_OK);
        // Stops after entropy decoding, which loses nothing, so these are the quantised
        // coefficients just as libjpeg computed them, with no inverse transform in between.
        jvirt_barray_ptr* arrays = jpeg_read_coefficients(&dinfo);
        for (int32_t c = 0; c < 3; ++c) {
            JBLOCKARRAY rows
                = dinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&dinfo), arrays[c], 0, 1, FALSE);
            // The payload holds 64 values per component one after the other, in libjpeg's
            // component order and its natural, not zigzag, index order: coefficient 5 of component
            // 1 is at 69.
            for (int32_t i = 0; i < 64; ++i)
                ASSERT_EQ(rows[0][0][i], encoder->tileAt(0, 0).payload.coefficients[64 * c + i])
                    << "seed " << seed << " component " << c << " coefficient " << i;
        }
        jpeg_finish_decompress(&dinfo);
        jpeg_destroy_decompress(&dinfo);
        // Freed last, because the decompressor reads straight from this memory.
        free(out);
    }
}

} // namespace
