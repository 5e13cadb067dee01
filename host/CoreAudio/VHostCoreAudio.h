#pragma once

#include "host/base/VHostAudioStreamBasicDescription.h"

#include <cstdint>

// The sound hardware as the product sees it: audio objects (the system object
// and one per device) with properties read and set by selector, scope and
// element, and per-device property listeners that are called on the sound
// system's notification thread. Statuses are 0 or a negative code of the list
// below. Any thread may call; listeners of one device and selector are called
// in the order they were added, one notification at a time.

using VHostAudioObjectID = uint32_t;

// The object that holds the device list and the default devices.
constexpr VHostAudioObjectID kVHostAudioObjectSystemObject = 1;
constexpr VHostAudioObjectID kVHostAudioObjectUnknown = 0;

// Four-character codes, first character in the highest byte.
constexpr uint32_t vHostAudioCode(const char (&text)[5])
{
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) | (uint32_t(uint8_t(text[2])) << 8)
        | uint32_t(uint8_t(text[3]));
}

// Selectors.
enum : uint32_t {
    kVHostAudioHardwarePropertyDevices = vHostAudioCode("dev#"),
    kVHostAudioHardwarePropertyDefaultInputDevice = vHostAudioCode("dIn "),
    kVHostAudioHardwarePropertyDefaultOutputDevice = vHostAudioCode("dOut"),
    kVHostAudioDevicePropertyDeviceUID = vHostAudioCode("uid "),
    kVHostAudioObjectPropertyName = vHostAudioCode("lnam"),
    kVHostAudioDevicePropertyStreamConfiguration = vHostAudioCode("slay"),
    kVHostAudioDevicePropertyStreams = vHostAudioCode("stm#"),
    kVHostAudioDevicePropertyNominalSampleRate = vHostAudioCode("nsrt"),
    kVHostAudioStreamPropertyAvailablePhysicalFormats = vHostAudioCode("pft#"),
    kVHostAudioDevicePropertyLatency = vHostAudioCode("ltnc"),
    kVHostAudioDevicePropertySafetyOffset = vHostAudioCode("saft"),
    kVHostAudioDevicePropertyBufferFrameSize = vHostAudioCode("fsiz"),
    kVHostAudioDeviceProcessorOverload = vHostAudioCode("ovrl"),
};

// Scopes.
enum : uint32_t {
    kVHostAudioObjectPropertyScopeGlobal = vHostAudioCode("glob"),
    kVHostAudioObjectPropertyScopeInput = vHostAudioCode("inpt"),
    kVHostAudioObjectPropertyScopeOutput = vHostAudioCode("outp"),
};

// Statuses.
enum : int32_t {
    kVHostAudioNoError = 0,
    kVHostAudioHardwareUnspecifiedError = -1,
    kVHostAudioHardwareBadObjectError = -2,
    kVHostAudioHardwareUnknownPropertyError = -3,
    kVHostAudioHardwareBadPropertySizeError = -4,
    kVHostAudioHardwareIllegalOperationError = -5,
    kVHostAudioHardwareNotRunningError = -6,
};

// Format identifiers and flags of stream descriptions.
enum : uint32_t {
    kVHostAudioFormatLinearPCM = vHostAudioCode("lpcm"),
    kVHostAudioFormatMPEG4AAC = vHostAudioCode("aac "),
    kVHostAudioFormatFlagIsFloat = 1u << 0,
    kVHostAudioFormatFlagIsBigEndian = 1u << 1,
    kVHostAudioFormatFlagIsSignedInteger = 1u << 2,
    kVHostAudioFormatFlagIsPacked = 1u << 3,
};

struct VHostAudioObjectPropertyAddress {
    uint32_t selector;
    uint32_t scope;
    uint32_t element;
};

struct VHostAudioValueRange {
    double minimum;
    double maximum;
};

// A physical format with its sample-rate range: 56 bytes.
struct VHostAudioStreamRangedDescription {
    VHostAudioStreamBasicDescription format;
    VHostAudioValueRange sampleRateRange;
};

static_assert(sizeof(VHostAudioStreamBasicDescription) == 40);
static_assert(sizeof(VHostAudioStreamRangedDescription) == 56);

struct VHostAudioBuffer {
    uint32_t numberChannels;
    uint32_t dataByteSize;
    void* data;
};

// A list of buffers; the stream configuration of a scope is one with a buffer
// per stream. Sized for numberBuffers buffers when read as a property.
struct VHostAudioBufferList {
    uint32_t numberBuffers;
    VHostAudioBuffer buffers[1];
};

constexpr uint32_t vHostAudioBufferListSize(uint32_t buffers)
{
    return uint32_t(sizeof(VHostAudioBufferList) + (buffers > 0 ? buffers - 1 : 0) * sizeof(VHostAudioBuffer));
}

// Strings (names and UIDs) are read as a pointer to a new NUL-terminated UTF-8
// copy that the caller frees with vHostAudioFreeString.
void vHostAudioFreeString(char* text);

int32_t VHostAudioObjectGetPropertyDataSize(VHostAudioObjectID object, const VHostAudioObjectPropertyAddress* address,
    uint32_t* size);
int32_t VHostAudioObjectGetPropertyData(VHostAudioObjectID object, const VHostAudioObjectPropertyAddress* address,
    uint32_t* ioSize, void* data);
int32_t VHostAudioObjectSetPropertyData(VHostAudioObjectID object, const VHostAudioObjectPropertyAddress* address,
    uint32_t size, const void* data);

// The per-device calls: the property of channel 0 on the input or output side.
int32_t VHostAudioDeviceGetProperty(VHostAudioObjectID device, uint32_t channel, bool isInput, uint32_t selector,
    uint32_t* ioSize, void* data);
int32_t VHostAudioDeviceSetProperty(VHostAudioObjectID device, uint32_t channel, bool isInput, uint32_t selector,
    uint32_t size, const void* data);

// Called on the notification thread when the property changes.
using VHostAudioDevicePropertyListenerProc = int32_t (*)(VHostAudioObjectID device, uint32_t channel, bool isInput,
    uint32_t selector, void* context);

// A listener is identified by (device, channel, side, selector, proc,
// context); adding the same one twice adds it once. Removal does not wait for
// a call already begun: the context must outlive the notification thread's
// current call.
int32_t VHostAudioDeviceAddPropertyListener(VHostAudioObjectID device, uint32_t channel, bool isInput,
    uint32_t selector, VHostAudioDevicePropertyListenerProc proc, void* context);
int32_t VHostAudioDeviceRemovePropertyListener(VHostAudioObjectID device, uint32_t channel, bool isInput,
    uint32_t selector, VHostAudioDevicePropertyListenerProc proc, void* context);

// How many listeners are registered for the property (tests).
int32_t vHostAudioListenerCount(VHostAudioObjectID device, uint32_t selector);
