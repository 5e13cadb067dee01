/*
 * Converts PCM samples to a chosen stereo format in up to three steps: channels, then rate, then
 * depth. The calls go in order: setInputType, a pick from outputTypes, setOutputType, then
 * convertSample for each sample; a new input type cancels the chosen output. Only the rate step
 * carries state between samples: it appends input frames to m_frames, produces the outputs whose
 * window is complete and drops frames that are no longer needed. Frame numbers count from the last
 * setOutputType, which restarts that history.
 */
#include "media/audio/VPCMConverter.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

namespace {

const char kModule[] = "PCMConverter";

bool isSupportedRate(int64_t rate)
{
    return rate == 44100 || rate == 48000 || rate == 96000;
}

// Sums the power series of the modified Bessel function I0, whose k-th term is ((y/2)^2)^k /
// (k!)^2. Each term comes from the one before by a factor of (y/2)^2 / k^2, so no factorial is
// ever formed. For y = 0 the result is exactly 1.
double besselI0(double y)
{
    double sum = 1;
    double term = 1;
    double quarter = (y / 2) * (y / 2);
    for (int k = 1; k <= 19; ++k) {
        term *= quarter / (double(k) * double(k));
        sum += term;
    }
    return sum;
}

// Both limits are exact as doubles for the 16-bit and 32-bit types used here. The clamp comes
// before the cast because converting an out-of-range double to an integer is undefined in C++.
template <class Sample> Sample clampTo(double value)
{
    double low = double(std::numeric_limits<Sample>::min());
    double high = double(std::numeric_limits<Sample>::max());
    return Sample(value < low ? low : (value > high ? high : value));
}

}

VPCMConverter::VPCMConverter()
    : m_bufferPool(newObject<VMediaSampleBufferPool>())
{
}

VPCMConverter::~VPCMConverter() = default;

VResult VPCMConverter::setInputType(VMediaType* type)
{
    bool accepted = type && type->subtype() == kVMediaTypePCM && type->hasProperty(kVMediaTypeSampleRate)
        && type->hasProperty(kVMediaTypeChannels) && type->hasProperty(kVMediaTypeDepthBits);
    // Zero stands in for properties that were not read, so the range checks below work on defined
    // values even for a null type.
    int64_t depth = accepted ? type->int64ForProperty(kVMediaTypeDepthBits) : 0;
    int64_t channels = accepted ? type->int64ForProperty(kVMediaTypeChannels) : 0;
    int64_t rate = accepted ? type->int64ForProperty(kVMediaTypeSampleRate) : 0;
    if (!accepted || (depth != 16 && depth != 32) || channels <= 1 || channels > 64 || rate <= 0) {
        logMessage(kModule, this, 3, "unsupported type:");
        if (type)
            logObject(kModule, this, 3, static_cast<VObject*>(type));
        return kVResultFail;
    }
    m_inputType = type;
    m_inputRate = rate;
    m_inputChannels = channels;
    m_inputDepth = depth;
    // The conversion plan was made for the old input, so convertSample returns null until
    // setOutputType runs again.
    m_outputType = nullptr;
    return kVResultOK;
}

VSmartPtr<VArray> VPCMConverter::outputTypes()
{
    if (!m_inputType)
        return nullptr;
    VSmartPtr<VMutableArray> types = VMutableArray::array();
    int32_t rate = int32_t(m_inputRate);
    int32_t depth = int32_t(m_inputDepth);
    int32_t other = depth == 16 ? 32 : 16;
    // With exactly two channels the input's own format is left out, as it would need no
    // conversion. Stereo 48000 Hz 16-bit input is therefore offered five types: 48000/32, then
    // 44100 and 96000 at both depths.
    if (m_inputChannels > 2)
        types->addObject(VMediaType::pcmType(2, rate, depth).get());
    types->addObject(VMediaType::pcmType(2, rate, other).get());
    // Rates outside the conversion table can still change channels or depth, so the types added so
    // far are returned.
    if (!isSupportedRate(m_inputRate)) {
        logMessage(kModule, this, 3, "input sample rate [%d] is not supported.", rate);
        return types;
    }
    for (int32_t candidate : { 44100, 48000, 96000 }) {
        if (candidate == rate)
            continue;
        types->addObject(VMediaType::pcmType(2, candidate, depth).get());
        types->addObject(VMediaType::pcmType(2, candidate, other).get());
    }
    return types;
}

