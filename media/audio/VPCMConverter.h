#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class VArray;
class VMediaSample;
class VMediaSampleBufferPool;
class VMediaType;

// Turns captured interleaved PCM (16 or 32 bits, two or more channels) into
// one of the stereo formats the encoders take: the first two channels kept,
// the rate converted between 44100, 48000 and 96000 Hz, the depth between 16
// and 32 bits. The rate step interpolates linearly by L and keeps every M-th
// frame; going down it low-passes at half the lower rate with a Kaiser-windowed
// filter designed for the interpolated rate and run polyphase over the input
// frames, so its cost per output frame does not grow with L. Frames that a
// window still lacks wait for the next sample, so any split of the input gives
// the same output frames. One thread; output payloads come from a pool.
class VPCMConverter : public VObject {
    V_OBJECT(VPCMConverter, VObject)
public:
    VPCMConverter();
    ~VPCMConverter() override;

    VResult setInputType(VMediaType* type);
    VSmartPtr<VArray> outputTypes();
    VResult setOutputType(VMediaType* type);
    // A new sample in the output format; the input itself when nothing
    // applies; null before the output type is set.
    VSmartPtr<VMediaSample> convertSample(VMediaSample* sample);

    int64_t upFactor() const { return m_upFactor; }
    int64_t downFactor() const { return m_downFactor; }
    int32_t filterKind() const { return m_filterKind; }
    // The taps of the filter at the interpolated rate, and their sum.
    int64_t filterTapCount() const { return m_filter ? int64_t(m_filter->coefficients.size()) : 0; }
    const std::vector<double>& filterCoefficients() const { return m_filter->coefficients; }
    double filterSum() const { return m_filter ? m_filter->coefficientSum : 0; }

private:
    VSmartPtr<VMediaSample> channelStep(VMediaSample* sample);
    VSmartPtr<VMediaSample> rateStep(VMediaSample* sample);
    VSmartPtr<VMediaSample> depthStep(VMediaSample* sample);
    template <class Sample> void appendFrames(const uint8_t* bytes, uint64_t frames);
    template <class Sample> uint64_t produce(uint8_t* out, uint64_t maximum);

    VSmartPtr<VMediaSampleBufferPool> m_bufferPool;
    VSmartPtr<VMediaType> m_inputType;
    VSmartPtr<VMediaType> m_outputType;
    int64_t m_inputRate = 0;
    int64_t m_inputChannels = 0;
    int64_t m_inputDepth = 0;
    int64_t m_outputDepth = 0;
    int64_t m_outputRate = 0;
    int64_t m_outputChannels = 2;
    std::vector<std::pair<double, double>> m_weights;
    int64_t m_upFactor = 1;
    int64_t m_downFactor = 1;
    int32_t m_filterKind = 0;
    // The taps, their sum and, per phase (U position mod L), the weights of
    // consecutive input frames normalised by the sum, phaseLength frames per
    // row. Made once per rate pair and shared.
    struct Filter {
        std::vector<double> coefficients;
        double coefficientSum = 0;
        std::vector<double> phaseTable;
        std::vector<int32_t> phaseFrames;
        int64_t phaseLength = 0;
        // The non-zero weights of each phase (a half-band filter has every
        // other one zero), as frame offsets and weights from phaseStart.
        std::vector<int32_t> phaseStart;
        std::vector<int32_t> tapOffsets;
        std::vector<double> tapWeights;
    };
    static std::shared_ptr<const Filter> makeFilter(int64_t inputRate, int64_t outputRate, int64_t upFactor);
    std::shared_ptr<const Filter> m_filter;
    // The input frames still needed (left and right interleaved), from global frame
    // m_historyBase; m_totalFrames frames have come in, m_nextOutput frames
    // gone out.
    std::vector<double> m_frames;
    int64_t m_historyBase = 0;
    int64_t m_totalFrames = 0;
    int64_t m_nextOutput = 0;
    bool m_convertChannels = false;
    bool m_convertRate = false;
    double m_timeShift = 0;
};
