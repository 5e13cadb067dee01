/*
 * Encodes pixel buffers to H.264 with x264 on a thread that each session owns. encodeFrame queues
 * a frame and waits; run takes it off, codes it through encode, calls the output callback and then
 * moves the counters that encodeFrame and completeFrames wait on. The queue, counters and
 * properties are shared under m_mutex, while the encoder and its format description belong to the
 * thread, which works from a copy of the properties. A version number tells it when that copy
 * differs from what the encoder was opened with.
 */
#include "host/VideoToolbox/VHostVideoToolbox.h"

#include "host/CoreMedia/VHostBlockBuffer.h"
#include "host/CoreMedia/VHostFormatDescription.h"
#include "host/CoreMedia/VHostSampleBuffer.h"
#include "host/CoreVideo/VHostPixelBuffer.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>

extern "C" {
#include <x264.h>
}

namespace {

// Carries one reference on the pixel buffer, taken in encodeFrame and given back in run after the
// callback. Copying the struct takes no further reference.
struct VX264Frame {
    VHostPixelBuffer* pixelBuffer = nullptr;
    VHostCMTime presentationTime;
    bool forceKeyFrame = false;
    void* refCon = nullptr;
};

class VX264Session : public VHostVTCompressionSession {
public:
    VX264Session(int32_t width, int32_t height, VHostVTCompressionOutputCallback callback, void* refCon)
        : m_width(width)
        , m_height(height)
        , m_callback(callback)
        , m_refCon(refCon)
    {
        // These entries are also the list of keys that setProperty accepts, apart from the data
        // rate limits, which are absent until set. parametersFor reads several of them with at(),
        // which throws if the entry is missing.
        m_properties[kVHostVTCompressionPropertyKey_ProfileLevel] = VHostVTValue::string("H264_High_AutoLevel");
        m_properties[kVHostVTCompressionPropertyKey_MaxKeyFrameInterval] = VHostVTValue::integer(0);
        m_properties[kVHostVTCompressionPropertyKey_MaxKeyFrameIntervalDuration] = VHostVTValue::number(0);
        m_properties[kVHostVTCompressionPropertyKey_AllowTemporalCompression] = VHostVTValue::boolean(true);
        m_properties[kVHostVTCompressionPropertyKey_AllowFrameReordering] = VHostVTValue::boolean(false);
        m_properties[kVHostVTCompressionPropertyKey_RealTime] = VHostVTValue::boolean(false);
        m_properties[kVHostVTCompressionPropertyKey_MaxFrameDelayCount] = VHostVTValue::integer(-1);
        m_properties[kVHostVTCompressionPropertyKey_AverageBitRate] = VHostVTValue::integer(0);
        m_properties[kVHostVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder] = VHostVTValue::boolean(true);
        // Started last, in the body: the encoder members are declared after m_thread, so a thread
        // started from the initialiser list could run before they are initialised.
        m_thread = std::thread([this] { run(); });
    }

    int32_t encodeFrame(VHostPixelBuffer* pixelBuffer, VHostCMTime presentationTime, VHostCMTime, bool forceKeyFrame,
        void* sourceFrameRefCon, uint32_t* infoFlags) override
    {
        if (infoFlags)
            *infoFlags = 0;
        if (!pixelBuffer)
            return kVHostVTParameterErr;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_invalid)
            return kVHostVTInvalidSessionErr;
        // The thread uses the buffer after the lock is given up, so the queue holds its own
        // reference.
        pixelBuffer->retain();
        m_frames.push_back(VX264Frame { pixelBuffer, presentationTime, forceKeyFrame, sourceFrameRefCon });
        ++m_pending;
        // Frames are coded in the order they are queued, so the third one gets number 3 and is
        // done once m_completed reaches 3. Frames queued by other callers later do not prolong the
        // wait.
        uint64_t number = ++m_submitted;
        if (infoFlags)
            *infoFlags = kVHostVTEncodeInfoAsynchronous;
        m_condition.notify_all();
        // The completion still runs on the encoder's thread, but the call
        // returns only once it has: x264 holds no frame back for more input
        // (no look-ahead, no reordering), so a frame still in flight after
        // the call would only tell the caller's frame loop to feed the same
        // picture again while the first is being coded.
        m_condition.wait(lock, [this, number] { return m_completed >= number; });
        return kVHostVTNoErr;
    }

