/*
 * Generates sound once per benchmark and pushes it through an encoder or a rate converter. The
 * in-process encoders share one template that pushes buffers and drains packets; the outside
 * encoders get the same sound as a WAV file and run as child processes. The three converter
 * functions cut their input into the same buffers and count the frames that come out. Byte and
 * frame totals go to DoNotOptimize, so the work cannot be dropped as unused.
 */
#include "media/audio/VAudioUnitEncoder.h"
#include "media/audio/VOpusEncoder.h"
#include "media/audio/VPCMConverter.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The environment of this process, handed on unchanged to the child in run.
extern char** environ;

// The sound road beside its peers: Opus encoding beside opusenc, AAC beside
// ffmpeg's native encoder (both at libavcodec's default bitrate), and the PCM
// converter per rate pair beside speexdsp (default quality) and libsamplerate
// (fastest sinc), all on 512-frame buffers of 48 kHz stereo music-like sound.
// The encoders run over one minute of sound, the converters over ten seconds,
// so a run stays short.
namespace {

// The names registered at the end say 60s and 10s, so a change of either length has to be made
// there too.
constexpr int kEncodeSeconds = 60;
constexpr int kConvertSeconds = 10;

// Returns interleaved stereo, the right channel being the left one negated. The three amplitudes
// add up to at most 0.3 + 0.2 + 0.05 = 0.55, so a sample stays within about 18,022 either way and
// fits 16 bits without clipping.
std::vector<int16_t> sound(int rate, int seconds)
{
    std::vector<int16_t> samples(size_t(rate) * size_t(seconds) * 2);
    for (size_t f = 0; f < samples.size() / 2; ++f) {
        double t = double(f) / rate;
        double v = 0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 3100 * t + std::sin(t))
            + 0.05 * std::sin(2 * M_PI * 12000 * t);
        samples[2 * f] = int16_t(v * 32767);
        samples[2 * f + 1] = int16_t(-v * 32767);
    }
    return samples;
}

// Writes the samples as a WAV file and returns its path; the caller removes it. Numbers are
// written as they lie in memory, and WAV is little-endian, so this needs a little-endian machine.
std::string waveFile(const std::vector<int16_t>& samples, int rate)
{
    std::string path = std::string(getenv("KT_HOST_ROOT") ? getenv("KT_HOST_ROOT") : "/tmp") + "/bench-audio.wav";
    FILE* file = fopen(path.c_str(), "wb");
    uint32_t data = uint32_t(samples.size() * 2);
    auto put32 = [&](uint32_t v) { fwrite(&v, 4, 1, file); };
    auto put16 = [&](uint16_t v) { fwrite(&v, 2, 1, file); };
    fwrite("RIFF", 1, 4, file);
    // The RIFF size leaves out the first 8 bytes of the 44-byte header, hence 36 plus the data. A
    // minute at 48 kHz has 11,520,000 data bytes, so 11,520,036 is written.
    put32(36 + data);
    fwrite("WAVEfmt ", 1, 8, file);
    // The 16 bytes of the format chunk: format 1 for PCM, 2 channels, the rate, the bytes per
    // second (48000 * 4 = 192000), 4 bytes per stereo frame and 16 bits per sample.
    put32(16);
    put16(1);
    put16(2);
    put32(uint32_t(rate));
    put32(uint32_t(rate * 4));
    put16(4);
    put16(16);
    fwrite("data", 1, 4, file);
    put32(data);
    fwrite(samples.data(), 2, samples.size(), file);
    fclose(file);
    return path;
}

