/*
 * Times conversion between planar YV12 and packed 4:2:2 frames in both directions, for
 * VRawVideoConverter and for libyuv. All four benchmarks start from the same synthetic frame; the
 * two that unpack first have our converter pack it outside the timing, so both read identical
 * input. The libyuv versions allocate an output buffer in every pass to match the converter, which
 * returns a new sample for each frame.
 */
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"
#include "media/core/VRawVideoConverter.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>

#include <vector>

namespace {

VSmartPtr<VMediaSample> yv12Frame(int32_t width, int32_t height)
{
    // The layout fixes the buffer size, and applyTo records it in the type, where libyuvToPacked
    // later looks up the pitches and plane offsets.
    VYV12Layout layout = VYV12Layout::forSize(width, height);
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(kVMediaTypeYV12);
    type->setIntForProperty(kVMediaTypeWidth, width);
    type->setIntForProperty(kVMediaTypeHeight, height);
    layout.applyTo(type.get());
    std::vector<uint8_t> bytes(size_t(layout.size));
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7);
    return VMediaSample::sampleWithType(type.get(), bytes.data(), bytes.size(), 0, nullptr, -1);
}

// Whole samples, as the pipeline converts them (a new payload per frame).
void oursToPacked(benchmark::State& state)
{
    VSmartPtr<VMediaSample> frame = yv12Frame(int32_t(state.range(0)), int32_t(state.range(1)));
    VSmartPtr<VRawVideoConverter> converter = VRawVideoConverter::create();
    (void)converter->setInputType(frame->type().get());
    for (auto _ : state) {
        VSmartPtr<VMediaSample> packed = converter->convert(frame.get());
        benchmark::DoNotOptimize(packed->buffer()->bytes());
    }
}

void libyuvToPacked(benchmark::State& state)
{
    int32_t width = int32_t(state.range(0));
    int32_t height = int32_t(state.range(1));
    VSmartPtr<VMediaSample> frame = yv12Frame(width, height);
    VMediaType* type = frame->type().get();
    const uint8_t* base = frame->buffer()->bytes();
    // Two bytes per pixel, rounded up to a multiple of 16: a width of 1920 gives 3840 unchanged,
    // while 1921 would give 3842 and then 3856.
    int32_t rowLength = (2 * width + 15) / 16 * 16;
    for (auto _ : state) {
        // Allocated inside the loop on purpose; the time also includes the vector filling itself
        // with zeros.
        std::vector<uint8_t> out(size_t(rowLength) * height);
        // The planes are passed by name, U before V, so the order in which YV12 stores them does
        // not matter.
        libyuv::I420ToUYVY(base, type->intForProperty(kVMediaTypeYPitch),
            base + type->intForProperty(kVMediaTypeUOffset), type->intForProperty(kVMediaTypeUPitch),
            base + type->intForProperty(kVMediaTypeVOffset), type->intForProperty(kVMediaTypeVPitch), out.data(),
            rowLength, width, height);
        benchmark::DoNotOptimize(out.data());
    }
}

void oursToPlanar(benchmark::State& state)
{
    VSmartPtr<VMediaSample> frame = yv12Frame(int32_t(state.range(0)), int32_t(state.range(1)));
    VSmartPtr<VRawVideoConverter> converter = VRawVideoConverter::create();
    (void)converter->setInputType(frame->type().get());
    // Packs the frame once with the planar input type; the converter is then given the packed
    // type, and the loop runs it the other way.
    VSmartPtr<VMediaSample> packed = converter->convert(frame.get());
    (void)converter->setInputType(packed->type().get());
    for (auto _ : state) {
        VSmartPtr<VMediaSample> planar = converter->convert(packed.get());
        benchmark::DoNotOptimize(planar->buffer()->bytes());
    }
}

void libyuvToPlanar(benchmark::State& state)
{
    int32_t width = int32_t(state.range(0));
    int32_t height = int32_t(state.range(1));
    VSmartPtr<VMediaSample> frame = yv12Frame(width, height);
    VSmartPtr<VRawVideoConverter> converter = VRawVideoConverter::create();
    (void)converter->setInputType(frame->type().get());
    VSmartPtr<VMediaSample> packed = converter->convert(frame.get());
    VYV12Layout layout = VYV12Layout::forSize(width, height);
    // Must equal the row pitch the converter used for the packed sample, or libyuv would read the
    // rows from shifted positions.
    int32_t rowLength = (2 * width + 15) / 16 * 16;
    for (auto _ : state) {
        std::vector<uint8_t> out(size_t(layout.size));
        // Writes into the layout that yv12Frame uses, with the pitches and offsets taken from the
        // struct directly.
        libyuv::UYVYToI420(packed->buffer()->bytes(), rowLength, out.data(), int(layout.yPitch),
            out.data() + layout.uOffset, int(layout.uPitch), out.data() + layout.vOffset, int(layout.vPitch), width,
            height);
        benchmark::DoNotOptimize(out.data());
    }
}

}

// The arguments are width and height. A packed frame takes 4,147,200 bytes at the first size and
// four times as much at the second.
BENCHMARK(oursToPacked)->Name("YV12To2vuy:VRawVideoConverter")->Args({ 1920, 1080 })->Args({ 3840, 2160 });
BENCHMARK(libyuvToPacked)->Name("YV12To2vuy:libyuv")->Args({ 1920, 1080 })->Args({ 3840, 2160 });
BENCHMARK(oursToPlanar)->Name("2vuyToYV12:VRawVideoConverter")->Args({ 1920, 1080 })->Args({ 3840, 2160 });
BENCHMARK(libyuvToPlanar)->Name("2vuyToYV12:libyuv")->Args({ 1920, 1080 })->Args({ 3840, 2160 });