VResult VPCMConverter::setOutputType(VMediaType* type)
{
    VSmartPtr<VArray> offered = outputTypes();
    if (!type || !offered || type->int64ForProperty(kVMediaTypeChannels) != 2)
        return kVResultFail;
    bool found = false;
    // Only formats from the list above pass, which guarantees that a rate change below finds its
    // pair in the factor table.
    for (int64_t i = 0; i < offered->count() && !found; ++i)
        found = type->isSameFormat(vCast<VMediaType>(offered->rawObjectAtIndex(i)));
    if (!found)
        return kVResultFail;
    m_outputType = type;
    m_outputRate = type->int64ForProperty(kVMediaTypeSampleRate);
    m_outputDepth = type->int64ForProperty(kVMediaTypeDepthBits);
    m_outputChannels = 2;
    m_convertChannels = m_inputChannels != 2;
    m_convertRate = m_inputRate != m_outputRate;
    m_upFactor = 1;
    m_downFactor = 1;
    m_filterKind = 0;
    m_filter = nullptr;
    // History from an earlier conversion would be read at the wrong rate or scale, so frame
    // counts, output position and time shift all restart together.
    m_frames.clear();
    m_historyBase = 0;
    m_totalFrames = 0;
    m_nextOutput = 0;
    m_timeShift = 0;
    if (m_convertRate) {
        // up / down is the output rate over the input rate in lowest terms: 44100 * 160 / 147 =
        // 48000. Any error here would make the output drift against the timestamps.
        static const struct {
            int64_t from, to, up, down;
        } factors[] = { { 44100, 48000, 160, 147 }, { 44100, 96000, 320, 147 }, { 48000, 44100, 147, 160 },
            { 48000, 96000, 2, 1 }, { 96000, 44100, 147, 320 }, { 96000, 48000, 1, 2 } };
        for (const auto& pair : factors)
            if (pair.from == m_inputRate && pair.to == m_outputRate) {
                m_upFactor = pair.up;
                m_downFactor = pair.down;
            }
        m_filterKind = m_outputRate < m_inputRate ? 6 : 0;
        m_weights.clear();
        // Weights for the positions strictly between two input frames, earlier frame first.
        // Position 0 needs none, so position i is stored at index i - 1; for 48000 to 96000 the
        // single entry is (0.5, 0.5).
        for (int64_t i = 1; i < m_upFactor; ++i)
            m_weights.emplace_back(1.0 - double(i) / double(m_upFactor), double(i) / double(m_upFactor));
        if (m_filterKind == 6)
            m_filter = makeFilter(m_inputRate, m_outputRate, m_upFactor);
    }
    VSmartPtr<VMutableArray> parts = VMutableArray::array();
    if (m_convertChannels)
        parts->addObject(VString::stringWithCStringFormat("channels [%d] -> [%d]", int(m_inputChannels), 2).get());
    if (m_convertRate)
        parts->addObject(VString::stringWithCStringFormat("sample rate [%d] -> [%d]", int(m_inputRate),
            int(m_outputRate))
                             .get());
    if (m_inputDepth != m_outputDepth)
        parts->addObject(VString::stringWithCStringFormat("depth bits [%d] -> [%d]", int(m_inputDepth),
            int(m_outputDepth))
                             .get());
    VSmartPtr<VString> text = parts->componentsJoinedByString(VSTR("; "));
    logMessage(kModule, this, 3, "converting: %N.", text.get());
    return kVResultOK;
}

