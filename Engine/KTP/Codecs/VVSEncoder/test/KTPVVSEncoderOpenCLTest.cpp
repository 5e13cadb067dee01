/*
 * Runs the encoder's OpenCL path beside its processor path, and then through refused OpenCL calls.
 * The helpers draw a picture, wrap it as a surface or memory sample, push it through an encoder
 * and give the output to a test decoder, whose pixels are compared with the picture by PSNR. The
 * comparison tests also read the tiles of both encoders directly. The failure tests arm one fault,
 * count the log line it must leave, and then clear the fault to see how the same encoder codes the
 * next frame. Faults and log are shared by the tests, so faults are reset after each one and log
 * lines are mostly counted as differences.
 */
#include "Engine/KTP/Codecs/VVSEncoder/KTPVVSEncoder.h"

#include "Engine/KTP/Codecs/VVSEncoder/OpenCL/KTPVVSEncoder_OpenCL.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/net/test/VTestLogLines.h"
#include "foundation/text/VString.h"
#include "host/IOSurface/VHostIOSurface.h"
#include "host/OpenCL/VHostOpenCL.h"
#include "host/OpenCL/fake/VHostOpenCLFaults.h"
#include "media/apple/VMediaSampleBufferApple.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"
#include "media/core/VSampleInfoRects.h"
#include "testing/codecs/KTPVVSTestDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Rects = std::vector<VIntRect>;

// PoCL keeps its kernel builds in the build tree, so only the first build
// of a checkout compiles.
const bool kCacheFolderSet = setenv("POCL_CACHE_DIR", KT_OPENCL_CACHE_DIR, 1) == 0;

// Pixels are four bytes, blue first, in rows of width * 4 bytes without padding. set() and at() do
// not check their coordinates; fill(), pattern() and photo() clip at the right and bottom edges
// only, so their origins must not be negative.
struct Frame {
    int32_t width;
    int32_t height;
    Bytes pixels;
    Frame(int32_t w, int32_t h) : width(w), height(h), pixels(size_t(w) * h * 4, 0) { }
    void set(int32_t x, int32_t y, uint32_t rgb)
    {
        uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
        p[0] = uint8_t(rgb);
        p[1] = uint8_t(rgb >> 8);
        p[2] = uint8_t(rgb >> 16);
        // The fourth byte differs from pixel to pixel even inside a solid fill. A classifier that
        // took it into account would find no tile of one colour, so the fill tests also show that
        // it is ignored.
        p[3] = uint8_t(x * 7 + y);
    }
    uint32_t at(int32_t x, int32_t y) const
    {
        const uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
        return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    void fill(int32_t x0, int32_t y0, int32_t w, int32_t h, uint32_t rgb)
    {
        for (int32_t y = y0; y < std::min(y0 + h, height); ++y)
            for (int32_t x = x0; x < std::min(x0 + w, width); ++x)
                set(x, y, rgb);
    }
    // Two colours in a checker of the tile at column, row.
    void pattern(int32_t column, int32_t row, uint32_t a, uint32_t b)
    {
        // One pixel in three gets a, the others b. Which one is at the top left depends on the
        // tile: in row 0, column 3 starts at x = 24 and gets a, column 4 starts at x = 32, 32 % 3
        // = 2, and gets b. The kernel takes the top left pixel as its first colour, so this
        // decides the order of the colours and the sense of the mask.
        for (int32_t y = row * 8; y < std::min(row * 8 + 8, height); ++y)
            for (int32_t x = column * 8; x < std::min(column * 8 + 8, width); ++x)
                set(x, y, ((x + 2 * y) % 3) ? b : a);
    }
    void photo(int32_t x0, int32_t y0, int32_t w, int32_t h, uint32_t seed)
    {
        // Smooth waves plus a noise of 0 to 8 per channel, repeatable for a given seed. Red stays
        // within 38 to 226 and the other channels within narrower bounds, so no pixel is pure
        // black or white, and the noise gives a full tile many colours.
        std::mt19937 random(seed);
        for (int32_t y = y0; y < std::min(y0 + h, height); ++y) {
            for (int32_t x = x0; x < std::min(x0 + w, width); ++x) {
                double s = seed * 0.37;
                int32_t r = int32_t(128 + 90 * std::sin(x * 0.11 + s) + int32_t(random() % 9));
                int32_t g = int32_t(128 + 80 * std::cos(y * 0.07 + x * 0.03 + s) + int32_t(random() % 9));
                int32_t b = int32_t(120 + 70 * std::sin((x + y) * 0.05 + s) + int32_t(random() % 9));
                set(x, y, uint32_t(std::clamp(r, 0, 255)) << 16 | uint32_t(std::clamp(g, 0, 255)) << 8
                        | uint32_t(std::clamp(b, 0, 255)));
            }
        }
    }
};

// The pitch is passed in, since a surface may pad its rows while a memory payload uses exactly
// width * 4 bytes.
VSmartPtr<VMutableMediaType> typeOf(const Frame& frame, int64_t pitch)
{
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(kVMediaTypeRGBA);
    type->setIntForProperty(kVMediaTypeWidth, frame.width);
    type->setIntForProperty(kVMediaTypeHeight, frame.height);
    type->setIntForProperty(kVMediaTypePitch, pitch);
    return type;
}

// Null and empty differ: null leaves the sample without the attachment, an empty list attaches one
// that holds no rectangles.
void attachRects(VMutableMediaSample* sample, const Rects* rects)
{
    if (!rects)
        return;
    VSmartPtr<VSampleInfoRects> info = newObject<VSampleInfoRects>();
    for (const VIntRect& rect : *rects)
        info->rects().append(rect);
    sample->setAttachmentForKey(info.get(), VSTR("rects"));
}

// A frame in a surface of its own, as the screen capture delivers it.
VSmartPtr<VMediaSample> surfaceSample(const Frame& frame, const Rects* rects, double time = 1.0)
{
    VHostIOSurface* surface = VHostIOSurface::create(size_t(frame.width), size_t(frame.height), 4, 0x42475241);
    EXPECT_EQ(surface->lock(0, nullptr), kVHostIOReturnSuccess);
    auto* base = static_cast<uint8_t*>(surface->baseAddress());
    // Copied row by row, because the surface's bytesPerRow() may be larger than the frame's width
    // * 4. One copy of the whole picture would then shear it.
    for (int32_t y = 0; y < frame.height; ++y)
        memcpy(base + size_t(y) * surface->bytesPerRow(), &frame.pixels[size_t(y) * frame.width * 4],
            size_t(frame.width) * 4);
    EXPECT_EQ(surface->unlock(0, nullptr), kVHostIOReturnSuccess);
    VSmartPtr<VMediaSampleBufferIOSurface> payload = newObject<VMediaSampleBufferIOSurface>(surface);
    VSmartPtr<VMutableMediaType> type = typeOf(frame, int64_t(surface->bytesPerRow()));
    surface->release();
    VSmartPtr<VMutableMediaSample> sample = VMutableMediaSample::sampleWithType(type.get(), payload.get(), 0, time);
    attachRects(sample.get(), rects);
    return sample;
}

// The same picture without a surface behind it, which the OpenCL path cannot turn into an image;
// used to make a frame fail.
VSmartPtr<VMediaSample> memorySample(const Frame& frame, const Rects* rects)
{
    VSmartPtr<VMediaSampleBuffer> payload = newObject<VMediaSampleBuffer>(frame.pixels.data(), frame.pixels.size());
    VSmartPtr<VMutableMediaType> type = typeOf(frame, frame.width * 4);
    VSmartPtr<VMutableMediaSample> sample = VMutableMediaSample::sampleWithType(type.get(), payload.get(), 0, 1.0);
    attachRects(sample.get(), rects);
    return sample;
}

// The choice is made before the first push, because that push is what sets OpenCL up.
VSmartPtr<KTPVVSEncoder> newEncoder(bool openCL)
{
    VSmartPtr<KTPVVSEncoder> encoder = newObject<KTPVVSEncoder>();
    encoder->setShouldUseOpenCL(openCL);
    return encoder;
}

// Pushes one sample and pulls at most one. If nothing comes out, the result is empty and the
// caller's decode has to judge it.
Bytes encode(KTPVVSEncoder* encoder, VMediaSample* sample)
{
    EXPECT_EQ(encoder->pushSample(sample, 0), 0);
    VSmartPtr<VMediaSample> out = encoder->pullSample();
    if (!out)
        return {};
    return Bytes(out->buffer()->bytes(), out->buffer()->bytes() + out->buffer()->length());
}

// Pushes the change, then repeated frames without rectangles until nothing
// is pending, each decoded strictly.
void encodeUntilComplete(KTPVVSEncoder* encoder, KTPVVSTestDecoder* decoder, const Frame& frame, const Rects& rects)
{
    // Only the first push carries the rectangles; the later ones, with null, let the encoder work
    // off what is still pending. The body runs at least once and at most 100 times. ASSERT_TRUE
    // needs a void function and leaves only this one, so a caller goes on after a decoding
    // failure.
    const Rects* next = &rects;
    int32_t frames = 0;
    do {
        Bytes out = encode(encoder, surfaceSample(frame, next).get());
        ASSERT_TRUE(decoder->decode(out.data(), out.size())) << decoder->error();
        next = nullptr;
    } while (encoder->hasPendingUpdates() && ++frames < 100);
}

// The fourth byte is left out of the error. Identical areas would divide by zero, so 99.0 stands
// for an exact match; an error of 1 in every channel gives about 48.1. The decoder's picture must
// have the frame's width, as both are indexed with it.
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
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The block hash of the kernel's records, from the coefficients.
uint32_t blockHash(const int16_t* coefficients)
{
    // XOR does not depend on order, so this plain loop equals the kernel's pairwise folding in
    // local memory. Coefficients are sign-extended before the shift, as in the kernel, and a
    // negative one fills all bits above its own: a third component of -1 makes v 0xFFFFFFFF
    // whatever the other two are.
    uint32_t hash = 0;
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t v = uint32_t(int32_t(coefficients[i])) << 20 | uint32_t(int32_t(coefficients[64 + i])) << 10
            | uint32_t(int32_t(coefficients[128 + i]));
        uint32_t shift = i % 32;
        // A shift of 0, at i = 0 and i = 32, is taken apart because v >> 32 is undefined in C++.
        hash ^= shift ? (v << shift) | (v >> (32 - shift)) : v;
    }
    return hash;
}

