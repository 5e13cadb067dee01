// The screen codec on a desktop clip beside x264, and its entropy coding
// beside libjpeg's Huffman pass. The clip is synthesised with cairo at bench
// time (1920 x 1080: a wallpaper picture, an editor window whose text is
// typed and then scrolls, a picture window dragged across), with the
// changed rectangles of every frame, as the screen capture reports them.
// The codec's OpenCL path runs beside its processor path on the same frames,
// delivered in surfaces as the capture delivers them.
#include "Engine/KTP/Codecs/VVSEncoder/KTPVVSEncoder.h"
#include "Engine/KTP/Codecs/VVSEncoder/KTPVVSEncoder_Huffman.h"
#include "foundation/runtime/bitstream/VBitStreamWriter.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "host/IOSurface/VHostIOSurface.h"
#include "media/apple/VMediaSampleBufferApple.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"
#include "media/core/VSampleInfoRects.h"
#include "testing/codecs/KTPVVSTestDecoder.h"

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <libyuv.h>
#include <x264.h>
extern "C" {
#include <libavcodec/avcodec.h>
}
#include <cstdio>
#include <jpeglib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// These sizes reach into cairo, libyuv, x264 and the test decoder, and the scene's coordinates are
// written for this screen. Tightly packed 32-bit rows take 1920 * 4 = 7680 bytes, so a frame is
// 7680 * 1080 = 8,294,400 bytes.
constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr int32_t kFrames = 30;
constexpr int32_t kStride = kWidth * 4;

// Two parallel lists: rects[f] holds what changed between frames[f - 1] and frames[f], and
// rects[0] covers the whole screen because nothing comes before it. An entry added to one list
// needs its partner in the other.
struct Clip {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::vector<VIntRect>> rects;
};

// Fills a rectangle with a three-stop gradient and scatters 40 half-transparent discs on it. The
// phase tints the first stop and seeds the generator (1.0 gives seed 100, 2.0 gives 200), so the
// same phase draws the same pattern on each call. That keeps the wallpaper still from frame to
// frame and lets the dragged picture keep its content.
void drawPicture(cairo_t* cr, double x, double y, double w, double h, double phase)
{
    cairo_pattern_t* gradient = cairo_pattern_create_linear(x, y, x + w, y + h);
    cairo_pattern_add_color_stop_rgb(gradient, 0, 0.15, 0.35 + 0.1 * std::sin(phase), 0.6);
    cairo_pattern_add_color_stop_rgb(gradient, 0.5, 0.85, 0.55, 0.25);
    cairo_pattern_add_color_stop_rgb(gradient, 1, 0.2, 0.6, 0.3);
    cairo_rectangle(cr, x, y, w, h);
    cairo_set_source(cr, gradient);
    cairo_fill(cr);
    // The context holds its own reference to the pattern as its source, so ours can go here.
    cairo_pattern_destroy(gradient);
    std::mt19937 random(uint32_t(phase * 100));
    for (int32_t i = 0; i < 40; ++i) {
        // Centres fall inside the rectangle and radii run from 5 to 44 pixels, which gives the
        // codec curved, blended edges as well as smooth gradient.
        cairo_arc(cr, x + (random() % int32_t(w)), y + (random() % int32_t(h)), 5 + random() % 40, 0, 2 * M_PI);
        cairo_set_source_rgba(cr, (random() % 100) / 100.0, (random() % 100) / 100.0, (random() % 100) / 100.0, 0.5);
        cairo_fill(cr);
    }
}