std::shared_ptr<const VPCMConverter::Filter> VPCMConverter::makeFilter(int64_t inputRate, int64_t outputRate,
    int64_t upFactor)
{
    static std::mutex mutex;
    static std::map<std::pair<int64_t, int64_t>, std::shared_ptr<const Filter>> made;
    // The lock is held through the whole construction, so a second thread asking for the same pair
    // waits and then shares the finished filter. The key can leave out upFactor because the factor
    // table gives one value per rate pair.
    std::lock_guard<std::mutex> lock(mutex);
    auto key = std::make_pair(inputRate, outputRate);
    if (auto it = made.find(key); it != made.end())
        return it->second;
    auto filter = std::make_shared<Filter>();
    // The interpolated sequence runs at L times the input rate: the filter is
    // designed there, with its cut-off at half the lower rate.
    double fs = double(inputRate) * double(upFactor);
    double fc = double(std::min(inputRate, outputRate)) / 2;
    // The tap count grows with fs, so the filter spans about the same time at any interpolation
    // factor. 96000 to 48000 runs at 96000 Hz and gets 269 taps; 48000 to 44100 runs at 7056000 Hz
    // and gets 19691.
    int64_t taps = int64_t(std::ceil(32.05 / (2.285 * 5026.548245743669 / fs))) + 1;
    std::vector<double>& h = filter->coefficients;
    h.assign(size_t(taps), 0.0);
    double middle = double(taps - 1) / 2;
    // The ideal low-pass is symmetric about the middle, so half of it is computed and mirrored.
    // This loop never reaches the centre tap of an odd count, where t would be 0 and the division
    // fail.
    for (int64_t n = 0; n < taps / 2; ++n) {
        double t = (double(n) - middle) * M_PI;
        double value = std::sin(2 * t * fc / fs) / t;
        h[size_t(n)] = value;
        h[size_t(taps - 1 - n)] = value;
    }
    // The limit of sin(2 * t * fc / fs) / t as t goes to 0. An even count, such as the 39380 taps
    // of 96000 to 44100, has no centre tap.
    if (taps % 2)
        h[size_t(taps / 2)] = 2 * fc / fs;
    const double beta = 3.3953210522614574;
    double i0Beta = besselI0(beta);
    double sum = 0;
    for (int64_t n = 0; n < taps; ++n) {
        double x = 2.0 * double(n) / double(taps - 1) - 1;
        // x runs from -1 to 1 across the taps, giving a window of 1 in the middle and 1 / I0(beta)
        // at the ends. The max keeps rounding from putting a negative number under the root.
        h[size_t(n)] *= besselI0(beta * std::sqrt(std::max(0.0, 1 - x * x))) / i0Beta;
        sum += h[size_t(n)];
    }
    filter->coefficientSum = sum;
    // Fold the taps onto the input frames: U[u] is frame u / L weighted by
    // 1 - i / L and the next frame by i / L (i = u mod L).
    const int64_t L = upFactor;
    // Sized for the worst row: the last phase plus the last tap, the following frame it may touch,
    // and one more to turn an index into a count.
    filter->phaseLength = (L - 1 + taps - 1) / L + 2;
    filter->phaseTable.assign(size_t(L * filter->phaseLength), 0.0);
    filter->phaseFrames.assign(size_t(L), 0);
    std::vector<double> weights(static_cast<size_t>(L));
    for (int64_t i = 0; i < L; ++i)
        weights[size_t(i)] = double(i) / double(L);
    for (int64_t phase = 0; phase < L; ++phase) {
        double* row = filter->phaseTable.data() + phase * filter->phaseLength;
        int64_t m = phase / L;
        int64_t i = phase % L;
        for (int64_t t = 0; t < taps; ++t) {
            // Dividing by the sum makes the weights of a row add up to 1, so a constant signal
            // keeps its level. The stored coefficients themselves stay unnormalised.
            double tap = h[size_t(t)] / sum;
            double next = tap * weights[size_t(i)];
            row[m] += tap - next;
            row[m + 1] += next;
            if (++i == L) {
                i = 0;
                ++m;
            }
        }
        int64_t last = phase + taps - 1;
        // The number of input frames a window needs. If the last tap falls exactly on an input
        // frame, the next one has no weight and is not waited for. With 269 taps and L = 1 the
        // last position is 268, so 269 frames are enough.
        filter->phaseFrames[size_t(phase)] = int32_t(last / L + (last % L ? 1 : 0) + 1);
    }
    for (int64_t phase = 0; phase < L; ++phase) {
        filter->phaseStart.push_back(int32_t(filter->tapOffsets.size()));
        const double* row = filter->phaseTable.data() + phase * filter->phaseLength;
        // The comparison is exact, so skipping an entry does not alter the result; a tiny weight
        // that is not zero is kept.
        for (int32_t m = 0; m < filter->phaseFrames[size_t(phase)]; ++m)
            if (row[m] != 0) {
                filter->tapOffsets.push_back(m);
                filter->tapWeights.push_back(row[m]);
            }
    }
    // A closing entry, so that phaseStart[phase + 1] is the end of the last phase too.
    filter->phaseStart.push_back(int32_t(filter->tapOffsets.size()));
    made[key] = filter;
    return filter;
}