// Both types hold transformed coefficients, so a comparison does not depend on whether the cache
// served the tile.
bool isBlock(uint8_t type)
{
    return type == KTPVVSEncoder::kTileJpeg || type == KTPVVSEncoder::kTileJpegCached;
}

// The tiles classified in the frame on both paths agree: the same types, the
// same fills and masks (bits beyond a partial tile's edge aside), the
// kernel's coefficients within 1 of the processor's and its hash by the
// record's formula. Answers how many blocks were compared.
int32_t expectSameClassification(const KTPVVSEncoder& gpu, const KTPVVSEncoder& cpu, const Frame& frame,
    uint64_t frameNumber)
{
    int32_t blocks = 0;
    for (int32_t row = 0; row < gpu.rows(); ++row) {
        for (int32_t column = 0; column < gpu.columns(); ++column) {
            const KTPVVSEncoder::Tile& a = gpu.tileAt(column, row);
            const KTPVVSEncoder::Tile& b = cpu.tileAt(column, row);
            // The processor's tiles choose what is compared; one that it did not classify in this
            // frame has nothing new to hold against the kernel's.
            if (b.classifiedInFrame != frameNumber)
                continue;
            SCOPED_TRACE(testing::Message() << "tile " << column << "," << row);
            // The kernel compares every tile with the previous frame; the
            // processor only those in the previous rectangles. A tile the
            // kernel found unchanged keeps its record, unless it is solid.
            if (a.classifiedInFrame != frameNumber) {
                // The kernel tests for black, white and one colour before it tests for unchanged,
                // so a solid tile gets a new record even if nothing moved. A tile it left alone
                // must therefore have a type above the fills, which have the lowest numbers.
                EXPECT_TRUE(b.type > KTPVVSEncoder::kTileFillColor) << int32_t(b.type);
                continue;
            }
            EXPECT_EQ(a.dirty, 0);
            if (isBlock(b.type)) {
                // A mismatch ends this tile: payloads of different kinds cannot be compared byte
                // by byte.
                if (!isBlock(a.type)) {
                    ADD_FAILURE() << "type " << int32_t(a.type);
                    continue;
                }
                // The 192 values are three components of 64. The kernel's division truncates and
                // the processor's rounds, so they may differ by one: 100 over a divisor of 64
                // gives 1 in the kernel and 2 when rounded.
                int32_t apart = 0;
                for (int32_t i = 0; i < 192; ++i)
                    apart = std::max(apart, std::abs(a.payload.coefficients[i] - b.payload.coefficients[i]));
                EXPECT_LE(apart, 1);
                // The hash is checked against the kernel's own coefficients, since a difference of
                // 1 from the processor's would already change it.
                EXPECT_EQ(a.hash, blockHash(a.payload.coefficients));
                ++blocks;
                continue;
            }
            if (a.type != b.type) {
                ADD_FAILURE() << "type " << int32_t(a.type) << " against " << int32_t(b.type);
                continue;
            }
            // Bit c of a mask row is the pixel c from the left. In column 25 of a frame 203 wide,
            // w = 203 - 200 = 3 and visible = 7, so only the three lowest bits count. Rows from h
            // on are skipped in the same way.
            int32_t w = std::min(8, frame.width - column * 8);
            uint8_t visible = uint8_t((1 << w) - 1);
            int32_t h = std::min(8, frame.height - row * 8);
            if (a.type == KTPVVSEncoder::kTileFillColor) {
                EXPECT_EQ(memcmp(a.payload.bytes, b.payload.bytes, 3), 0);
            }
            // A black-and-white payload starts with its eight mask rows; a two-colour payload has
            // two colours of three bytes first, so its masks start at byte 6.
            int32_t masks = a.type == KTPVVSEncoder::kTileBitmaskBW ? 0 : 6;
            if (a.type == KTPVVSEncoder::kTileBitmaskColor) {
                EXPECT_EQ(memcmp(a.payload.bytes, b.payload.bytes, 6), 0);
            }
            if (a.type == KTPVVSEncoder::kTileBitmaskBW || a.type == KTPVVSEncoder::kTileBitmaskColor) {
                for (int32_t y = 0; y < h; ++y)
                    EXPECT_EQ(a.payload.bytes[masks + y] & visible, b.payload.bytes[masks + y] & visible) << y;
            }
        }
    }
    return blocks;
}

