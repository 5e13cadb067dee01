#pragma once

#include "host/CoreAudio/VHostCoreAudio.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// What a sound back-end (the PulseAudio server, or the fake of tests) gives
// the property layer. Devices have at most one input stream.
struct VHostAudioDeviceState {
    VHostAudioObjectID deviceID = 0;
    std::string uid;
    std::string name;
    uint32_t inputChannels = 0;
    uint32_t outputChannels = 0;
    double nominalRate = 0;
    std::vector<VHostAudioStreamRangedDescription> inputFormats;
    uint32_t latency = 0;
    uint32_t safetyOffset = 0;
    uint32_t bufferFrameSize = 512;
};

// Frames in the stream format asked for, on the back-end's I/O thread.
using VHostAudioCaptureProc = std::function<void(const void* bytes, uint32_t frames)>;

// A running capture; destroying it stops it and waits for its thread.
class VHostAudioCapture {
public:
    virtual ~VHostAudioCapture() = default;
};

class VHostAudioBackend {
public:
    virtual ~VHostAudioBackend() = default;
    virtual int32_t deviceIDs(std::vector<VHostAudioObjectID>* out) = 0;
    virtual int32_t device(VHostAudioObjectID id, VHostAudioDeviceState* out) = 0;
    virtual int32_t defaultDevice(bool input, VHostAudioObjectID* out) = 0;
    virtual int32_t setDefaultDevice(bool input, VHostAudioObjectID id) = 0;
    // The change is reported later through vHostAudioNotify.
    virtual int32_t setNominalRate(VHostAudioObjectID id, double rate) = 0;
    virtual int32_t setBufferFrameSize(VHostAudioObjectID id, uint32_t frames) = 0;
    virtual int32_t startCapture(VHostAudioObjectID id, const VHostAudioStreamBasicDescription& format,
        VHostAudioCaptureProc proc, std::unique_ptr<VHostAudioCapture>* out)
        = 0;
    // A status that the property call with this selector answers instead of
    // its own, 0 for none (test faults).
    virtual int32_t failureFor(uint32_t) { return 0; }
};

// The back-end in use: the PulseAudio one unless a test installed another.
VHostAudioBackend* vHostAudioBackend();
void vHostAudioSetBackend(std::unique_ptr<VHostAudioBackend> backend);
std::unique_ptr<VHostAudioBackend> vHostAudioMakePulseBackend();

// Queues a property change to the notification thread; done (when given)
// runs there once the listeners have been called.
void vHostAudioNotify(VHostAudioObjectID device, uint32_t selector, std::function<void()> done = nullptr);
char* vHostAudioCopyString(const std::string& text);
