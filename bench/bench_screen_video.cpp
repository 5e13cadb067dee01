// Screen capture and H.264 encoding beside their peers: the display stream on
// an Xvfb screen beside ffmpeg's x11grab (processor time per frame, full-screen
// and 1 % redraws), and both encoders on one recorded clip beside x264 and
// OpenH264 called directly with the same settings; plus the capture-to-coded
// latency of the hardware road.
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VTime.h"
#include "host/CoreGraphics/VHostCoreGraphics.h"
#include "host/CoreVideo/VHostPixelBuffer.h"
#include "host/IOSurface/VHostIOSurface.h"
#include "media/apple/VMediaSampleBufferApple.h"
#include "media/capture/VVideoInCGDS.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"
#include "media/videocodecs/VOpenH264Encoder.h"
#include "media/videocodecs/VVTH264Encoder.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestXvfb.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <x264.h>
}

#include <cstdbool>
#include <cstdint>
// OpenH264's names clash with x264's (NAL_SPS, ...): its header goes into a
// namespace of its own; its functions keep their C linkage.
namespace wels {
#include <wels/codec_api.h>
}
using namespace wels;

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kClipFrames = 30;
// Points at the server that lives in main. It is set before the benchmarks run, and captureFFmpeg
// reads the display's name from it.
VTestXvfb* server = nullptr;

// Processor time of the calling thread alone, so it has to be called on the thread that is being
// measured.
double threadSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// User and system time of child processes that have ended and been waited for. A child still
// running adds nothing, so a difference of two readings is meaningful only once the command
// between them has finished.
double childSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Redraws the screen while it lives: the whole screen, or 1 % of it, about
// 120 times a second.
class VRedrawer {
public:
    // Starts a thread that fills the display with a new colour at each step, so there is a change
    // to capture as long as the object lives.
    explicit VRedrawer(bool fullScreen)
    {
        m_thread = std::thread([this, fullScreen] {
            uint32_t step = 0;
            while (!m_stop.load()) {
                // The step drives both colour and position. The product may spill into the top
                // byte or wrap around; the alpha bits are set by the OR either way.
                ++step;
                if (fullScreen)
                    VHostCGDisplayFill(1, VHostCGRect { 0, 0, kWidth, kHeight }, 0xFF000000u | (step * 0x010305u));
                else
                    VHostCGDisplayFill(1, VHostCGRect { double((step * 37) % (kWidth - 192)),
                                              double((step * 23) % (kHeight - 108)), 192, 108 },
                        0xFF000000u | (step * 0x030201u));
                // A pause of 8 ms limits the rate to 125 redraws a second, less the time the fill
                // takes.
                std::this_thread::sleep_for(std::chrono::milliseconds(8));
            }
        });
    }
    ~VRedrawer()
    {
        // The flag must be set before the join, or the loop would not end. The wait is roughly one
        // pause and one fill, and without the join the destruction of a running std::thread would
        // end the process.
        m_stop = true;
        m_thread.join();
    }

private:
    // Atomic because the destructor writes it while the drawing thread reads it.
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// Our display stream: processor time of the stream's thread per frame.
void captureOurs(benchmark::State& state, uint32_t pixelFormat)
{
    // An argument of 100 redraws the full screen; other values redraw 1 %. Declared first, it is
    // destroyed last and keeps drawing until the stream has been released.
    VRedrawer redrawer(state.range(0) == 100);
    std::mutex mutex;
    std::condition_variable condition;
    int frames = 0;
    double cpu = 0;
    // A negative value means that no frame has been seen yet.
    double lastCPU = -1;
    VHostCGDisplayStreamProperties properties;
    properties.queueDepth = 4;
    VHostDispatchQueue* queue = VHostDispatchQueue::create("CGDS");
    // The handler captures the locals by reference, so the stream must have stopped before this
    // function returns.
    VHostCGDisplayStream* stream = VHostCGDisplayStream::create(1, kWidth, kHeight, pixelFormat, properties, queue,
        [&](int32_t status, uint64_t, VHostIOSurface* surface, VHostCGDisplayStreamUpdate*) {
            if (status != kVHostCGDisplayStreamFrameStatusFrameComplete || !surface)
                return;
            // Read inside the handler, this is the processor time of the thread that delivers
            // frames. The difference between two frames covers everything that thread did in
            // between, and it makes sense as long as the handler runs on the same thread each
            // time.
            double now = threadSeconds();
            std::lock_guard<std::mutex> guard(mutex);
            // The first frame only sets the baseline, since the time before it includes starting
            // the stream.
            if (lastCPU >= 0)
                cpu += now - lastCPU;
            lastCPU = now;
            ++frames;
            condition.notify_all();
        });
    queue->release();
    if (!stream || stream->start() != kVHostCGErrorSuccess) {
        state.SkipWithError("no display stream");
        return;
    }
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits for a fresh frame, then for 30 more, and averages over those. With 12 frames seen,
        // start is 13 and the span ends at frame 43. Work done before the iteration began is left
        // out.
        int start = frames + 1;
        condition.wait(lock, [&] { return frames >= start; });
        double startCPU = cpu;
        condition.wait(lock, [&] { return frames >= start + 30; });
        state.SetIterationTime((cpu - startCPU) / 30);
    }
    stream->stop();
    // Leaves a handler that is still running time to finish, as it uses the mutex and counters on
    // this stack.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stream->release();
}

