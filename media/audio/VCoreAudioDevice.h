#pragma once

#include "media/core/VAudioDevice.h"

#include <cstdint>

class VString;

// One device of the sound hardware: its identifier, and the unique id and name
// read once at construction (null when they cannot be read). Every other
// answer asks the hardware afresh. Immutable; any thread.
class VCoreAudioDevice : public VAudioDevice {
    V_OBJECT(VCoreAudioDevice, VAudioDevice)
public:
    explicit VCoreAudioDevice(uint32_t deviceID = 0);
    ~VCoreAudioDevice() override;

    uint32_t deviceID() const { return m_deviceID; }

    VSmartPtr<VString> name() override;
    VSmartPtr<VString> uid() override;
    VResult setAsDefaultInput() override;
    VResult setAsDefaultOutput() override;
    bool isInput() override;
    bool isOutput() override;
    // The "pcm" formats of the input streams: those at the nominal rate
    // first, then the others, each in stream and record order; null when a
    // list cannot be read.
    VSmartPtr<VArray> inputTypes() override;

    VSmartPtr<VString> description() const override;

private:
    bool hasStreams(bool input);
    VResult setAsDefault(uint32_t selector);

    uint32_t m_deviceID;
    VSmartPtr<VString> m_uid;
    VSmartPtr<VString> m_name;
};

// The devices of the sound hardware, asked for afresh on every request.
// Registered as the implementation of "VAudioDevices".
class VCoreAudioDevices : public VAudioDevices {
    V_OBJECT(VCoreAudioDevices, VAudioDevices)
public:
    // Every device in the hardware's order; null when the list cannot be read.
    VSmartPtr<VArray> devices() override;
    VSmartPtr<VAudioDevice> defaultInputDevice() override;
    VSmartPtr<VAudioDevice> defaultOutputDevice() override;

private:
    VSmartPtr<VAudioDevice> defaultDevice(uint32_t selector);
};
