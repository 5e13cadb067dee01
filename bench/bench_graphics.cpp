/*
 * Measures image coding and pixel operations, each as the same job done by the project's classes
 * and by a well-known library. The coding and scaling cases share one synthetic screenshot, drawn
 * on first use; the decoders on both sides read the same encoded bytes of it. The copies read
 * repeatable noise and write to a bitmap cleared in advance. Inputs, handles and targets are
 * mostly prepared before the timed loop, so a case that creates something inside the loop counts
 * that as part of its work.
 */
#include "media/graphics/VBitmapCanvas.h"
#include "media/graphics/VBitmapGeneric.h"
#include "media/graphics/VImageDecoder.h"
#include "media/graphics/VImageEncoderQuartz.h"

#include "foundation/containers/VData.h"

#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <pixman.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <random>
#include <vector>

// The graphics library beside the libraries a viewer or a screenshot would
// otherwise call: 1920 x 1080 screenshots decoded and encoded as PNG (beside
// libpng) and as JPEG at 0.7 (beside TurboJPEG), and canvas fills, byte-order
// and 16-to-32-bit copies and a 1080p to 720p scaled copy beside pixman and
// libyuv.

namespace {

// Every source is this size, and the raw buffers and strides below are computed from it.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A screenshot-like picture in "BGRA32": flat panels, gradients, and small
// noisy areas standing for text and icons.
VSmartPtr<VBitmapGeneric> screenshot()
{
    // Drawn once and then shared: callers receive a pointer to the same bitmap, so none of them
    // may draw into it.
    static VSmartPtr<VBitmapGeneric> bitmap = [] {
        VSmartPtr<VBitmapGeneric> b = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatBGRA32);
        b->setSize(kWidth, kHeight);
        VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(b.get());
        canvas->fillRect(0xFFEEEEEEu, VIntRect { 0, 0, kWidth, kHeight });
        // A gradient of 60 one-pixel rows in which red and green rise together: row 0 is
        // 0xFF304050 and row 59 is 0xFF6B7B50.
        for (int y = 0; y < 60; ++y)
            canvas->fillRect(0xFF000000u | uint32_t(0x30 + y) << 16 | uint32_t(0x40 + y) << 8 | 0x50, VIntRect { 0, y, kWidth, 1 });
        // The fixed seed gives the same picture in every process, so timings of separate runs
        // compare like with like.
        std::mt19937 random(3);
        for (int i = 0; i < 40; ++i) {
            // Panels may reach past the picture: x 1699 with width 499 ends at 2198, beyond 1920.
            // The drawing therefore relies on fillRect to clip.
            int64_t x = random() % 1700, y = 80 + random() % 900, w = 100 + random() % 400, h = 40 + random() % 300;
            canvas->fillRect(0xFF000000u | (random() & 0xFFFFFF), VIntRect { x, y, w, h });
            // Rows of small dark bars every 14 pixels, inset by 8 from the panel's edges. Bars are
            // 1 or 2 wide and 8 to 10 high, and about a third of the places stay blank, which
            // gives the coders irregular detail.
            for (int64_t ty = y + 8; ty < y + h - 8; ty += 14)
                for (int64_t tx = x + 8; tx < x + w - 8; tx += 2 + random() % 6)
                    if (random() % 3)
                        canvas->fillRect(0xFF202020u, VIntRect { tx, ty, int64_t(1 + random() % 2), int64_t(8 + random() % 3) });
        }
        return b;
    }();
    return bitmap;
}

// Produces the input for the decoding cases with the project's own encoder, whichever library then
// decodes it.
std::vector<uint8_t> encodedScreenshot(VImageEncoderType type)
{
    VSmartPtr<VImageEncoderQuartz> encoder = new VImageEncoderQuartz;
    (void)encoder->setType(type);
    VSmartPtr<VMutableData> out = VMutableData::data();
    (void)encoder->encodeBitmap(screenshot().get(), out.get());
    // Copied out because the data object is released on return.
    return std::vector<uint8_t>(out->bytes(), out->bytes() + out->length());
}

// The callers ask for this before their loops, so drawing and encoding the picture are not timed.
const std::vector<uint8_t>& pngScreenshot()
{
    static std::vector<uint8_t> bytes = encodedScreenshot(kVImageEncoderTypePNG);
    return bytes;
}