// 203 x 125 pixels: 26 x 16 tiles (three work-groups), the last column 3
// pixels wide and the last row 5 high. A picture with solid, black-and-white
// and two-colour tiles, some of them partial.
Frame testFrame()
{
    // Order matters: the photo covers everything, and each later shape paints over it. The tiles
    // that no shape touches remain blocks of many colours.
    Frame frame(203, 125);
    frame.photo(0, 0, 203, 125, 3);
    frame.fill(0, 0, 8, 8, 0x000000);
    frame.fill(8, 0, 8, 8, 0xFFFFFF);
    frame.fill(16, 0, 8, 8, 0x336699);
    frame.pattern(3, 0, 0x000000, 0xFFFFFF);
    frame.pattern(4, 0, 0xFFFFFF, 0x000000);
    frame.pattern(5, 0, 0x102030, 0xC0B0A0);
    frame.fill(48, 8, 24, 16, 0xFFFFFF);
    // Column 25 has only the pixels 200 to 202. The kernel's sampler repeats the edge pixel beyond
    // them, so the partial tile still counts as one colour.
    frame.fill(200, 0, 3, 8, 0x445566);
    frame.pattern(25, 1, 0x000000, 0xFFFFFF);
    frame.pattern(25, 2, 0x808080, 0x00FF00);
    frame.fill(0, 120, 8, 5, 0xFFFFFF);
    frame.pattern(1, 15, 0xFF0000, 0x0000FF);
    frame.pattern(25, 15, 0x000000, 0xFFFFFF);
    // One tile of three colours stays a block.
    frame.pattern(6, 0, 0x000000, 0xFFFFFF);
    frame.set(50, 3, 0x00FF00);
    return frame;
}

