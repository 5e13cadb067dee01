/*
 * Feeds compressed frames to a VideoToolbox decompression session and collects the decoded pixel
 * buffers as samples. A subclass judges the input type and makes the format description;
 * setInputType then opens the session with it. pushSample wraps each payload without copying it
 * and decodes, and the session's callback appends the result to the queue that pullSample empties
 * from the front. The callback also leaves failures in m_status, through which pushSample learns
 * of them.
 */
#include "media/videocodecs/VVTDecoder.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "host/CoreMedia/VHostBlockBuffer.h"
#include "host/CoreMedia/VHostFormatDescription.h"
#include "host/CoreMedia/VHostSampleBuffer.h"
#include "host/CoreVideo/VHostPixelBuffer.h"
#include "host/VideoToolbox/VHostVTDecompressionSession.h"
#include "host/VideoToolbox/VHostVideoToolbox.h"
#include "host/base/VHostSettings.h"
#include "media/apple/VMediaHelpersApple.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"

namespace {
constexpr const char* kModule = "VVTDecoder";
// Fine enough to hit common frame durations exactly: 1/30 second is 200 units and 1/60 is 100.
constexpr int32_t kTimescale = 6000;

// Answers 0 for a subtype the decoder cannot deliver; setOutputType and createSession use that as
// their test.
uint32_t pixelFormatFor(int32_t subtype)
{
    switch (subtype) {
    case kVMediaType2VUY:
        return kVHostPixelFormat422YpCbCr8;
    case kVMediaType420v:
        return kVHostPixelFormat420VideoRange;
    case kVMediaType420f:
        return kVHostPixelFormat420FullRange;
    default:
        return 0;
    }
}
}

// Starting with an output type lets a session be made even if setOutputType is never called.
VVTDecoder::VVTDecoder()
    : m_outputType(VMediaType::videoType(kVMediaType2VUY))
    , m_outputQueue(VMutableArray::array())
{
}

VVTDecoder::~VVTDecoder() { releaseSession(); }

void VVTDecoder::releaseSession()
{
    // Invalidating before the release ends the session's work, which matters because its callback
    // holds a plain pointer to this object.
    if (m_session) {
        m_session->invalidate();
        m_session->release();
        m_session = nullptr;
    }
    if (m_formatDescription) {
        m_formatDescription->release();
        m_formatDescription = nullptr;
    }
}

// Gives back the reference pushSample took on the sample, once the block buffer no longer needs
// the payload.
void VVTDecoder::releaseSample(void* refCon) { static_cast<VMediaSample*>(refCon)->release(); }

int32_t VVTDecoder::resultOf(int32_t status)
{
    return status == kVHostVTInvalidSessionErr ? kResultInvalidSession : kResultDecoderFailed;
}

VResult VVTDecoder::flush()
{
    // Delayed frames are pushed out first and then waited for. Their output lands in the queue,
    // which is not emptied here, so it can still be pulled.
    if (m_session) {
        (void)m_session->finishDelayedFrames();
        (void)m_session->waitForAsynchronousFrames();
    }
    return kVResultOK;
}

VSmartPtr<VString> VVTDecoder::name() { return nullptr; }

int32_t VVTDecoder::decoderFlags() { return 0; }

VResult VVTDecoder::setInputType(VMediaType* type)
{
    if (!type || !isAcceptableInputType(type))
        return kVResultFail;
    VSmartPtr<VString> text = type->description();
    logMessage(kModule, this, 3, "input type %s", text && text->UTF8String() ? text->UTF8String() : "");
    int32_t width = type->intForProperty(kVMediaTypeWidth);
    int32_t height = type->intForProperty(kVMediaTypeHeight);
    // Made before the old session is touched, because that session is asked whether it can go on
    // with the new description.
    VHostFormatDescription* description = createFormatDescription(type);
    if (m_session) {
        bool sameSize = width == m_width && height == m_height;
        if (sameSize && (!description || m_session->canAcceptFormatDescription(description))) {
            if (description)
                description->release();
            return kVResultFail;
        }
        // Reached when the size differs or the session cannot take the new description. The old
        // session goes even if no description could be made for a new one.
        releaseSession();
    }
    if (!description)
        return kVResultFail;
    VResult result = createSession(description, width, height);
    // createSession holds its own reference, so this one is dropped whether it worked or not.
    description->release();
    return result;
}

VResult VVTDecoder::createSession(VHostFormatDescription* description, int32_t width, int32_t height)
{
    // The pixel format is fixed at creation, so the output type has to be chosen before
    // setInputType.
    uint32_t pixelFormat = pixelFormatFor(m_outputType ? m_outputType->subtype() : 0);
    if (!pixelFormat)
        return kVResultFail;
    // Retained before the old one is released, so that passing in the description already held
    // would not destroy it.
    description->retain();
    if (m_formatDescription)
        m_formatDescription->release();
    m_formatDescription = description;
    // The type's size is remembered for setInputType's comparison, while the session gets its size
    // from the description.
    m_width = width;
    m_height = height;
    VHostVTDestinationImageAttributes attributes;
    attributes.pixelFormat = pixelFormat;
    attributes.width = description->width();
    attributes.height = description->height();
    attributes.openGLCompatible = true;
    int major = 0;
    int minor = 0;
    int patch = 0;
    VHostSettings::macOSVersionNumbers(major, minor, patch);
    // Metal came with macOS 10.11: 10.10 gives false, 10.11 and 11.0 give true.
    attributes.metalCompatible = major > 10 || (major == 10 && minor >= 11);
    int32_t status = VHostVTDecompressionSession::create(description, attributes, &VVTDecoder::decompressionOutput,
        this, &m_session);
    if (status != kVHostVTNoErr) {
        logMessage(kModule, this, 3, "decoder fail %d", int(status));
        m_session = nullptr;
        return resultOf(status);
    }
    return kVResultOK;
}

