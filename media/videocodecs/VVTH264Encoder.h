#pragma once

#include "media/videocodecs/VVTEncoder.h"

#include <string>
#include <vector>

class VString;

// The hardware H.264 encoder: a compression session for "avc1" fed with
// '420v' or '420f' frames, answering the H.264 parameters and the rate
// control. Registered under "VVideoEncoder". Threads as VVTEncoder.
class VVTH264Encoder : public VVTEncoder, public MH264EncoderParams, public MEncoderRateControl {
    V_OBJECT(VVTH264Encoder, VVTEncoder, MH264EncoderParams, MEncoderRateControl)
public:
    VVTH264Encoder();
    ~VVTH264Encoder() override;

    VSmartPtr<VString> name() override;
    VResult setInputType(VMediaType* type) override;
    VSmartPtr<VArray> outputTypes() override;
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

    // Whether a machine model ("MacBookPro13,1") has the larger encoder:
    // same family as a listed model and a generation at least as new.
    static bool isCapableModel(const char* model);
    // Whether this machine is such a model.
    static bool isCapableMachine();
    // Where the model comes from: the device information by default; tests
    // give their own. Null restores the default.
    using ModelSource = std::string (*)();
    static void setModelSourceForTesting(ModelSource source);

    struct ProfileLevelEntry {
        int32_t profile;
        int32_t level;
        std::string constant;
    };
    // The 33 rows pairing a profile code and level with the session's constant.
    static const std::vector<ProfileLevelEntry>& profileLevelTable();

private:
    bool capable();
    VResult setSessionProperty(const char* key, const struct VHostVTValue& value);
};
