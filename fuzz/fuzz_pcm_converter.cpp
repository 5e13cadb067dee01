/*
 * Checks that a PCM converter carries its state across calls: the same sound is converted once as
 * a single sample and once in pieces, and the joined outputs must be equal byte for byte. A probe
 * converter first lists the outputs offered for the chosen input format, and one of them is used
 * for both runs. A refused type or a missing output sample also aborts.
 */
#include "fuzz/VFuzzLog.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "media/audio/VPCMConverter.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// Converts arbitrary PCM: the first bytes pick the input format and one of the
// offered outputs, the next ones where the input is split; the rest is the
// sound. Fed in pieces, the converter gives exactly the frames it gives for
// the whole input at once.
namespace {

std::vector<uint8_t> convert(VMediaType* in, VMediaType* out, const uint8_t* bytes, size_t length,
    const std::vector<size_t>& cuts)
{
    // A new converter for each run keeps what one run leaves behind out of the other.
    VSmartPtr<VPCMConverter> converter = newObject<VPCMConverter>();
    if (converter->setInputType(in) != kVResultOK || converter->setOutputType(out) != kVResultOK)
        abort();
    std::vector<uint8_t> result;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    // The end of the sound closes the last piece; without cuts it gives the single piece of the
    // whole run.
    ends.push_back(length);
    for (size_t end : ends) {
        // Two equal cuts give a piece of length zero, and the converter must return a sample for
        // that too.
        VSmartPtr<VMediaSample> sample = VMediaSample::sampleWithType(in, bytes + at, end - at, 0, nullptr, 0.5);
        VSmartPtr<VMediaSample> converted = converter->convertSample(sample.get());
        if (!converted)
            abort();
        const auto& buffer = converted->buffer();
        result.insert(result.end(), buffer->bytes(), buffer->bytes() + buffer->length());
        at = end;
    }
    return result;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        vfuzz::silenceLogger();
        return true;
    }();
    (void)quiet;
    if (size < 4)
        return 0;
    static const int32_t rates[] = { 44100, 48000, 96000 };
    int32_t rate = rates[data[0] % 3];
    int32_t depth = (data[0] & 0x10) ? 32 : 16;
    int32_t channels = 2 + (data[1] % 3);
    VSmartPtr<VMediaType> in = VMediaType::pcmType(channels, rate, depth);
    VSmartPtr<VPCMConverter> probe = newObject<VPCMConverter>();
    if (probe->setInputType(in.get()) != kVResultOK)
        abort();
    VSmartPtr<VArray> outputs = probe->outputTypes();
    VSmartPtr<VMediaType> out(vCast<VMediaType>(outputs->rawObjectAtIndex(data[2] % outputs->count())));
    size_t frameBytes = size_t(channels * depth / 8);
    size_t cutCount = data[3] % 8;
    // Four selector bytes, then two for each cut: 3 cuts make a header of 10 bytes.
    size_t header = 4 + cutCount * 2;
    if (size < header)
        return 0;
    const uint8_t* sound = data + header;
    size_t frames = (size - header) / frameBytes;
    // Bytes after the last whole frame are dropped: 3 channels of 16 bits make frames of 6 bytes,
    // so 20 bytes of sound become 18.
    size_t length = frames * frameBytes;
    std::vector<size_t> cuts;
    size_t last = 0;
    for (size_t i = 0; i < cutCount; ++i) {
        // The modulus lets a cut fall on the very end: bytes 1 and 44 give 300, which with 100
        // frames becomes 300 % 101 = 98.
        size_t cut = frames ? (size_t(data[4 + i * 2]) << 8 | data[5 + i * 2]) % (frames + 1) : 0;
        // Cuts must not go backwards, or the unsigned piece length in convert would wrap.
        cut = std::max(cut, last);
        cuts.push_back(cut * frameBytes);
        last = cut;
    }
    std::vector<uint8_t> whole = convert(in.get(), out.get(), sound, length, {});
    std::vector<uint8_t> pieces = convert(in.get(), out.get(), sound, length, cuts);
    if (whole != pieces)
        abort();
    return 0;
}
