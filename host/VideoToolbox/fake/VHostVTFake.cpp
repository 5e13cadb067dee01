/*
 * Wraps a real x264 session so that tests can inject drops and errors, pretend that hardware is
 * missing, and delay completions. Frames that pass go to the inner session, whose completions
 * return through innerCompletion and are either forwarded or stored in a process-wide list until
 * released. Simulated faults skip both the encoder and that list. The switches, the action queue
 * and the list share one mutex, which is not held while a user callback runs.
 */
#include "host/VideoToolbox/fake/VHostVTFake.h"

#include "host/CoreMedia/VHostSampleBuffer.h"
#include "host/VideoToolbox/VHostVideoToolboxPrivate.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace {

// Holds all that is needed to deliver a completion later without touching the session it came
// from.
struct VHeldCompletion {
    VHostVTCompressionOutputCallback callback;
    void* outputRefCon;
    void* sourceRefCon;
    int32_t status;
    uint32_t flags;
    // Null, or a reference owned by this entry until it has been delivered.
    VHostSampleBuffer* sample;
};

std::mutex fakeMutex;
bool hardwareAvailable = true;
std::deque<VHostVTFake::Action> actions;
bool holding = false;
std::vector<VHeldCompletion> held;
std::atomic<int32_t> live { 0 };

VHostVTFake::Action takeAction()
{
    std::lock_guard<std::mutex> guard(fakeMutex);
    if (actions.empty())
        return VHostVTFake::kPass;
    VHostVTFake::Action action = actions.front();
    actions.pop_front();
    return action;
}

class VFakeSession : public VHostVTCompressionSession {
public:
    VFakeSession(VHostVTCompressionOutputCallback callback, void* refCon, bool usingHardware)
        : m_callback(callback)
        , m_refCon(refCon)
        , m_usingHardware(usingHardware)
    {
        ++live;
    }

    // Separate from the constructor so that failure can be reported; the inner session needs this
    // object as its callback context.
    bool open(int32_t width, int32_t height)
    {
        return createX264(width, height, &VFakeSession::innerCompletion, this, &m_inner) == kVHostVTNoErr;
    }

    int32_t encodeFrame(VHostPixelBuffer* pixelBuffer, VHostCMTime presentationTime, VHostCMTime duration,
        bool forceKeyFrame, void* sourceFrameRefCon, uint32_t* infoFlags) override
    {
        if (infoFlags)
            *infoFlags = 0;
        switch (takeAction()) {
        case VHostVTFake::kPass:
            return m_inner->encodeFrame(pixelBuffer, presentationTime, duration, forceKeyFrame, sourceFrameRefCon,
                infoFlags);
        case VHostVTFake::kDropInCompletion:
            // Runs on the calling thread before encodeFrame returns, even while completions are
            // being held. The info flags stay 0, so only the callback shows the drop.
            m_callback(m_refCon, sourceFrameRefCon, kVHostVTNoErr, kVHostVTEncodeInfoFrameDropped, nullptr);
            return kVHostVTNoErr;
        case VHostVTFake::kErrorInCompletion:
            m_callback(m_refCon, sourceFrameRefCon, kVHostVTVideoEncoderMalfunctionErr, 0, nullptr);
            return kVHostVTNoErr;
        case VHostVTFake::kRefuse:
            // No callback follows, so the status is the caller's only notice about this frame.
            return kVHostVTParameterErr;
        case VHostVTFake::kDropAtCall:
            // Here the drop is reported twice, through the flags and through the callback.
            if (infoFlags)
                *infoFlags = kVHostVTEncodeInfoFrameDropped;
            m_callback(m_refCon, sourceFrameRefCon, kVHostVTNoErr, kVHostVTEncodeInfoFrameDropped, nullptr);
            return kVHostVTNoErr;
        }
        return kVHostVTParameterErr;
    }
    int32_t completeFrames(VHostCMTime until) override { return m_inner->completeFrames(until); }
    void invalidate() override { m_inner->invalidate(); }
    int32_t setProperty(const std::string& key, const VHostVTValue& value) override
    {
        return m_inner->setProperty(key, value);
    }
    int32_t copyProperty(const std::string& key, VHostVTValue* value) override
    {
        // Answered here because the inner session reports itself as hardware. The value was fixed
        // at creation, so later changes of availability do not alter it.
        if (key == kVHostVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder) {
            *value = VHostVTValue::boolean(m_usingHardware);
            return kVHostVTNoErr;
        }
        return m_inner->copyProperty(key, value);
    }

private:
    ~VFakeSession() override
    {
        // The inner session is null if open failed. Otherwise it is invalidated first, since
        // frames dropped by that still complete through this object.
        if (m_inner) {
            m_inner->invalidate();
            m_inner->release();
        }
        --live;
    }

