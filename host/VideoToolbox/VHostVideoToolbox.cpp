/*
 * Creates compression and decompression sessions, and builds the property values and profile names
 * that go with them. Each create call checks its arguments, clears the out pointer, then hands
 * over to an installed factory or, with none installed, to the real codec. The factories are
 * process-wide, one per direction and each under its own mutex. Setting one affects later create
 * calls only; sessions already made stay as they are.
 */
#include "host/VideoToolbox/VHostVideoToolbox.h"

#include "host/VideoToolbox/VHostVideoToolboxPrivate.h"

#include <mutex>

const char* const kVHostVTCompressionPropertyKey_ProfileLevel = "ProfileLevel";
const char* const kVHostVTCompressionPropertyKey_MaxKeyFrameInterval = "MaxKeyFrameInterval";
const char* const kVHostVTCompressionPropertyKey_MaxKeyFrameIntervalDuration = "MaxKeyFrameIntervalDuration";
const char* const kVHostVTCompressionPropertyKey_AllowTemporalCompression = "AllowTemporalCompression";
const char* const kVHostVTCompressionPropertyKey_AllowFrameReordering = "AllowFrameReordering";
const char* const kVHostVTCompressionPropertyKey_RealTime = "RealTime";
const char* const kVHostVTCompressionPropertyKey_MaxFrameDelayCount = "MaxFrameDelayCount";
const char* const kVHostVTCompressionPropertyKey_DataRateLimits = "DataRateLimits";
const char* const kVHostVTCompressionPropertyKey_AverageBitRate = "AverageBitRate";
const char* const kVHostVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder
    = "UsingHardwareAcceleratedVideoEncoder";

namespace {
std::mutex factoryMutex;
VHostVTSessionFactory sessionFactory = nullptr;
}

std::string VHostVTProfileLevelConstant(const char* profile, int32_t level)
{
    if (!profile)
        return std::string();
    // Profile "Main" with level 42 gives "H264_Main_", then 42 / 10 = 4 and 42 % 10 = 2, so
    // "H264_Main_4_2".
    std::string name = std::string("H264_") + profile + "_";
    if (level == 0)
        return name + "AutoLevel";
    // Zero was taken above, so this turns away negative levels too, and the whole part below is
    // from 1 to 6.
    if (level < 10 || level > 62)
        return std::string();
    return name + std::to_string(level / 10) + "_" + std::to_string(level % 10);
}

VHostVTValue VHostVTValue::boolean(bool value)
{
    // The kind tells a reader which field counts; the other fields keep their defaults.
    VHostVTValue result;
    result.kind = kBool;
    result.boolValue = value;
    return result;
}

VHostVTValue VHostVTValue::integer(int64_t value)
{
    VHostVTValue result;
    result.kind = kInt;
    result.intValue = value;
    return result;
}

VHostVTValue VHostVTValue::number(double value)
{
    VHostVTValue result;
    result.kind = kDouble;
    result.doubleValue = value;
    return result;
}

VHostVTValue VHostVTValue::string(std::string value)
{
    VHostVTValue result;
    result.kind = kString;
    // The parameter is already this function's own copy, so moving it saves copying the text
    // again.
    result.stringValue = std::move(value);
    return result;
}

VHostVTValue VHostVTValue::array(std::vector<double> value)
{
    VHostVTValue result;
    result.kind = kArray;
    result.arrayValue = std::move(value);
    return result;
}

void VHostVTSetSessionFactory(VHostVTSessionFactory factory)
{
    std::lock_guard<std::mutex> guard(factoryMutex);
    sessionFactory = factory;
}

int32_t VHostVTCompressionSession::create(int32_t width, int32_t height, uint32_t codecType,
    const VHostVTEncoderSpecification& encoderSpec, VHostVTCompressionOutputCallback callback,
    void* outputCallbackRefCon, VHostVTCompressionSession** out)
{
    // A parameter error leaves *out as it was; failures found after this point start from a null
    // *out.
    if (!out || !callback || width <= 0 || height <= 0)
        return kVHostVTParameterErr;
    *out = nullptr;
    if (codecType != 0x61766331) // 'avc1'
        return kVHostVTCouldNotFindVideoEncoderErr;
    // The pointer is copied under the lock and called after it is released, so a slow factory
    // blocks nobody and may itself set the hook without deadlock.
    VHostVTSessionFactory factory;
    {
        std::lock_guard<std::mutex> guard(factoryMutex);
        factory = sessionFactory;
    }
    if (factory)
        return factory(width, height, encoderSpec, callback, outputCallbackRefCon, out);
    // The encoder specification is not passed on here, so a wish for hardware has no effect
    // without a factory.
    return createX264(width, height, callback, outputCallbackRefCon, out);
}

namespace {
std::mutex decoderFactoryMutex;
VHostVTDecoderFactory decoderFactory = nullptr;
}

void VHostVTSetDecoderFactory(VHostVTDecoderFactory factory)
{
    std::lock_guard<std::mutex> guard(decoderFactoryMutex);
    decoderFactory = factory;
}

int32_t VHostVTDecompressionSession::create(VHostFormatDescription* description,
    const VHostVTDestinationImageAttributes& attributes, VHostVTDecompressionOutputCallback callback,
    void* outputCallbackRefCon, VHostVTDecompressionSession** out)
{
    // Neither the codec nor the attributes are examined here; they go on unchanged to whichever
    // creator is chosen.
    if (!out || !callback || !description)
        return kVHostVTParameterErr;
    *out = nullptr;
    VHostVTDecoderFactory factory;
    {
        std::lock_guard<std::mutex> guard(decoderFactoryMutex);
        factory = decoderFactory;
    }
    if (factory)
        return factory(description, attributes, callback, outputCallbackRefCon, out);
    return createAV(description, attributes, callback, outputCallbackRefCon, out);
}