const std::vector<uint8_t>& jpegScreenshot()
{
    static std::vector<uint8_t> bytes = encodedScreenshot(kVImageEncoderTypeJPEG);
    return bytes;
}

// Shared by PNG and JPEG: no type is passed in, so the decoder has to tell the format from the
// bytes. The one bitmap is decoded into again on each pass.
void decodeOurs(benchmark::State& state, const std::vector<uint8_t>& bytes)
{
    VSmartPtr<VData> data = VData::dataWithBytes(bytes.data(), bytes.size());
    VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatBGRA32);
    for (auto _ : state) {
        if (VImageDecoder::decodeImage(data.get(), bitmap.get()) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(bitmap->pixels());
    }
}

void pngDecodeOurs(benchmark::State& state)
{
    decodeOurs(state, pngScreenshot());
}

void pngDecodeLibpng(benchmark::State& state)
{
    const std::vector<uint8_t>& bytes = pngScreenshot();
    // Four bytes per pixel without row padding: 1920 x 1080 x 4 = 8294400 bytes.
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    for (auto _ : state) {
        png_image image;
        // The simplified libpng interface requires a zeroed structure with the version set before
        // the first call.
        memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        png_image_begin_read_from_memory(&image, bytes.data(), bytes.size());
        // Set after the header is read, since that step fills in the file's own format; this value
        // asks for the same byte order as the project's bitmap.
        image.format = PNG_FORMAT_BGRA;
        // A row stride of 0 stands for tightly packed rows, which matches the size of the vector.
        // Finishing also releases what libpng allocated for the image.
        if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pixels.data());
    }
}

// The encoder is reused, while each pass gets a new output object, so growing the output is part
// of the time, as it is in the libpng case.
void encodeOurs(benchmark::State& state, VImageEncoderType type)
{
    VSmartPtr<VImageEncoderQuartz> encoder = new VImageEncoderQuartz;
    (void)encoder->setType(type);
    VSmartPtr<VBitmapGeneric> bitmap = screenshot();
    for (auto _ : state) {
        VSmartPtr<VMutableData> out = VMutableData::data();
        if (encoder->encodeBitmap(bitmap.get(), out.get()) != 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out->bytes());
    }
}

void pngEncodeOurs(benchmark::State& state)
{
    encodeOurs(state, kVImageEncoderTypePNG);
}

// libpng calls this repeatedly with pieces of the file; the vector is the pointer registered
// through png_set_write_fn.
void appendPNG(png_structp png, png_bytep bytes, size_t count)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), bytes, bytes + count);
}

void pngEncodeLibpng(benchmark::State& state)
{
    VSmartPtr<VBitmapGeneric> bitmap = screenshot();
    // libpng takes an array of row pointers, so the bitmap's rows may be padded. They point into
    // the bitmap, which has to stay alive during the loop.
    std::vector<png_bytep> rows(kHeight);
    for (int y = 0; y < kHeight; ++y)
        rows[size_t(y)] = bitmap->rowAddress(y);
    for (auto _ : state) {
        std::vector<uint8_t> out;
        // A write structure serves a single image, so it is made and destroyed on every pass.
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_write_fn(png, &out, appendPNG, nullptr);
        png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
            PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        // The rows are in blue-first order, while PNG stores red first; libpng swaps them as it
        // writes. This must be set before the image is written.
        png_set_bgr(png);
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        benchmark::DoNotOptimize(out.data());
    }
}

void jpegDecodeOurs(benchmark::State& state)
{
    decodeOurs(state, jpegScreenshot());
}

void jpegDecodeTurbo(benchmark::State& state)
{
    const std::vector<uint8_t>& bytes = jpegScreenshot();
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    // One handle serves all passes, which leaves its creation out of the timing.
    tjhandle handle = tjInitDecompress();
    for (auto _ : state) {
        // The pitch of 0 means packed rows of width times four bytes, as the vector is laid out.
        if (tjDecompress2(handle, bytes.data(), bytes.size(), pixels.data(), kWidth, 0, kHeight, TJPF_BGRA, 0) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pixels.data());
    }
    tjDestroy(handle);
}

