/*
 * Creates and configures the H.264 compression session that VVTEncoder feeds, and translates
 * parameter calls into session properties. setInputType has to succeed first, because the property
 * calls work on the current session and fail without one. Profile and level pass through one table
 * in both directions, from codes to the session's constant and back. The size limits depend on the
 * machine model instead, which is compared with a short list of model families.
 */
#include "media/videocodecs/VVTH264Encoder.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/runtime/device/VDeviceInfo.h"
#include "foundation/text/VString.h"
#include "host/VideoToolbox/VHostVideoToolbox.h"
#include "media/core/VMediaType.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {
constexpr const char* kModule = "VVTH264Encoder";
// The oldest accepted generation of each family; isCapableModel also accepts newer ones, so a
// family needs one entry here.
const char* const kCapableModels[] = { "iMac17,1", "iMacPro1,1", "MacBook9,1", "MacBookPro13,1" };

// Atomic, so that isCapableMachine reads a whole pointer even if another thread is replacing it.
std::atomic<VVTH264Encoder::ModelSource> modelSource { nullptr };

// An unknown model gives an empty string, which splitModel refuses, so such a machine counts as
// not capable.
std::string deviceModel()
{
    VSmartPtr<VDeviceInfo> info = VDeviceInfo::sharedInstance();
    if (!info)
        return std::string();
    VSmartPtr<VString> model = info->model();
    return model && model->UTF8String() ? std::string(model->UTF8String()) : std::string();
}

// Family (the leading letters) and generation (major x 100 + minor).
bool splitModel(const char* model, std::string* family, int64_t* generation)
{
    if (!model)
        return false;
    const char* cursor = model;
    while (*cursor && std::isalpha(static_cast<unsigned char>(*cursor)))
        ++cursor;
    // Both parts are required: "iMac" has no generation and "17,1" has no family, so each is
    // refused.
    if (cursor == model || !std::isdigit(static_cast<unsigned char>(*cursor)))
        return false;
    family->assign(model, size_t(cursor - model));
    char* end = nullptr;
    // strtoll stops at the comma, and the minor part starts after it. "MacBookPro13,1" becomes
    // family "MacBookPro" and 13 x 100 + 1 = 1301; without a comma the minor part is 0.
    int64_t major = strtoll(cursor, &end, 10);
    int64_t minor = 0;
    if (end && *end == ',')
        minor = strtoll(end + 1, nullptr, 10);
    *generation = major * 100 + minor;
    return true;
}
}

const std::vector<VVTH264Encoder::ProfileLevelEntry>& VVTH264Encoder::profileLevelTable()
{
    // A function-local static is built once, even with several threads calling, and the references
    // handed out stay valid from then on.
    static const std::vector<ProfileLevelEntry> table = [] {
        struct Row {
            int32_t profile;
            const char* name;
            std::vector<int32_t> levels;
        };
        // Levels are ten times their number, so 13 is level 1.3. The name and level together
        // select the session's constant, and setProfileLevel accepts just the pairs that come from
        // these rows.
        const Row rows[] = {
            { 1, "Baseline", { 13, 30, 31, 32, 40, 41, 42, 50, 51, 52, 0 } },
            { 2, "Main", { 30, 31, 32, 40, 41, 42, 50, 51, 52, 0 } },
            { 3, "Extended", { 50, 0 } },
            { 4, "High", { 30, 31, 32, 40, 41, 42, 50, 51, 52, 0 } },
        };
        std::vector<ProfileLevelEntry> entries;
        for (const Row& row : rows) {
            for (int32_t level : row.levels)
                entries.push_back(ProfileLevelEntry { row.profile, level, VHostVTProfileLevelConstant(row.name, level) });
        }
        return entries;
    }();
    return table;
}

bool VVTH264Encoder::isCapableModel(const char* model)
{
    std::string family;
    int64_t generation = 0;
    if (!splitModel(model, &family, &generation))
        return false;
    // The family must match exactly, so "iMacPro1,1" is not measured against "iMac17,1".
    // "MacBookPro14,3" gives 1403, which is at least 1301, and passes; "MacBookPro12,1" gives 1201
    // and fails.
    for (const char* listed : kCapableModels) {
        std::string listedFamily;
        int64_t listedGeneration = 0;
        if (splitModel(listed, &listedFamily, &listedGeneration) && listedFamily == family
            && listedGeneration <= generation)
            return true;
    }
    return false;
}

void VVTH264Encoder::setModelSourceForTesting(ModelSource source)
{
    modelSource = source;
}

VVTH264Encoder::VVTH264Encoder() = default;

VVTH264Encoder::~VVTH264Encoder() = default;

bool VVTH264Encoder::capable() { return isCapableMachine(); }

bool VVTH264Encoder::isCapableMachine()
{
    // Read anew on each call and not cached, so a source set by a test works at once.
    ModelSource source = modelSource.load();
    std::string model = source ? source() : deviceModel();
    return isCapableModel(model.c_str());
}