// A desktop: smooth gradients, windows, and lines of text whose strokes
// have grey edges.
Frame desktopFrame(int32_t width, int32_t height, uint32_t seed)
{
    Frame frame(width, height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            frame.set(x, y, uint32_t(40 + x * 120 / width) << 16 | uint32_t(80 + y * 100 / height) << 8 | 160);
    // The seed changes the glyphs only. Two frames of the same size and different seeds share the
    // gradient and the window, and differ just in the text.
    std::mt19937 random(seed);
    frame.fill(width / 8, height / 8, width * 5 / 8, height * 5 / 8, 0xFFFFFF);
    frame.fill(width / 8, height / 8, width * 5 / 8, 12, 0xC8CCD4);
    for (int32_t line = 0; line < height / 2 / 12; ++line) {
        int32_t y0 = height / 8 + 16 + line * 12;
        for (int32_t x = width / 8 + 4; x < width * 3 / 4 - 4; x += 6) {
            // One draw is one glyph of 5 x 8 cells. The 40 cells index 31 bits, so the last nine
            // repeat the first nine. The colour depends on the glyph alone: about one glyph in
            // three is grey throughout, the others are black.
            uint32_t glyph = random();
            for (int32_t dy = 0; dy < 8 && y0 + dy < height; ++dy) {
                for (int32_t dx = 0; dx < 5; ++dx) {
                    if ((glyph >> ((dy * 5 + dx) % 31)) & 1)
                        frame.set(x + dx, y0 + dy, (glyph >> 7) % 3 ? 0x000000 : 0x606060);
                }
            }
        }
    }
    return frame;
}

// Faults are global. The reset in TearDown runs even when an ASSERT leaves a test early, so an
// armed fault cannot reach the next test.
class KTPVVSEncoderOpenCLTest : public testing::Test {
protected:
    void TearDown() override { VHostOpenCLFaults::reset(); }
};

TEST_F(KTPVVSEncoderOpenCLTest, InitialisesOnTheDisplaysDeviceAndNamesItInTheDebugInfo)
{
    // The folder is set during static initialisation, before a test can build the kernel.
    ASSERT_TRUE(kCacheFolderSet);
    int64_t initialised = logLinesHolding("OpenCL encoder initialized.");
    int64_t built = logLinesHolding("build succeeded.");
    Frame frame(16, 16);
    Rects all = { { 0, 0, 16, 16 } };
    VSmartPtr<KTPVVSEncoder> encoder = newEncoder(true);
    ASSERT_EQ(encoder->pushSample(surfaceSample(frame, &all).get(), 0), 0);
    EXPECT_TRUE(encoder->isOpenCLActive());
    EXPECT_EQ(logLinesHolding("OpenCL encoder initialized."), initialised + 1);
    EXPECT_EQ(logLinesHolding("build succeeded."), built + 1);
    // These lines need only be present in the log, whereas the two above must have grown by
    // exactly one.
    EXPECT_GE(logLinesHolding("model number: 0x00000000."), 1);
    EXPECT_GE(logLinesHolding("GL virtual screen: 0."), 1);
    EXPECT_GE(logLinesHolding("CL_DEVICE_ENDIAN_LITTLE: TRUE"), 1);
    EXPECT_GE(logLinesHolding("setting kernel arg 1 (dataBytesPerTile = 390)."), 1);
    // 16 x 16 pixels are 2 x 2 tiles, and 4 records of 390 bytes make 1560.
    EXPECT_GE(logLinesHolding("creating buffer object: data, size: 1560."), 1);
    EXPECT_GE(logLinesHolding("creating host buffer: quantTable."), 1);

    VSmartPtr<VMediaSample> out = encoder->pullSample();
    ASSERT_TRUE(out);
    std::string name = encoder->openCLDeviceName();
    ASSERT_FALSE(name.empty());
    EXPECT_GE(logLinesHolding(("CL_DEVICE_NAME: " + name).c_str()), 1);
    VSmartPtr<VString> info = out->attachments()->objectForKeyAsString(VSTR("debugInfo"));
    ASSERT_TRUE(info);
    EXPECT_EQ(std::string(info->UTF8String()),
        "QMode: 0\nQLevel: 5\nQFactor: 8\n[Cache][OpenCL]\nOpenCL device:" + name
            + "\n+CACHE\n+CACHE_DISABLING\n+OPENCL\n+CHECK_DIRTY");
    // The device holds the plain divisors: no reciprocal table on this path.
    EXPECT_EQ(encoder->divisor(true, 0), 64);
}

TEST_F(KTPVVSEncoderOpenCLTest, ClassifiesAndTransformsAsTheProcessorDoes)
{
    Frame frame = testFrame();
    Rects all = { { 0, 0, frame.width, frame.height } };
    VSmartPtr<KTPVVSEncoder> gpu = newEncoder(true);
    VSmartPtr<KTPVVSEncoder> cpu = newEncoder(false);
    KTPVVSTestDecoder gpuDecoder(frame.width, frame.height), cpuDecoder(frame.width, frame.height);

    // The first frame: no previous sample, so every tile is classified.
    Bytes first = encode(gpu.get(), surfaceSample(frame, &all).get());
    ASSERT_TRUE(gpu->isOpenCLActive());
    ASSERT_TRUE(gpuDecoder.decode(first.data(), first.size())) << gpuDecoder.error();
    Bytes reference = encode(cpu.get(), surfaceSample(frame, &all).get());
    ASSERT_TRUE(cpuDecoder.decode(reference.data(), reference.size())) << cpuDecoder.error();
    // The first dimension counts work-groups and the second the 64 items of a group, as the kernel
    // reads them with get_group_id(0) and get_local_id(1). 26 x 16 = 416 tiles at 192 per group
    // need three groups, the last with 32 tiles.
    size_t global[2], local[2];
    VHostOpenCLFaults::lastLaunch(global, local);
    EXPECT_EQ(global[0], 3u);
    EXPECT_EQ(global[1], 64u);
    EXPECT_EQ(local[0], 1u);
    EXPECT_EQ(local[1], 64u);
    for (int32_t row = 0; row < gpu->rows(); ++row)
        for (int32_t column = 0; column < gpu->columns(); ++column)
            ASSERT_EQ(gpu->tileAt(column, row).classifiedInFrame, 0u) << column << "," << row;
    // Frame numbers start at 0, so 0 selects the tiles of this first frame. The lower limit on the
    // count keeps the comparison from passing with hardly any blocks compared.
    EXPECT_GT(expectSameClassification(*gpu, *cpu, frame, 0), 300);
    EXPECT_EQ(gpu->tileAt(0, 0).type, KTPVVSEncoder::kTileFillBlack);
    EXPECT_EQ(gpu->tileAt(1, 0).type, KTPVVSEncoder::kTileFillWhite);
    EXPECT_EQ(gpu->tileAt(3, 0).type, KTPVVSEncoder::kTileBitmaskBW);
    EXPECT_EQ(gpu->tileAt(4, 0).type, KTPVVSEncoder::kTileBitmaskBW);
    EXPECT_EQ(gpu->tileAt(5, 0).type, KTPVVSEncoder::kTileBitmaskColor);
    EXPECT_EQ(gpu->tileAt(25, 0).type, KTPVVSEncoder::kTileFillColor);
    EXPECT_EQ(gpu->tileAt(0, 15).type, KTPVVSEncoder::kTileFillWhite);
    EXPECT_TRUE(isBlock(gpu->tileAt(6, 0).type));

    // An empty list goes with the first push and none with the later ones, so these frames
    // announce no change and only finish the pending tiles.
    encodeUntilComplete(gpu.get(), &gpuDecoder, frame, {});
    encodeUntilComplete(cpu.get(), &cpuDecoder, frame, {});
    // The kernel's quantiser truncates where the processor's rounds: on a
    // grainy picture that costs about a decibel.
    double gpuQuality = psnr(frame, gpuDecoder, 0, 0, frame.width, frame.height);
    double cpuQuality = psnr(frame, cpuDecoder, 0, 0, frame.width, frame.height);
    EXPECT_NEAR(gpuQuality, cpuQuality, 2.0);
    EXPECT_GT(gpuQuality, 35.0);
    // Fills and masks are exact.
    for (auto [column, row] : { std::pair { 0, 0 }, { 2, 0 }, { 4, 0 }, { 5, 0 }, { 25, 0 }, { 25, 2 }, { 1, 15 } }) {
        // The box shrinks for partial tiles, as psnr() does not clip: column 25 is 3 pixels wide
        // and row 15 is 5 high.
        int32_t w = std::min(8, frame.width - column * 8), h = std::min(8, frame.height - row * 8);
        EXPECT_EQ(psnr(frame, gpuDecoder, column * 8, row * 8, w, h), 99.0) << column << "," << row;
    }

    // A second frame over the whole screen changes only its middle: the
    // unchanged tiles of many colours stay as they were (the kernel's type
    // 10), unchanged solid tiles are sent again, and the changed ones agree
    // with the processor's.
    Frame second = frame;
    // The photo touches columns 8 to 16 of rows 5 to 11, 63 tiles, and the black square is tile
    // 17,5. The seed differs from the first picture's, which changes both waves and noise.
    second.photo(64, 40, 70, 50, 11);
    second.fill(136, 40, 8, 8, 0x000000);
    uint64_t frameNumber = 0;
    {
        // Frames so far, counted by the encoder's own idle frames.
        const KTPVVSEncoder::Tile& any = gpu->tileAt(0, 0);
        frameNumber = any.classifiedInFrame;
    }
    Bytes changed = encode(gpu.get(), surfaceSample(second, &all).get());
    ASSERT_TRUE(gpuDecoder.decode(changed.data(), changed.size())) << gpuDecoder.error();
    Bytes changedReference = encode(cpu.get(), surfaceSample(second, &all).get());
    ASSERT_TRUE(cpuDecoder.decode(changedReference.data(), changedReference.size())) << cpuDecoder.error();
    // Tile 10,7 covers pixels 80 to 87 by 56 to 63, well inside the changed area, so it must have
    // been classified in this frame and gives its number.
    uint64_t now = gpu->tileAt(10, 7).classifiedInFrame;
    EXPECT_GT(now, frameNumber);
    // Solid tiles outside the change carry the new number as well, because the kernel decides on a
    // fill before it looks at the previous frame.
    EXPECT_EQ(gpu->tileAt(0, 0).classifiedInFrame, now);
    EXPECT_EQ(gpu->tileAt(1, 0).classifiedInFrame, now);
    EXPECT_EQ(gpu->tileAt(2, 0).classifiedInFrame, now);
    EXPECT_EQ(gpu->tileAt(0, 15).classifiedInFrame, now);
    EXPECT_EQ(gpu->tileAt(0, 0).type, KTPVVSEncoder::kTileFillBlack);
    // These tiles are unchanged and not solid. They keep the number 0 of the first frame and stay
    // up to date, so a type 10 record neither replaces a tile nor marks it for sending.
    for (auto [column, row] : { std::pair { 3, 0 }, { 5, 0 }, { 6, 0 }, { 20, 10 }, { 25, 2 }, { 0, 8 } }) {
        EXPECT_EQ(gpu->tileAt(column, row).classifiedInFrame, 0u) << column << "," << row;
        EXPECT_EQ(gpu->tileAt(column, row).upToDate, 1) << column << "," << row;
    }
    EXPECT_EQ(gpu->tileAt(17, 5).type, KTPVVSEncoder::kTileFillBlack);
    // Only blocks that the kernel classified anew are counted, so at most the 63 tiles under the
    // new photo can contribute, not the rest of the frame.
    EXPECT_GT(expectSameClassification(*gpu, *cpu, second, now), 40);
    encodeUntilComplete(gpu.get(), &gpuDecoder, second, {});
    encodeUntilComplete(cpu.get(), &cpuDecoder, second, {});
    EXPECT_NEAR(psnr(second, gpuDecoder, 0, 0, second.width, second.height),
        psnr(second, cpuDecoder, 0, 0, second.width, second.height), 2.0);

    // A box of one tile still launches one work-group.
    Frame third = second;
    // The box of one pixel lies in tile 1,1. That tile is classified again, while its neighbour
    // 2,1 keeps the number of the first frame.
    third.set(9, 9, 0x00FFFF);
    Rects one = { { 9, 9, 1, 1 } };
    Bytes small = encode(gpu.get(), surfaceSample(third, &one).get());
    ASSERT_TRUE(gpuDecoder.decode(small.data(), small.size())) << gpuDecoder.error();
    VHostOpenCLFaults::lastLaunch(global, local);
    EXPECT_EQ(global[0], 1u);
    EXPECT_EQ(global[1], 64u);
    EXPECT_GT(gpu->tileAt(1, 1).classifiedInFrame, now);
    EXPECT_TRUE(isBlock(gpu->tileAt(1, 1).type));
    EXPECT_EQ(gpu->tileAt(2, 1).classifiedInFrame, 0u);
}

TEST_F(KTPVVSEncoderOpenCLTest, DesktopPicturesDecodeCloseToTheProcessorPath)
{
    // Fills and masks decode alike; blocks lose to the kernel's truncating
    // quantiser, the grey edges of text most (about 5 dB at factor 1, 7 dB
    // at factor 8 over this picture).
    const double gaps[2] = { 7.5, 5.5 };
    // The mode is also the index into gaps. Mode 0, which the debug text of a new encoder shows
    // with factor 8, gets the wider limit of 7.5 dB.
    for (int32_t mode : { 0, 1 }) {
        SCOPED_TRACE(mode);
        Frame frame = desktopFrame(333, 205, 7);
        Rects all = { { 0, 0, frame.width, frame.height } };
        VSmartPtr<KTPVVSEncoder> gpu = newEncoder(true);
        VSmartPtr<KTPVVSEncoder> cpu = newEncoder(false);
        gpu->setQualityMode(mode);
        cpu->setQualityMode(mode);
        KTPVVSTestDecoder gpuDecoder(frame.width, frame.height), cpuDecoder(frame.width, frame.height);
        encodeUntilComplete(gpu.get(), &gpuDecoder, frame, all);
        encodeUntilComplete(cpu.get(), &cpuDecoder, frame, all);
        ASSERT_TRUE(gpu->isOpenCLActive());
        double gpuQuality = psnr(frame, gpuDecoder, 0, 0, frame.width, frame.height);
        double cpuQuality = psnr(frame, cpuDecoder, 0, 0, frame.width, frame.height);
        // The check has one side only: the OpenCL picture may be better than the processor's by
        // any amount, and the next line sets a floor for it.
        EXPECT_LE(cpuQuality - gpuQuality, gaps[mode]);
        EXPECT_GT(gpuQuality, 30.0);
        // The text moves: the frames after it stay as close.
        Frame moved = desktopFrame(333, 205, 8);
        // The same encoders and decoders go on, so this covers changes against a previous frame:
        // the kernel now compares with the last image, and the decoders update the picture they
        // already hold.
        encodeUntilComplete(gpu.get(), &gpuDecoder, moved, all);
        encodeUntilComplete(cpu.get(), &cpuDecoder, moved, all);
        EXPECT_LE(psnr(moved, cpuDecoder, 0, 0, moved.width, moved.height)
                - psnr(moved, gpuDecoder, 0, 0, moved.width, moved.height),
            gaps[mode]);
    }
}

TEST_F(KTPVVSEncoderOpenCLTest, BoxesAreClippedToTheFrameAndOneBeyondItFails)
{
    Frame frame(40, 24);
    frame.photo(0, 0, 40, 24, 5);
    Rects all = { { 0, 0, 40, 24 } };
    VSmartPtr<KTPVVSEncoder> encoder = newEncoder(true);
    // This push sets OpenCL up and fixes the frame's size, which the direct calls to
    // encodeWithOpenCL below rely on.
    ASSERT_EQ(encoder->pushSample(surfaceSample(frame, &all).get(), 0), 0);
    VSmartPtr<VMediaSample> sample = surfaceSample(frame, nullptr);
    // Edges are exclusive: in a frame of 40 x 24 the last pixel is 39,23, so a box starting at x =
    // 40 or y = 24 has nothing left after clipping and returns -5.
    EXPECT_EQ(encoder->encodeWithOpenCL(sample.get(), 40, 0, 8, 8), -5);
    EXPECT_EQ(encoder->encodeWithOpenCL(sample.get(), 0, 24, 8, 8), -5);
    // Clipped: the box reaches 60 pixels beyond the frame.
    EXPECT_EQ(encoder->encodeWithOpenCL(sample.get(), 16, 8, 80, 80), 0);
    size_t global[2], local[2];
    VHostOpenCLFaults::lastLaunch(global, local);
    // From 16,8 the box is cut to 24 x 16 pixels, which is 3 x 2 tiles and fits one work-group.
    EXPECT_EQ(global[0], 1u);
}

TEST_F(KTPVVSEncoderOpenCLTest, FailedFramesDisableOpenCLWithMinus10115)
{
    Frame frame(32, 16);
    frame.photo(0, 0, 32, 16, 9);
    Rects all = { { 0, 0, 32, 16 } };
    // A payload without a surface.
    {
        VSmartPtr<KTPVVSEncoder> encoder = newEncoder(true);
        int64_t noSurface = logLinesHolding("no IOSurface in sample.");
        int64_t disabling = logLinesHolding("OpenCL processing failed, disabling.");
        EXPECT_EQ(encoder->pushSample(memorySample(frame, &all).get(), 0), -10115);
        EXPECT_EQ(encoder->pullSample(), nullptr);
        EXPECT_EQ(logLinesHolding("no IOSurface in sample."), noSurface + 1);
        EXPECT_EQ(logLinesHolding("OpenCL processing failed, disabling."), disabling + 1);
        // Two separate states: a failed frame withdraws the wish to use OpenCL, but what was set
        // up remains active.
        EXPECT_FALSE(encoder->shouldUseOpenCL());
        EXPECT_TRUE(encoder->isOpenCLActive());
    }
    // skip is the number of calls of that kind let through before the fault. A frame sets its
    // kernel arguments from 2 on, so a skip of 0 fails argument 2 and a skip of 8 fails argument
    // 10; arguments 0 and 1 belong to the set-up.
    struct Case {
        VHostOpenCLFaults::Call call;
        int32_t skip;
        const char* line;
    };
    const Case cases[] = {
        { VHostOpenCLFaults::CreateImage, 0, "clCreateImageFromIOSurface2DAPPLE error CL_OUT_OF_RESOURCES (-5)." },
        { VHostOpenCLFaults::SetKernelArg, 0, "clSetKernelArg(2) error CL_OUT_OF_RESOURCES (-5)." },
        { VHostOpenCLFaults::SetKernelArg, 8, "clSetKernelArg(10) error CL_OUT_OF_RESOURCES (-5)." },
        { VHostOpenCLFaults::EnqueueNDRangeKernel, 0, "clEnqueueNDRangeKernel error CL_OUT_OF_RESOURCES (-5)." },
        { VHostOpenCLFaults::WaitForEvents, 0, "clWaitForEvents error -5." },
        { VHostOpenCLFaults::ReleaseEvent, 0, "clReleaseEvent error -5." },
        { VHostOpenCLFaults::EnqueueMapBuffer, 0, "clEnqueueMapBuffer error CL_OUT_OF_RESOURCES (-5)." },
        { VHostOpenCLFaults::EnqueueUnmapMemObject, 0, "clEnqueueUnmapMemObject error CL_OUT_OF_RESOURCES (-5)." },
        { VHostOpenCLFaults::ReleaseMemObject, 0, "clReleaseMemObject error CL_OUT_OF_RESOURCES (-5)." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        VSmartPtr<KTPVVSEncoder> encoder = newEncoder(true);
        KTPVVSTestDecoder decoder(32, 16);
        // A good frame comes first, so the set-up is over when the fault is armed and the fault
        // hits a call made for a frame.
        Bytes first = encode(encoder.get(), surfaceSample(frame, &all).get());
        ASSERT_TRUE(decoder.decode(first.data(), first.size())) << decoder.error();
        // The number of live images before the failing frame. It must be the same afterwards, so
        // each error path has to release the images it created.
        int64_t images = VHostOpenCLFaults::liveImages();
        int64_t before = logLinesHolding(c.line);
        VHostOpenCLFaults::failCall(c.call, CL_OUT_OF_RESOURCES, c.skip);
        Frame changed = frame;
        changed.fill(0, 0, 32, 16, 0x123456);
        EXPECT_EQ(encoder->pushSample(surfaceSample(changed, &all).get(), 0), -10115);
        EXPECT_EQ(encoder->pullSample(), nullptr);
        EXPECT_EQ(logLinesHolding(c.line), before + 1);
        EXPECT_FALSE(encoder->shouldUseOpenCL());
        EXPECT_TRUE(encoder->isOpenCLActive());
        EXPECT_EQ(VHostOpenCLFaults::liveImages(), images);
        // Cleared before the next push, which must succeed on the same encoder.
        VHostOpenCLFaults::reset();
        // OpenCL stays active in this encoder, and the next frame goes through.
        Bytes next = encode(encoder.get(), surfaceSample(changed, &all).get());
        ASSERT_TRUE(decoder.decode(next.data(), next.size())) << decoder.error();
        // Tile 3,1 is the last of the 4 x 2 tiles. Its solid colour replaces the photo, so the
        // frame after the failure was really classified. The kernel reports a fill even for an
        // unchanged tile, so this holds whichever frame it compares with.
        EXPECT_EQ(encoder->tileAt(3, 1).type, KTPVVSEncoder::kTileFillColor);
    }
}

TEST_F(KTPVVSEncoderOpenCLTest, RefusedSetUpFailsInitialisationWithMinus10115)
{
    // Here the fault is armed before the encoder's first push, so it hits the set-up. As above,
    // skip lets earlier calls of the same kind through: SetKernelArg with 1 fails the second
    // argument, CreateBuffer with 1 the second buffer.
    struct Case {
        VHostOpenCLFaults::Call call;
        int32_t skip;
        const char* line;
    };
    const Case cases[] = {
        { VHostOpenCLFaults::MainDisplayDevice, 0, "clGetGLContextInfoAPPLE error CL_DEVICE_NOT_AVAILABLE (-2)." },
        { VHostOpenCLFaults::CallCount, 0, "no suitable device." },
        { VHostOpenCLFaults::CreateContext, 0, "clCreateContext error CL_DEVICE_NOT_AVAILABLE (-2)." },
        { VHostOpenCLFaults::GetDeviceInfo, 0, "clGetDeviceInfo error -2." },
        { VHostOpenCLFaults::GetDeviceInfo, 14, "clGetDeviceInfo error -2." },
        { VHostOpenCLFaults::CreateCommandQueue, 0, "clCreateCommandQueue error CL_DEVICE_NOT_AVAILABLE (-2)." },
        { VHostOpenCLFaults::CreateProgramWithSource, 0,
            "clCreateProgramWithSource error CL_DEVICE_NOT_AVAILABLE (-2)." },
        { VHostOpenCLFaults::BuildProgram, 0, "clBuildProgram error CL_DEVICE_NOT_AVAILABLE (-2)." },
        { VHostOpenCLFaults::GetProgramBuildInfo, 1, "clGetProgramBuildInfo error CL_DEVICE_NOT_AVAILABLE (-2)." },
        { VHostOpenCLFaults::CreateKernel, 0, "clCreateKernel error CL_DEVICE_NOT_AVAILABLE (-2)." },
        { VHostOpenCLFaults::SetKernelArg, 1, "clSetKernelArg error -2." },
        { VHostOpenCLFaults::CreateBuffer, 0, "clCreateBuffer error CL_DEVICE_NOT_AVAILABLE (-2)." },
        { VHostOpenCLFaults::CreateBuffer, 1, "clCreateBuffer error CL_DEVICE_NOT_AVAILABLE (-2)." },
        { VHostOpenCLFaults::EnqueueWriteBuffer, 0, "clEnqueueWriteBuffer error CL_DEVICE_NOT_AVAILABLE (-2)." },
    };
    Frame frame(24, 16);
    frame.photo(0, 0, 24, 16, 2);
    frame.fill(0, 0, 8, 8, 0xFFFFFF);
    Rects all = { { 0, 0, 24, 16 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // CallCount names no call that could fail. The table uses it to mark the case in which all
        // devices are hidden and the set-up finds none.
        if (c.call == VHostOpenCLFaults::CallCount)
            VHostOpenCLFaults::hideDevices(true);
        else
            VHostOpenCLFaults::failCall(c.call, CL_DEVICE_NOT_AVAILABLE, c.skip);
        int64_t before = logLinesHolding(c.line);
        int64_t failed = logLinesHolding("OpenCL initialization failed.");
        VSmartPtr<KTPVVSEncoder> encoder = newEncoder(true);
        // The frame that triggers the set-up is lost: the push returns the error instead of
        // falling back to the processor at once.
        EXPECT_EQ(encoder->pushSample(surfaceSample(frame, &all).get(), 0), -10115);
        EXPECT_EQ(logLinesHolding(c.line), before + 1);
        EXPECT_EQ(logLinesHolding("OpenCL initialization failed."), failed + 1);
        // Unlike a failed frame, a failed set-up leaves OpenCL inactive, while the encoder itself
        // counts as initialised and can go on.
        EXPECT_FALSE(encoder->isOpenCLActive());
        EXPECT_TRUE(encoder->isInitialized());
        VHostOpenCLFaults::reset();
        // Later frames are coded on the processor.
        KTPVVSTestDecoder decoder(24, 16);
        Bytes out = encode(encoder.get(), surfaceSample(frame, &all).get());
        ASSERT_TRUE(decoder.decode(out.data(), out.size())) << decoder.error();
        // The white square is checked twice, in the decoded stream and in the encoder's own tile,
        // so the bytes sent agree with the state kept.
        EXPECT_EQ(decoder.typeAt(0, 0), KTPVVSEncoder::kTileFillWhite);
        EXPECT_EQ(encoder->tileAt(0, 0).type, KTPVVSEncoder::kTileFillWhite);
    }
}

TEST_F(KTPVVSEncoderOpenCLTest, RecordsOfUnknownTypesFailAndOnlyTheBoxIsRead)
{
    Frame frame(24, 16);
    frame.photo(0, 0, 24, 16, 4);
    Rects all = { { 0, 0, 24, 16 } };
    VSmartPtr<KTPVVSEncoder> encoder = newEncoder(true);
    // The push creates the grid of 3 x 2 tiles that readTileRecords fills; its box is counted in
    // tiles, not pixels.
    ASSERT_EQ(encoder->pushSample(surfaceSample(frame, &all).get(), 0), 0);
    // Two records written by hand in the kernel's layout: the type in byte 0, the colour in bytes
    // 1 to 3, and the second record starting at byte 390.
    std::vector<uint8_t> records(2 * 390, 0);
    records[0] = KTPVVSEncoder::kTileFillColor;
    records[1] = 1;
    records[2] = 2;
    records[3] = 3;
    records[390] = KTPVVSEncoder::kTileSkip;
    // A copy, not a reference, so that the tile can be compared after the call.
    KTPVVSEncoder::Tile before = encoder->tileAt(2, 1);
    ASSERT_EQ(encoder->readTileRecords(records.data(), 1, 1, 2, 1), 0);
    EXPECT_EQ(encoder->tileAt(1, 1).type, KTPVVSEncoder::kTileFillColor);
    // The payload starts after the type byte, so its byte 2 is byte 3 of the record.
    EXPECT_EQ(encoder->tileAt(1, 1).payload.bytes[2], 3);
    EXPECT_EQ(encoder->tileAt(1, 1).upToDate, 0);
    // The skip record for tile 2,1 must leave both its type and its state as they were.
    EXPECT_EQ(encoder->tileAt(2, 1).type, before.type);
    EXPECT_EQ(encoder->tileAt(2, 1).upToDate, before.upToDate);
    // A box beyond the grid is refused before anything is read.
    EXPECT_EQ(encoder->readTileRecords(records.data(), 2, 1, 2, 1), -5);
    // The kernel writes the types 0 to 4, 7 and 10. The list takes the gaps between them, the
    // number just above and the largest byte.
    for (uint8_t type : { 5, 6, 8, 9, 11, 255 }) {
        records[0] = type;
        std::string line = "assert: @0:0, unknown OpenCL tileType: " + std::to_string(type) + ".";
        int64_t count = logLinesHolding(line.c_str());
        EXPECT_EQ(encoder->readTileRecords(records.data(), 0, 0, 1, 1), -1) << int32_t(type);
        EXPECT_EQ(logLinesHolding(line.c_str()), count + 1);
    }
}

TEST(KTPVVSOpenCLErrorNameTest, StandardNamesRangesAndGaps)
{
    // The Direct3D 11 codes are written as numbers, since their constants come from an extension
    // header of their own.
    const std::pair<int32_t, const char*> named[] = { { CL_SUCCESS, "CL_SUCCESS" },
        { CL_DEVICE_NOT_FOUND, "CL_DEVICE_NOT_FOUND" }, { CL_BUILD_PROGRAM_FAILURE, "CL_BUILD_PROGRAM_FAILURE" },
        { CL_MISALIGNED_SUB_BUFFER_OFFSET, "CL_MISALIGNED_SUB_BUFFER_OFFSET" },
        { CL_KERNEL_ARG_INFO_NOT_AVAILABLE, "CL_KERNEL_ARG_INFO_NOT_AVAILABLE" },
        { CL_INVALID_VALUE, "CL_INVALID_VALUE" }, { CL_INVALID_HOST_PTR, "CL_INVALID_HOST_PTR" },
        { CL_INVALID_KERNEL_ARGS, "CL_INVALID_KERNEL_ARGS" }, { CL_INVALID_GL_OBJECT, "CL_INVALID_GL_OBJECT" },
        { CL_INVALID_GLOBAL_WORK_SIZE, "CL_INVALID_GLOBAL_WORK_SIZE" },
        { CL_INVALID_LINKER_OPTIONS, "CL_INVALID_LINKER_OPTIONS" },
        { CL_INVALID_DEVICE_PARTITION_COUNT, "CL_INVALID_DEVICE_PARTITION_COUNT" },
        { -1006, "CL_INVALID_D3D11_DEVICE" }, { -1007, "CL_INVALID_D3D11_RESOURCE" },
        { -1008, "CL_INVALID_D3D11_RESOURCE_ALREADY_ACQUIRED" }, { -1009, "CL_INVALID_D3D11_RESOURCE_NOT_ACQUIRED" } };
    for (auto [code, name] : named)
        EXPECT_STREQ(openCLErrorName(code), name) << code;
    // Every code of the two ranges has a name of its own.
    for (int32_t code = 0; code >= -68; --code) {
        std::string name = openCLErrorName(code);
        // Codes -20 to -29 lie between the two ranges and have no name; the loop covers both
        // ranges and the gap, from 0 down to -68.
        bool gap = code <= -20 && code >= -29;
        EXPECT_EQ(name == "CL_UNKNOWN_ERROR_CODE", gap) << code;
        if (!gap) {
            EXPECT_EQ(name.rfind("CL_", 0), 0u) << code;
        }
    }
    // Neighbours of the named codes: 1 and -69 beside the ranges, -1005 and -1010 beside the
    // Direct3D ones. INT32_MIN matters because negating it overflows, so a lookup must check the
    // range before turning a code into an index.
    for (int32_t code : { 1, -69, -1000, -1005, -1010, -10115, INT32_MIN, INT32_MAX })
        EXPECT_STREQ(openCLErrorName(code), "CL_UNKNOWN_ERROR_CODE") << code;
}

}
