/*
 * Moves captured frames through a compression session and keeps the coded ones until they are
 * fetched. pushSample counts and retains a frame and hands it to the session; compressionOutput
 * gives the count and the reference back, then queues a coded sample or records an error;
 * pullSample takes samples out in the order they were queued. m_condition links the two sides, as
 * each completion wakes a push that waits for output. A subclass sets m_session, and until then
 * push and flush fail.
 */
#include "media/videocodecs/VVTEncoder.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/threads/VTime.h"
#include "host/CoreMedia/VHostSampleBuffer.h"
#include "host/CoreVideo/VHostPixelBuffer.h"
#include "host/VideoToolbox/VHostVideoToolbox.h"
#include "media/apple/VMediaHelpersApple.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"

namespace {
constexpr const char* kModule = "VVTEncoder";
}

VVTEncoder::VVTEncoder()
    : m_outputQueue(VMutableArray::array())
{
}

// The session is detached under the lock and invalidated before the members are destroyed, because
// compressionOutput still uses the mutex, the queue and the condition.
VVTEncoder::~VVTEncoder()
{
    logMessage(kModule, this, 3, "dtor");
    VHostVTCompressionSession* session;
    {
        VMutexLocker locker(m_mutex);
        session = m_session;
        m_session = nullptr;
    }
    // Frames still in the session complete (as dropped) during invalidate,
    // which needs the lock.
    if (session) {
        session->invalidate();
        session->release();
    }
}

VHostVTCompressionSession* VVTEncoder::retainedSession()
{
    // Reading and retaining under one lock keeps a session swap from freeing the session in
    // between.
    VMutexLocker locker(m_mutex);
    if (m_session)
        m_session->retain();
    return m_session;
}

VResult VVTEncoder::flush()
{
    VHostVTCompressionSession* session = retainedSession();
    if (!session)
        return kVResultFail;
    // An invalid time sets no upper limit, so all pending frames are completed. Each completion
    // takes the lock, so it must not be held here.
    int32_t status = session->completeFrames(VHostCMTime::invalid());
    session->release();
    return status == kVHostVTNoErr ? kVResultOK : kVResultFail;
}

VResult VVTEncoder::pushSample(VMediaSample* sample, uint32_t flags)
{
    m_mutex.lock();
    VHostPixelBuffer* pixelBuffer = VMediaHelpersMac::pixelBufferFromSample(sample);
    VHostVTCompressionSession* session = m_session;
    // Nothing is counted or retained for the sample yet, so just the pixel buffer has to be given
    // back.
    if (!pixelBuffer || !session) {
        m_mutex.unlock();
        if (pixelBuffer)
            pixelBuffer->release();
        logMessage(kModule, this, 3, "VTCompressionSessionEncodeFrame frame fail %d", int32_t(kVHostVTParameterErr));
        return kVResultFail;
    }
    session->retain();
    VHostCMTime presentationTime = VMediaHelpersApple::cmTimeFromSeconds(sample->time());
    bool forceKeyFrame = (flags & 1) != 0;
    // Count and sample reference are taken before encodeFrame, since the completion that gives
    // them back may run before that call returns.
    ++m_framesInFlight;
    sample->retain();
    m_mutex.unlock();

    uint32_t infoFlags = 0;
    int32_t status = session->encodeFrame(pixelBuffer, presentationTime, VHostCMTime::invalid(), forceKeyFrame, sample,
        &infoFlags);
    pixelBuffer->release();
    session->release();

    m_mutex.lock();
    VResult result = kVResultOK;
    // An earlier frame's error fails this push too, even when the session accepted the frame; the
    // completion then still releases the sample.
    if (status != kVHostVTNoErr || m_error) {
        logMessage(kModule, this, 3, "VTCompressionSessionEncodeFrame frame fail %d", status);
        result = kVResultFail;
    }
    if (status != kVHostVTNoErr) {
        // A frame refused at once never reaches the completion: its count and
        // its sample (and with it the capture surface) are given back here.
        --m_framesInFlight;
        sample->release();
    } else if (infoFlags & kVHostVTEncodeInfoFrameDropped) {
        // The completion, which runs for dropped frames too, releases it.
        logMessage(kModule, this, 3, "frame was dropped by encoder");
    } else if (m_firstOutputSeen) {
        // Paced by the session's output: wait while a frame is on its way and
        // nothing has come out yet, but never for ever.
        double deadline = monotonicMicroseconds().seconds() + kOutputWaitSeconds;
        // Each wake-up checks the state again and waits just for the time left: with a push at
        // 10.0 s the deadline is 11.0 s, so a wake-up at 10.4 s without output waits at most 0.6 s
        // more.
        while (m_framesInFlight > 0 && m_outputQueue->count() == 0 && !m_error) {
            double left = deadline - monotonicMicroseconds().seconds();
            if (left <= 0 || m_condition.wait(m_mutex, left) == kVResultTimeout)
                break;
        }
    }
    m_mutex.unlock();
    return result;
}

