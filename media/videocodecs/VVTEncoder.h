#pragma once

#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"
#include "media/core/VMediaTransform.h"
#include "media/videocodecs/VCodecParams.h"

#include <cstdint>

class VHostSampleBuffer;
class VHostVTCompressionSession;
class VMutableArray;

// The general part of the hardware encoders: owns a compression session,
// feeds it one captured frame per push, and queues the coded frames that the
// session hands back on its own thread until they are pulled.
//
// Two threads meet here: the caller's encoding thread (push, pull, flush and
// the parameter operations) and the session's completion thread. The object
// lock guards the queue, the output type, the error, the frames in flight and
// the first-output flag; the session is called without it. A push after the
// first output waits (at most 1 s) while frames are in flight and nothing is
// queued, so the caller is paced by the session's output. Once a frame has
// failed, every later push fails.
class VVTEncoder : public VVideoEncoder, public MHardwareCodecParams {
    V_OBJECT(VVTEncoder, VVideoEncoder, MHardwareCodecParams)
public:
    VVTEncoder();
    ~VVTEncoder() override;

    VResult flush() override;
    VResult pushSample(VMediaSample* sample, uint32_t flags) override;
    VSmartPtr<VMediaSample> pullSample() override;
    VSmartPtr<VMediaType> outputType() override;

    bool isHardware() override;
    VResult setHardwareEnabled(bool enabled) override;
    VResult setHardwareRequired(bool required) override;
    bool isUsingHardware() override;

    // The longest a push waits for the session's output.
    static constexpr double kOutputWaitSeconds = 1.0;

protected:
    static void compressionOutput(void* outputRefCon, void* sourceFrameRefCon, int32_t status, uint32_t infoFlags,
        VHostSampleBuffer* sampleBuffer);
    // The session under the lock, retained for the caller, or null.
    VHostVTCompressionSession* retainedSession();

    VMutexInlineRec m_mutex;
    VConditionInline m_condition;
    VHostVTCompressionSession* m_session = nullptr;
    bool m_allowFrameReordering = false;
    bool m_firstOutputSeen = false;
    VSmartPtr<VMediaType> m_inputType;
    VSmartPtr<VMediaType> m_outputType;
    VSmartPtr<VMutableArray> m_outputQueue;
    int32_t m_error = 0;
    int64_t m_framesInFlight = 0;
};