VSmartPtr<VMediaSample> VPCMConverter::convertSample(VMediaSample* sample)
{
    if (!m_outputType || !sample)
        return nullptr;
    VSmartPtr<VMediaSample> current(sample);
    // The order matters: the rate and depth steps assume two channels, and the rate step reads and
    // writes at the input depth. Intermediate samples already carry m_outputType although their
    // depth may still differ, so only the final one matches its type.
    if (m_convertChannels)
        current = channelStep(current.get());
    if (m_convertRate)
        current = rateStep(current.get());
    if (m_inputDepth != m_outputDepth)
        current = depthStep(current.get());
    return current;
}

VSmartPtr<VMediaSample> VPCMConverter::channelStep(VMediaSample* sample)
{
    uint64_t bytesPerSample = uint64_t(m_inputDepth / 8);
    uint64_t inFrame = bytesPerSample * uint64_t(m_inputChannels);
    // Integer division leaves out a trailing partial frame. For six channels of 16 bits a frame is
    // 12 bytes, of which the first 4 are kept; nothing is mixed in from the other channels.
    uint64_t frames = sample->buffer() ? sample->buffer()->length() / inFrame : 0;
    VSmartPtr<VMediaSampleBufferPooled> buffer = m_bufferPool->takeBuffer();
    buffer->setLength(frames * 2 * bytesPerSample);
    const uint8_t* from = frames ? sample->buffer()->bytes() : nullptr;
    uint8_t* to = buffer->mutableBytes();
    for (uint64_t f = 0; f < frames; ++f)
        std::memcpy(to + f * 2 * bytesPerSample, from + f * inFrame, 2 * bytesPerSample);
    return VMediaSample::sampleWithType(m_outputType.get(), buffer.get(), sample->flags() & ~uint64_t(kVMediaSampleFlagHasTime),
        nullptr, sample->time());
}

template <class Sample> void VPCMConverter::appendFrames(const uint8_t* bytes, uint64_t frames)
{
    size_t at = m_frames.size();
    m_frames.resize(at + frames * 2);
    for (uint64_t f = 0; f < frames; ++f) {
        Sample pair[2];
        // Copied through a local pair because the byte pointer need not be aligned for Sample. A
        // double holds both 16-bit and 32-bit values exactly.
        std::memcpy(pair, bytes + f * sizeof(pair), sizeof(pair));
        m_frames[at + 2 * f] = double(pair[0]);
        m_frames[at + 2 * f + 1] = double(pair[1]);
    }
    m_totalFrames += int64_t(frames);
}