    // The time is ignored: this waits for all pending frames, not just those up to it.
    int32_t completeFrames(VHostCMTime) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_invalid)
            return kVHostVTInvalidSessionErr;
        m_condition.wait(lock, [this] { return m_pending == 0; });
        return kVHostVTNoErr;
    }

    // Frames still queued are not lost: run completes each one as dropped, which also wakes
    // callers waiting in encodeFrame. A second call returns at once.
    void invalidate() override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_invalid)
                return;
            m_invalid = true;
            m_condition.notify_all();
        }
        // Joined outside the lock, because run needs m_mutex to finish its last frames; joining
        // while holding it would deadlock.
        if (m_thread.joinable())
            m_thread.join();
    }

    // Checks the value before storing it, so parametersFor can rely on a known profile and on
    // well-formed limits. The new value takes effect at the next frame that encode starts.
    int32_t setProperty(const std::string& key, const VHostVTValue& value) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_invalid)
            return kVHostVTInvalidSessionErr;
        if (key == kVHostVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder)
            return kVHostVTPropertyReadOnlyErr;
        if (key == kVHostVTCompressionPropertyKey_ProfileLevel) {
            if (value.kind != VHostVTValue::kString || !profileName(value.stringValue, nullptr, nullptr))
                return kVHostVTPropertyNotSupportedErr;
        } else if (key == kVHostVTCompressionPropertyKey_DataRateLimits) {
            // A pair of bytes and seconds. The seconds must be above zero, since parametersFor
            // divides by them.
            if (value.kind != VHostVTValue::kArray || value.arrayValue.size() < 2 || value.arrayValue[0] < 0
                || value.arrayValue[1] <= 0)
                return kVHostVTParameterErr;
        } else if (m_properties.find(key) == m_properties.end()) {
            return kVHostVTPropertyNotSupportedErr;
        }
        m_properties[key] = value;
        // Raised for an equal value too; encode compares only the number.
        ++m_configVersion;
        return kVHostVTNoErr;
    }

    // An invalid session, an unknown key and a null target all give the same error. The data rate
    // limits count as unknown until they have been set.
    int32_t copyProperty(const std::string& key, VHostVTValue* value) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto found = m_properties.find(key);
        if (m_invalid || found == m_properties.end() || !value)
            return kVHostVTPropertyNotSupportedErr;
        *value = found->second;
        return kVHostVTNoErr;
    }

