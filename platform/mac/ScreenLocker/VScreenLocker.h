#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

class VSystemSession;

// The console screen lock: covers the console with the system's lock screen,
// optionally with a message, and removes it again. One process-wide instance
// (the class registry's singleton of "VScreenLocker"); requests from any
// thread only record what is wanted, the outcome shows in isScreenLocked.
class VScreenLocker : public VObject {
    V_OBJECT(VScreenLocker, VObject)
public:
    [[nodiscard]] virtual VResult lockScreen(const VSmartPtr<VString>& message, VSystemSession* session) = 0;
    [[nodiscard]] virtual VResult unlockScreen() = 0;
    virtual bool isScreenLocked() = 0;
    virtual int32_t lockState() = 0;
    virtual VSmartPtr<VString> lockedSessionID() = 0;

    // The process-wide locker, or null when the platform has none.
    static VSmartPtr<VScreenLocker> sharedInstance();
    // Whether a locker is registered (the video module offers screen locking
    // only then), without making one.
    static bool isAvailable();
};
