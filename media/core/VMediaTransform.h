#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VArray;
class VMediaSample;
class VMediaType;
class VString;

// The consuming side of a media pipeline stage.
class MMediaDest : public MObject {
    V_INTERFACE(MMediaDest, MObject)
public:
    // 0 when the type is accepted, -1 when not.
    virtual VResult setInputType(VMediaType* type) = 0;
    // Hands one sample in; for video encoders bit 0 of flags asks for a key frame.
    virtual VResult pushSample(VMediaSample* sample, uint32_t flags) = 0;
};

// The producing side of a media pipeline stage, pulled by its consumer.
class MMediaSourcePull : public MObject {
    V_INTERFACE(MMediaSourcePull, MObject)
public:
    // The next output sample, null when none is ready.
    virtual VSmartPtr<VMediaSample> pullSample() = 0;
    virtual VSmartPtr<VArray> outputTypes() = 0;
    // Null while not known; known no later than the first output sample.
    virtual VSmartPtr<VMediaType> outputType() = 0;
    virtual VResult setOutputType(VMediaType* type) = 0;
};

// An encoder, decoder or converter: setInputType, optionally setOutputType
// with one of outputTypes, then pushSample for each input sample and
// pullSample until it answers null, and flush at the end where supported.
// Each implementation says which threads push and pull.
class VMediaTransform : public VObject, public MMediaDest, public MMediaSourcePull {
    V_OBJECT(VMediaTransform, VObject, MMediaDest, MMediaSourcePull)
public:
    // -7 unless a transform overrides it.
    virtual VResult flush();
};

// The codec bases; their names are the interface names under which codecs
// register. name answers null unless a codec overrides it.
class VAudioEncoder : public VMediaTransform {
    V_OBJECT(VAudioEncoder, VMediaTransform)
public:
    virtual VSmartPtr<VString> name();
};

class VAudioDecoder : public VMediaTransform {
    V_OBJECT(VAudioDecoder, VMediaTransform)
public:
    virtual VSmartPtr<VString> name();
};

class VVideoEncoder : public VMediaTransform {
    V_OBJECT(VVideoEncoder, VMediaTransform)
public:
    virtual VSmartPtr<VString> name();
};

class VVideoDecoder : public VMediaTransform {
    V_OBJECT(VVideoDecoder, VMediaTransform)
public:
    virtual VSmartPtr<VString> name();
    // 0 in every decoder of this system.
    virtual int32_t decoderFlags();
};

// H.264 level helpers; levels are level x 10 (31 is level 3.1).
// MaxFS (macroblocks per frame) of the level; 0 for other levels.
int32_t h264MaxMacroblocksForLevel(int32_t level);
// The largest frame of the level; 0 x 0 for other levels.
void h264MaxFrameSizeForLevel(int32_t level, int32_t* width, int32_t* height);
// The bit rate an encoder of a screen stream is configured with.
int64_t h264EstimatedBitrate(int32_t width, int32_t height, double quality);
