#include "fuzz/VFuzzLog.h"
#include "foundation/base/VConsole.h"
#include "media/audio/VOpusDecoder.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Decodes arbitrary bytes as Opus packets: the first byte picks the rate and
// channels, the rest is cut into packets at the lengths its bytes give. A
// packet either fails with -1 (the previous output kept) or gives whole frames
// of at most one second that fit the output type.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        vfuzz::silenceLogger();
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    static const int32_t rates[] = { 8000, 12000, 16000, 24000, 48000 };
    int32_t rate = rates[(data[0] >> 1) % 5];
    int32_t channels = 1 + (data[0] & 1);
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::audioType(kVMediaTypeOpus);
    type->setIntForProperty(kVMediaTypeSampleRate, rate);
    type->setIntForProperty(kVMediaTypeChannels, channels);
    VSmartPtr<VOpusDecoder> decoder = newObject<VOpusDecoder>();
    if (decoder->setInputType(type.get()) != kVResultOK)
        abort();
    size_t at = 1;
    while (at < size) {
        size_t length = std::min<size_t>(data[at], size - at - 1);
        ++at;
        VSmartPtr<VMediaSample> packet = VMediaSample::sampleWithType(type.get(), data + at, length, 0, nullptr, 1.0);
        at += length;
        VResult result = decoder->pushSample(packet.get(), 0);
        VSmartPtr<VMediaSample> pcm = decoder->pullSample();
        if (result == kVResultOK) {
            if (!pcm || pcm->buffer()->length() == 0 || pcm->buffer()->length() % uint64_t(channels * 2)
                || pcm->buffer()->length() > uint64_t(rate * channels * 2) || pcm->time() != 1.0)
                abort();
        } else if (result != kVResultFail || pcm) {
            abort();
        }
    }
    return 0;
}