void jpegEncodeOurs(benchmark::State& state)
{
    encodeOurs(state, kVImageEncoderTypeJPEG);
}

void jpegEncodeTurbo(benchmark::State& state)
{
    VSmartPtr<VBitmapGeneric> bitmap = screenshot();
    tjhandle handle = tjInitCompress();
    for (auto _ : state) {
        // A null pointer and a zero size let TurboJPEG allocate the output. The variables are
        // reset on each pass because the buffer is freed at its end.
        unsigned char* out = nullptr;
        unsigned long size = 0;
        // Quality 70 with chroma halved in both directions. The bitmap's own row length is passed,
        // so padding would be skipped correctly.
        if (tjCompress2(handle, bitmap->pixels(), kWidth, int(bitmap->bytesPerRow()), kHeight, TJPF_BGRA, &out, &size,
                TJSAMP_420, 70, 0) != 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out);
        tjFree(out);
    }
    tjDestroy(handle);
}

// Canvas pixel work.

VSmartPtr<VBitmapGeneric> target(VBitmapFormat format, int width = kWidth, int height = kHeight)
{
    VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithFormat(format);
    bitmap->setSize(width, height);
    // Writing the whole buffer here brings its memory in before the loop, so the first pass is not
    // charged for page faults.
    memset(bitmap->pixels(), 0, size_t(bitmap->byteCount()));
    return bitmap;
}

// Wraps the bitmap's memory without copying it, so the bitmap must outlive the image. The caller
// names the pixel format, which has to match the bitmap's layout.
pixman_image_t* pixmanOver(VBitmap* bitmap, pixman_format_code_t format)
{
    VIntSize size = bitmap->size();
    return pixman_image_create_bits(format, int(size.width), int(size.height),
        reinterpret_cast<uint32_t*>(bitmap->pixels()), int(bitmap->bytesPerRow()));
}

void fillOurs(benchmark::State& state)
{
    VSmartPtr<VBitmapGeneric> bitmap = target(kVBitmapFormatBGRA32);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(bitmap.get());
    uint32_t colour = 0;
    for (auto _ : state) {
        // The colour changes on each pass, so no fill repeats the one before; the top byte keeps
        // it opaque.
        canvas->fillRect(0xFF000000u | ++colour, VIntRect { 0, 0, kWidth, kHeight });
        benchmark::DoNotOptimize(bitmap->pixels());
    }
}

void fillPixman(benchmark::State& state)
{
    VSmartPtr<VBitmapGeneric> bitmap = target(kVBitmapFormatBGRA32);
    uint32_t colour = 0;
    for (auto _ : state) {
        // pixman counts this stride in 32-bit words, hence the division by 4: a row of 7680 bytes
        // is 1920 words.
        pixman_fill(reinterpret_cast<uint32_t*>(bitmap->pixels()), int(bitmap->bytesPerRow() / 4), 32, 0, 0, kWidth,
            kHeight, 0xFF000000u | ++colour);
        benchmark::DoNotOptimize(bitmap->pixels());
    }
}

// The fixed seed gives each library the same bytes for a given size, noise without runs that could
// favour a shortcut.
std::vector<uint8_t> sourcePixels(size_t bytes)
{
    std::vector<uint8_t> pixels(bytes);
    std::mt19937 random(5);
    for (uint8_t& byte : pixels)
        byte = uint8_t(random());
    return pixels;
}

void swapOurs(benchmark::State& state)
{
    std::vector<uint8_t> source = sourcePixels(size_t(kWidth) * kHeight * 4);
    VSmartPtr<VBitmapGeneric> bitmap = target(kVBitmapFormatBGRA32);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(bitmap.get());
    for (auto _ : state) {
        // The source rows are packed, so the stride is 1920 x 4 = 7680 bytes; the target's stride
        // is the canvas's concern.
        canvas->drawPixelsRGBA32(source.data(), kWidth, kHeight, kWidth * 4, 0, 0);
        benchmark::DoNotOptimize(bitmap->pixels());
    }
}

