/*
 * Keeps media samples in an array used as a first-in, first-out queue: addSample appends at the
 * end and takeFirstSample removes from index 0. The time queries read the samples at the two ends
 * and remove nothing. Each queue operation holds m_mutex for its whole body, so an answer such as
 * count can be out of date as soon as another thread adds or takes a sample.
 */
#include "media/core/VMediaSamplesBuffer.h"

#include "foundation/containers/VArray.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"

VMediaSamplesBuffer::VMediaSamplesBuffer()
    : m_samples(VMutableArray::array())
{
}

VMediaSamplesBuffer::~VMediaSamplesBuffer() = default;

void VMediaSamplesBuffer::addSample(VMediaSample* sample)
{
    // Nulls are dropped here, so the readers use the array's elements without checking them.
    if (!sample)
        return;
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    m_samples->addObject(sample);
}

VSmartPtr<VMediaSample> VMediaSamplesBuffer::takeFirstSample()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    if (!m_samples->count())
        return nullptr;
    // The reference must be taken before the removal, which drops the array's own.
    VSmartPtr<VMediaSample> first = m_samples->objectAtIndex(0).cast<VMediaSample>();
    m_samples->removeObjectAtIndex(0);
    return first;
}

void VMediaSamplesBuffer::removeAllSamples()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    m_samples->removeAllObjects();
}

int64_t VMediaSamplesBuffer::count()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    return m_samples->count();
}

double VMediaSamplesBuffer::firstSampleTime()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    if (!m_samples->count())
        return -1.0;
    return vCast<VMediaSample>(m_samples->rawObjectAtIndex(0))->time();
}

double VMediaSamplesBuffer::duration()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    int64_t count = m_samples->count();
    if (!count)
        return 0;
    VMediaSample* oldest = vCast<VMediaSample>(m_samples->rawObjectAtIndex(0));
    VMediaSample* newest = vCast<VMediaSample>(m_samples->rawObjectAtIndex(count - 1));
    double span = newest->time() - oldest->time();
    VMediaType* type = newest->type().get();
    if (type && type->majorType() == kVMediaTypeAudio && type->subtype() == kVMediaTypePCM) {
        int64_t rate = type->int64ForProperty(kVMediaTypeSampleRate);
        int64_t channels = type->int64ForProperty(kVMediaTypeChannels);
        int64_t bytesPerSample = type->int64ForProperty(kVMediaTypeDepthBits) / 8;
        uint64_t length = newest->buffer() ? newest->buffer()->length() : 0;
        // 16-bit stereo at 48000 Hz is 48000 * 2 * 2 = 192000 bytes a second, so 3840 bytes add
        // 0.02 s. The checks also keep the divisor above zero.
        if (length && rate > 0 && channels > 0 && bytesPerSample > 0)
            span += double(length) / double(rate * channels * bytesPerSample);
        else
            span += 0.02;
    }
    return span;
}