// Runs a program found through PATH and waits for it. The result is its exit code, or -1 when it
// could not be started or did not exit by itself, so only 0 means success.
int run(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    // The pointers lead into the caller's strings, which outlive the call. The list must end with
    // a null pointer, as posix_spawnp finds its end that way.
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Encodes the whole input once per pass with a new encoder, so no state carries over and its
// creation is part of the time.
template <class Encoder> void encodeAll(benchmark::State& state)
{
    std::vector<int16_t> input = sound(48000, kEncodeSeconds);
    VSmartPtr<VMediaType> type = VMediaType::pcmType(2, 48000, 16);
    for (auto _ : state) {
        VSmartPtr<Encoder> encoder = newObject<Encoder>();
        (void)encoder->setInputType(type.get());
        uint64_t bytes = 0;
        // Positions count single samples: 1024 of them are 512 stereo frames or 2048 bytes. A
        // minute has 5,760,000 samples, exactly 5625 buffers. The time stamp is the frame index
        // over the rate, so the second buffer starts at 512 / 48000, about 0.0107 seconds.
        for (size_t at = 0; at + 1024 <= input.size(); at += 1024) {
            VSmartPtr<VMediaSample> sample = VMediaSample::sampleWithType(type.get(), input.data() + at, 2048, 0,
                nullptr, double(at / 2) / 48000);
            (void)encoder->pushSample(sample.get(), 0);
            // One buffer need not yield exactly one packet, so packets are pulled until the
            // encoder has none left before more sound goes in.
            while (VSmartPtr<VMediaSample> packet = encoder->pullSample())
                bytes += packet->buffer()->length();
        }
        benchmark::DoNotOptimize(bytes);
    }
}

// Runs a command line in which the words IN and OUT stand for the two file paths. The wall time
// includes starting the process and its file reading and writing; the benchmark's CPU time is that
// of this process and leaves the child out.
void externalEncode(benchmark::State& state, const std::vector<std::string>& tail)
{
    std::string input = waveFile(sound(48000, kEncodeSeconds), 48000);
    std::string output = input + ".out";
    for (auto _ : state) {
        std::vector<std::string> arguments = tail;
        for (std::string& argument : arguments) {
            if (argument == "IN")
                argument = input;
            if (argument == "OUT")
                argument = output;
        }
        if (run(arguments) != 0)
            state.SkipWithError("peer failed");
    }
    // Reached after a failed run too, since SkipWithError ends the loop but not the function.
    unlink(output.c_str());
    unlink(input.c_str());
}

void oursOpus(benchmark::State& state)
{
    encodeAll<VOpusEncoder>(state);
}

void opusenc(benchmark::State& state)
{
    externalEncode(state, { "opusenc", "--quiet", "IN", "OUT" });
}

void oursAAC(benchmark::State& state)
{
    encodeAll<VAudioUnitEncoder>(state);
}

void ffmpegAAC(benchmark::State& state)
{
    // The output path ends in .out, which tells ffmpeg no format, so adts is named outright. With
    // -y an output file already there is overwritten without a question.
    externalEncode(state, { "ffmpeg", "-v", "error", "-y", "-i", "IN", "-c:a", "aac", "-f", "adts", "OUT" });
}

// Converts from the first rate to the second with a new converter per pass, whose types are set
// before the first sample.
void oursConvert(benchmark::State& state)
{
    int from = int(state.range(0));
    int to = int(state.range(1));
    std::vector<int16_t> input = sound(from, kConvertSeconds);
    VSmartPtr<VMediaType> in = VMediaType::pcmType(2, from, 16);
    VSmartPtr<VMediaType> out = VMediaType::pcmType(2, to, 16);
    for (auto _ : state) {
        VSmartPtr<VPCMConverter> converter = newObject<VPCMConverter>();
        (void)converter->setInputType(in.get());
        (void)converter->setOutputType(out.get());
        uint64_t frames = 0;
        // A last part shorter than 512 frames is left out, here and in both peers: ten seconds at
        // 44100 Hz are 882,000 samples, so 861 buffers are converted and 336 samples dropped.
        for (size_t at = 0; at + 1024 <= input.size(); at += 1024) {
            VSmartPtr<VMediaSample> sample = VMediaSample::sampleWithType(in.get(), input.data() + at, 2048, 0,
                nullptr, double(at / 2) / from);
            VSmartPtr<VMediaSample> converted = converter->convertSample(sample.get());
            // Four bytes make one frame of 16-bit stereo.
            frames += converted->buffer()->length() / 4;
        }
        benchmark::DoNotOptimize(frames);
    }
}

void speexConvert(benchmark::State& state)
{
    int from = int(state.range(0));
    int to = int(state.range(1));
    std::vector<int16_t> input = sound(from, kConvertSeconds);
    // Room for twice the frames a buffer should give, plus a margin: from 48000 to 96000 it holds
    // 4160 values, or 2080 frames, where 512 input frames make about 1024.
    std::vector<int16_t> output(size_t(1024 * double(to) / from) * 2 + 64);
    for (auto _ : state) {
        int error = 0;
        SpeexResamplerState* resampler = speex_resampler_init(2, spx_uint32_t(from), spx_uint32_t(to),
            SPEEX_RESAMPLER_QUALITY_DEFAULT, &error);
        uint64_t frames = 0;
        for (size_t at = 0; at + 1024 <= input.size(); at += 1024) {
            // Both counts are per channel and work both ways: the call replaces them with the
            // frames it consumed and wrote. They have to be set again for every buffer.
            spx_uint32_t inFrames = 512;
            spx_uint32_t outFrames = spx_uint32_t(output.size() / 2);
            speex_resampler_process_interleaved_int(resampler, input.data() + at, &inFrames, output.data(), &outFrames);
            frames += outFrames;
        }
        speex_resampler_destroy(resampler);
        benchmark::DoNotOptimize(frames);
    }
}

void libsamplerateConvert(benchmark::State& state)
{
    int from = int(state.range(0));
    int to = int(state.range(1));
    std::vector<int16_t> input = sound(from, kConvertSeconds);
    std::vector<float> in(1024);
    std::vector<float> out(size_t(1024 * double(to) / from) * 2 + 64);
    std::vector<int16_t> back(out.size());
    for (auto _ : state) {
        int error = 0;
        SRC_STATE* converter = src_new(SRC_SINC_FASTEST, 2, &error);
        uint64_t frames = 0;
        for (size_t at = 0; at + 1024 <= input.size(); at += 1024) {
            // libsamplerate works on floats, so the conversions from and back to 16 bits belong to
            // the timed work. Their counts are single samples, not frames.
            src_short_to_float_array(input.data() + at, in.data(), 1024);
            // The braces zero the fields not set below; a zero end_of_input tells the library that
            // more sound may follow.
            SRC_DATA data {};
            data.data_in = in.data();
            data.input_frames = 512;
            data.data_out = out.data();
            data.output_frames = long(out.size() / 2);
            // The ratio is output over input, so 48000 to 44100 gives 0.91875.
            data.src_ratio = double(to) / from;
            src_process(converter, &data);
            src_float_to_short_array(out.data(), back.data(), int(data.output_frames_gen * 2));
            frames += uint64_t(data.output_frames_gen);
        }
        src_delete(converter);
        benchmark::DoNotOptimize(frames);
    }
}

}

// One fixed iteration, so a run encodes the minute of sound once; generating the sound lies
// outside the timed loop.
BENCHMARK(oursOpus)->Name("OpusEncode60s:VOpusEncoder")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(opusenc)->Name("OpusEncode60s:opusenc")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(oursAAC)->Name("AACEncode60s:VAudioUnitEncoder")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(ffmpegAAC)->Name("AACEncode60s:ffmpeg")->Unit(benchmark::kMillisecond)->Iterations(1);
// Five pairs of source and target rate, read as range(0) and range(1). The macro starts with a
// bare Args call, so it has to follow an arrow, and it gives all three converters the same pairs.
#define PAIRS Args({ 48000, 44100 })->Args({ 44100, 48000 })->Args({ 96000, 48000 })->Args({ 48000, 96000 })->Args({ 96000, 44100 })
BENCHMARK(oursConvert)->Name("Convert10s:VPCMConverter")->PAIRS->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(speexConvert)->Name("Convert10s:speexdsp")->PAIRS->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(libsamplerateConvert)->Name("Convert10s:libsamplerate")->PAIRS->Unit(benchmark::kMillisecond)->Iterations(2);
