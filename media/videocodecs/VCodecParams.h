#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"

#include <cstdint>

// The parameter interfaces of codecs, found by casting an encoder or decoder
// to their names; a codec that lacks one answers null and its user goes
// without. Setters answer 0, -1 when refused, -7 when the codec does not
// offer the setting; getters with output pointers answer 0 or -1 and leave
// a null pointer unwritten.

class MH264EncoderParams : public MObject {
    V_INTERFACE(MH264EncoderParams, MObject)
public:
    virtual void maxResolution(int32_t* width, int32_t* height) = 0;
    // The largest frame in macroblocks.
    virtual int32_t maxMacroblocks() = 0;
    // Profile code (1 Baseline, 2 Main, 3 Extended, 4 High) and level x 10 (0 automatic).
    virtual VResult profileLevel(int32_t* profile, int32_t* level) = 0;
    virtual VResult setProfileLevel(int32_t profile, int32_t level) = 0;
    virtual bool isUsable() = 0;
    virtual int64_t minimumBitrate() = 0;
    // Frames handed in whose output has not come back.
    virtual int64_t pendingFrames() = 0;
    virtual VResult setMaxKeyFrameInterval(int32_t frames) = 0;
    virtual VResult maxKeyFrameInterval(int32_t* frames) = 0;
    virtual VResult setMaxKeyFrameIntervalDuration(double seconds) = 0;
    virtual VResult maxKeyFrameIntervalDuration(double* seconds) = 0;
    virtual VResult setAllowTemporalCompression(bool allow) = 0;
    virtual VResult setAllowFrameReordering(bool allow) = 0;
};

// Bit rate in bytes per second.
class MEncoderRateControl : public MObject {
    V_INTERFACE(MEncoderRateControl, MObject)
public:
    virtual VResult setBitrate(int64_t bytesPerSecond) = 0;
    virtual int64_t bitrate() = 0;
};

// Quality from 0 (worst) to 1 (best).
class MEncoderQualityControl : public MObject {
    V_INTERFACE(MEncoderQualityControl, MObject)
public:
    virtual VResult setQuality(double quality) = 0;
    virtual double quality() = 0;
};

class MHardwareCodecParams : public MObject {
    V_INTERFACE(MHardwareCodecParams, MObject)
public:
    // Whether the codec is a hardware one.
    virtual bool isHardware() = 0;
    virtual VResult setHardwareEnabled(bool enabled) = 0;
    // 0 keeps the codec among the candidates for the wish; negative rules it out.
    virtual VResult setHardwareRequired(bool required) = 0;
    virtual bool isUsingHardware() = 0;
};

// What an H.264 decoder takes: its profile and level, and the largest frame
// of that level.
class MH264DecoderParams : public MObject {
    V_INTERFACE(MH264DecoderParams, MObject)
public:
    virtual VResult profileLevel(int32_t* profile, int32_t* level) = 0;
    virtual void maxResolution(int32_t* width, int32_t* height) = 0;
    virtual int32_t maxMacroblocks() = 0;
};