private:
    // invalidate joins the thread unless that was done before, so closing the encoder here cannot
    // collide with encode.
    ~VX264Session() override
    {
        invalidate();
        closeEncoder();
    }

    // "H264_Main_4_2" gives "main" and 42; AutoLevel gives -1. Extended has no
    // coder here.
    static bool profileName(const std::string& constant, const char** profile, int* level)
    {
        static const std::pair<const char*, const char*> profiles[]
            = { { "H264_Baseline_", "baseline" }, { "H264_Main_", "main" }, { "H264_High_", "high" } };
        for (const auto& [prefix, name] : profiles) {
            size_t length = strlen(prefix);
            if (constant.compare(0, length, prefix) != 0)
                continue;
            std::string rest = constant.substr(length);
            int parsed = -1;
            // The level must be a digit from 1 to 6, an underscore and a digit: "H264_High_4_1"
            // leaves "4_1", which gives 4 * 10 + 1 = 41. "7_0", "4" and an empty rest are refused.
            if (rest != "AutoLevel") {
                if (rest.size() != 3 || rest[1] != '_' || rest[0] < '1' || rest[0] > '6' || rest[2] < '0'
                    || rest[2] > '9')
                    return false;
                parsed = (rest[0] - '0') * 10 + (rest[2] - '0');
            }
            if (profile)
                *profile = name;
            if (level)
                *level = parsed;
            return true;
        }
        return false;
    }

    // Clears both pointers, so it may run again, or before any encoder was opened.
    void closeEncoder()
    {
        if (m_encoder)
            x264_encoder_close(m_encoder);
        m_encoder = nullptr;
        if (m_format)
            m_format->release();
        m_format = nullptr;
    }

    // x264's parameters for the session's properties.
    bool parametersFor(const std::map<std::string, VHostVTValue>& properties, bool fullRange,
        x264_param_t* out)
    {
        x264_param_t& parameters = *out;
        // The preset fills the whole structure, so it must come first; everything below overrides
        // it. "zerolatency" turns off the look-ahead, without which encode could not expect each
        // frame back from its own call.
        if (x264_param_default_preset(&parameters, "ultrafast", "zerolatency") < 0)
            return false;
        parameters.i_log_level = X264_LOG_NONE;
        parameters.i_width = m_width;
        parameters.i_height = m_height;
        parameters.i_csp = X264_CSP_NV12;
        // With b_vfr_input at 0, rate control counts on this fixed rate and not on the timestamps.
        parameters.i_fps_num = 60;
        parameters.i_fps_den = 1;
        parameters.i_timebase_num = 1;
        parameters.i_timebase_den = 6000;
        parameters.b_vfr_input = 0;
        parameters.i_bframe = 0;
        // Units get a 4-byte length in place of a start code, and the parameter sets stay out of
        // the stream: openEncoder puts them into the format description instead.
        parameters.b_annexb = 0;
        parameters.b_repeat_headers = 0;
        parameters.vui.b_fullrange = fullRange ? 1 : 0;
        parameters.vui.i_colmatrix = 6; // BT.601, as the capture converts
        // Constant quality, unless an average bit rate below switches to ABR.
        parameters.rc.i_rc_method = X264_RC_CRF;
        parameters.rc.f_rf_constant = 20;

        const char* profile = "high";
        int level = -1;
        // The result needs no check, as setProperty stored only names that parse. Level -1 lets
        // x264 choose.
        profileName(properties.at(kVHostVTCompressionPropertyKey_ProfileLevel).stringValue, &profile, &level);
        parameters.i_level_idc = level;

        // The tighter of the two limits wins, and 0 means no limit. At 60 frames a second, an
        // interval of 300 and a duration of 2 give 120; a duration of 0.01 gives 0, raised to 1.
        // With neither, x264 places no periodic key frames.
        int64_t keyInterval = properties.at(kVHostVTCompressionPropertyKey_MaxKeyFrameInterval).intValue;
        double keyDuration = properties.at(kVHostVTCompressionPropertyKey_MaxKeyFrameIntervalDuration).doubleValue;
        int64_t keyint = X264_KEYINT_MAX_INFINITE;
        if (keyInterval > 0)
            keyint = keyInterval;
        if (keyDuration > 0 && int64_t(keyDuration * 60) < keyint)
            keyint = std::max<int64_t>(1, int64_t(keyDuration * 60));
        // Without temporal compression each frame is a key frame, whatever the limits above say.
        if (!properties.at(kVHostVTCompressionPropertyKey_AllowTemporalCompression).boolValue)
            keyint = 1;
        parameters.i_keyint_max = int(keyint);
        parameters.i_keyint_min = keyint == 1 ? 1 : X264_KEYINT_MIN_AUTO;

        int64_t averageBitRate = properties.at(kVHostVTCompressionPropertyKey_AverageBitRate).intValue;
        if (averageBitRate > 0) {
            parameters.rc.i_rc_method = X264_RC_ABR;
            // x264 counts in kilobits: 2500000 becomes 2500. Rates below 1000 are raised to 1, as
            // they would otherwise round to 0.
            parameters.rc.i_bitrate = int(std::max<int64_t>(1, averageBitRate / 1000));
        }
        auto limits = properties.find(kVHostVTCompressionPropertyKey_DataRateLimits);
        if (limits != properties.end() && limits->second.arrayValue.size() >= 2) {
            // Bytes over seconds become a rate and a buffer: 500000 bytes in 2 seconds are 4000
            // kilobits, so the rate is 2000 kilobits a second and the buffer 4000 kilobits, the
            // amount allowed in one window.
            double kilobits = limits->second.arrayValue[0] * 8 / 1000;
            parameters.rc.i_vbv_max_bitrate = int(std::max(1.0, kilobits / limits->second.arrayValue[1]));
            parameters.rc.i_vbv_buffer_size = int(std::max(1.0, kilobits));
        }
        // The profile's own tools, which the fast preset leaves off; applying
        // the profile then takes away what it does not allow.
        parameters.b_cabac = 1;
        parameters.analyse.b_transform_8x8 = 1;
        return x264_param_apply_profile(&parameters, profile) >= 0;
    }

    // A change of the data rate limits alone goes to the running encoder,
    // which takes it from the next frame on: a new encoder would restart the
    // stream with a key frame at every step of the rate adaptation. x264
    // changes the rate only when it had a limit from the start.
    bool reconfigure(const std::map<std::string, VHostVTValue>& properties, bool fullRange)
    {
        // The range flag is written into the parameter sets, so a change of range needs a new
        // encoder.
        if (!m_encoder || fullRange != m_openedFullRange)
            return false;
        for (const auto& [key, value] : properties) {
            if (key == kVHostVTCompressionPropertyKey_DataRateLimits)
                continue;
            auto opened = m_openedProperties.find(key);
            if (opened == m_openedProperties.end() || !sameValue(opened->second, value))
                return false;
        }
        // The loop has found every new property in the opened set; equal sizes then show that none
        // is missing from the new one. Both sets must hold limits, so setting them for the first
        // time opens a new encoder.
        if (m_openedProperties.size() != properties.size()
            || !m_openedProperties.count(kVHostVTCompressionPropertyKey_DataRateLimits)
            || !properties.count(kVHostVTCompressionPropertyKey_DataRateLimits))
            return false;
        x264_param_t parameters;
        if (!parametersFor(properties, fullRange, &parameters) || x264_encoder_reconfig(m_encoder, &parameters) < 0)
            return false;
        // Kept only on success, so the next comparison is with what the encoder really runs with.
        m_openedProperties = properties;
        return true;
    }

    // Compares all the fields, also those that the kind does not use.
    static bool sameValue(const VHostVTValue& a, const VHostVTValue& b)
    {
        return a.kind == b.kind && a.boolValue == b.boolValue && a.intValue == b.intValue
            && a.doubleValue == b.doubleValue && a.stringValue == b.stringValue && a.arrayValue == b.arrayValue;
    }

    // On the session's thread, with a copy of the properties.
    bool openEncoder(const std::map<std::string, VHostVTValue>& properties, bool fullRange)
    {
        // The old format description goes along with the old encoder, since it describes that
        // encoder's parameter sets.
        closeEncoder();
        x264_param_t parameters;
        if (!parametersFor(properties, fullRange, &parameters))
            return false;
        m_openedProperties = properties;
        m_encoder = x264_encoder_open(&parameters);
        if (!m_encoder)
            return false;
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(m_encoder, &nals, &count) < 0)
            return false;
        const uint8_t* sets[2] = { nullptr, nullptr };
        size_t sizes[2] = { 0, 0 };
        for (int index = 0; index < count; ++index) {
            // Slot 0 takes the sequence set and slot 1 the picture set, the order passed on below;
            // other units, such as SEI, are skipped. The first 4 bytes of a payload are its
            // length, not part of the set.
            int slot = nals[index].i_type == NAL_SPS ? 0 : nals[index].i_type == NAL_PPS ? 1 : -1;
            if (slot >= 0 && nals[index].i_payload > 4) {
                sets[slot] = nals[index].p_payload + 4;
                sizes[slot] = size_t(nals[index].i_payload - 4);
            }
        }
        if (!sets[0] || !sets[1])
            return false;
        // The 4 matches the length prefix that x264 writes before each unit.
        return VHostFormatDescription::createFromH264ParameterSets(2, sets, sizes, 4, &m_format) == kVHostCMNoErr;
    }

    // Runs on the session's thread. Success with *out still null means that no data came out,
    // which run reports as a dropped frame.
    int32_t encode(const VX264Frame& frame, VHostSampleBuffer** out)
    {
        *out = nullptr;
        VHostPixelBuffer* buffer = frame.pixelBuffer;
        uint32_t format = buffer->pixelFormatType();
        // x264 was given the session's size and NV12, so a buffer of another size or layout would
        // be read wrongly or past its end.
        if ((format != kVHostPixelFormat420VideoRange && format != kVHostPixelFormat420FullRange)
            || !buffer->isPlanar() || int32_t(buffer->width()) != m_width || int32_t(buffer->height()) != m_height)
            return kVHostVTParameterErr;
        bool fullRange = format == kVHostPixelFormat420FullRange;
        std::map<std::string, VHostVTValue> properties;
        uint64_t version;
        {
            // Copied under the lock together with the version, so the two belong together. The
            // lock is then free during coding, and a property set meanwhile waits for the next
            // frame.
            std::lock_guard<std::mutex> guard(m_mutex);
            properties = m_properties;
            version = m_configVersion;
        }
        if (!m_encoder || version != m_openedVersion || fullRange != m_openedFullRange) {
            // The running encoder is adjusted if possible, as a new one starts again with a key
            // frame.
            if (!reconfigure(properties, fullRange) && !openEncoder(properties, fullRange))
                return kVHostVTVideoEncoderMalfunctionErr;
            // Recorded only after success, so after a failure the next frame tries again.
            m_openedVersion = version;
            m_openedFullRange = fullRange;
        }
        if (buffer->lockBaseAddress(kVHostPixelBufferLockReadOnly) != kVHostCVReturnSuccess)
            return kVHostVTParameterErr;
        x264_picture_t picture;
        x264_picture_init(&picture);
        picture.img.i_csp = X264_CSP_NV12;
        picture.img.i_plane = 2;
        for (int plane = 0; plane < 2; ++plane) {
            picture.img.plane[plane] = static_cast<uint8_t*>(buffer->baseAddressOfPlane(size_t(plane)));
            picture.img.i_stride[plane] = int(buffer->bytesPerRowOfPlane(size_t(plane)));
        }
        picture.i_pts = frame.presentationTime.value;
        // IDR forces a key frame; AUTO leaves the choice to x264 and the key frame interval.
        picture.i_type = frame.forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t coded;
        int size = x264_encoder_encode(m_encoder, &nals, &count, &picture, &coded);
        // x264 copies the picture during the call, so the buffer can be unlocked before the result
        // is looked at.
        buffer->unlockBaseAddress(kVHostPixelBufferLockReadOnly);
        if (size < 0)
            return kVHostVTVideoEncoderMalfunctionErr;
        if (size == 0)
            return kVHostVTNoErr;
        VHostBlockBuffer* block = nullptr;
        if (VHostBlockBuffer::create(&block) != kVHostCMNoErr)
            return kVHostVTAllocationFailedErr;
        // The units lie one after the other, each after its 4-byte length.
        int32_t result = block->appendMemoryBlock(nals[0].p_payload, size_t(size));
        if (result == kVHostCMNoErr)
            result = VHostSampleBuffer::create(block, m_format, frame.presentationTime, out);
        block->release();
        // Failures of the block and of the sample buffer both reach the callback as an allocation
        // failure.
        return result == kVHostCMNoErr ? kVHostVTNoErr : kVHostVTAllocationFailedErr;
    }

    void run()
    {
        // Linux allows at most 15 characters here; a longer name is refused.
        pthread_setname_np(pthread_self(), "VTEncoder");
        for (;;) {
            VX264Frame frame;
            bool invalid;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // Wakes for a frame or for invalidation. The thread ends only when the queue is
                // empty, so frames queued before the invalidation are still completed, each with
                // no coding and marked as dropped.
                m_condition.wait(lock, [this] { return m_invalid || !m_frames.empty(); });
                if (m_frames.empty())
                    return;
                invalid = m_invalid;
                frame = m_frames.front();
                m_frames.pop_front();
            }
            VHostSampleBuffer* sample = nullptr;
            int32_t status = invalid ? kVHostVTNoErr : encode(frame, &sample);
            uint32_t flags = kVHostVTEncodeInfoAsynchronous;
            if (status == kVHostVTNoErr && !sample)
                flags |= kVHostVTEncodeInfoFrameDropped;
            // Called without m_mutex, so the callback may set or read properties without deadlock.
            m_callback(m_refCon, frame.refCon, status, flags, sample);
            if (sample)
                sample->release();
            frame.pixelBuffer->release();
            // Counted only after the callback has returned and the references are released; this
            // is what lets encodeFrame and completeFrames promise that the completion has run.
            std::lock_guard<std::mutex> guard(m_mutex);
            --m_pending;
            ++m_completed;
            m_condition.notify_all();
        }
    }

    // Fixed at construction, so the thread reads these without the lock.
    const int32_t m_width;
    const int32_t m_height;
    const VHostVTCompressionOutputCallback m_callback;
    void* const m_refCon;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<VX264Frame> m_frames;
    // Equals m_submitted minus m_completed whenever the lock is free.
    int64_t m_pending = 0;
    uint64_t m_submitted = 0;
    uint64_t m_completed = 0;
    bool m_invalid = false;
    std::map<std::string, VHostVTValue> m_properties;
    // Starts one above m_openedVersion, so the first frame never takes the settings as already
    // applied.
    uint64_t m_configVersion = 1;
    std::thread m_thread;
    // The session's thread only.
    x264_t* m_encoder = nullptr;
    VHostFormatDescription* m_format = nullptr;
    uint64_t m_openedVersion = 0;
    bool m_openedFullRange = false;
    std::map<std::string, VHostVTValue> m_openedProperties;
};

}

// Odd sizes are refused because 4:2:0 stores one chroma sample for each 2 by 2 block of pixels. On
// an error *out is left as it was.
int32_t VHostVTCompressionSession::createX264(int32_t width, int32_t height, VHostVTCompressionOutputCallback callback,
    void* outputCallbackRefCon, VHostVTCompressionSession** out)
{
    if (!out || !callback || width <= 0 || height <= 0 || (width & 1) || (height & 1))
        return kVHostVTParameterErr;
    *out = new VX264Session(width, height, callback, outputCallbackRefCon);
    return kVHostVTNoErr;
}
