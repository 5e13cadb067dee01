/*
 * Sorts samples by time as they arrive, so that taking one is a plain removal from the front.
 */
#include "media/core/VMediaJitterBuffer.h"

#include "foundation/containers/VArray.h"
#include "media/core/VMediaSample.h"

VMediaJitterBuffer::VMediaJitterBuffer(double delay)
    : m_delay(delay)
    , m_samples(VMutableArray::array())
{
}

VMediaJitterBuffer::~VMediaJitterBuffer() = default;

void VMediaJitterBuffer::addSample(VMediaSample* sample)
{
    if (!sample)
        return;
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    double time = sample->time();
    int64_t count = m_samples->count();
    for (int64_t i = 0; i < count; ++i) {
        // With 1.0, 2.0 and 3.0 queued, another 2.0 goes in at index 2, before the 3.0. A sample
        // without a time answers -1.0 and so lands ahead of those at 0 or later.
        if (vCast<VMediaSample>(m_samples->rawObjectAtIndex(i))->time() > time) {
            m_samples->insertObjectAtIndex(sample, i);
            return;
        }
    }
    m_samples->addObject(sample);
}

VSmartPtr<VMediaSample> VMediaJitterBuffer::takeSample()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    if (!m_samples->count())
        return nullptr;
    // The smart pointer holds the sample before the array lets go of it.
    VSmartPtr<VMediaSample> first = m_samples->objectAtIndex(0).cast<VMediaSample>();
    m_samples->removeObjectAtIndex(0);
    return first;
}

int64_t VMediaJitterBuffer::count()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    return m_samples->count();
}
