#include "fuzz/VFuzzInput.h"
#include "fuzz/VFuzzLog.h"
#include "Engine/KTP/Codecs/RLEEncoder/KTPRLEEncoder.h"
#include "Engine/KTP/Codecs/VVSEncoder/KTPVVSEncoder.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"
#include "media/core/VSampleInfoRects.h"
#include "testing/codecs/KTPRLETestDecoder.h"
#include "testing/codecs/KTPVVSTestDecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

} // namespace

// The input scripts a frame size and then frames: changed rectangles (also
// reaching beyond the frame or empty), strokes of a few colours or noise,
// quality changes and sample times. Every frame goes into both screen
// encoders; the test decoders must accept every output, and the run-length
// output must rebuild the changed pixels exactly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool muted = [] {
        VLogger::sharedLogger()->muteModule(VSTR("VVSEncoder"));
        VLogger::sharedLogger()->muteModule(VSTR("KTPRLEEncoder"));
        vfuzz::silenceLogger();
        return true;
    }();
    (void)muted;
    vfuzz::Input in { data, size };
    int32_t width = 1 + in.byte() % 48;
    int32_t height = 1 + in.byte() % 40;
    std::vector<uint8_t> pixels(size_t(width) * height * 4, 0);
    // One encoder serves every input, reset as it ends: a new one would
    // allocate its block cache's ring (20 MB) for each input, which took
    // most of the time. The reset lets go of the input's samples, so that
    // the input frees what it allocated.
    static VSmartPtr<KTPVVSEncoder> reused = newObject<KTPVVSEncoder>();
    struct ResetAtEnd {
        KTPVVSEncoder* encoder;
        ~ResetAtEnd() { encoder->reset(); }
    } resetAtEnd { reused.get() };
    KTPVVSEncoder* vvs = reused.get();
    vvs->setShouldUseOpenCL(false);
    VSmartPtr<KTPRLEEncoder> rle = newObject<KTPRLEEncoder>();
    int32_t subtype = in.byte() & 1 ? 412 : 415;
    if (rle->setOutputType(VMediaType::videoType(subtype).get()) != 0)
        abort();
    KTPVVSTestDecoder vvsDecoder(width, height);
    KTPRLETestDecoder rleDecoder(width, height, subtype);
    const uint32_t palette[4] = { 0x000000, 0xFFFFFF, 0x3366CC, 0xF0A020 };
    double time = 1.0;
    for (int32_t frame = 0; frame < 24 && !in.empty(); ++frame) {
        uint8_t command = in.byte();
        if (command & 0x80) {
            vvs->setQualityMode(command & 1);
            (void)vvs->setQuality(0.5 + (in.byte() % 6) / 10.0);
        }
        time += (in.byte() % 16) * 0.25;
        // Strokes of a palette colour, or noise.
        int32_t strokes = in.byte() % 4;
        for (int32_t s = 0; s < strokes; ++s) {
            int32_t x0 = in.byte() % width, y0 = in.byte() % height;
            int32_t w = 1 + in.byte() % 16, h = 1 + in.byte() % 16;
            uint8_t paint = in.byte();
            for (int32_t y = y0; y < std::min(height, y0 + h); ++y) {
                for (int32_t x = x0; x < std::min(width, x0 + w); ++x) {
                    uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
                    uint32_t rgb = paint & 0x80 ? uint32_t(x * 37 + y * 91 + paint) * 2654435761u
                                                : palette[paint & 3];
                    p[0] = uint8_t(rgb);
                    p[1] = uint8_t(rgb >> 8);
                    p[2] = uint8_t(rgb >> 16);
                    p[3] = uint8_t(rgb >> 24);
                }
            }
        }
        VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(kVMediaTypeRGBA);
        type->setIntForProperty(kVMediaTypeWidth, width);
        type->setIntForProperty(kVMediaTypeHeight, height);
        type->setIntForProperty(kVMediaTypePitch, width * 4);
        VSmartPtr<VMediaSampleBuffer> buffer = newObject<VMediaSampleBuffer>(pixels.data(), pixels.size());
        VSmartPtr<VMutableMediaSample> sample = VMutableMediaSample::sampleWithType(type.get(), buffer.get(), 0, time);
        int32_t rectCount = in.byte() % 6;
        std::vector<VIntRect> rects;
        if (rectCount < 5 || frame == 0) {
            VSmartPtr<VSampleInfoRects> info = newObject<VSampleInfoRects>();
            if (frame == 0)
                info->rects().append(VIntRect { 0, 0, width, height });
            for (int32_t r = 0; r < rectCount; ++r) {
                VIntRect rect { int64_t(int8_t(in.byte())), int64_t(int8_t(in.byte())), int64_t(int8_t(in.byte())),
                    int64_t(int8_t(in.byte())) };
                info->rects().append(rect);
            }
            for (const VIntRect& rect : info->rects())
                rects.push_back(rect);
            sample->setAttachmentForKey(info.get(), VSTR("rects"));
        }

        check(vvs->pushSample(sample.get(), 0) == 0);
        VSmartPtr<VMediaSample> out = vvs->pullSample();
        check(bool(out));
        check(vvsDecoder.decode(out->buffer()->bytes(), out->buffer()->length()));

        check(rle->pushSample(sample.get(), 0) == 0);
        out = rle->pullSample();
        check(bool(out));
        check(rleDecoder.decode(out->buffer()->bytes(), out->buffer()->length()));
        bool full = rects.empty() || (rects.size() == 1 && rects[0] == VIntRect { 0, 0, width, height });
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                bool inside = full;
                for (const VIntRect& r : rects)
                    inside |= x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
                size_t i = (size_t(y) * width + x) * 4;
                if (inside)
                    check(!memcmp(&pixels[i], &rleDecoder.pixels()[i], 3));
            }
        }
    }
    return 0;
}
