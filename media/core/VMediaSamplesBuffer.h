#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VMediaSample;
class VMutableArray;

// A queue of samples in arrival order between a producing thread (capture,
// sound input) and a consuming one (an encoder). Every operation takes the
// queue's recursive mutex.
class VMediaSamplesBuffer : public VObject {
    V_OBJECT(VMediaSamplesBuffer, VObject)
public:
    VMediaSamplesBuffer();
    ~VMediaSamplesBuffer() override;

    void addSample(VMediaSample* sample);
    // The oldest sample, removed; null when empty.
    VSmartPtr<VMediaSample> takeFirstSample();
    void removeAllSamples();
    int64_t count();
    // The oldest sample's time; -1.0 when empty or when it has none.
    double firstSampleTime();
    // From the oldest sample's time to the end of the newest one (for "pcm"
    // its own length in time, 0.02 s when that cannot be known); 0 when empty.
    double duration();

private:
    VMutexInlineRec m_mutex;
    VSmartPtr<VMutableArray> m_samples;
};
