#pragma once

#include "foundation/threads/VMutex.h"
#include "media/core/VAudioIn.h"

#include <cstdint>

class KTPAudioInSplitter;
class VMediaType;

// One listener's share of the shared capture: an audio input that delivers the
// splitter's samples in the splitter's PCM type while its state is 1 and every
// status code whatever its state. Made by KTPAudioInSplitter::createAudioIn;
// the caller holds the only reference, and the last release takes it out of
// the splitter's list (which may switch the loopback device off). Its signals
// are raised on the capture thread under the splitter lock, so listeners are
// added and removed under signalLock. The state is guarded by its own lock.
class KTPSplitterAudioIn : public VAudioIn {
    V_OBJECT(KTPSplitterAudioIn, VAudioIn)
public:
    KTPSplitterAudioIn(const VSmartPtr<KTPAudioInSplitter>& splitter, const VSmartPtr<VMediaType>& pcmType);
    ~KTPSplitterAudioIn() override;

    // -7: the device is the splitter's.
    VResult setDevice(VAudioDevice* device) override;
    // Only the PCM type.
    VSmartPtr<VArray> inputTypes() override;
    // Any type is accepted; the samples keep the PCM type.
    VResult setup(VMediaType* type) override;
    // 1 running, anything else stopped.
    VResult setState(int32_t state) override;

    int32_t state();
    const VSmartPtr<VMediaType>& pcmType() const { return m_pcmType; }
    // The lock under which the signals are raised: the splitter's.
    VMutexInlineRec& signalLock();

private:
    VMutexInlineRec m_lock;
    VSmartPtr<KTPAudioInSplitter> m_splitter;
    int32_t m_state = 0;
    VSmartPtr<VMediaType> m_pcmType;
};