    static void innerCompletion(void* refCon, void* sourceRefCon, int32_t status, uint32_t flags,
        VHostSampleBuffer* sample)
    {
        VFakeSession* session = static_cast<VFakeSession*>(refCon);
        {
            std::lock_guard<std::mutex> guard(fakeMutex);
            if (holding) {
                // The sample is not retained for the callee, so without this reference it could be
                // gone before delivery.
                if (sample)
                    sample->retain();
                held.push_back(VHeldCompletion { session->m_callback, session->m_refCon, sourceRefCon, status, flags,
                    sample });
                return;
            }
        }
        // Called after the lock is released, so the callback may encode again or use the fake's
        // controls without deadlock.
        session->m_callback(session->m_refCon, sourceRefCon, status, flags, sample);
    }

    VHostVTCompressionOutputCallback m_callback;
    void* m_refCon;
    bool m_usingHardware;
    VHostVTCompressionSession* m_inner = nullptr;
};

int32_t createFake(int32_t width, int32_t height, const VHostVTEncoderSpecification& encoderSpec,
    VHostVTCompressionOutputCallback callback, void* refCon, VHostVTCompressionSession** out)
{
    bool hardware;
    {
        std::lock_guard<std::mutex> guard(fakeMutex);
        hardware = hardwareAvailable;
    }
    // Missing hardware fails only a caller that requires it; others get a session that reports
    // false for the hardware property.
    if (!hardware && encoderSpec.requireHardwareAcceleratedVideoEncoder)
        return kVHostVTCouldNotFindVideoEncoderErr;
    VFakeSession* session = new VFakeSession(callback, refCon, hardware);
    if (!session->open(width, height)) {
        // Destroys the half-made session, which also brings the live count back down.
        session->release();
        return kVHostVTParameterErr;
    }
    *out = session;
    return kVHostVTNoErr;
}

}

void VHostVTFake::install()
{
    VHostVTSetSessionFactory(&createFake);
}

void VHostVTFake::uninstall()
{
    VHostVTSetSessionFactory(nullptr);
    // Takes the mutex itself, so it has to run before the guard below.
    releaseCompletions();
    std::lock_guard<std::mutex> guard(fakeMutex);
    hardwareAvailable = true;
    actions.clear();
    holding = false;
}

void VHostVTFake::setHardwareAvailable(bool available)
{
    std::lock_guard<std::mutex> guard(fakeMutex);
    hardwareAvailable = available;
}

void VHostVTFake::queueActions(std::initializer_list<Action> list)
{
    std::lock_guard<std::mutex> guard(fakeMutex);
    actions.insert(actions.end(), list.begin(), list.end());
}

void VHostVTFake::holdCompletions(bool hold)
{
    std::lock_guard<std::mutex> guard(fakeMutex);
    // Switching this off delivers nothing already held; newer completions may then overtake those
    // until releaseCompletions is called.
    holding = hold;
}

int32_t VHostVTFake::releaseCompletions()
{
    std::vector<VHeldCompletion> completions;
    {
        std::lock_guard<std::mutex> guard(fakeMutex);
        // Emptying the list in one swap lets the callbacks run unlocked. A completion held
        // meanwhile waits for the next release.
        completions.swap(held);
    }
    for (const VHeldCompletion& completion : completions) {
        completion.callback(completion.outputRefCon, completion.sourceRefCon, completion.status, completion.flags,
            completion.sample);
        // Gives back the reference taken when the completion was held; a callback that keeps the
        // sample must retain it.
        if (completion.sample)
            completion.sample->release();
    }
    return int32_t(completions.size());
}

int32_t VHostVTFake::heldCompletions()
{
    std::lock_guard<std::mutex> guard(fakeMutex);
    return int32_t(held.size());
}

int32_t VHostVTFake::liveSessions()
{
    return live.load();
}
