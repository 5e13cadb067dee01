#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
// The quality control of every video encoder (0.5, the lowest, to 1.0).
#include "media/videocodecs/VCodecParams.h"

#include <cstdint>

// The interfaces through which the video channel drives the system's own
// screen codec, found by cast.

// Whether the encoder still refines what it sent, so the caller keeps pushing
// frames while the screen stands still.
class MKTPEncoderFrameInfo : public MObject {
    V_INTERFACE(MKTPEncoderFrameInfo, MObject)
public:
    virtual bool hasPendingUpdates() = 0;
};

// The quality mode: 1 codes at the finest quantisation, 0 by quality level.
class MKTPEncoderQualityMode : public MObject {
    V_INTERFACE(MKTPEncoderQualityMode, MObject)
public:
    virtual void setQualityMode(int32_t mode) = 0;
};

// The graphics-processor path and what the encoder wants of its input.
class MKTPEncoderOpenCL : public MObject {
    V_INTERFACE(MKTPEncoderOpenCL, MObject)
public:
    virtual int32_t preferredInputType() = 0;
    virtual bool supportsOpenCL() = 0;
    virtual bool needsStagingDisabled() = 0;
    virtual void setShouldUseOpenCL(bool shouldUse) = 0;
    virtual void setVideoAdapterInfo(VObject* info) = 0;
};
