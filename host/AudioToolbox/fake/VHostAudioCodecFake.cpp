/*
 * Provides two encoders for testing how callers cope with trouble. Both come from one class: with
 * the flag set, initialisation fails; without it, initialisation succeeds but no data ever moves.
 * Each registration returns the component that unregister later takes.
 */
#include "host/AudioToolbox/fake/VHostAudioCodecFake.h"

#include "host/AudioToolbox/VHostAudioCodec.h"

#include <cstdlib>
#include <cstring>

namespace {

class FakeCodec final : public VHostAudioCodecBase {
public:
    explicit FakeCodec(bool failing)
        : m_failing(failing)
    {
    }

    int32_t getProperty(uint32_t property, uint32_t* ioSize, void* data) override
    {
        if (property == kVHostAudioCodecPropertyFormatName) {
            // ioSize holds the buffer's size on entry and the bytes written on return.
            if (*ioSize < sizeof(char*))
                return kVHostAudioCodecNotEnoughBufferSpaceError;
            // Five bytes hold "fake" and its terminator. The buffer receives the pointer, not the
            // text, and the caller then owns the string.
            char* name = static_cast<char*>(std::malloc(5));
            std::memcpy(name, "fake", 5);
            std::memcpy(data, &name, sizeof(name));
            *ioSize = sizeof(char*);
            return 0;
        }
        if (*ioSize < sizeof(uint32_t))
            return kVHostAudioCodecNotEnoughBufferSpaceError;
        // Every property other than the name gets this value, known or not.
        uint32_t value = 1024;
        std::memcpy(data, &value, sizeof(value));
        *ioSize = sizeof(uint32_t);
        return 0;
    }

    int32_t initialize(const VHostAudioStreamBasicDescription*, const VHostAudioStreamBasicDescription*, const void*,
        uint32_t) override
    {
        // This is the one place where the two fakes differ.
        return m_failing ? kVHostAudioCodecUnsupportedFormatError : 0;
    }

    int32_t uninitialize() override { return 0; }

    // Reports success with nothing taken, so a caller that loops until its input is used up must
    // notice the lack of progress.
    int32_t appendInputData(const void*, uint32_t* ioBytes, uint32_t* ioPackets) override
    {
        *ioBytes = 0;
        *ioPackets = 0;
        return 0;
    }

    // Asks for more input, which appendInputData never accepts; together they form the stall.
    int32_t produceOutputPackets(void*, uint32_t* ioBytes, uint32_t* ioPackets, uint32_t* status) override
    {
        *ioBytes = 0;
        *ioPackets = 0;
        *status = kVHostAudioCodecProduceOutputPacketNeedsMoreInputData;
        return 0;
    }

    int32_t reset() override { return 0; }

private:
    bool m_failing;
};

}

VHostAudioComponent VHostAudioCodecFake::registerFailingFirst()
{
    // The lambda captures nothing and makes a new instance at each call.
    return vHostAudioComponentRegister(
        VHostAudioComponentDescription { kVHostAudioEncoderComponentType, vHostAudioCode("fail"), vHostAudioCode("test"), 0, 0 },
        "Failing encoder", []() -> VHostAudioComponentInstance { return new FakeCodec(true); }, true);
}

// Here the trouble appears only after a successful initialisation, once input is offered.
VHostAudioComponent VHostAudioCodecFake::registerStallingFirst()
{
    return vHostAudioComponentRegister(
        VHostAudioComponentDescription { kVHostAudioEncoderComponentType, vHostAudioCode("stal"), vHostAudioCode("test"), 0, 0 },
        "Stalling encoder", []() -> VHostAudioComponentInstance { return new FakeCodec(false); }, true);
}

void VHostAudioCodecFake::unregister(VHostAudioComponent component)
{
    vHostAudioComponentUnregister(component);
}
