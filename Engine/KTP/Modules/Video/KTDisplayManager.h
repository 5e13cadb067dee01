#pragma once

#include "Engine/KTP/Modules/Video/KTDisplayConfig.h"
#include "foundation/base/VCallback.h"
#include "foundation/threads/VMutex.h"

#include <map>

// The display manager: the current snapshot of the Mac's displays, the
// modes that a viewer changed (so that they can be restored), and the
// listeners told after every rebuilt snapshot. One manager is shared by the
// channel modules of a session through the session's server parameters.
//
// A recursive mutex guards all state; config hands out a snapshot that any
// thread may read without it. Platform managers rebuild on the main thread
// and call configChanged there while holding the mutex, so a listener may call
// back into the manager but must not wait for another thread that needs it.
class KTDisplayManager : public VObject {
    V_OBJECT(KTDisplayManager, VObject)
public:
    KTDisplayManager();
    ~KTDisplayManager() override;

    // The platform manager, through the class registry ("KTDisplayManager").
    static VSmartPtr<KTDisplayManager> create();

    virtual void startMonitoring() = 0;
    virtual void stopMonitoring() = 0;
    virtual VSmartPtr<KTDisplayConfig> config();
    // Switches the display to the system mode that matches the given one (its
    // identifier aside); 0 or -1.
    virtual VResult applyMode(uint32_t display, KTDisplayMode* mode) = 0;
    // Applies to each display the mode it had before this manager first
    // changed it; 0.
    virtual VResult restoreModes();

    VCallback<VSmartPtr<KTDisplayManager>> configChanged;

protected:
    // Under the mutex: keeps the display's mode of the current snapshot unless
    // one is kept already.
    void saveModeLocked(uint32_t display);

    VMutexInlineRec m_mutex;
    VSmartPtr<KTDisplayConfig> m_config;
    // The whole mode record, so that it is found among all system modes even
    // when a later snapshot's filter drops it.
    std::map<uint32_t, VSmartPtr<KTDisplayMode>> m_savedModes;
};