void swapLibyuv(benchmark::State& state)
{
    std::vector<uint8_t> source = sourcePixels(size_t(kWidth) * kHeight * 4);
    VSmartPtr<VBitmapGeneric> bitmap = target(kVBitmapFormatBGRA32);
    for (auto _ : state) {
        // libyuv names formats by the 32-bit word on a little-endian machine, so ABGR is R, G, B,
        // A in memory and ARGB is B, G, R, A.
        libyuv::ABGRToARGB(source.data(), kWidth * 4, bitmap->pixels(), int(bitmap->bytesPerRow()), kWidth, kHeight);
        benchmark::DoNotOptimize(bitmap->pixels());
    }
}

void swapPixman(benchmark::State& state)
{
    std::vector<uint8_t> source = sourcePixels(size_t(kWidth) * kHeight * 4);
    VSmartPtr<VBitmapGeneric> bitmap = target(kVBitmapFormatBGRA32);
    // pixman also names the word from its high byte down, so this is the R, G, B, A byte order on
    // a little-endian machine.
    pixman_image_t* from = pixman_image_create_bits(PIXMAN_a8b8g8r8, kWidth, kHeight,
        reinterpret_cast<uint32_t*>(source.data()), kWidth * 4);
    pixman_image_t* to = pixmanOver(bitmap.get(), PIXMAN_a8r8g8b8);
    for (auto _ : state) {
        // The SRC operator replaces the target. With OVER, the random alpha values would cause
        // blending and make this a different job from the other two.
        pixman_image_composite32(PIXMAN_OP_SRC, from, nullptr, to, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
        benchmark::DoNotOptimize(bitmap->pixels());
    }
    // Drops the pixman wrappers only; the pixels belong to the vector and the bitmap.
    pixman_image_unref(from);
    pixman_image_unref(to);
}

void expandOurs(benchmark::State& state)
{
    // Two bytes per pixel, 4147200 in total. Every 16-bit value is a valid RGB565 pixel, so plain
    // noise will do.
    std::vector<uint8_t> source = sourcePixels(size_t(kWidth) * kHeight * 2);
    VSmartPtr<VBitmapGeneric> bitmap = target(kVBitmapFormatBGRA32);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(bitmap.get());
    for (auto _ : state) {
        canvas->drawPixelsRGB565(source.data(), kWidth, kHeight, kWidth * 2, 0, 0);
        benchmark::DoNotOptimize(bitmap->pixels());
    }
}

void expandLibyuv(benchmark::State& state)
{
    std::vector<uint8_t> source = sourcePixels(size_t(kWidth) * kHeight * 2);
    VSmartPtr<VBitmapGeneric> bitmap = target(kVBitmapFormatBGRA32);
    for (auto _ : state) {
        // As in the swap case, ARGB here means blue first in memory, the layout of the target.
        libyuv::RGB565ToARGB(source.data(), kWidth * 2, bitmap->pixels(), int(bitmap->bytesPerRow()), kWidth, kHeight);
        benchmark::DoNotOptimize(bitmap->pixels());
    }
}

void expandPixman(benchmark::State& state)
{
    std::vector<uint8_t> source = sourcePixels(size_t(kWidth) * kHeight * 2);
    VSmartPtr<VBitmapGeneric> bitmap = target(kVBitmapFormatBGRA32);
    // The stride is in bytes here, 1920 x 2 = 3840, unlike the word count that pixman_fill takes.
    pixman_image_t* from = pixman_image_create_bits(PIXMAN_r5g6b5, kWidth, kHeight,
        reinterpret_cast<uint32_t*>(source.data()), kWidth * 2);
    pixman_image_t* to = pixmanOver(bitmap.get(), PIXMAN_a8r8g8b8);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, from, nullptr, to, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
        benchmark::DoNotOptimize(bitmap->pixels());
    }
    pixman_image_unref(from);
    pixman_image_unref(to);
}

void scaleOurs(benchmark::State& state)
{
    VSmartPtr<VBitmapGeneric> source = screenshot();
    VSmartPtr<VBitmapGeneric> bitmap = target(kVBitmapFormatBGRA32, 1280, 720);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(bitmap.get());
    for (auto _ : state) {
        // Takes the whole source to the whole target, two thirds of the size in both directions.
        canvas->drawBitmapScaled(source.get(), VIntRect { 0, 0, kWidth, kHeight }, VIntRect { 0, 0, 1280, 720 });
        benchmark::DoNotOptimize(bitmap->pixels());
    }
}