void captureFFmpeg(benchmark::State& state)
{
    VRedrawer redrawer(state.range(0) == 100);
    // Runs ffmpeg for a number of frames and returns the processor seconds it used. Stream copy
    // into the null muxer does no encoding and writes no file, so what remains is start-up and
    // grabbing.
    auto grab = [](int frames) {
        std::vector<std::string> command = { "ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
            "-framerate", "60", "-video_size", "1920x1080", "-i", server->name(), "-frames:v", std::to_string(frames),
            "-c:v", "copy", "-f", "null", "-" };
        double before = childSeconds();
        runTestCommand(command);
        return childSeconds() - before;
    };
    // The cost of a frame is the difference between a long and a one-frame
    // run; one that does not come out above nothing is noise, not a figure.
    // The start of a run costs ffmpeg far more than a frame and varies with
    // the machine's load, so the one-frame figure is the least of three runs
    // and the long run has enough frames to stand well above that noise.
    // A measurement that still comes out at or below nothing is taken again,
    // three times at most.
    constexpr int kFrames = 240;
    for (auto _ : state) {
        double one = 0;
        double many = 0;
        // Both figures start at zero, so the condition holds for the first attempt. Later attempts
        // run only when the long run did not cost more than the short one.
        for (int attempt = 0; attempt < 3 && many <= one; ++attempt) {
            one = std::min({ grab(1), grab(1), grab(1) });
            many = grab(kFrames + 1);
        }
        if (many <= one) {
            state.SkipWithError("ffmpeg's processor time did not grow with the frames it grabbed");
            break;
        }
        // The long run grabs 241 frames and the short one 1, so start-up cancels out and 240
        // frames remain. With one = 0.10 s and many = 0.58 s, a frame costs 2 ms.
        state.SetIterationTime((many - one) / kFrames);
    }
}

void captureBGRA(benchmark::State& state)
{
    captureOurs(state, kVHostPixelFormat32BGRA);
}
void capture420v(benchmark::State& state)
{
    captureOurs(state, kVHostPixelFormat420VideoRange);
}

// One recorded clip of '420v' frames from the screen, full-screen changes.
struct VClip {
    // The same frames in two forms, matched by index: samples in surfaces for the encoders that
    // take those, and separate Y, U and V planes for OpenH264 called directly.
    std::vector<VSmartPtr<VMediaSample>> samples;
    std::vector<std::vector<uint8_t>> y, u, v;
};

