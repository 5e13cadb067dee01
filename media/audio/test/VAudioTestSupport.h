/*
 * Gives the audio tests their signals, their measurements and a listener to record with. A test
 * typically makes a tone, sends it through a converter, codec or device, picks one channel out of
 * the result as doubles, and checks its level and its strongest frequency. The collector stores
 * what an audio input announces, under a mutex, so that a test can poll it while capture runs.
 */
#pragma once

#include "foundation/base/VObject.h"
#include "foundation/threads/VMutex.h"
#include "media/core/VAudioIn.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Interleaved 16-bit tone of frames frames.
inline std::vector<int16_t> testTone(double frequency, double rate, int channels, int64_t frames, double amplitude = 0.5)
{
    // Each channel carries the same signal. With the default amplitude the peak is 0.5 * 32767 =
    // 16383.5, which lround takes to 16384.
    std::vector<int16_t> samples(size_t(frames * channels));
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            samples[size_t(f * channels + c)] = int16_t(std::lround(amplitude * 32767 * std::sin(2 * M_PI * frequency * double(f) / rate)));
    return samples;
}

// Builds a 16-bit PCM WAV file in memory with a 44-byte header. The numbers are appended in the
// machine's own byte order, so the result is valid on little-endian hosts.
inline std::string testWave(const std::vector<int16_t>& samples, int channels, int rate)
{
    std::string out = "RIFF";
    auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    uint32_t dataBytes = uint32_t(samples.size() * 2);
    // The RIFF size leaves out the first eight bytes of the file: 44 - 8 = 36 header bytes plus
    // the data.
    put32(36 + dataBytes);
    out += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(uint16_t(channels));
    put32(uint32_t(rate));
    put32(uint32_t(rate * channels * 2));
    put16(uint16_t(channels * 2));
    put16(16);
    out += "data";
    put32(dataBytes);
    out.append(reinterpret_cast<const char*>(samples.data()), dataBytes);
    return out;
}

// One channel of interleaved samples, as doubles.
template <class Sample>
std::vector<double> testChannel(const void* bytes, size_t count, int channels, int channel, size_t skipFrames = 0)
{
    std::vector<double> out;
    const Sample* samples = static_cast<const Sample*>(bytes);
    // The count is in single samples, not frames, and an incomplete last frame is left out: 7
    // samples of 2 channels give 3 values.
    for (size_t f = skipFrames; (f + 1) * size_t(channels) <= count; ++f)
        out.push_back(double(samples[f * size_t(channels) + size_t(channel)]));
    return out;
}

inline double testRMS(const std::vector<double>& signal)
{
    double sum = 0;
    for (double v : signal)
        sum += v * v;
    return signal.empty() ? 0 : std::sqrt(sum / double(signal.size()));
}

inline double testDecibels(double ratio)
{
    // For amplitude ratios, not power: 0.5 gives about -6 dB. A ratio of zero gives minus
    // infinity.
    return 20 * std::log10(ratio);
}

// The frequency whose Goertzel power is highest among candidates spaced step
// apart around guess.
inline double testPeakFrequency(const std::vector<double>& signal, double rate, double from, double to, double step)
{
    double best = from;
    // Below any real power, so the first candidate is taken; on a tie the lower frequency stays.
    double bestPower = -1;
    for (double f = from; f <= to; f += step) {
        double w = 2 * M_PI * f / rate;
        double coefficient = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (double v : signal) {
            double s = v + coefficient * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        if (power > bestPower) {
            bestPower = power;
            best = f;
        }
    }
    return best;
}

// Collects what an audio input sends; keeps a copy of each sample's bytes and
// time, and optionally the samples themselves.
class VTestAudioCollector : public VObject {
    V_OBJECT(VTestAudioCollector, VObject)
public:
    void onSample(VAudioIn*, VMediaSample* sample)
    {
        VMutexLocker locker(mutex);
        times.push_back(sample->time());
        const auto& buffer = sample->buffer();
        lengths.push_back(buffer->length());
        bytes.insert(bytes.end(), buffer->bytes(), buffer->bytes() + buffer->length());
        // Without keep this is a bare address that holds no reference, good for comparing identity
        // but not for reading the sample.
        addresses.push_back(sample);
        if (keep)
            kept.push_back(VSmartPtr<VMediaSample>(sample));
    }
    void onStatus(VAudioIn*, int32_t code)
    {
        VMutexLocker locker(mutex);
        statuses.push_back(code);
    }
    size_t count()
    {
        VMutexLocker locker(mutex);
        return times.size();
    }
    size_t statusCount(int32_t code)
    {
        VMutexLocker locker(mutex);
        size_t n = 0;
        for (int32_t s : statuses)
            n += s == code;
        return n;
    }

    // Guards the vectors below. The counting methods take it themselves; a test that reads the
    // vectors directly while capture runs has to lock it first.
    VMutexInlineRec mutex;
    bool keep = false;
    std::vector<double> times;
    std::vector<uint64_t> lengths;
    // The buffers lie end to end here; lengths tells where each one stops.
    std::vector<uint8_t> bytes;
    std::vector<const void*> addresses;
    std::vector<VSmartPtr<VMediaSample>> kept;
    std::vector<int32_t> statuses;
};
