#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VAudioDevice;

// Error codes of the loopback switch.
enum : int32_t {
    // No supported loopback device with input and output streams.
    kKTPSoundSwitcherNoLoopbackDevice = -10113,
    // The loopback device could not be made the default output.
    kKTPSoundSwitcherSetDefaultFailed = -10114,
};

// The process-wide switch of the system's default output to a loopback sound
// device (one with input and output streams, so that what the system plays
// can be recorded). The first user finds a supported device by its unique id
// and makes it the default output; later users share it; the last one to
// leave puts the previous default output back. A class-registry singleton;
// any thread, everything under its recursive lock (taken inside the splitter
// lock, never the other way round).
class KTPSoundSwitcher : public VObject {
    V_OBJECT(KTPSoundSwitcher, VObject)
public:
    static VSmartPtr<KTPSoundSwitcher> sharedInstance();

    KTPSoundSwitcher();
    ~KTPSoundSwitcher() override;

    // One more user; on success device holds the loopback device.
    [[nodiscard]] VResult switchOn(VSmartPtr<VAudioDevice>* device);
    // One user less; the last one restores the default output.
    void switchOff();

    int64_t users();

private:
    VResult selectLoopbackDevice();
    void restoreDefaultOutput();

    VMutexInlineRec m_lock;
    int64_t m_users = 0;
    VSmartPtr<VAudioDevice> m_restoreDevice;
    VSmartPtr<VAudioDevice> m_loopbackDevice;
    bool m_blackHole = false;
};
