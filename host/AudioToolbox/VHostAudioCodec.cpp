/*
 * Forms the plain function layer over codec objects: each call turns the handle into the codec
 * interface, checks the pointers and forwards. Bad handles and missing pointers give the state
 * error, so implementations may use the checked pointers directly. Sequence rules, such as
 * initialising first, are left to the codec.
 */
#include "host/AudioToolbox/VHostAudioCodec.h"

namespace {

VHostAudioCodecBase* codecOf(VHostAudioCodec codec)
{
    // Yields null for a null handle and also for a component that is not a codec, so the callers
    // need just one test.
    return dynamic_cast<VHostAudioCodecBase*>(codec);
}

}

int32_t VHostAudioCodecGetProperty(VHostAudioCodec codec, uint32_t property, uint32_t* ioSize, void* data)
{
    VHostAudioCodecBase* base = codecOf(codec);
    if (!base || !ioSize || !data)
        return kVHostAudioCodecStateError;
    return base->getProperty(property, ioSize, data);
}

int32_t VHostAudioCodecInitialize(VHostAudioCodec codec, const VHostAudioStreamBasicDescription* input,
    const VHostAudioStreamBasicDescription* output, const void* cookie, uint32_t cookieSize)
{
    VHostAudioCodecBase* base = codecOf(codec);
    if (!base || !input || !output)
        return kVHostAudioCodecStateError;
    // The cookie is optional and goes on unchecked, null or not.
    return base->initialize(input, output, cookie, cookieSize);
}

int32_t VHostAudioCodecUninitialize(VHostAudioCodec codec)
{
    VHostAudioCodecBase* base = codecOf(codec);
    return base ? base->uninitialize() : kVHostAudioCodecStateError;
}

int32_t VHostAudioCodecAppendInputData(VHostAudioCodec codec, const void* data, uint32_t* ioBytes,
    uint32_t* ioPackets, const void*)
{
    VHostAudioCodecBase* base = codecOf(codec);
    if (!base || !data || !ioBytes || !ioPackets)
        return kVHostAudioCodecStateError;
    // The packet descriptions are dropped here, so a codec never sees them.
    return base->appendInputData(data, ioBytes, ioPackets);
}

int32_t VHostAudioCodecProduceOutputPackets(VHostAudioCodec codec, void* data, uint32_t* ioBytes, uint32_t* ioPackets,
    void*, uint32_t* status)
{
    VHostAudioCodecBase* base = codecOf(codec);
    // Status is required as well, because codecs write it without checking.
    if (!base || !data || !ioBytes || !ioPackets || !status)
        return kVHostAudioCodecStateError;
    return base->produceOutputPackets(data, ioBytes, ioPackets, status);
}

int32_t VHostAudioCodecReset(VHostAudioCodec codec)
{
    VHostAudioCodecBase* base = codecOf(codec);
    return base ? base->reset() : kVHostAudioCodecStateError;
}
