#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>
#include <vector>

class KTPSplitterAudioIn;
class VAudioDevice;
class VAudioIn;
class VMediaSample;
class VMediaType;

// The one capture of the loopback device, shared by every listening sound
// channel. The first consumer switches the loopback device on, creates the
// base input (the first "VAudioIn" implementation) on it in stereo at 48,000
// or 44,100 samples per second and starts it; each sample and status code of
// the base input goes to every live consumer. The base input stops at the
// first sample or status after its last consumer left, and is released the
// next time a first consumer comes (or with the splitter), never on its own
// capture thread.
//
// A class-registry singleton. createAudioIn runs on a sound module's thread
// under the module lock; the handlers on the base input's capture thread. The
// recursive splitter lock guards everything here and is held while the
// consumers' signals are raised, over a retained snapshot of the list, so a
// consumer that goes away meanwhile is neither skipped nor touched after it
// went. Lock order: module lock, splitter lock, switcher lock; splitter lock,
// consumer lock, proxy lock.
class KTPAudioInSplitter : public VObject {
    V_OBJECT(KTPAudioInSplitter, VObject)
public:
    static VSmartPtr<KTPAudioInSplitter> sharedInstance();

    KTPAudioInSplitter();
    ~KTPAudioInSplitter() override;

    // A new consumer, or null when no loopback device or capture can be had.
    VSmartPtr<KTPSplitterAudioIn> createAudioIn();
    // Called by a consumer as it is destroyed: out of the list, one switcher
    // user less.
    void removeAudioIn(KTPSplitterAudioIn* consumer);

    // Without consumers: stops and lets go of the base input now rather than
    // at the next first consumer (program end, tests). Not on the capture
    // thread.
    void releaseIdleInput();

    VMutexInlineRec& lock() { return m_lock; }
    bool isRunning();
    int64_t consumerCount();

private:
    VSmartPtr<KTPSplitterAudioIn> addConsumer();
    void baseSample(VAudioIn* input, VMediaSample* sample);
    void baseStatus(VAudioIn* input, int32_t code);
    void stopIfUnused();
    std::vector<VSmartPtr<KTPSplitterAudioIn>> liveConsumers();

    VMutexInlineRec m_lock;
    VSmartPtr<VAudioDevice> m_loopbackDevice;
    VSmartPtr<VAudioIn> m_baseInput;
    // A base input stopped on its own capture thread, released later.
    VSmartPtr<VAudioIn> m_retiredInput;
    bool m_running = false;
    VSmartPtr<VMediaType> m_pcmType;
    // Not owning.
    std::vector<KTPSplitterAudioIn*> m_consumers;
};
