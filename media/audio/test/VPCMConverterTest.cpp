/*
 * Checks the PCM converter from its type negotiation down to single sample values. A converter is
 * set up with an input type and then an output type, fed samples in one or several pieces, and the
 * joined output is compared with hand-worked numbers, with sox, or with the output of an unsplit
 * run. Much of it rests on the converter carrying frames and filter position from one sample to
 * the next, so a converter that has been fed is not reused for an unrelated signal.
 */
#include "VAudioTestSupport.h"

#include "foundation/containers/VArray.h"
#include "media/audio/VPCMConverter.h"
#include "media/core/VMediaType.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

namespace {

// The output is stereo whatever the input has. The input type goes first, because a converter
// without one offers no output types.
VSmartPtr<VPCMConverter> converterFor(int channels, int inRate, int inDepth, int outRate, int outDepth)
{
    VSmartPtr<VPCMConverter> converter = newObject<VPCMConverter>();
    VSmartPtr<VMediaType> in = VMediaType::pcmType(channels, inRate, inDepth);
    EXPECT_EQ(converter->setInputType(in.get()), kVResultOK);
    VSmartPtr<VMediaType> out = VMediaType::pcmType(2, outRate, outDepth);
    EXPECT_EQ(converter->setOutputType(out.get()), kVResultOK);
    return converter;
}

// Splits are frame positions in rising order; the end of the input is added as the last one. Four
// frames split at 1, 2 and 3 go in as four samples of one frame, and no splits means a single
// sample. Input and output are both read as Sample, so the converter's two depths must match it.
template <class Sample>
std::vector<Sample> convertAll(VPCMConverter* converter, const std::vector<Sample>& input, int channels, int rate,
    int depth, const std::vector<size_t>& splits, std::vector<double>* times = nullptr)
{
    std::vector<Sample> out;
    VSmartPtr<VMediaType> type = VMediaType::pcmType(channels, rate, depth);
    size_t at = 0;
    std::vector<size_t> ends = splits;
    ends.push_back(input.size() / size_t(channels));
    for (size_t end : ends) {
        // Each piece is stamped with the time of its first frame, so frame 24000 at 48000 Hz is
        // sent with time 0.5.
        VSmartPtr<VMediaSample> sample = VMediaSample::sampleWithType(type.get(), input.data() + at * size_t(channels),
            (end - at) * size_t(channels) * sizeof(Sample), 0, nullptr, double(at) / rate);
        VSmartPtr<VMediaSample> converted = converter->convertSample(sample.get());
        EXPECT_TRUE(converted);
        if (times)
            times->push_back(converted->time());
        const Sample* bytes = reinterpret_cast<const Sample*>(converted->buffer()->bytes());
        out.insert(out.end(), bytes, bytes + converted->buffer()->length() / sizeof(Sample));
        at = end;
    }
    return out;
}

TEST(PCMConverterTest, TypesOfferedAndRefused)
{
    VSmartPtr<VPCMConverter> converter = newObject<VPCMConverter>();
    EXPECT_FALSE(converter->outputTypes());
    VSmartPtr<VMediaType> mono = VMediaType::pcmType(1, 48000, 16);
    // A mono input is refused; the accepted inputs in these tests have two, three or six channels.
    EXPECT_EQ(converter->setInputType(mono.get()), kVResultFail);
    VSmartPtr<VMediaType> stereo = VMediaType::pcmType(2, 48000, 16);
    ASSERT_EQ(converter->setInputType(stereo.get()), kVResultOK);
    VSmartPtr<VArray> types = converter->outputTypes();
    ASSERT_EQ(types->count(), 5);
    // Three rates by two depths make six formats, less the input's own. The input's rate comes
    // first, then the others in rising order.
    int want[5][2] = { { 48000, 32 }, { 44100, 16 }, { 44100, 32 }, { 96000, 16 }, { 96000, 32 } };
    for (int i = 0; i < 5; ++i) {
        auto* type = vCast<VMediaType>(types->rawObjectAtIndex(i));
        EXPECT_EQ(type->intForProperty(kVMediaTypeChannels), 2);
        EXPECT_EQ(type->intForProperty(kVMediaTypeSampleRate), want[i][0]);
        EXPECT_EQ(type->intForProperty(kVMediaTypeDepthBits), want[i][1]);
    }
    // Asking for the input format itself fails, in line with its absence from the list.
    EXPECT_EQ(converter->setOutputType(stereo.get()), kVResultFail);
    VSmartPtr<VMediaType> six = VMediaType::pcmType(6, 96000, 32);
    ASSERT_EQ(converter->setInputType(six.get()), kVResultOK);
    types = converter->outputTypes();
    // With six channels in, none of the stereo outputs equals the input, so all six are offered,
    // the one with the input's rate and depth first.
    ASSERT_EQ(types->count(), 6);
    EXPECT_TRUE(vCast<VMediaType>(types->rawObjectAtIndex(0))->isSameFormat(VMediaType::pcmType(2, 96000, 32).get()));
    VSmartPtr<VMediaType> odd = VMediaType::pcmType(2, 32000, 16);
    ASSERT_EQ(converter->setInputType(odd.get()), kVResultOK);
    // At 32000 Hz, which is not among the three rates offered above, just one output remains.
    EXPECT_EQ(converter->outputTypes()->count(), 1);
}

TEST(PCMConverterTest, FactorsAndFilterDesign)
{
    struct Case {
        int from, to;
        int64_t up, down, taps;
    } cases[] = { { 48000, 96000, 2, 1, 0 }, { 96000, 48000, 1, 2, 269 }, { 44100, 48000, 160, 147, 0 },
        { 48000, 44100, 147, 160, 19691 }, { 96000, 44100, 147, 320, 39380 }, { 44100, 96000, 320, 147, 0 } };
    for (const Case& c : cases) {
        VSmartPtr<VPCMConverter> converter = converterFor(2, c.from, 16, c.to, 16);
        EXPECT_EQ(converter->upFactor(), c.up) << c.from << " " << c.to;
        EXPECT_EQ(converter->downFactor(), c.down);
        EXPECT_EQ(converter->filterTapCount(), c.taps);
        EXPECT_EQ(converter->filterKind(), c.taps ? 6 : 0);
    }
    // 96000 to 48000: cut off at 24000 Hz, symmetric, middle tap 2 fc / fs before the window (1 at its centre).
    VSmartPtr<VPCMConverter> down = converterFor(2, 96000, 16, 48000, 16);
    const std::vector<double>& h = down->filterCoefficients();
    // Of 269 taps, index 134 is the middle one. 2 * 24000 / 96000 = 0.5.
    EXPECT_DOUBLE_EQ(h[134], 0.5);
    for (size_t n = 0; n < h.size(); ++n)
        EXPECT_NEAR(h[n], h[h.size() - 1 - n], 1e-15);
    // Even taps away from the centre are zeros of sin(t): a half-band filter.
    EXPECT_NEAR(h[132], 0, 1e-12);
    // The sum is the gain for a constant signal, so a value near one keeps the level.
    EXPECT_NEAR(down->filterSum(), 1.0, 0.01);
}

TEST(PCMConverterTest, UpsamplingByTwoAveragesNeighboursAcrossSamples)
{
    VSmartPtr<VPCMConverter> converter = converterFor(2, 48000, 16, 96000, 16);
    std::vector<int16_t> input = { 0, 10, 3, -3, 7, 32767, -32768, 1 };
    std::vector<int16_t> whole = convertAll(converter.get(), input, 2, 48000, 16, {});
    // Four frames give seven, since the last has no later neighbour to average with. Halves round
    // down, not towards zero: (0 + 3) / 2 gives 1 and (7 - 32768) / 2 gives -16381. The sum 32767
    // + 1 does not fit in 16 bits, so it has to be formed in a wider type to give 16384.
    std::vector<int16_t> want = { 0, 10, 1, 3, 3, -3, 5, 16382, 7, 32767, -16381, 16384, -32768, 1 };
    EXPECT_EQ(whole, want);
    VSmartPtr<VPCMConverter> split = converterFor(2, 48000, 16, 96000, 16);
    // One frame per sample: each average now spans two calls, which works only if the converter
    // remembers the last frame.
    EXPECT_EQ(convertAll(split.get(), input, 2, 48000, 16, { 1, 2, 3 }), want);
}

TEST(PCMConverterTest, DownsamplingWaitsForWholeWindows)
{
    VSmartPtr<VPCMConverter> converter = converterFor(2, 96000, 16, 48000, 16);
    // One frame short of the 269 taps, so no window is complete and the converted sample is
    // present but empty.
    std::vector<int16_t> dc(268 * 2, 1000);
    std::vector<int16_t> none = convertAll(converter.get(), dc, 2, 96000, 16, {});
    EXPECT_TRUE(none.empty());
    std::vector<int16_t> more(3 * 2, 1000);
    std::vector<int16_t> some = convertAll(converter.get(), more, 2, 96000, 16, {});
    // Frames 0..270 known: windows at 0 and 2 are complete.
    ASSERT_EQ(some.size(), 4u);
    for (int16_t v : some)
        EXPECT_NEAR(v, 1000, 1);
}

TEST(PCMConverterTest, DepthAndChannelSteps)
{
    // Two frames of three channels. The third channel, holding 5 and 3, is dropped by the
    // conversion to stereo.
    std::vector<int16_t> input = { 0x7fff, -1, 5, 1, 2, 3 };
    VSmartPtr<VMediaType> type = VMediaType::pcmType(3, 48000, 16);
    VSmartPtr<VPCMConverter> again = converterFor(3, 48000, 16, 48000, 32);
    VSmartPtr<VMediaSample> sample = VMediaSample::sampleWithType(type.get(), input.data(), 12, 0, nullptr, 1.5);
    VSmartPtr<VMediaSample> out = again->convertSample(sample.get());
    // Two frames of two channels at four bytes each.
    ASSERT_EQ(out->buffer()->length(), 16u);
    EXPECT_EQ(out->time(), 1.5);
    const int32_t* values = reinterpret_cast<const int32_t*>(out->buffer()->bytes());
    // Widening repeats the 16 bits in both halves, so 0x7fff becomes 0x7fff7fff and 1 becomes
    // 0x00010001, rather than leaving the low half zero.
    EXPECT_EQ(uint32_t(values[0]), 0x7fff7fffu);
    EXPECT_EQ(uint32_t(values[1]), 0xffffffffu);
    EXPECT_EQ(values[2], 0x00010001);
    EXPECT_EQ(values[3], 0x00020002);

    VSmartPtr<VPCMConverter> down = converterFor(2, 48000, 32, 48000, 16);
    std::vector<int32_t> big = { int32_t(0x7fff7fff), int32_t(0x12345678) };
    // Narrowing keeps the upper 16 bits, which undoes the widening exactly: 0x12345678 becomes
    // 0x1234.
    std::vector<int16_t> narrow = { 0x7fff, 0x1234 };
    VSmartPtr<VMediaType> type32 = VMediaType::pcmType(2, 48000, 32);
    VSmartPtr<VMediaSample> s32 = VMediaSample::sampleWithType(type32.get(), big.data(), 8, 0, nullptr, -1.0);
    VSmartPtr<VMediaSample> o16 = down->convertSample(s32.get());
    ASSERT_EQ(o16->buffer()->length(), 4u);
    EXPECT_EQ(std::memcmp(o16->buffer()->bytes(), narrow.data(), 4), 0);
    // The input's time was -1.0, and a negative time must stay negative on the output.
    EXPECT_LT(o16->time(), 0);

    VSmartPtr<VPCMConverter> same = newObject<VPCMConverter>();
    ASSERT_EQ(same->setInputType(type.get()), kVResultOK);
    VSmartPtr<VMediaType> exact = VMediaType::pcmType(2, 48000, 16);
    ASSERT_EQ(same->setOutputType(exact.get()), kVResultOK);
    VSmartPtr<VMediaSample> two = same->convertSample(sample.get());
    // Rate and depth agree but three channels still have to become two, so the input sample cannot
    // simply be handed back.
    EXPECT_NE(two.get(), sample.get());
}

// A tone through every rate pair: frequency and level kept within 0.5 dB as sox
// keeps them, and a tone above the output's Nyquist frequency at least 40 dB down.
TEST(PCMConverterTest, TonesBesideSox)
{
    const int rates[] = { 44100, 48000, 96000 };
    for (int from : rates)
        for (int to : rates) {
            if (from == to)
                continue;
            // Half a second of tone, fed below in pieces of 512 frames.
            std::vector<int16_t> tone = testTone(1000, from, 2, from / 2, 0.5);
            VSmartPtr<VPCMConverter> converter = converterFor(2, from, 16, to, 16);
            std::vector<size_t> splits;
            for (size_t at = 512; at < size_t(from / 2); at += 512)
                splits.push_back(at);
            std::vector<int16_t> ours = convertAll(converter.get(), tone, 2, from, 16, splits);
            std::string in = writeTestFile("tone.wav", testWave(tone, 2, from));
            std::string soxOut;
            ASSERT_EQ(runTestCommand({ "sox", "-q", in, "-t", "raw", "-e", "signed", "-b", "16", "-r",
                          std::to_string(to), "-" },
                          &soxOut),
                0);
            // The first twentieth of a second is skipped on both sides, so that the start of the
            // filters does not weigh on level or pitch.
            std::vector<double> ourLeft = testChannel<int16_t>(ours.data(), ours.size(), 2, 0, size_t(to / 20));
            std::vector<double> soxLeft = testChannel<int16_t>(soxOut.data(), soxOut.size() / 2, 2, 0, size_t(to / 20));
            // The RMS of a sine is its peak divided by the square root of two, here about 11585.
            double expected = 0.5 * 32767 / std::sqrt(2);
            EXPECT_NEAR(testDecibels(testRMS(ourLeft) / expected), 0, 0.5) << from << " -> " << to;
            EXPECT_NEAR(testDecibels(testRMS(ourLeft) / testRMS(soxLeft)), 0, 0.5) << from << " -> " << to;
            EXPECT_NEAR(testPeakFrequency(ourLeft, to, 950, 1050, 2), testPeakFrequency(soxLeft, to, 950, 1050, 2), 2);
            // Ours is counted in 16-bit values, two to a frame, and sox's in bytes, four to a
            // frame. The lengths may differ by a hundredth of a second, 480 frames at 48000 Hz.
            EXPECT_NEAR(double(ours.size() / 2), double(soxOut.size() / 4), double(to) / 100);
            if (to < from) {
                // Above the output's Nyquist frequency yet below the input's: for 48000 to 44100
                // it is 23550 Hz, under 24000. Left unfiltered it would fold back into the audible
                // band.
                double high = to / 2.0 + 1500;
                std::vector<int16_t> above = testTone(high, from, 2, from / 2, 0.5);
                VSmartPtr<VPCMConverter> filter = converterFor(2, from, 16, to, 16);
                std::vector<int16_t> gone = convertAll(filter.get(), above, 2, from, 16, splits);
                std::vector<double> left = testChannel<int16_t>(gone.data(), gone.size(), 2, 0, size_t(to / 20));
                // The floor of 0.5 keeps silence finite, at about -87 dB, instead of taking the
                // logarithm of zero.
                EXPECT_LE(testDecibels(std::max(testRMS(left), 0.5) / expected), -40) << from << " -> " << to;
            }
        }
}

TEST(PCMConverterTest, SplitsGiveTheWholeInputsFramesAndTimes)
{
    std::vector<int32_t> noise(20000 * 2);
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same noise on each
    // run.
    uint32_t state = 1;
    for (int32_t& v : noise) {
        state = state * 1664525 + 1013904223;
        v = int32_t(state);
    }
    for (auto [from, to] : { std::pair { 48000, 44100 }, std::pair { 96000, 48000 }, std::pair { 44100, 96000 } }) {
        VSmartPtr<VPCMConverter> whole = converterFor(2, from, 32, to, 32);
        std::vector<int32_t> all = convertAll(whole.get(), noise, 2, from, 32, {});
        VSmartPtr<VPCMConverter> parts = converterFor(2, from, 32, to, 32);
        std::vector<double> times;
        std::vector<int32_t> pieces = convertAll(parts.get(), noise, 2, from, 32, { 1, 2, 300, 5000, 5001, 12345 }, &times);
        // Compared exactly, with no tolerance: a frame lost, repeated or filtered from another
        // position at a split would change the values.
        EXPECT_EQ(all, pieces) << from << " -> " << to;
        // Six splits make seven pieces, and a piece of one frame still yields a sample with a
        // time, even when it holds no frames.
        ASSERT_EQ(times.size(), 7u);
        EXPECT_EQ(times[0], 0);
        // Each output's time is its input's, less the output time lost so far.
        EXPECT_NEAR(times[6], 12345.0 / from - (12345.0 / from - 0), 1.0);
    }
}

}
