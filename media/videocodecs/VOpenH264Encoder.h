#pragma once

#include "foundation/containers/VTRawArray.h"
#include "media/core/VMediaTransform.h"
#include "media/videocodecs/VCodecParams.h"

#include <cstdint>
#include <memory>

class ISVCEncoder;
class VMediaSample;
class VRawVideoConverter;
struct TagEncParamExt;

// The software H.264 encoder on OpenH264: each captured frame (planar YV12
// or bi-planar 4:2:0) becomes the planar picture OpenH264 takes, and its
// output becomes NAL units each after a 4-byte big-endian length. The last
// coded frame waits to be pulled; a newer one replaces it. Registered under
// "VVideoEncoder". No lock: the video module's encoding thread makes every
// call.
class VOpenH264Encoder : public VVideoEncoder,
                         public MH264EncoderParams,
                         public MEncoderRateControl,
                         public MEncoderQualityControl,
                         public MHardwareCodecParams {
    V_OBJECT(VOpenH264Encoder, VVideoEncoder, MH264EncoderParams, MEncoderRateControl, MEncoderQualityControl,
        MHardwareCodecParams)
public:
    VOpenH264Encoder();
    ~VOpenH264Encoder() override;

    VSmartPtr<VString> name() override;
    VResult setInputType(VMediaType* type) override;
    VResult pushSample(VMediaSample* sample, uint32_t flags) override;
    VSmartPtr<VMediaSample> pullSample() override;
    VSmartPtr<VArray> outputTypes() override;
    VSmartPtr<VMediaType> outputType() override;
    VResult setOutputType(VMediaType* type) override;

    void maxResolution(int32_t* width, int32_t* height) override;
    int32_t maxMacroblocks() override;
    VResult profileLevel(int32_t* profile, int32_t* level) override;
    VResult setProfileLevel(int32_t profile, int32_t level) override;
    bool isUsable() override;
    int64_t minimumBitrate() override;
    int64_t pendingFrames() override;
    VResult setMaxKeyFrameInterval(int32_t frames) override;
    VResult maxKeyFrameInterval(int32_t* frames) override;
    VResult setMaxKeyFrameIntervalDuration(double seconds) override;
    VResult maxKeyFrameIntervalDuration(double* seconds) override;
    VResult setAllowTemporalCompression(bool allow) override;
    VResult setAllowFrameReordering(bool allow) override;

    VResult setBitrate(int64_t bytesPerSecond) override;
    int64_t bitrate() override;

    VResult setQuality(double quality) override;
    double quality() override;

    bool isHardware() override;
    VResult setHardwareEnabled(bool enabled) override;
    VResult setHardwareRequired(bool required) override;
    bool isUsingHardware() override;

    // What OpenH264 holds as layer 0's quantiser and target bit rate (bits per
    // second); -1 when it cannot be asked.
    int32_t encoderLayerQuantiser();
    int64_t encoderTargetBitrate();
    // Bytes of each separated chroma plane.
    uint64_t chromaPlaneCapacity() const { return m_planeU.count(); }

private:
    VSmartPtr<VMediaType> m_inputType;
    VSmartPtr<VMediaSample> m_pendingOutput;
    int32_t m_outputSubtype;
    VSmartPtr<VMediaType> m_outputType;
    ISVCEncoder* m_encoder = nullptr;
    VTRawArray<uint8_t> m_planeV;
    VTRawArray<uint8_t> m_planeU;
    std::unique_ptr<TagEncParamExt> m_params;
    double m_quality = 0.5;
    VSmartPtr<VRawVideoConverter> m_converter;
};