VSmartPtr<VString> VVTH264Encoder::name()
{
    // The suffix follows the live session, so before setInputType has made one the name ends in
    // "(sw)".
    return VString::stringWithUTF8String(isUsingHardware() ? "VTH264 (hw)" : "VTH264 (sw)");
}

VResult VVTH264Encoder::setInputType(VMediaType* type)
{
    if (!type || type->majorType() != kVMediaTypeVideo
        || (type->subtype() != kVMediaType420v && type->subtype() != kVMediaType420f)
        || !type->hasProperty(kVMediaTypeWidth) || !type->hasProperty(kVMediaTypeHeight))
        return kVResultFail;
    // Held while the new session is set up, so pushSample finds either the old session or a fully
    // configured new one.
    VMutexLocker locker(m_mutex);
    m_inputType = type;
    int32_t width = type->intForProperty(kVMediaTypeWidth);
    int32_t height = type->intForProperty(kVMediaTypeHeight);

    // Requiring hardware makes creation fail where no hardware encoder is available, instead of
    // falling back to software.
    VHostVTEncoderSpecification encoderSpec;
    encoderSpec.enableHardwareAcceleratedVideoEncoder = true;
    encoderSpec.requireHardwareAcceleratedVideoEncoder = true;
    VHostVTCompressionSession* session = nullptr;
    // The code is "avc1" in ASCII. The cast fixes which base pointer is passed: compressionOutput
    // turns the void pointer straight back into a VVTEncoder, and with several bases the address
    // of another base could differ.
    int32_t status = VHostVTCompressionSession::create(width, height, 0x61766331, encoderSpec,
        &VVTEncoder::compressionOutput, static_cast<VVTEncoder*>(this), &session);
    if (status != kVHostVTNoErr) {
        logMessage(kModule, this, 3, "VTCompressionSessionCreate fail");
    } else {
        status = session->setProperty(kVHostVTCompressionPropertyKey_AllowFrameReordering,
            VHostVTValue::boolean(m_allowFrameReordering));
        if (status != kVHostVTNoErr) {
            logMessage(kModule, this, 3, "set frame reorder fail");
        } else {
            status = session->setProperty(kVHostVTCompressionPropertyKey_RealTime, VHostVTValue::boolean(true));
            if (status != kVHostVTNoErr)
                logMessage(kModule, this, 3, "realtime fail");
        }
        // A delay count of 0 asks the session to hold no frames back. A refusal is logged but not
        // stored in status, so the session is used all the same, unlike after a failure of the two
        // settings above.
        if (status == kVHostVTNoErr
            && session->setProperty(kVHostVTCompressionPropertyKey_MaxFrameDelayCount, VHostVTValue::integer(0))
                != kVHostVTNoErr)
            logMessage(kModule, this, 3, "max frame delay fail");
    }
    // The new session has not reached m_session yet, so a failure leaves the previous one in
    // place. When creation itself failed there may be no session to tear down.
    if (status != kVHostVTNoErr) {
        logMessage(kModule, this, 3, "encoder init error %d", status);
        if (session) {
            session->invalidate();
            session->release();
        }
        return kVResultFail;
    }
    // The new session goes in before the lock is dropped. Invalidating the old one completes its
    // pending frames through compressionOutput, which needs the lock. It is taken again afterwards
    // because the locker unlocks it on return.
    VHostVTCompressionSession* old = m_session;
    m_session = session;
    if (old) {
        m_mutex.unlock();
        old->invalidate();
        old->release();
        m_mutex.lock();
    }
    return kVResultOK;
}

VSmartPtr<VArray> VVTH264Encoder::outputTypes()
{
    return VArray::arrayWithObject(VMediaType::videoType(kVMediaTypeH264).get());
}

VResult VVTH264Encoder::setOutputType(VMediaType* type)
{
    // Just a check: the codec was fixed when the session was created, so nothing is stored.
    return type && type->subtype() == kVMediaTypeH264 ? kVResultOK : kVResultFail;
}

void VVTH264Encoder::maxResolution(int32_t* width, int32_t* height)
{
    // These sizes fit the limits of maxMacroblocks: 4096 x 2160 is 256 x 135 = 34560 blocks of 16
    // x 16, below 36864, and 1920 x 1080 is 120 x 68 = 8160, below 8192.
    bool large = capable();
    if (width)
        *width = large ? 4096 : 1920;
    if (height)
        *height = large ? 2160 : 1080;
}

int32_t VVTH264Encoder::maxMacroblocks()
{
    return capable() ? 36864 : 8192;
}

VResult VVTH264Encoder::setSessionProperty(const char* key, const VHostVTValue& value)
{
    // The value goes to the session in place now. One created by a later setInputType starts with
    // the settings made there, so callers set their values after it.
    VHostVTCompressionSession* session = retainedSession();
    if (!session)
        return kVResultFail;
    int32_t status = session->setProperty(key, value);
    session->release();
    return status == kVHostVTNoErr ? kVResultOK : kVResultFail;
}