void scaleLibyuv(benchmark::State& state)
{
    VSmartPtr<VBitmapGeneric> source = screenshot();
    VSmartPtr<VBitmapGeneric> bitmap = target(kVBitmapFormatBGRA32, 1280, 720);
    for (auto _ : state) {
        // The filter is bilinear, as in the pixman case; another one would change both the cost
        // and the result.
        libyuv::ARGBScale(source->pixels(), int(source->bytesPerRow()), kWidth, kHeight, bitmap->pixels(),
            int(bitmap->bytesPerRow()), 1280, 720, libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(bitmap->pixels());
    }
}

void scalePixman(benchmark::State& state)
{
    VSmartPtr<VBitmapGeneric> source = screenshot();
    VSmartPtr<VBitmapGeneric> bitmap = target(kVBitmapFormatBGRA32, 1280, 720);
    pixman_image_t* from = pixmanOver(source.get(), PIXMAN_a8r8g8b8);
    pixman_image_t* to = pixmanOver(bitmap.get(), PIXMAN_a8r8g8b8);
    pixman_transform_t transform;
    // pixman's transform leads from target to source coordinates, so shrinking needs the factor
    // 1920 / 1280 = 1.5 and not 2 / 3. Target pixel 100 is thus read near source pixel 150.
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(double(kWidth) / 1280),
        pixman_double_to_fixed(double(kHeight) / 720));
    // The transform and filter belong to the wrapper, so the shared screenshot itself is unchanged
    // for later cases.
    pixman_image_set_transform(from, &transform);
    pixman_image_set_filter(from, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    for (auto _ : state) {
        // The size given is that of the target; the transform decides how much of the source it
        // covers.
        pixman_image_composite32(PIXMAN_OP_SRC, from, nullptr, to, 0, 0, 0, 0, 0, 0, 1280, 720);
        benchmark::DoNotOptimize(bitmap->pixels());
    }
    pixman_image_unref(from);
    pixman_image_unref(to);
}

}

// The text before the colon is the same for all contenders at one job, so their lines can be
// matched in the output.
BENCHMARK(pngDecodeOurs)->Name("PNGDecode1080p:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(pngDecodeLibpng)->Name("PNGDecode1080p:libpng")->Unit(benchmark::kMillisecond);
BENCHMARK(pngEncodeOurs)->Name("PNGEncode1080p:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(pngEncodeLibpng)->Name("PNGEncode1080p:libpng")->Unit(benchmark::kMillisecond);
BENCHMARK(jpegDecodeOurs)->Name("JPEGDecode1080p:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(jpegDecodeTurbo)->Name("JPEGDecode1080p:turbojpeg")->Unit(benchmark::kMillisecond);
BENCHMARK(jpegEncodeOurs)->Name("JPEGEncode1080pQ70:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(jpegEncodeTurbo)->Name("JPEGEncode1080pQ70:turbojpeg")->Unit(benchmark::kMillisecond);
BENCHMARK(fillOurs)->Name("Fill1080p:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(fillPixman)->Name("Fill1080p:pixman")->Unit(benchmark::kMillisecond);
BENCHMARK(swapOurs)->Name("RGBAToBGRA1080p:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(swapPixman)->Name("RGBAToBGRA1080p:pixman")->Unit(benchmark::kMillisecond);
BENCHMARK(swapLibyuv)->Name("RGBAToBGRA1080p:libyuv")->Unit(benchmark::kMillisecond);
BENCHMARK(expandOurs)->Name("RGB565To32_1080p:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(expandPixman)->Name("RGB565To32_1080p:pixman")->Unit(benchmark::kMillisecond);
BENCHMARK(expandLibyuv)->Name("RGB565To32_1080p:libyuv")->Unit(benchmark::kMillisecond);
BENCHMARK(scaleOurs)->Name("Scale1080pTo720p:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(scalePixman)->Name("Scale1080pTo720p:pixman")->Unit(benchmark::kMillisecond);
BENCHMARK(scaleLibyuv)->Name("Scale1080pTo720p:libyuv")->Unit(benchmark::kMillisecond);
