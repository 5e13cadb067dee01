#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VMediaSample;
class VMutableArray;

// A queue of samples ordered by time: a sample goes before the first one of a
// later time, so equal times keep their arrival order; takeSample always
// takes the front. Every operation takes the queue's recursive mutex.
class VMediaJitterBuffer : public VObject {
    V_OBJECT(VMediaJitterBuffer, VObject)
public:
    explicit VMediaJitterBuffer(double delay = 0);
    ~VMediaJitterBuffer() override;

    void addSample(VMediaSample* sample);
    VSmartPtr<VMediaSample> takeSample();
    int64_t count();
    double delay() const { return m_delay; }

private:
    VMutexInlineRec m_mutex;
    double m_delay;
    VSmartPtr<VMutableArray> m_samples;
};
