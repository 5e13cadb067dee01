#pragma once

#include "host/CoreMedia/VHostCMTime.h"
#include "host/base/VHostCounted.h"

#include <cstdint>
#include <string>
#include <vector>

class VHostPixelBuffer;
class VHostSampleBuffer;

// The compression session of the video encoder framework. Here it is x264
// (NV12 in, no B-frames, no look-ahead) with completions on a thread of its
// own; it reports itself as the hardware encoder. Tests replace it with the
// fake (fake/VHostVTFake.h).

// Results, the platform's OSStatus values.
enum : int32_t {
    kVHostVTNoErr = 0,
    kVHostVTPropertyNotSupportedErr = -12900,
    kVHostVTPropertyReadOnlyErr = -12901,
    kVHostVTParameterErr = -12902,
    kVHostVTInvalidSessionErr = -12903,
    kVHostVTAllocationFailedErr = -12904,
    kVHostVTCouldNotFindVideoEncoderErr = -12908,
    kVHostVTVideoEncoderMalfunctionErr = -12911,
    kVHostVTFormatDescriptionChangeNotSupportedErr = -12916,
};

// Flags of an encode call and of a completion.
enum : uint32_t {
    kVHostVTEncodeInfoAsynchronous = 1u << 0,
    kVHostVTEncodeInfoFrameDropped = 1u << 1,
};

// Property keys.
extern const char* const kVHostVTCompressionPropertyKey_ProfileLevel;
extern const char* const kVHostVTCompressionPropertyKey_MaxKeyFrameInterval;
extern const char* const kVHostVTCompressionPropertyKey_MaxKeyFrameIntervalDuration;
extern const char* const kVHostVTCompressionPropertyKey_AllowTemporalCompression;
extern const char* const kVHostVTCompressionPropertyKey_AllowFrameReordering;
extern const char* const kVHostVTCompressionPropertyKey_RealTime;
extern const char* const kVHostVTCompressionPropertyKey_MaxFrameDelayCount;
extern const char* const kVHostVTCompressionPropertyKey_DataRateLimits;
extern const char* const kVHostVTCompressionPropertyKey_AverageBitRate;
extern const char* const kVHostVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder;

// The profile-level constant of an H.264 profile ("Baseline", "Main",
// "Extended", "High") and level (x 10; 0 the automatic level), e.g.
// "H264_Main_4_2" or "H264_Main_AutoLevel"; empty for an unknown pair.
std::string VHostVTProfileLevelConstant(const char* profile, int32_t level);

// A property value: a truth value, integer, floating-point number, string or
// an array of numbers (the data rate limits: bytes, seconds, ...).
struct VHostVTValue {
    enum Kind { kNone, kBool, kInt, kDouble, kString, kArray } kind = kNone;
    bool boolValue = false;
    int64_t intValue = 0;
    double doubleValue = 0;
    std::string stringValue;
    std::vector<double> arrayValue;

    static VHostVTValue boolean(bool value);
    static VHostVTValue integer(int64_t value);
    static VHostVTValue number(double value);
    static VHostVTValue string(std::string value);
    static VHostVTValue array(std::vector<double> value);
};

struct VHostVTEncoderSpecification {
    bool enableHardwareAcceleratedVideoEncoder = false;
    bool requireHardwareAcceleratedVideoEncoder = false;
};

// Called once per frame handed to encodeFrame (a frame, a drop or an error),
// on the session's thread; the sample buffer is not retained for the callee.
using VHostVTCompressionOutputCallback = void (*)(void* outputCallbackRefCon, void* sourceFrameRefCon, int32_t status,
    uint32_t infoFlags, VHostSampleBuffer* sampleBuffer);

// A compression session. Counted; its operations from any thread.
class VHostVTCompressionSession : public VHostCounted {
public:
    // Codec 'avc1' only; *out holds one reference.
    static int32_t create(int32_t width, int32_t height, uint32_t codecType,
        const VHostVTEncoderSpecification& encoderSpec, VHostVTCompressionOutputCallback callback,
        void* outputCallbackRefCon, VHostVTCompressionSession** out);
    // The session as x264, whatever the fake says.
    static int32_t createX264(int32_t width, int32_t height, VHostVTCompressionOutputCallback callback,
        void* outputCallbackRefCon, VHostVTCompressionSession** out);

    // Retains the pixel buffer until its frame is coded. infoFlags (optional)
    // reports an asynchronous frame or one dropped at once.
    virtual int32_t encodeFrame(VHostPixelBuffer* pixelBuffer, VHostCMTime presentationTime, VHostCMTime duration,
        bool forceKeyFrame, void* sourceFrameRefCon, uint32_t* infoFlags)
        = 0;
    // Waits until every frame handed in has completed (an invalid time: all).
    virtual int32_t completeFrames(VHostCMTime completeUntil) = 0;
    // Ends the session: frames not yet coded complete as dropped, later calls fail.
    virtual void invalidate() = 0;
    virtual int32_t setProperty(const std::string& key, const VHostVTValue& value) = 0;
    virtual int32_t copyProperty(const std::string& key, VHostVTValue* value) = 0;

protected:
    ~VHostVTCompressionSession() override = default;
};