void VVTEncoder::compressionOutput(void* outputRefCon, void* sourceFrameRefCon, int32_t status, uint32_t infoFlags,
    VHostSampleBuffer* sampleBuffer)
{
    VVTEncoder* encoder = static_cast<VVTEncoder*>(outputRefCon);
    VMediaSample* source = static_cast<VMediaSample*>(sourceFrameRefCon);
    double time = -1.0;
    VSmartPtr<VDictionary> attachments;
    // Time and attachments are read before the release, which may drop the last reference to the
    // sample.
    if (source) {
        time = source->time();
        attachments = source->attachments();
        source->release();
    }
    if (status != kVHostVTNoErr)
        logMessage(kModule, encoder, 3, "frame encode error %d", status);

    VMutexLocker locker(encoder->m_mutex);
    --encoder->m_framesInFlight;
    // Failed and dropped frames set this too; from here on pushSample may wait.
    encoder->m_firstOutputSeen = true;
    if (status != kVHostVTNoErr) {
        encoder->m_error = kVResultFail;
    } else if ((infoFlags & kVHostVTEncodeInfoFrameDropped) || !sampleBuffer) {
        logMessage(kModule, encoder, 3, "frame was dropped");
    } else {
        // The type comes from the first coded buffer that yields one and is then kept for later
        // samples.
        if (!encoder->m_outputType)
            encoder->m_outputType
                = VMediaHelpersApple::mediaTypeFromFormatDescription(sampleBuffer->formatDescription());
        VSmartPtr<VMediaSample> coded = encoder->m_outputType
            ? VMediaHelpersApple::sampleFromCMSampleBuffer(sampleBuffer, encoder->m_outputType.get(),
                attachments.get(), time)
            : nullptr;
        if (coded)
            encoder->m_outputQueue->addObject(coded);
    }
    // Sent for every outcome, since an error or a count of zero must also end the wait in
    // pushSample.
    encoder->m_condition.broadcast();
}

VSmartPtr<VMediaSample> VVTEncoder::pullSample()
{
    VMutexLocker locker(m_mutex);
    if (m_outputQueue->count() == 0)
        return nullptr;
    // The sample is held here before the queue lets go of it.
    VSmartPtr<VMediaSample> sample = m_outputQueue->objectAtIndex(0).cast<VMediaSample>();
    m_outputQueue->removeObjectAtIndex(0);
    return sample;
}

VSmartPtr<VMediaType> VVTEncoder::outputType()
{
    VMutexLocker locker(m_mutex);
    return m_outputType;
}

bool VVTEncoder::isHardware()
{
    return true;
}

VResult VVTEncoder::setHardwareEnabled(bool)
{
    return kVResultOK;
}

VResult VVTEncoder::setHardwareRequired(bool)
{
    return kVResultOK;
}

bool VVTEncoder::isUsingHardware()
{
    VHostVTCompressionSession* session = retainedSession();
    if (!session)
        return false;
    VHostVTValue value;
    bool using_ = session->copyProperty(kVHostVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder, &value)
            == kVHostVTNoErr
        && value.kind == VHostVTValue::kBool && value.boolValue;
    session->release();
    return using_;
}