VResult VVTDecoder::pushSample(VMediaSample* sample, uint32_t)
{
    if (!sample)
        return kVResultInvalidArguments;
    // Tested before the session, so a sample marked to be skipped succeeds even when there is
    // none.
    if (sample->flags() & kVMediaSampleFlagSkip)
        return kVResultOK;
    if (!m_session || !m_formatDescription)
        return kVResultFail;
    const VMediaSampleBuffer* payload = sample->buffer().get();
    uint64_t length = payload ? payload->length() : 0;
    VHostBlockBuffer* block = nullptr;
    int32_t status = VHostBlockBuffer::create(&block);
    // The payload itself, kept alive by the sample until the session is done
    // with it.
    if (status == 0 && length) {
        // One reference for the block buffer, which uses the payload in place; releaseSample gives
        // it back.
        sample->retain();
        status = block->appendMemoryBlockNoCopy(payload->bytes(), size_t(length), &VVTDecoder::releaseSample, sample);
    }
    if (status != 0) {
        logMessage(kModule, this, 3, "error create block buffer of size %d status %d", int(length), int(status));
        if (block)
            block->release();
        return kVResultFail;
    }
    VHostSampleBuffer* sampleBuffer = nullptr;
    // The time becomes whole units, with any fraction cut off: 1.5 seconds is 9000 / 6000.
    VHostCMTime time = VHostCMTime::make(int64_t(sample->time() * kTimescale), kTimescale);
    status = VHostSampleBuffer::create(block, m_formatDescription, time, &sampleBuffer);
    block->release();
    if (status != 0) {
        logMessage(kModule, this, 3, "error create sample buffer %d", int(status));
    } else {
        uint32_t infoFlags = 0;
        // Flags of 0 ask for synchronous decoding, so the callback has already run when m_status
        // is read below.
        status = m_session->decodeFrame(sampleBuffer, 0, nullptr, &infoFlags);
        sampleBuffer->release();
    }
    if (status != 0) {
        logMessage(kModule, this, 3, "decoder fail status %d", int(status));
        logMessage(kModule, this, 3, "decoder fail %d", int(status));
        return resultOf(status);
    }
    // decodeFrame can succeed while the callback reports a failure, so the callback's code is the
    // answer here.
    return m_status;
}

void VVTDecoder::decompressionOutput(void* outputRefCon, void*, int32_t status, uint32_t,
    VHostPixelBuffer* imageBuffer, VHostCMTime presentationTime, VHostCMTime)
{
    // The pointer is the one createSession registered; a static function has no other way to the
    // object.
    auto* self = static_cast<VVTDecoder*>(outputRefCon);
    if (status != 0 || !imageBuffer) {
        logMessage(kModule, self, 3, "frame decode error %d", int(status));
        logMessage(kModule, self, 3, "decoder fail %d", int(status));
        self->m_status = resultOf(status);
        return;
    }
    double time = presentationTime.isValid() ? VMediaHelpersApple::secondsFromCMTime(presentationTime) : -1.0;
    // A time that does not rise is only logged. The frame is still queued, in the order the
    // session delivers it. A missing time counts as -1, which is also the starting value, so it is
    // logged even for the first frame.
    if (time <= self->m_lastTime)
        logMessage(kModule, self, 3, "TIMESKEW - prev %f curr %f!", self->m_lastTime, time);
    self->m_lastTime = time;
    VSmartPtr<VMediaSample> sample
        = VMediaHelpersApple::sampleFromPixelBuffer(imageBuffer, self->m_outputType.get(), true, nullptr, time);
    // If no sample could be made, the frame is dropped without changing m_status.
    if (sample)
        self->m_outputQueue->addObject(sample.get());
}

VSmartPtr<VMediaSample> VVTDecoder::pullSample()
{
    if (!m_outputQueue->count())
        return nullptr;
    // The smart pointer is set up before the removal, since the queue may hold the last reference.
    VSmartPtr<VMediaSample> sample(vCast<VMediaSample>(m_outputQueue->rawObjectAtIndex(0)));
    m_outputQueue->removeObjectAtIndex(0);
    return sample;
}

VSmartPtr<VArray> VVTDecoder::outputTypes() { return nullptr; }

VSmartPtr<VMediaType> VVTDecoder::outputType() { return m_outputType; }

VResult VVTDecoder::setOutputType(VMediaType* type)
{
    if (!type || !pixelFormatFor(type->subtype()))
        return kVResultFail;
    m_outputType = type;
    return kVResultOK;
}

bool VVTDecoder::isHardware() { return true; }

// Both wishes are accepted without effect, which keeps this decoder a candidate whether hardware
// is demanded or not.
VResult VVTDecoder::setHardwareEnabled(bool) { return kVResultOK; }

VResult VVTDecoder::setHardwareRequired(bool) { return kVResultOK; }

bool VVTDecoder::isUsingHardware() { return true; }
