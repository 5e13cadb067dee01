/*
 * Puts a wrapper around a real libavcodec session so that tests can make chosen decode calls fail.
 * Once installed, the factory hook sends session creation to fakeFactory, which makes the inner
 * session and returns the wrapper owning it. Each decode call takes one action from a queue shared
 * by all sessions in the process, and goes to the inner session when the queue is empty.
 */
#include "host/VideoToolbox/fake/VHostVTDecoderFake.h"

#include "host/VideoToolbox/VHostVideoToolbox.h"
#include "host/VideoToolbox/VHostVideoToolboxPrivate.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace {

std::mutex fakeMutex;
std::deque<VHostVTDecoderFake::Action> actions;
// This count only grows, and uninstalling resets neither it nor the live count, so compare it with
// an earlier reading.
std::atomic<int32_t> created { 0 };
std::atomic<int32_t> live { 0 };
std::atomic<int32_t> createStatus { 0 };

// With kPass and kDecodeError queued, the first decode call passes, the second reports an error
// and the third passes again, whichever sessions they are made on.
VHostVTDecoderFake::Action takeAction()
{
    std::lock_guard<std::mutex> guard(fakeMutex);
    if (actions.empty())
        return VHostVTDecoderFake::kPass;
    VHostVTDecoderFake::Action action = actions.front();
    actions.pop_front();
    return action;
}

class VFakeDecoderSession : public VHostVTDecompressionSession {
public:
    // Takes over the reference to inner that createAV handed out; the destructor releases it.
    VFakeDecoderSession(VHostVTDecompressionSession* inner, VHostVTDecompressionOutputCallback callback, void* refCon)
        : m_inner(inner)
        , m_callback(callback)
        , m_refCon(refCon)
    {
        ++created;
        ++live;
    }

    bool canAcceptFormatDescription(VHostFormatDescription* description) override
    {
        return m_inner->canAcceptFormatDescription(description);
    }

    int32_t decodeFrame(VHostSampleBuffer* sampleBuffer, uint32_t decodeFlags, void* sourceFrameRefCon,
        uint32_t* infoFlagsOut) override
    {
        switch (takeAction()) {
        case VHostVTDecoderFake::kPass:
            return m_inner->decodeFrame(sampleBuffer, decodeFlags, sourceFrameRefCon, infoFlagsOut);
        case VHostVTDecoderFake::kDecodeError:
            if (infoFlagsOut)
                *infoFlagsOut = 0;
            // The sample never reaches the inner decoder. As with real decoding, the callback runs
            // on the calling thread before the return.
            m_callback(m_refCon, sourceFrameRefCon, kVHostVTVideoDecoderBadDataErr, 0, nullptr,
                VHostCMTime::invalid(), VHostCMTime::invalid());
            return kVHostVTNoErr;
        case VHostVTDecoderFake::kInvalidSession:
            // No callback runs and the inner session stays valid, so the next call can succeed.
            return kVHostVTInvalidSessionErr;
        }
        return kVHostVTParameterErr;
    }

    int32_t finishDelayedFrames() override { return m_inner->finishDelayedFrames(); }
    int32_t waitForAsynchronousFrames() override { return m_inner->waitForAsynchronousFrames(); }
    void invalidate() override { m_inner->invalidate(); }

protected:
    ~VFakeDecoderSession() override
    {
        m_inner->release();
        --live;
    }

private:
    VHostVTDecompressionSession* m_inner;
    VHostVTDecompressionOutputCallback m_callback;
    void* m_refCon;
};

int32_t fakeFactory(VHostFormatDescription* description, const VHostVTDestinationImageAttributes& attributes,
    VHostVTDecompressionOutputCallback callback, void* refCon, VHostVTDecompressionSession** out)
{
    // Checked before anything is made, so a forced failure changes neither counter.
    if (int32_t status = createStatus.load())
        return status;
    VHostVTDecompressionSession* inner = nullptr;
    // Calling create here would lead back to this factory through the hook. The inner session gets
    // the caller's callback directly, so decoded frames bypass the wrapper.
    int32_t status = VHostVTDecompressionSession::createAV(description, attributes, callback, refCon, &inner);
    if (status != kVHostVTNoErr)
        return status;
    *out = new VFakeDecoderSession(inner, callback, refCon);
    return kVHostVTNoErr;
}

}

void VHostVTDecoderFake::install() { VHostVTSetDecoderFactory(&fakeFactory); }

void VHostVTDecoderFake::uninstall()
{
    // Sessions still alive remain wrappers, but with the queue emptied below their decode calls
    // pass.
    VHostVTSetDecoderFactory(nullptr);
    std::lock_guard<std::mutex> guard(fakeMutex);
    actions.clear();
    createStatus = 0;
}

void VHostVTDecoderFake::queueActions(std::initializer_list<Action> queued)
{
    std::lock_guard<std::mutex> guard(fakeMutex);
    actions.insert(actions.end(), queued.begin(), queued.end());
}

int32_t VHostVTDecoderFake::createdSessions() { return created.load(); }

int32_t VHostVTDecoderFake::liveSessions() { return live.load(); }

void VHostVTDecoderFake::setCreateStatus(int32_t status) { createStatus = status; }