VClip& clip()
{
    // Recorded on first use and then shared, so the encoders all work on the same pictures. The
    // display must be running at that time, and callers fetch the clip before their timed loops.
    static VClip recorded = [] {
        VClip result;
        VSmartPtr<VVideoInCGDS> input = VClassFactory::create<VVideoInCGDS>();
        VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(kVMediaType420v);
        (void)input->setOutputType(type.get());
        (void)input->setup(1, 0, 0, 0, kWidth, kHeight, 0, 0, kWidth, kHeight);
        (void)input->setState(1);
        uint32_t seed = 1;
        while (int(result.samples.size()) < kClipFrames) {
            for (int block = 0; block < 40; ++block) {
                // A linear congruential generator with a fixed start, so the sequence of blocks
                // repeats from run to run. The unsigned product wraps around by definition. Blocks
                // end at most at x = 1699 + 220 and y = 899 + 150, inside the screen.
                seed = seed * 1103515245u + 12345u;
                VHostCGDisplayFill(1, VHostCGRect { double(seed % 1700), double((seed >> 11) % 900), 220, 150 },
                    0xFF000000u | (seed >> 8));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            VSmartPtr<VMediaSample> sample;
            bool isNew = false;
            (void)input->currentSample(sample, &isNew);
            // Without a sample the loop draws another batch and asks again, so the clip ends up
            // with exactly kClipFrames entries.
            if (!sample)
                continue;
            // Copied into surfaces of its own, so that capture's four stay free.
            VMediaSampleBufferIOSurface* payload = vCast<VMediaSampleBufferIOSurface>(sample->buffer().get());
            VHostIOSurface* source = payload->surface();
            VHostIOSurface* copy = VHostIOSurface::createBiPlanar(kWidth, kHeight, source->pixelFormat());
            source->lock(kVHostIOSurfaceLockReadOnly, nullptr);
            copy->lock(0, nullptr);
            // One copy moves both planes with any padding. It depends on the two surfaces having
            // the same layout, which is why the copy is created with the source's size and pixel
            // format.
            memcpy(copy->baseAddress(), source->baseAddress(), source->allocationSize());
            std::vector<uint8_t> y(size_t(kWidth * kHeight)), u(size_t(kWidth * kHeight / 4)), v(u.size());
            const uint8_t* base = static_cast<const uint8_t*>(source->baseAddress());
            // Here the padding at the end of rows is dropped: the planes are packed, with kWidth
            // bytes per luma row and half of that per chroma row.
            for (int row = 0; row < kHeight; ++row)
                memcpy(&y[size_t(row * kWidth)], base + row * source->bytesPerRowOfPlane(0), kWidth);
            for (int row = 0; row < kHeight / 2; ++row) {
                const uint8_t* chroma = base + source->planeOffset(1) + row * source->bytesPerRowOfPlane(1);
                // '420v' stores chroma as alternating pairs. Bytes 0 and 1 of a row go to u[0] and
                // v[0], bytes 2 and 3 to u[1] and v[1].
                for (int x = 0; x < kWidth / 2; ++x) {
                    u[size_t(row * kWidth / 2 + x)] = chroma[2 * x];
                    v[size_t(row * kWidth / 2 + x)] = chroma[2 * x + 1];
                }
            }
            copy->unlock(0, nullptr);
            source->unlock(kVHostIOSurfaceLockReadOnly, nullptr);
            VSmartPtr<VMediaSampleBufferIOSurface> buffer = newObject<VMediaSampleBufferIOSurface>(copy);
            // The reference from createBiPlanar is given up once the buffer has been made from the
            // surface.
            copy->release();
            // Times are set 1/60 s apart by index, whatever the real intervals of the recording
            // were.
            result.samples.push_back(VMediaSample::sampleWithType(sample->type().get(), buffer.get(), 0, nullptr,
                double(result.samples.size()) / 60.0));
            result.y.push_back(std::move(y));
            result.u.push_back(std::move(u));
            result.v.push_back(std::move(v));
        }
        (void)input->setState(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return result;
    }();
    return recorded;
}

VSmartPtr<VMediaType> clipType()
{
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(kVMediaType420v);
    type->setIntForProperty(kVMediaTypeWidth, kWidth);
    type->setIntForProperty(kVMediaTypeHeight, kHeight);
    return type;
}

void encodeVT(benchmark::State& state)
{
    VClip& frames = clip();
    VSmartPtr<VVTH264Encoder> encoder = VClassFactory::create<VVTH264Encoder>();
    if (encoder->setInputType(clipType().get()) != kVResultOK) {
        state.SkipWithError("no session");
        return;
    }
    // The session's first output (which opens the coder) before the clock runs.
    (void)encoder->pushSample(frames.samples[0].get(), 0);
    (void)encoder->flush();
    while (encoder->pullSample()) { }
    // Starts at 1 because sample 0 has already gone in to open the session. The 120 iterations
    // then go round the 30 frames.
    size_t index = 1;
    for (auto _ : state) {
        if (encoder->pushSample(frames.samples[index++ % frames.samples.size()].get(), 0) != kVResultOK) {
            state.SkipWithError("push failed");
            break;
        }
        // Takes what is ready without waiting, so the output of this push may be collected in a
        // later iteration. The figure is the steady cost per frame and not the delay of a single
        // one.
        while (encoder->pullSample()) { }
    }
    (void)encoder->flush();
}

void encodeX264(benchmark::State& state)
{
    VClip& frames = clip();
    x264_param_t parameters;
    // The preset comes first because it fills the whole structure, and the profile comes last
    // because it restricts what was chosen. "ultrafast" switches CABAC and the 8x8 transform off,
    // so they are turned on again in between.
    x264_param_default_preset(&parameters, "ultrafast", "zerolatency");
    parameters.i_log_level = X264_LOG_NONE;
    parameters.i_width = kWidth;
    parameters.i_height = kHeight;
    parameters.i_csp = X264_CSP_NV12;
    parameters.i_fps_num = 60;
    parameters.i_fps_den = 1;
    parameters.i_bframe = 0;
    // NAL units carry a length prefix instead of a start code, and with the next setting the
    // parameter sets are not repeated at key frames.
    parameters.b_annexb = 0;
    parameters.b_repeat_headers = 0;
    parameters.rc.i_rc_method = X264_RC_CRF;
    parameters.rc.f_rf_constant = 20;
    parameters.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    parameters.b_cabac = 1;
    parameters.analyse.b_transform_8x8 = 1;
    x264_param_apply_profile(&parameters, "high");
    x264_t* encoder = x264_encoder_open(&parameters);
    std::vector<uint8_t> nv12(size_t(kWidth * kHeight * 3 / 2));
    size_t index = 0;
    int64_t pts = 0;
    for (auto _ : state) {
        VMediaSampleBufferIOSurface* payload
            = vCast<VMediaSampleBufferIOSurface>(frames.samples[index++ % frames.samples.size()]->buffer().get());
        VHostIOSurface* surface = payload->surface();
        // The surface stays locked until the encode call has returned, because x264 reads the
        // planes directly from it and no conversion is made.
        surface->lock(kVHostIOSurfaceLockReadOnly, nullptr);
        x264_picture_t picture;
        x264_picture_init(&picture);
        picture.img.i_csp = X264_CSP_NV12;
        picture.img.i_plane = 2;
        for (int plane = 0; plane < 2; ++plane) {
            picture.img.plane[plane] = static_cast<uint8_t*>(surface->baseAddressOfPlane(size_t(plane)));
            picture.img.i_stride[plane] = int(surface->bytesPerRowOfPlane(size_t(plane)));
        }
        // A running counter and not the sample's own time: the clip repeats after 30 frames, while
        // x264 needs timestamps that rise.
        picture.i_pts = pts++;
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t coded;
        int size = x264_encoder_encode(encoder, &nals, &count, &picture, &coded);
        // Copies the coded frame out, since x264 may reuse its memory at the next call. Without
        // output the vector is empty.
        std::vector<uint8_t> copy(nals && size > 0 ? nals[0].p_payload : nullptr,
            nals && size > 0 ? nals[0].p_payload + size : nullptr);
        benchmark::DoNotOptimize(copy.data());
        surface->unlock(kVHostIOSurfaceLockReadOnly, nullptr);
    }
    x264_encoder_close(encoder);
}

void encodeOpenH264Ours(benchmark::State& state)
{
    VClip& frames = clip();
    VSmartPtr<VOpenH264Encoder> encoder = VClassFactory::create<VOpenH264Encoder>();
    (void)encoder->setInputType(clipType().get());
    size_t index = 0;
    for (auto _ : state) {
        if (encoder->pushSample(frames.samples[index++ % frames.samples.size()].get(), 0) != kVResultOK)
            state.SkipWithError("push failed");
        // The pull is part of the timed work, and DoNotOptimize keeps its result in use.
        benchmark::DoNotOptimize(encoder->pullSample());
    }
}

void encodeOpenH264Library(benchmark::State& state)
{
    VClip& frames = clip();
    wels::ISVCEncoder* encoder = nullptr;
    WelsCreateSVCEncoder(&encoder);
    int traceLevel = WELS_LOG_ERROR;
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);
    SEncParamExt params;
    // The defaults fill the structure, so the settings below must come after this call and before
    // InitializeExt.
    encoder->GetDefaultParams(&params);
    params.iUsageType = SCREEN_CONTENT_REAL_TIME;
    params.iPicWidth = kWidth;
    params.iPicHeight = kHeight;
    params.iTargetBitrate = 5000000;
    params.iRCMode = RC_OFF_MODE;
    params.fMaxFrameRate = 60;
    // A single spatial layer, so its size, rate and bitrate repeat those of the whole picture.
    params.iSpatialLayerNum = 1;
    params.sSpatialLayers[0].iVideoWidth = kWidth;
    params.sSpatialLayers[0].iVideoHeight = kHeight;
    params.sSpatialLayers[0].fFrameRate = 60;
    params.sSpatialLayers[0].iSpatialBitrate = 5000000;
    params.iComplexityMode = LOW_COMPLEXITY;
    params.uiIntraPeriod = 120;
    params.bEnableFrameSkip = false;
    encoder->InitializeExt(&params);
    int format = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    size_t index = 0;
    for (auto _ : state) {
        size_t frame = index++ % frames.samples.size();
        SSourcePicture picture;
        // Cleared first because only some of the fields are filled in below.
        memset(&picture, 0, sizeof picture);
        picture.iColorFormat = videoFormatI420;
        picture.iPicWidth = kWidth;
        picture.iPicHeight = kHeight;
        picture.pData[0] = frames.y[frame].data();
        picture.pData[1] = frames.u[frame].data();
        picture.pData[2] = frames.v[frame].data();
        picture.iStride[0] = kWidth;
        picture.iStride[1] = kWidth / 2;
        picture.iStride[2] = kWidth / 2;
        // Milliseconds: 16 per frame comes close to 60 frames a second, so frame 29 is stamped
        // 464.
        picture.uiTimeStamp = (long long)(frame * 16);
        SFrameBSInfo info;
        memset(&info, 0, sizeof info);
        encoder->EncodeFrame(&picture, &info);
        std::vector<uint8_t> payload;
        // A layer's NAL units lie one after another in its buffer, so the sum of their lengths is
        // the layer's size: units of 20, 8 and 500 bytes give 528. They are copied out because the
        // buffer belongs to the encoder.
        for (int layer = 0; layer < info.iLayerNum; ++layer) {
            int length = 0;
            for (int nal = 0; nal < info.sLayerInfo[layer].iNalCount; ++nal)
                length += info.sLayerInfo[layer].pNalLengthInByte[nal];
            payload.insert(payload.end(), info.sLayerInfo[layer].pBsBuf, info.sLayerInfo[layer].pBsBuf + length);
        }
        benchmark::DoNotOptimize(payload.data());
    }
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
}

// From a frame's arrival at the input to its coded sample out of the
// hardware encoder, in milliseconds, on full-screen redraws.
void captureToCoded(benchmark::State& state)
{
    VRedrawer redrawer(true);
    VSmartPtr<VVideoInCGDS> input = VClassFactory::create<VVideoInCGDS>();
    (void)input->setOutputType(VMediaType::videoType(kVMediaType420v).get());
    (void)input->setup(1, MVideoInScreenCapture::kOptionAttachLatency, 0, 0, kWidth, kHeight, 0, 0, kWidth, kHeight);
    (void)input->setState(1);
    VSmartPtr<VVTH264Encoder> encoder = VClassFactory::create<VVTH264Encoder>();
    (void)encoder->setInputType(clipType().get());
    double total = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        VSmartPtr<VMediaSample> sample;
        bool isNew = false;
        // Polls every half millisecond until a frame is there. This wait is part of the
        // benchmark's own time but not of the latency counter.
        while (!sample) {
            (void)input->currentSample(sample, &isNew);
            if (!sample)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // Read once the sample is in hand. The attached latency covers the stretch before this
        // moment, the clock the stretch after it.
        double fetchedAt = monotonicMicroseconds().seconds();
        VSmartPtr<VNumber> latency = sample->attachments()->objectForKeyAsNumber(
            VString::stringWithUTF8String("latency").get());
        (void)encoder->pushSample(sample.get(), 0);
        // Flushes until the coded sample appears, so one frame is followed from end to end before
        // the next is fetched.
        while (!encoder->pullSample())
            (void)encoder->flush();
        // Both parts are brought to milliseconds: a latency of 2500 is divided by 1000, and 0.004
        // s is multiplied by 1000, which gives 2.5 + 4 = 6.5 ms.
        total += double(latency->longLongValue()) / 1000.0 + (monotonicMicroseconds().seconds() - fetchedAt) * 1000.0;
        ++frames;
    }
    state.counters["latency_ms"] = frames ? total / double(frames) : 0;
    (void)input->setState(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}

// The argument is the share of the screen redrawn, in percent. Manual time makes the library
// report what SetIterationTime was given, processor time per frame, instead of the time spent
// waiting for frames.
BENCHMARK(captureBGRA)->Name("CaptureBGRA:VVideoInCGDS")->Arg(100)->Arg(1)->UseManualTime()->Iterations(3);
BENCHMARK(captureFFmpeg)->Name("CaptureBGRA:ffmpeg_x11grab")->Arg(100)->Arg(1)->UseManualTime()->Iterations(3);
BENCHMARK(capture420v)->Name("Capture420v:VVideoInCGDS")->Arg(100)->Arg(1)->UseManualTime()->Iterations(3);
BENCHMARK(encodeVT)->Name("EncodeClip:VVTH264Encoder")->Iterations(120)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeX264)->Name("EncodeClip:x264")->Iterations(120)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeOpenH264Ours)->Name("EncodeClipSW:VOpenH264Encoder")->Iterations(120)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeOpenH264Library)->Name("EncodeClipSW:OpenH264")->Iterations(120)->Unit(benchmark::kMillisecond);
BENCHMARK(captureToCoded)->Name("CaptureToCoded")->Iterations(60)->Unit(benchmark::kMillisecond);

// A main of its own, because the virtual screen has to be up before any benchmark runs and must
// outlast the last one.
int main(int argc, char** argv)
{
    VTestXvfb xvfb;
    if (!xvfb.running())
        return 1;
    server = &xvfb;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The recorded surfaces are dropped first, then the backend, and the server goes when main
    // returns. The clip is static and would otherwise hold its samples until after the server had
    // gone.
    clip().samples.clear();
    VHostCGBackend::setForTesting(nullptr);
    return 0;
}