// Emits every output frame whose window the known frames cover.
template <class Sample> uint64_t VPCMConverter::produce(uint8_t* out, uint64_t maximum)
{
    const int64_t L = m_upFactor;
    const int64_t M = m_downFactor;
    const int64_t lastFrame = m_totalFrames - 1;
    uint64_t produced = 0;
    // The window of output j starts at U position j M: frame j M / L, phase
    // j M mod L, stepped without a division per frame.
    const int64_t frameStep = M / L;
    // For 48000 to 44100 (L = 147, M = 160) each output moves on by 1 frame and 13 phases. Output
    // 11 has phase 143; output 12 reaches 156, which becomes phase 9 one frame later. One
    // subtraction is enough, since both phase and phaseStep are below L.
    const int64_t phaseStep = M % L;
    int64_t first = (m_nextOutput * M) / L;
    int64_t phase = (m_nextOutput * M) % L;
    for (; produced < maximum; first += frameStep, phase += phaseStep) {
        if (phase >= L) {
            phase -= L;
            ++first;
        }
        Sample pair[2];
        if (m_filter) {
            int64_t count = m_filter->phaseFrames[size_t(phase)];
            // The window reaches forward from first, so the output waits until its last frame has
            // arrived. m_nextOutput does not move, and the next call resumes at this same output.
            if (first + count - 1 > lastFrame)
                break;
            // Both channels of a frame at once.
            typedef double Pair __attribute__((vector_size(16)));
            const double* frames = m_frames.data() + 2 * (first - m_historyBase);
            const int32_t* offsets = m_filter->tapOffsets.data();
            const double* weights = m_filter->tapWeights.data();
            int32_t k = m_filter->phaseStart[size_t(phase)];
            int32_t end = m_filter->phaseStart[size_t(phase) + 1];
            // Four separate sums let the additions overlap instead of each waiting for the
            // previous one. They are joined in a fixed order, which keeps the rounding repeatable.
            Pair a0 = { 0, 0 }, a1 = { 0, 0 }, a2 = { 0, 0 }, a3 = { 0, 0 };
            auto load = [&](int32_t index) {
                Pair value;
                std::memcpy(&value, frames + 2 * offsets[index], sizeof(value));
                return value;
            };
            for (; k + 3 < end; k += 4) {
                a0 += load(k) * weights[k];
                a1 += load(k + 1) * weights[k + 1];
                a2 += load(k + 2) * weights[k + 2];
                a3 += load(k + 3) * weights[k + 3];
            }
            for (; k < end; ++k)
                a0 += load(k) * weights[k];
            Pair sum = (a0 + a1) + (a2 + a3);
            // floor rounds towards minus infinity, so 2.7 becomes 2 and -2.1 becomes -3. The clamp
            // is needed because a low-pass can overshoot near full scale.
            pair[0] = clampTo<Sample>(std::floor(sum[0]));
            pair[1] = clampTo<Sample>(std::floor(sum[1]));
        } else {
            // An output that falls on an input frame needs that frame alone; any other also needs
            // the one after it.
            if (first + (phase ? 1 : 0) > lastFrame)
                break;
            const double* frame = m_frames.data() + 2 * (first - m_historyBase);
            if (phase == 0) {
                pair[0] = Sample(frame[0]);
                pair[1] = Sample(frame[1]);
            } else {
                const auto& weight = m_weights[size_t(phase - 1)];
                pair[0] = clampTo<Sample>(std::floor(frame[2] * weight.second + frame[0] * weight.first));
                pair[1] = clampTo<Sample>(std::floor(frame[3] * weight.second + frame[1] * weight.first));
            }
        }
        std::memcpy(out + produced * sizeof(pair), pair, sizeof(pair));
        ++produced;
        ++m_nextOutput;
    }
    // Drop the frames that no later output needs; the last frame always stays,
    // to be interpolated from.
    int64_t keepFrom = std::min((m_nextOutput * M) / L, lastFrame);
    int64_t drop = keepFrom - m_historyBase;
    if (drop > 0) {
        m_frames.erase(m_frames.begin(), m_frames.begin() + 2 * drop);
        m_historyBase = keepFrom;
    }
    return produced;
}

