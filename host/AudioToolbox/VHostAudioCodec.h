#pragma once

#include "host/CoreAudio/VHostAudioUnit.h"

#include <cstdint>

// Audio codec components (type aenc for encoders): an instance is initialised
// with its input and output stream descriptions, takes input bytes with
// AppendInputData (it reports how many it took) and gives packets with
// ProduceOutputPackets. One thread uses an instance at a time.

using VHostAudioCodec = VHostAudioComponentInstance;

enum : uint32_t {
    // A new copy of the format's name (free with vHostAudioFreeString).
    kVHostAudioCodecPropertyFormatName = vHostAudioCode("lnam"),
    kVHostAudioCodecPropertyMinimumNumberInputPackets = vHostAudioCode("mnip"),
    kVHostAudioCodecPropertyMaximumPacketByteSize = vHostAudioCode("maxp"),
};

// Statuses of ProduceOutputPackets.
enum : uint32_t {
    kVHostAudioCodecProduceOutputPacketFailure = 1,
    kVHostAudioCodecProduceOutputPacketSuccess = 2,
    kVHostAudioCodecProduceOutputPacketSuccessHasMore = 3,
    kVHostAudioCodecProduceOutputPacketNeedsMoreInputData = 4,
};

enum : int32_t {
    kVHostAudioCodecUnspecifiedError = vHostAudioCode("what"),
    kVHostAudioCodecUnsupportedFormatError = vHostAudioCode("!dat"),
    kVHostAudioCodecStateError = vHostAudioCode("!stt"),
    kVHostAudioCodecNotEnoughBufferSpaceError = vHostAudioCode("!buf"),
};

// The interface that codec components implement.
class VHostAudioCodecBase : public VHostAudioComponentInstanceBase {
public:
    virtual int32_t getProperty(uint32_t property, uint32_t* ioSize, void* data) = 0;
    virtual int32_t initialize(const VHostAudioStreamBasicDescription* input,
        const VHostAudioStreamBasicDescription* output, const void* cookie, uint32_t cookieSize)
        = 0;
    virtual int32_t uninitialize() = 0;
    virtual int32_t appendInputData(const void* data, uint32_t* ioBytes, uint32_t* ioPackets) = 0;
    virtual int32_t produceOutputPackets(void* data, uint32_t* ioBytes, uint32_t* ioPackets, uint32_t* status) = 0;
    virtual int32_t reset() = 0;
};

int32_t VHostAudioCodecGetProperty(VHostAudioCodec codec, uint32_t property, uint32_t* ioSize, void* data);
int32_t VHostAudioCodecInitialize(VHostAudioCodec codec, const VHostAudioStreamBasicDescription* input,
    const VHostAudioStreamBasicDescription* output, const void* cookie, uint32_t cookieSize);
int32_t VHostAudioCodecUninitialize(VHostAudioCodec codec);
int32_t VHostAudioCodecAppendInputData(VHostAudioCodec codec, const void* data, uint32_t* ioBytes,
    uint32_t* ioPackets, const void* packetDescriptions);
int32_t VHostAudioCodecProduceOutputPackets(VHostAudioCodec codec, void* data, uint32_t* ioBytes, uint32_t* ioPackets,
    void* packetDescriptions, uint32_t* status);
int32_t VHostAudioCodecReset(VHostAudioCodec codec);
