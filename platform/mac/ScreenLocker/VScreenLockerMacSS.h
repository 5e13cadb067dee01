#pragma once

#include "foundation/threads/MCancellable.h"
#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VThread.h"
#include "platform/mac/ScreenLocker/VScreenLocker.h"

#include <string>
#include <vector>

// The locker over the screen-sharing service's lock-screen program, started
// as a window-server session of its own and ended by its distributed
// notification "com.apple.remotedesktop.stopLockScreen". Requests are
// recorded under the mutex and served by the thread "ScreenLocker", made on
// the first request; a request made while the thread is busy replaces the
// one waiting (a lock then an unlock before the thread runs is only the
// unlock). The thread lets the mutex go while it waits or sleeps between
// polls. isScreenLocked takes no lock. cancel ends the thread; a later
// request starts a new one.
class VScreenLockerMacSS final : public VScreenLocker, public MCancellable {
    V_OBJECT(VScreenLockerMacSS, VScreenLocker, MCancellable)
public:
    VScreenLockerMacSS() = default;
    ~VScreenLockerMacSS() override;

    [[nodiscard]] VResult lockScreen(const VSmartPtr<VString>& message, VSystemSession* session) override;
    [[nodiscard]] VResult unlockScreen() override;
    bool isScreenLocked() override;
    int32_t lockState() override { return 0; }
    VSmartPtr<VString> lockedSessionID() override;
    void cancel() override;

    static constexpr const char* kLockScreenPath = "/System/Library/CoreServices/RemoteManagement/AppleVNCServer.bundle/"
                                                   "Contents/Support/LockScreen.app/Contents/MacOS/LockScreen";
    static constexpr const char* kStopNotification = "com.apple.remotedesktop.stopLockScreen";
    // The lock screen's arguments: the path, "-session" and the number, and
    // "-msgHex" with the message's UTF-8 bytes in lower-case hexadecimal when
    // there is a message.
    static std::vector<std::string> lockScreenArguments(uint32_t sessionNumber, const VSmartPtr<VString>& message);

private:
    void run();
    void startThreadLocked();
    void lock();
    void unlock();

    VMutexInlineRec m_mutex;
    VConditionInline m_condition;
    VSmartPtr<VThread> m_thread;
    int32_t m_request = 0;
    VSmartPtr<VString> m_lockedSessionID;
    int32_t m_sessionNumber = 0;
    VSmartPtr<VString> m_message;
};