VSmartPtr<VMediaSample> VPCMConverter::rateStep(VMediaSample* sample)
{
    uint64_t bytesPerSample = uint64_t(m_inputDepth / 8);
    uint64_t frames = sample->buffer() ? sample->buffer()->length() / (2 * bytesPerSample) : 0;
    if (frames)
        (m_inputDepth == 16) ? appendFrames<int16_t>(sample->buffer()->bytes(), frames)
                             : appendFrames<int32_t>(sample->buffer()->bytes(), frames);
    // At most this many outputs can be ready.
    int64_t known = m_totalFrames > 0 ? (m_totalFrames - 1) * m_upFactor + 1 : 0;
    // known counts the positions of the interpolated sequence so far. For 512 first frames from
    // 48000 to 96000 it is 1023, giving a bound of 1024 while 1023 outputs are produced, so the
    // buffer is cut to length afterwards.
    int64_t bound = known > m_nextOutput * m_downFactor ? (known - m_nextOutput * m_downFactor) / m_downFactor + 1 : 0;
    VSmartPtr<VMediaSampleBufferPooled> buffer = m_bufferPool->takeBuffer();
    buffer->setLength(uint64_t(bound) * 2 * bytesPerSample);
    // produce needs at least one known frame, as its last frame index would otherwise be -1.
    uint64_t produced = m_totalFrames > 0
        ? ((m_inputDepth == 16) ? produce<int16_t>(buffer->mutableBytes(), uint64_t(bound))
                                : produce<int32_t>(buffer->mutableBytes(), uint64_t(bound)))
        : 0;
    buffer->setLength(produced * 2 * bytesPerSample);
    double time = -1.0;
    if (sample->flags() & (kVMediaSampleFlagHasTime | kVMediaSampleFlagSendTime))
        time = sample->time() - m_timeShift;
    // The input time taken in but not yet given out, which sets the next sample's time back. After
    // those 512 frames it is 512/48000 - 1023/96000 = 1/96000 s, so the next output starts one
    // output frame before its input. It changes only after this sample's own time has used the old
    // value.
    m_timeShift += double(frames) / double(m_inputRate) - double(produced) / double(m_outputRate);
    return VMediaSample::sampleWithType(m_outputType.get(), buffer.get(),
        sample->flags() & ~uint64_t(kVMediaSampleFlagHasTime), nullptr, time >= 0 ? time : -1.0);
}

VSmartPtr<VMediaSample> VPCMConverter::depthStep(VMediaSample* sample)
{
    uint64_t length = sample->buffer() ? sample->buffer()->length() : 0;
    VSmartPtr<VMediaSampleBufferPooled> buffer = m_bufferPool->takeBuffer();
    const uint8_t* from = length ? sample->buffer()->bytes() : nullptr;
    if (m_inputDepth == 16) {
        uint64_t count = length / 2;
        buffer->setLength(count * 4);
        uint8_t* to = buffer->mutableBytes();
        for (uint64_t i = 0; i < count; ++i) {
            uint16_t v;
            std::memcpy(&v, from + i * 2, 2);
            // Repeating the 16 bits in the lower half stretches the range almost to full scale:
            // 0x7FFF becomes 0x7FFF7FFF, and -1 (0xFFFF) stays -1. Unsigned types keep the shift
            // well defined.
            uint32_t wide = (uint32_t(v) << 16) | v;
            std::memcpy(to + i * 4, &wide, 4);
        }
    } else {
        uint64_t count = length / 4;
        buffer->setLength(count * 2);
        uint8_t* to = buffer->mutableBytes();
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t v;
            std::memcpy(&v, from + i * 4, 4);
            // Keeps the upper half without rounding or dither, which exactly undoes the widening
            // above.
            uint16_t narrow = uint16_t(v >> 16);
            std::memcpy(to + i * 2, &narrow, 2);
        }
    }
    return VMediaSample::sampleWithType(m_outputType.get(), buffer.get(), sample->flags() & ~uint64_t(kVMediaSampleFlagHasTime),
        nullptr, sample->time());
}

V_REGISTER_CLASS(VPCMConverter)
