#pragma once

#include "host/CoreAudio/VHostCoreAudio.h"

#include <cstdint>

// Audio components (units and codecs, found by type, subtype and maker in
// registration order) and the HAL output unit used for input: it reads the
// current device in the stream format set on the output scope of element 1
// and calls the input callback on its I/O thread for every 512 frames (or the
// maximum frames per slice), with the sample time of the first frame; the
// callback takes the frames with VHostAudioUnitRender.

class VHostAudioComponentInstanceBase;
using VHostAudioComponentInstance = VHostAudioComponentInstanceBase*;
using VHostAudioUnit = VHostAudioComponentInstance;
struct VHostAudioComponentEntry;
using VHostAudioComponent = VHostAudioComponentEntry*;

struct VHostAudioComponentDescription {
    uint32_t componentType;
    uint32_t componentSubType;
    uint32_t componentManufacturer;
    uint32_t componentFlags;
    uint32_t componentFlagsMask;
};

enum : uint32_t {
    kVHostAudioUnitTypeOutput = vHostAudioCode("auou"),
    kVHostAudioUnitSubTypeHALOutput = vHostAudioCode("ahal"),
    kVHostAudioUnitManufacturerApple = vHostAudioCode("appl"),
    kVHostAudioEncoderComponentType = vHostAudioCode("aenc"),
};

// Unit properties and scopes.
enum : uint32_t {
    kVHostAudioOutputUnitPropertyEnableIO = 2003,
    kVHostAudioOutputUnitPropertyCurrentDevice = 2000,
    kVHostAudioOutputUnitPropertySetInputCallback = 2005,
    kVHostAudioUnitPropertyStreamFormat = 8,
    kVHostAudioUnitPropertyMaximumFramesPerSlice = 14,
    kVHostAudioUnitScopeGlobal = 0,
    kVHostAudioUnitScopeInput = 1,
    kVHostAudioUnitScopeOutput = 2,
};

enum : int32_t {
    kVHostAudioUnitErrInvalidProperty = -10879,
    kVHostAudioUnitErrInvalidParameter = -10878,
    kVHostAudioUnitErrUninitialized = -10867,
    kVHostAudioUnitErrCannotDoInCurrentContext = -10863,
    kVHostAudioUnitErrNoConnection = -10876,
    kVHostAudioComponentErrInstanceInvalid = -66749,
};

struct VHostAudioTimeStamp {
    double sampleTime;
    uint64_t hostTime;
    uint32_t flags;
};

using VHostAURenderCallback = int32_t (*)(void* context, uint32_t* actionFlags, const VHostAudioTimeStamp* timeStamp,
    uint32_t bus, uint32_t frames, VHostAudioBufferList* data);

struct VHostAURenderCallbackStruct {
    VHostAURenderCallback inputProc;
    void* inputProcRefCon;
};

// An instance of a registered component.
class VHostAudioComponentInstanceBase {
public:
    virtual ~VHostAudioComponentInstanceBase() = default;
};

using VHostAudioComponentFactory = VHostAudioComponentInstance (*)();

// Registers a component after the ones already registered (first when first
// is set). Answers the component.
VHostAudioComponent vHostAudioComponentRegister(const VHostAudioComponentDescription& description, const char* name,
    VHostAudioComponentFactory factory, bool first = false);
void vHostAudioComponentUnregister(VHostAudioComponent component);

// The next component after `after` (null: from the start) whose type, and
// subtype and maker where not 0, match.
VHostAudioComponent VHostAudioComponentFindNext(VHostAudioComponent after,
    const VHostAudioComponentDescription* description);
// A new copy of the component's name (free with vHostAudioFreeString).
int32_t VHostAudioComponentCopyName(VHostAudioComponent component, char** name);
int32_t VHostAudioComponentInstanceNew(VHostAudioComponent component, VHostAudioComponentInstance* out);
int32_t VHostAudioComponentInstanceDispose(VHostAudioComponentInstance instance);

int32_t VHostAudioUnitInitialize(VHostAudioUnit unit);
int32_t VHostAudioUnitUninitialize(VHostAudioUnit unit);
int32_t VHostAudioUnitSetProperty(VHostAudioUnit unit, uint32_t property, uint32_t scope, uint32_t element,
    const void* data, uint32_t size);
int32_t VHostAudioOutputUnitStart(VHostAudioUnit unit);
// Waits until the I/O thread is out of the input callback (unless called from
// within it).
int32_t VHostAudioOutputUnitStop(VHostAudioUnit unit);
// From the input callback: copies the frames of this slice into the buffer
// list (bus 1).
int32_t VHostAudioUnitRender(VHostAudioUnit unit, uint32_t* actionFlags, const VHostAudioTimeStamp* timeStamp,
    uint32_t bus, uint32_t frames, VHostAudioBufferList* data);