// Desktop, editor window (text from line first), picture window at (px, py).
void drawScene(uint8_t* pixels, int32_t typed, int32_t firstLine, int32_t px, int32_t py)
{
    // Cairo draws straight into the caller's memory, so pixels must hold kStride * kHeight bytes
    // and outlive the surface. RGB24 is a 32-bit format whose top byte is unused; on a
    // little-endian machine the bytes lie as B, G, R, x, the order libyuv calls ARGB.
    cairo_surface_t* surface
        = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_RGB24, kWidth, kHeight, kStride);
    cairo_t* cr = cairo_create(surface);
    // The scene is painted back to front in full for each frame: wallpaper, menu bar, editor,
    // picture window. What the window uncovers as it moves is therefore redrawn without any extra
    // bookkeeping.
    drawPicture(cr, 0, 0, kWidth, kHeight, 1.0);
    // Menu bar.
    cairo_rectangle(cr, 0, 0, kWidth, 24);
    cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
    cairo_fill(cr);
    cairo_select_font_face(cr, "sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 14);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, 12, 17);
    cairo_show_text(cr, "File   Edit   View   Window   Help");
    // Editor window.
    cairo_rectangle(cr, 120, 80, 1000, 860);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    cairo_rectangle(cr, 120, 80, 1000, 28);
    cairo_set_source_rgb(cr, 0.8, 0.82, 0.86);
    cairo_fill(cr);
    cairo_select_font_face(cr, "monospace", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 15);
    // The clip keeps text inside the editor's body, which ends at y = 108 + 832 = 940. The last of
    // the 50 lines has its baseline at 128 + 49 * 17 = 961 and would otherwise run below the
    // window.
    cairo_rectangle(cr, 120, 108, 1000, 832);
    cairo_clip(cr);
    for (int32_t line = 0; line < 50; ++line) {
        // Text and colour depend on the line's number and not on its place on screen, so raising
        // firstLine by one moves the same lines up by 17 pixels, as a real scroll does. The row
        // being typed is the exception.
        int32_t number = firstLine + line;
        char text[160];
        snprintf(text, sizeof(text), "%4d  for (int32_t i = 0; i < count_%d; ++i) total += values[i] * %d; // step %d",
            number, number % 7, number * 3 % 11, number);
        // Row 30 is the one being typed. It is cut to 20 + typed * 2 characters, so it shows 20 at
        // first and 38 once typed reaches 9. The minimum with the string's length keeps the new
        // terminator inside the text. The cut belongs to the screen row, so during the scroll it
        // falls on a different line number in each frame.
        if (line == 30)
            text[std::min<size_t>(strlen(text), size_t(20 + typed * 2))] = 0;
        cairo_set_source_rgb(cr, number % 5 == 0 ? 0.1 : 0, 0, number % 5 == 0 ? 0.6 : 0);
        cairo_move_to(cr, 130, 128 + line * 17);
        cairo_show_text(cr, text);
    }
    // The picture window overlaps the editor once px drops below 1120, so the text clip must be
    // gone before it is drawn.
    cairo_reset_clip(cr);
    // Picture window.
    cairo_rectangle(cr, px, py, 640, 460);
    cairo_set_source_rgb(cr, 0.75, 0.75, 0.78);
    cairo_fill(cr);
    drawPicture(cr, px + 10, py + 30, 620, 420, 2.0);
    // The context goes before its surface. The finished pixels stay behind in the caller's buffer.
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

// The smallest rectangle that holds both. A dragged window changes the place it left as well as
// the one it reached: {1180, 300, 640, 460} and {1156, 308, 640, 460} give {1156, 300, 664, 468}.
VIntRect unite(VIntRect a, VIntRect b)
{
    int64_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    int64_t x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
    return { x0, y0, x1 - x0, y1 - y0 };
}

const Clip& clip()
{
    // Drawn once, on first use, and kept until the process ends, so the benchmarks share identical
    // pixels and references to the clip stay valid. Callers fetch it ahead of their timed loops to
    // keep the drawing out of the figures.
    static Clip made = [] {
        Clip c;
        int32_t typed = 0, firstLine = 1, px = 1180, py = 300;
        for (int32_t f = 0; f < kFrames; ++f) {
            std::vector<VIntRect> rects;
            // Frame 0 is a full picture, frames 1 to 9 type, frames 10 to 19 scroll and frames 20
            // to 29 drag the window. The state carries over between the phases: typed stays at 9
            // and firstLine at 11 during the drag, which ends at (940, 380).
            if (f == 0) {
                rects.push_back({ 0, 0, kWidth, kHeight });
            } else if (f < 10) {
                ++typed;
                // The band around row 30: it spans y = 618 to 642, and the row's baseline is at
                // 128 + 30 * 17 = 638. Moving the typed row in drawScene means moving this
                // rectangle too.
                rects.push_back({ 120, 108 + 30 * 17, 1000, 24 });
            } else if (f < 20) {
                firstLine += 1;
                // A scroll is reported as a change of the whole text body, with nothing to say
                // that the content merely moved. Finding that out is left to the codec.
                rects.push_back({ 120, 108, 1000, 832 });
            } else {
                VIntRect before { px, py, 640, 460 };
                px -= 24;
                py += 8;
                rects.push_back(unite(before, { px, py, 640, 460 }));
            }
            std::vector<uint8_t> pixels(size_t(kStride) * kHeight);
            drawScene(pixels.data(), typed, firstLine, px, py);
            c.frames.push_back(std::move(pixels));
            c.rects.push_back(rects);
        }
        return c;
    }();
    return made;
}

// Wraps a clip frame that lies in plain memory, with time in seconds. The pitch goes into the
// media type beside width and height, and the changed rectangles travel as an attachment under the
// key "rects".
VSmartPtr<VMediaSample> sampleAt(int32_t f, double time)
{
    const Clip& c = clip();
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(kVMediaTypeRGBA);
    type->setIntForProperty(kVMediaTypeWidth, kWidth);
    type->setIntForProperty(kVMediaTypeHeight, kHeight);
    type->setIntForProperty(kVMediaTypePitch, kStride);
    VSmartPtr<VMediaSampleBuffer> buffer = newObject<VMediaSampleBuffer>(c.frames[size_t(f)].data(),
        c.frames[size_t(f)].size());
    VSmartPtr<VMutableMediaSample> sample = VMutableMediaSample::sampleWithType(type.get(), buffer.get(), 0, time);
    VSmartPtr<VSampleInfoRects> info = newObject<VSampleInfoRects>();
    for (const VIntRect& rect : c.rects[size_t(f)])
        info->rects().append(rect);
    sample->setAttachmentForKey(info.get(), VSTR("rects"));
    return sample;
}

// The frame in a surface of its own, as the screen capture delivers it.
// A frame of -1 is a black screen.
VSmartPtr<VMediaSample> surfaceSampleAt(int32_t f, double time)
{
    const Clip& c = clip();
    VHostIOSurface* surface = VHostIOSurface::create(kWidth, kHeight, 4, 0x42475241);
    (void)surface->lock(0, nullptr);
    auto* base = static_cast<uint8_t*>(surface->baseAddress());
    // Copied row by row because the surface chooses its own row length, which may be larger than
    // kStride. The pitch in the media type is taken from the surface for the same reason.
    for (int32_t y = 0; y < kHeight; ++y) {
        uint8_t* row = base + size_t(y) * surface->bytesPerRow();
        if (f < 0)
            memset(row, 0, kStride);
        else
            memcpy(row, c.frames[size_t(f)].data() + size_t(y) * kStride, kStride);
    }
    (void)surface->unlock(0, nullptr);
    VSmartPtr<VMediaSampleBufferIOSurface> buffer = newObject<VMediaSampleBufferIOSurface>(surface);
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(kVMediaTypeRGBA);
    type->setIntForProperty(kVMediaTypeWidth, kWidth);
    type->setIntForProperty(kVMediaTypeHeight, kHeight);
    type->setIntForProperty(kVMediaTypePitch, int64_t(surface->bytesPerRow()));
    // Gives up the reference from create. It comes after the last use of the local pointer, the
    // pitch just above.
    surface->release();
    VSmartPtr<VMutableMediaSample> sample = VMutableMediaSample::sampleWithType(type.get(), buffer.get(), 0, time);
    VSmartPtr<VSampleInfoRects> info = newObject<VSampleInfoRects>();
    // The black screen, f = -1, borrows the rectangles of frame 0, which cover the full screen.
    for (const VIntRect& rect : c.rects[size_t(std::max(f, 0))])
        info->rects().append(rect);
    sample->setAttachmentForKey(info.get(), VSTR("rects"));
    return sample;
}

// Peak signal-to-noise ratio over the three colour bytes of each pixel. Both pictures must have
// the same byte order, but the decoded one may have a row length of its own.
double psnrOf(const uint8_t* source, const uint8_t* decoded, int32_t decodedStride)
{
    double error = 0;
    for (int32_t y = 0; y < kHeight; ++y) {
        const uint8_t* a = source + size_t(y) * kStride;
        const uint8_t* b = decoded + size_t(y) * decodedStride;
        for (int32_t x = 0; x < kWidth * 4; ++x) {
            // The fourth byte carries no picture: cairo leaves it undefined in RGB24, and counting
            // it would distort the result. The divisor below uses three channels to match.
            if ((x & 3) == 3)
                continue;
            double d = double(a[x]) - b[x];
            error += d * d;
        }
    }
    double mse = error / (3.0 * kWidth * kHeight);
    // Identical pictures have no error to divide by, so they count as 99 dB. A mean squared error
    // of 1 gives about 48.1 dB.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

void muteCodecLogs()
{
    VLogger::sharedLogger()->muteModule(VSTR("VVSEncoder"));
}

// Times the processor path on frames in plain memory, with a new encoder per iteration so that
// each pass starts without history. The outputs of the last pass are decoded after the loop, which
// leaves the quality check out of the timing.
void benchVVS(benchmark::State& state, int32_t mode)
{
    muteCodecLogs();
    const Clip& c = clip();
    // Samples are built ahead of the loop, so wrapping the frames costs no measured time.
    std::vector<VSmartPtr<VMediaSample>> samples;
    for (int32_t f = 0; f < kFrames; ++f)
        samples.push_back(sampleAt(f, f / 30.0));
    int64_t bytes = 0;
    std::vector<VSmartPtr<VMediaSample>> outputs;
    outputs.reserve(kFrames);
    for (auto _ : state) {
        VSmartPtr<KTPVVSEncoder> encoder = newObject<KTPVVSEncoder>();
        encoder->setShouldUseOpenCL(false);
        encoder->setQualityMode(mode);
        if (mode == 0)
            (void)encoder->setQuality(0.5);
        // Cleared per pass, so the byte count and the outputs describe a single run of the clip
        // and not the sum of the iterations.
        bytes = 0;
        outputs.clear();
        for (int32_t f = 0; f < kFrames; ++f) {
            // One pull follows each push, which makes outputs[f] the coded form of frame f. The
            // comparison after the loop relies on that pairing.
            if (encoder->pushSample(samples[size_t(f)].get(), 0) != 0) {
                state.SkipWithError("encoding failed");
                return;
            }
            VSmartPtr<VMediaSample> out = encoder->pullSample();
            bytes += int64_t(out->buffer()->length());
            outputs.push_back(out);
        }
    }
    // A single decoder takes the payloads in order, since after each one its picture is compared
    // with the full frame even where only a small rectangle had changed.
    KTPVVSTestDecoder decoder(kWidth, kHeight);
    double psnr = 0;
    for (int32_t f = 0; f < kFrames; ++f) {
        const VMediaSampleBuffer* payload = outputs[size_t(f)]->buffer().get();
        if (!decoder.decode(payload->bytes(), payload->length())) {
            state.SkipWithError(decoder.error().c_str());
            return;
        }
        psnr += psnrOf(c.frames[size_t(f)].data(), decoder.pixels().data(), kStride);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    // The mean of the per-frame values in dB, not the PSNR of the mean error; a frame that comes
    // back exactly adds 99 to the sum.
    state.counters["PSNR"] = psnr / kFrames;
    state.counters["bytes_per_frame"] = double(bytes) / kFrames;
}

// The clip through the codec with OpenCL (PoCL, its kernel build cached in
// the build tree) or on the processor, the frames in surfaces either way.
// The OpenCL set-up of each encoder is outside the timing.
void benchVVSPath(benchmark::State& state, bool openCL)
{
    muteCodecLogs();
    VLogger::sharedLogger()->muteModule(VSTR("VVS_OpenCL"));
    // Set before the first encoder of this benchmark exists, so that PoCL finds the cache
    // directory when it starts. The last argument overwrites a value already in the environment.
    setenv("POCL_CACHE_DIR", KT_OPENCL_CACHE_DIR, 1);
    const Clip& c = clip();
    std::vector<VSmartPtr<VMediaSample>> samples;
    // Times start at 1/30 because the black set-up frame takes time 0.
    for (int32_t f = 0; f < kFrames; ++f)
        samples.push_back(surfaceSampleAt(f, (f + 1) / 30.0));
    int64_t bytes = 0;
    std::vector<VSmartPtr<VMediaSample>> outputs;
    for (auto _ : state) {
        state.PauseTiming();
        VSmartPtr<KTPVVSEncoder> encoder = newObject<KTPVVSEncoder>();
        encoder->setShouldUseOpenCL(openCL);
        // A black first frame sets the encoder up.
        VSmartPtr<VMediaSample> setUp = surfaceSampleAt(-1, 0);
        // An encoder that ended up on the other path fails the benchmark, so a silent fallback to
        // the processor cannot be reported under the OpenCL name.
        if (encoder->pushSample(setUp.get(), 0) != 0 || encoder->isOpenCLActive() != openCL) {
            state.SkipWithError("set-up failed");
            return;
        }
        bytes = 0;
        outputs.clear();
        // The set-up frame's output is kept as outputs[0] because the decoder has to see the
        // stream from its start. Its size is left out of bytes, which was reset just above.
        outputs.push_back(encoder->pullSample());
        state.ResumeTiming();
        for (int32_t f = 0; f < kFrames; ++f) {
            if (encoder->pushSample(samples[size_t(f)].get(), 0) != 0) {
                state.SkipWithError("encoding failed");
                return;
            }
            VSmartPtr<VMediaSample> out = encoder->pullSample();
            bytes += int64_t(out->buffer()->length());
            outputs.push_back(out);
        }
        state.PauseTiming();
        // The encoder is torn down with the clock stopped. Timing has to run again before the loop
        // ends, because the library stops the timer itself after the last iteration.
        encoder = nullptr;
        state.ResumeTiming();
    }
    KTPVVSTestDecoder decoder(kWidth, kHeight);
    double psnr = 0;
    for (size_t f = 0; f < outputs.size(); ++f) {
        const VMediaSampleBuffer* payload = outputs[f]->buffer().get();
        if (!decoder.decode(payload->bytes(), payload->length())) {
            state.SkipWithError(decoder.error().c_str());
            return;
        }
        // Output 0 is the black screen, so output f belongs to clip frame f - 1. The sum therefore
        // covers kFrames values, as the average below expects.
        if (f > 0)
            psnr += psnrOf(c.frames[f - 1].data(), decoder.pixels().data(), kStride);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["PSNR"] = psnr / kFrames;
    state.counters["bytes_per_frame"] = double(bytes) / kFrames;
}

void benchX264(benchmark::State& state, int32_t threads)
{
    const Clip& c = clip();
    // One I420 picture: 2,073,600 bytes of luma, then U and V with 518,400 each. The buffer is
    // reused for each frame.
    std::vector<uint8_t> yuv(size_t(kWidth) * kHeight * 3 / 2);
    uint8_t* planeY = yuv.data();
    uint8_t* planeU = planeY + kWidth * kHeight;
    uint8_t* planeV = planeU + kWidth * kHeight / 4;
    std::vector<std::vector<uint8_t>> outputs;
    int64_t bytes = 0;
    for (auto _ : state) {
        x264_param_t param;
        // The preset fills the whole structure, so the settings of our own must follow it.
        // "zerolatency" turns off lookahead and B-frames, so pictures come out in the order they
        // went in.
        x264_param_default_preset(&param, "ultrafast", "zerolatency");
        param.i_threads = threads;
        param.i_width = kWidth;
        param.i_height = kHeight;
        param.i_csp = X264_CSP_I420;
        param.i_fps_num = 30;
        param.i_fps_den = 1;
        // Parameter sets are repeated in the stream and NAL units carry start codes, so the
        // decoder below can begin from the packets alone, without extradata.
        param.b_repeat_headers = 1;
        param.b_annexb = 1;
        param.i_log_level = X264_LOG_NONE;
        x264_t* encoder = x264_encoder_open(&param);
        x264_picture_t picture, output;
        x264_picture_init(&picture);
        picture.img.i_csp = X264_CSP_I420;
        picture.img.i_plane = 3;
        picture.img.plane[0] = planeY;
        picture.img.plane[1] = planeU;
        picture.img.plane[2] = planeV;
        picture.img.i_stride[0] = kWidth;
        picture.img.i_stride[1] = kWidth / 2;
        picture.img.i_stride[2] = kWidth / 2;
        outputs.clear();
        bytes = 0;
        for (int32_t f = 0; f < kFrames; ++f) {
            // The conversion from 32-bit pixels is inside the timed loop, so it is part of x264's
            // figure; the screen codec is handed the 32-bit pixels themselves.
            libyuv::ARGBToI420(c.frames[size_t(f)].data(), kStride, planeY, kWidth, planeU, kWidth / 2, planeV,
                kWidth / 2, kWidth, kHeight);
            picture.i_pts = f;
            x264_nal_t* nals;
            int32_t count;
            int32_t size = x264_encoder_encode(encoder, &nals, &count, &picture, &output);
            if (size < 0) {
                state.SkipWithError("x264 failed");
                return;
            }
            // The payloads of one call lie one after another in memory, so size bytes from the
            // first NAL cover the whole frame. They are copied because x264 may reuse that memory
            // at the next call. A call without output stores an empty entry.
            outputs.emplace_back(nals ? nals[0].p_payload : nullptr, nals ? nals[0].p_payload + size : nullptr);
            bytes += size;
        }
        // A null picture asks for frames the encoder still holds back. The check on size ends the
        // loop on an error too.
        while (x264_encoder_delayed_frames(encoder) > 0) {
            x264_nal_t* nals;
            int32_t count;
            int32_t size = x264_encoder_encode(encoder, &nals, &count, nullptr, &output);
            if (size <= 0)
                break;
            outputs.emplace_back(nals[0].p_payload, nals[0].p_payload + size);
            bytes += size;
        }
        x264_encoder_close(encoder);
    }
    // Decoded by libavcodec, back to 32-bit pixels for the PSNR.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->thread_count = 1;
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<uint8_t> bgra(size_t(kStride) * kHeight);
    double psnr = 0;
    int32_t decoded = 0;
    // Takes the frames that are ready and pairs them with clip frames by counting, which holds
    // because there are no B-frames to reorder. The bound on decoded keeps the index inside the
    // clip. The comparison is made in RGB, so the loss from chroma subsampling counts against
    // x264.
    auto drain = [&] {
        while (avcodec_receive_frame(context, frame) == 0 && decoded < kFrames) {
            libyuv::I420ToARGB(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
                frame->linesize[2], bgra.data(), kStride, kWidth, kHeight);
            psnr += psnrOf(c.frames[size_t(decoded)].data(), bgra.data(), kStride);
            ++decoded;
        }
    };
    for (std::vector<uint8_t>& data : outputs) {
        packet->data = data.data();
        packet->size = int32_t(data.size());
        avcodec_send_packet(context, packet);
        // Emptying the decoder after each packet leaves it ready to accept the next one.
        drain();
    }
    // A null packet marks the end of the stream, and the last drain collects what was still held
    // back.
    avcodec_send_packet(context, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["PSNR"] = decoded ? psnr / decoded : 0;
    state.counters["bytes_per_frame"] = double(bytes) / kFrames;
    state.counters["threads"] = threads;
}

// The JPEG blocks of the clip's first frame, as the encoder made them.
const std::vector<int16_t>& clipBlocks()
{
    // Encodes frame 0 once and copies the coefficients out, since the encoder that owns the tiles
    // is gone when the lambda returns. Both entropy benchmarks read this same list.
    static std::vector<int16_t> blocks = [] {
        muteCodecLogs();
        VSmartPtr<KTPVVSEncoder> encoder = newObject<KTPVVSEncoder>();
        encoder->setShouldUseOpenCL(false);
        VSmartPtr<VMediaSample> sample = sampleAt(0, 0);
        (void)encoder->pushSample(sample.get(), 0);
        std::vector<int16_t> all;
        for (int32_t row = 0; row < encoder->rows(); ++row) {
            for (int32_t column = 0; column < encoder->columns(); ++column) {
                const KTPVVSEncoder::Tile& tile = encoder->tileAt(column, row);
                // Tiles of other types are passed over, so the list may be shorter than the tile
                // grid. A tile contributes 192 values: 64 for each of three components, one
                // component after the other.
                if (tile.type == KTPVVSEncoder::kTileJpeg || tile.type == KTPVVSEncoder::kTileJpegCached)
                    all.insert(all.end(), tile.payload.coefficients, tile.payload.coefficients + 192);
            }
        }
        return all;
    }();
    return blocks;
}

// Codes the blocks with the standard Huffman tables, which are built before the clock runs.
// Component 0 uses the luminance tables, 1 and 2 the chrominance tables. A new writer per
// iteration makes its length the size of one pass.
void entropyOurs(benchmark::State& state)
{
    const std::vector<int16_t>& blocks = clipBlocks();
    size_t count = blocks.size() / 192;
    KTPVVSHuffTables tables;
    (void)ktpVVSBuildStandardHuffTables(&tables);
    int64_t bytes = 0;
    for (auto _ : state) {
        VSmartPtr<VBitStreamWriter> writer = newObject<VBitStreamWriter>();
        for (size_t b = 0; b < count; ++b) {
            const int16_t* block = &blocks[b * 192];
            for (int32_t c = 0; c < 3; ++c)
                (void)ktpVVSEncodeBlock(writer.get(), block + 64 * c, true, 1, 64,
                    c ? tables.dcChrominance : tables.dcLuminance, c ? tables.acChrominance : tables.acLuminance);
        }
        bytes = writer->length();
        benchmark::DoNotOptimize(writer->bytes());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(count));
    state.counters["bytes"] = double(bytes);
}

// Gives libjpeg finished coefficients through its transcoding interface, which skips colour
// conversion and the DCT. The timing still includes creating the compressor and writing the JPEG
// headers, and the headers are also in the byte count.
void entropyLibjpeg(benchmark::State& state)
{
    const std::vector<int16_t>& blocks = clipBlocks();
    int32_t count = int32_t(blocks.size() / 192);
    // The blocks in rows of 240 MCUs.
    int32_t columns = 240, rows = (count + columns - 1) / columns;
    int64_t bytes = 0;
    for (auto _ : state) {
        jpeg_compress_struct cinfo;
        jpeg_error_mgr error;
        cinfo.err = jpeg_std_error(&error);
        jpeg_create_compress(&cinfo);
        unsigned char* out = nullptr;
        unsigned long outSize = 0;
        jpeg_mem_dest(&cinfo, &out, &outSize);
        cinfo.image_width = JDIMENSION(columns * 8);
        cinfo.image_height = JDIMENSION(rows * 8);
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_YCbCr;
        jpeg_set_defaults(&cinfo);
        // Keeps the default tables instead of a second pass that would fit tables to the data, so
        // both sides code with fixed tables.
        cinfo.optimize_coding = FALSE;
        // The defaults subsample chroma. With factors of 1 an MCU is one block of each component,
        // which is the layout of the 192-value groups.
        for (int32_t c = 0; c < 3; ++c)
            cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
        // The arrays must be requested before jpeg_write_coefficients, which gives them their
        // memory, and can be filled only after it. They are zeroed in advance (the TRUE argument),
        // so places past the last block in an incomplete row code as empty blocks.
        jvirt_barray_ptr arrays[3];
        for (int32_t c = 0; c < 3; ++c)
            arrays[c] = cinfo.mem->request_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, TRUE,
                JDIMENSION(columns), JDIMENSION(rows), JDIMENSION(rows));
        jpeg_write_coefficients(&cinfo, arrays);
        // Copying the coefficients is not entropy coding, so the clock stops for it.
        state.PauseTiming();
        for (int32_t c = 0; c < 3; ++c) {
            JBLOCKARRAY blockRows = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c], 0,
                JDIMENSION(rows), TRUE);
            // Block 250 lands in row 1, column 10. The 128 bytes are 64 coefficients of 16 bits.
            for (int32_t b = 0; b < count; ++b)
                memcpy(blockRows[b / columns][b % columns], &blocks[size_t(b) * 192 + 64 * c], 128);
        }
        state.ResumeTiming();
        // The coefficients are read and coded here; jpeg_write_coefficients only prepared the
        // stream. The final values of out and outSize are also set by this call.
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
        bytes = int64_t(outSize);
        // The memory destination allocates the buffer for the caller, and destroying the
        // compressor does not free it.
        free(out);
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["bytes"] = double(bytes);
}

} // namespace

// The part of a name before the colon groups the contestants to be compared, which is why the
// one-thread x264 run is registered twice. Wall time is used because processor time of the calling
// thread would miss work done on other threads.
BENCHMARK_CAPTURE(benchVVS, mode0, 0)->Name("ScreenClip1080p:VVS-mode0")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(benchX264, t1, 1)->Name("ScreenClip1080p:x264-1thread")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(benchX264, t4, 4)->Name("ScreenClip1080p:x264-4threads")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(benchX264, t8, 8)->Name("ScreenClip1080p:x264-8threads")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(benchVVS, mode1, 1)->Name("ScreenClip1080pMode1:VVS-mode1")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(benchX264, t1, 1)->Name("ScreenClip1080pMode1:x264-1thread")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(benchVVSPath, opencl, true)->Name("ScreenClip1080pOpenCL:VVS-OpenCL-PoCL")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(benchVVSPath, processor, false)->Name("ScreenClip1080pOpenCL:VVS-processor")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(entropyOurs)->Name("EntropyCoding:VVS")->Unit(benchmark::kMillisecond);
BENCHMARK(entropyLibjpeg)->Name("EntropyCoding:libjpeg")->Unit(benchmark::kMillisecond);
