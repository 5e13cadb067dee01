/*
 * Feeds arbitrary bytes to an H.264 decoder in the order output type, input type, push, pull,
 * flush, pull. The media type set as the decoder's input is also the one put on each sample, so
 * both describe the same stream. A decoder is created for each input, while the console and logger
 * settings are made once for the process.
 */
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"
#include "media/videocodecs/VVTH264Decoder.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("VVTDecoder"));
    return 0;
}

// Samples of arbitrary bytes pushed through the H.264 decoder behind a valid
// "avcC" record (176 x 144, High profile). The first byte picks the output
// format; the rest is cut into samples whose lengths the next bytes give.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const uint8_t kAVCC[] = { 0x01, 0x64, 0x00, 0x0A, 0xFF, 0xE1, 0x00, 0x17, 0x67, 0x64, 0x00, 0x0A, 0xAC,
        0xB2, 0x05, 0x89, 0xD8, 0x08, 0x80, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x0A, 0x07, 0x89, 0x13, 0x24,
        0x01, 0x00, 0x06, 0x68, 0xEB, 0xC3, 0xCB, 0x22, 0xC0, 0xFD, 0xF8, 0xF8, 0x00 };
    if (!size)
        return 0;
    VSmartPtr<VVTH264Decoder> decoder = VClassFactory::create<VVTH264Decoder>();
    const int32_t subtypes[] = { kVMediaType2VUY, kVMediaType420v, kVMediaType420f };
    (void)decoder->setOutputType(VMediaType::videoType(subtypes[data[0] % 3]).get());
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(kVMediaTypeAVCC);
    type->setIntForProperty(kVMediaTypeWidth, 176);
    type->setIntForProperty(kVMediaTypeHeight, 144);
    type->setObjectForProperty(kVMediaTypeExtraDataAVCC, VData::dataWithBytes(kAVCC, sizeof kAVCC).get());
    if (decoder->setInputType(type.get()) != 0)
        return 0;
    size_t offset = 1;
    double time = 0;
    while (offset < size) {
        // One byte gives the length in units of 16, so 0 to 4080 bytes, cut to what is left: a 3
        // with 20 bytes remaining asks for 48 and gets 20. A 0 makes an empty sample, yet the
        // offset has moved past the length byte, so the loop still ends.
        size_t length = data[offset++] * 16u;
        if (length > size - offset)
            length = size - offset;
        VSmartPtr<VMediaSample> sample
            = VMediaSample::sampleWithType(type.get(), data + offset, length, 0, nullptr, time);
        offset += length;
        time += 0.1;
        // A refused sample ends only the pushing; the flush and the last pulls still run.
        if (decoder->pushSample(sample.get(), 0) < 0)
            break;
        while (decoder->pullSample()) {
        }
    }
    (void)decoder->flush();
    while (decoder->pullSample()) {
    }
    return 0;
}