VResult VVTH264Encoder::profileLevel(int32_t* profile, int32_t* level)
{
    // Cleared first, so a failed call leaves 0 in both results.
    if (profile)
        *profile = 0;
    if (level)
        *level = 0;
    VHostVTCompressionSession* session = retainedSession();
    if (!session)
        return kVResultFail;
    VHostVTValue value;
    int32_t status = session->copyProperty(kVHostVTCompressionPropertyKey_ProfileLevel, &value);
    session->release();
    if (status != kVHostVTNoErr || value.kind != VHostVTValue::kString)
        return kVResultFail;
    // The session answers with a constant, which is searched for in the table; one that is not
    // listed counts as a failure.
    for (const ProfileLevelEntry& entry : profileLevelTable()) {
        if (entry.constant == value.stringValue) {
            if (profile)
                *profile = entry.profile;
            if (level)
                *level = entry.level;
            return kVResultOK;
        }
    }
    return kVResultFail;
}

VResult VVTH264Encoder::setProfileLevel(int32_t profile, int32_t level)
{
    // Pairs must match exactly: profile 3 with level 50 is listed, while 3 with 41 fails without
    // reaching the session.
    for (const ProfileLevelEntry& entry : profileLevelTable()) {
        if (entry.profile == profile && entry.level == level)
            return setSessionProperty(kVHostVTCompressionPropertyKey_ProfileLevel, VHostVTValue::string(entry.constant));
    }
    return kVResultFail;
}

bool VVTH264Encoder::isUsable()
{
    return true;
}

int64_t VVTH264Encoder::minimumBitrate()
{
    return 200000;
}

int64_t VVTH264Encoder::pendingFrames()
{
    VMutexLocker locker(m_mutex);
    // Counts frames from push to completion, so coded samples waiting in the output queue are not
    // included.
    return m_framesInFlight;
}

VResult VVTH264Encoder::setMaxKeyFrameInterval(int32_t frames)
{
    return setSessionProperty(kVHostVTCompressionPropertyKey_MaxKeyFrameInterval, VHostVTValue::integer(frames));
}

VResult VVTH264Encoder::maxKeyFrameInterval(int32_t* frames)
{
    VHostVTCompressionSession* session = retainedSession();
    if (!session)
        return kVResultFail;
    VHostVTValue value;
    int32_t status = session->copyProperty(kVHostVTCompressionPropertyKey_MaxKeyFrameInterval, &value);
    session->release();
    // A value of another kind is refused, since intValue would not hold the number then.
    if (status != kVHostVTNoErr || value.kind != VHostVTValue::kInt)
        return kVResultFail;
    if (frames)
        *frames = int32_t(value.intValue);
    return kVResultOK;
}

VResult VVTH264Encoder::setMaxKeyFrameIntervalDuration(double seconds)
{
    return setSessionProperty(kVHostVTCompressionPropertyKey_MaxKeyFrameIntervalDuration, VHostVTValue::number(seconds));
}

VResult VVTH264Encoder::maxKeyFrameIntervalDuration(double* seconds)
{
    VHostVTCompressionSession* session = retainedSession();
    if (!session)
        return kVResultFail;
    VHostVTValue value;
    int32_t status = session->copyProperty(kVHostVTCompressionPropertyKey_MaxKeyFrameIntervalDuration, &value);
    session->release();
    if (status != kVHostVTNoErr || value.kind != VHostVTValue::kDouble)
        return kVResultFail;
    // Read back in single precision, as the session keeps it.
    if (seconds)
        *seconds = double(float(value.doubleValue));
    return kVResultOK;
}

VResult VVTH264Encoder::setAllowTemporalCompression(bool allow)
{
    return setSessionProperty(kVHostVTCompressionPropertyKey_AllowTemporalCompression, VHostVTValue::boolean(allow));
}

VResult VVTH264Encoder::setAllowFrameReordering(bool allow)
{
    return setSessionProperty(kVHostVTCompressionPropertyKey_AllowFrameReordering, VHostVTValue::boolean(allow));
}

VResult VVTH264Encoder::setBitrate(int64_t bytesPerSecond)
{
    // The limit is a pair of bytes and seconds: 250000 allows 250000 bytes in 1 second, which is 2
    // Mbit/s.
    return setSessionProperty(kVHostVTCompressionPropertyKey_DataRateLimits,
        VHostVTValue::array({ double(bytesPerSecond), 1.0 }));
}

int64_t VVTH264Encoder::bitrate()
{
    // The lock is held over the read, which keeps the session alive without an extra reference. -1
    // means no session, a failed read or a value that is not an integer.
    VMutexLocker locker(m_mutex);
    if (!m_session)
        return -1;
    VHostVTValue value;
    if (m_session->copyProperty(kVHostVTCompressionPropertyKey_AverageBitRate, &value) != kVHostVTNoErr
        || value.kind != VHostVTValue::kInt)
        return -1;
    return value.intValue;
}

namespace {
// The profile-level constants are looked up once, at start-up.
[[maybe_unused]] const bool gProfileLevelTableReady = !VVTH264Encoder::profileLevelTable().empty();
}

V_REGISTER_IMPLEMENTATION(VVTH264Encoder, VVideoEncoder, 1)
