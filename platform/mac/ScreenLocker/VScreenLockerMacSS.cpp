/*
 * Covers the console by starting the LockScreen program in a window-server session of its own and
 * uncovers it by posting the program's stop notification. lockScreen() and unlockScreen() only
 * store a request; the worker's run() picks it up and calls lock() or unlock(), which poll
 * isScreenLocked() until the state is reached, the time is up or the thread is cancelled. cancel()
 * has to come before destruction, since the worker runs a member of this object.
 */
#include "platform/mac/ScreenLocker/VScreenLockerMacSS.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/runtime/crash/VCrashReport.h"
#include "foundation/threads/VTime.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/base/VHostSettings.h"
#include "host/notify/VHostNotify.h"
#include "platform/mac/Sessions/VSystemSessionMac.h"

#include <dlfcn.h>

#include <cstdlib>

namespace {

constexpr const char* kModule = "ScreenLocker";
constexpr const char* kCoreGraphicsPath
    = "/System/Library/Frameworks/ApplicationServices.framework/Frameworks/CoreGraphics.framework/CoreGraphics";
constexpr int32_t kSessionOptions = 3;
// One microsecond under 10 seconds, and the next one likewise under 5. With a poll each half
// second that is about 20 checks for a lock and 10 for an unlock.
constexpr uint64_t kLockWaitMicroseconds = 9999999;
constexpr uint64_t kUnlockWaitMicroseconds = 4999999;
constexpr double kPollSeconds = 0.5;

// Monotonic, so setting the system clock can't stretch or cut a wait.
uint64_t now()
{
    return uint64_t(monotonicMicroseconds().m_timeMCS);
}

// The window-server number of a session: its dictionary's, else the number
// in its "cgssid_" identifier.
int32_t sessionNumberOf(VSystemSession* session)
{
    if (auto* mac = vCast<VSystemSessionMac>(session))
        return mac->sessionNumber();
    VSmartPtr<VString> identifier = session ? session->sessionID() : nullptr;
    const char* text = identifier ? identifier->UTF8String() : "";
    // "cgssid_257" gives 257; a null session, another prefix or no digits give 0.
    return strncmp(text, "cgssid_", 7) == 0 ? int32_t(strtol(text + 7, nullptr, 10)) : 0;
}

}

std::vector<std::string> VScreenLockerMacSS::lockScreenArguments(uint32_t sessionNumber,
    const VSmartPtr<VString>& message)
{
    std::vector<std::string> arguments = { kLockScreenPath, "-session", std::to_string(sessionNumber) };
    if (message && message->length() > 0) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        // Each UTF-8 byte becomes two digits, so "Hi" is sent as 4869. The cast to uint8_t matters
        // for bytes from 0x80 up, which a signed char would turn into a negative index.
        for (const char* byte = message->UTF8String(); *byte; ++byte) {
            hex.push_back(digits[uint8_t(*byte) >> 4]);
            hex.push_back(digits[uint8_t(*byte) & 15]);
        }
        arguments.push_back("-msgHex");
        arguments.push_back(hex);
    }
    return arguments;
}

VScreenLockerMacSS::~VScreenLockerMacSS()
{
    if (m_thread)
        logMessage(kModule, this, 3, "Warning, thread not null!!");
}

// The caller holds m_mutex, so two requests can't start two threads.
void VScreenLockerMacSS::startThreadLocked()
{
    if (m_thread)
        return;
    m_thread = VThread::threadWithMember(this, &VScreenLockerMacSS::run, "ScreenLocker", false);
    m_thread->start();
}

VResult VScreenLockerMacSS::lockScreen(const VSmartPtr<VString>& message, VSystemSession* session)
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    logMessage(kModule, this, 3, "lock screen request, session: %N.", session);
    m_lockedSessionID = session ? session->sessionID() : nullptr;
    m_sessionNumber = sessionNumberOf(session);
    m_message = message;
    logMessage(kModule, this, 3, "agent sid: %d.", m_sessionNumber);
    // The new thread blocks on m_mutex at the top of run() until this method returns, so it starts
    // with the request and its fields in place.
    startThreadLocked();
    m_request = 1;
    m_condition.broadcast();
    return 0;
}

VResult VScreenLockerMacSS::unlockScreen()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    startThreadLocked();
    m_request = 2;
    m_condition.broadcast();
    return 0;
}

// Gives the session of the latest lock request, recorded before the lock screen is up.
VSmartPtr<VString> VScreenLockerMacSS::lockedSessionID()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    return m_lockedSessionID;
}

bool VScreenLockerMacSS::isScreenLocked()
{
    pid_t pids[1];
    size_t count = 0;
    // One slot is enough, as only the existence of the process counts. A failed query here or
    // below reads as not locked.
    if (getPidsForProcessName("LockScreen", pids, 1, &count, nullptr) != 0 || count == 0)
        return false;
    std::vector<VHostCGSessionInfo> sessions;
    if (!VHostCGSCopySessionList(&sessions))
        return false;
    for (const VHostCGSessionInfo& session : sessions) {
        // A running process alone doesn't show that the console is covered; a session of user 0
        // must hold it too.
        if (session.onConsole && session.uid == 0)
            return true;
    }
    return false;
}

void VScreenLockerMacSS::run()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    VSmartPtr<VThread> thread = m_thread;
    while (thread && !thread->isCancelled()) {
        if (m_request == 2) {
            // Cleared before serving, because lock() and unlock() free the mutex while they sleep;
            // a request stored meanwhile would be lost if this came afterwards.
            m_request = 0;
            unlock();
        } else if (m_request == 1) {
            m_request = 0;
            lock();
        } else {
            (void)m_condition.wait(m_mutex, 1.0);
        }
    }
}

void VScreenLockerMacSS::lock()
{
    logMessage(kModule, this, 2, "locking screen...");
    std::vector<std::string> arguments = lockScreenArguments(uint32_t(m_sessionNumber), m_message);
    int32_t session = 0;
    int major = 0, minor = 0, patch = 0;
    VHostSettings::macOSVersionNumbers(major, minor, patch);
    // 10.10 and later take the direct call, 11.0 included through major > 10; 10.9 goes by name.
    if (major > 10 || (major == 10 && minor >= 10)) {
        if (VHostCGSSessionCreateSessionIDWithOptions(kLockScreenPath, arguments, kSessionOptions, &session) != 0)
            session = 0;
    } else {
        // Older systems have only the call with data, reached by name.
        void* framework = dlopen(hostPath(kCoreGraphicsPath).c_str(), RTLD_LAZY);
        using Create = int32_t (*)(const char*, const char* const*, const void*, int32_t, int32_t*);
        auto create = framework ? reinterpret_cast<Create>(dlsym(framework, "CGSCreateSessionWithDataAndOptions")) : nullptr;
        if (create) {
            // argv only points into the strings of arguments, which must stay unchanged until the
            // call returns; a null pointer ends the list.
            std::vector<const char*> argv;
            for (const std::string& argument : arguments)
                argv.push_back(argument.c_str());
            argv.push_back(nullptr);
            int32_t status = create(kLockScreenPath, argv.data(), nullptr, kSessionOptions, &session);
            if (status != 0) {
                logMessage(kModule, this, 2, "lock session creation failed: %d.", status);
                session = 0;
            }
        }
        if (framework)
            dlclose(framework);
    }
    logMessage(kModule, this, 3, "lock session: %d.", session);
    // Both ways leave 0 on failure, also when the older call couldn't be found.
    if (session == 0) {
        logMessage(kModule, this, 3, "screen lock failed");
        return;
    }
    uint64_t start = now();
    bool locked = false;
    for (;;) {
        locked = isScreenLocked();
        if (m_thread->isCancelled() || locked || now() - start > kLockWaitMicroseconds)
            break;
        // Sleeping with the mutex held would block new requests and cancel(). A request stored
        // meanwhile waits until this loop ends.
        m_mutex.unlock();
        VThread::sleep(kPollSeconds);
        m_mutex.lock();
    }
    if (locked)
        logMessage(kModule, this, 3, "screen locked.");
    else
        logMessage(kModule, this, 3, "failed to lock screen after 10 seconds");
}

void VScreenLockerMacSS::unlock()
{
    logMessage(kModule, this, 2, "unlocking screen...");
    uint64_t start = now();
    bool locked = false;
    for (;;) {
        locked = isScreenLocked();
        // Checked before the first post, so nothing is sent when the screen isn't locked;
        // otherwise the notification is repeated at each poll.
        if (m_thread->isCancelled() || !locked || now() - start > kUnlockWaitMicroseconds)
            break;
        VHostDistributedNotificationPost(kStopNotification);
        m_mutex.unlock();
        VThread::sleep(kPollSeconds);
        m_mutex.lock();
    }
    if (locked)
        logMessage(kModule, this, 3, "failed to unlock screen after 5 seconds");
    else
        logMessage(kModule, this, 3, "screen unlocked.");
}

void VScreenLockerMacSS::cancel()
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    logMessage(kModule, this, 3, "cancelling");
    if (!m_thread)
        return;
    VSmartPtr<VThread> thread = m_thread;
    thread->cancel();
    m_condition.broadcast();
    // The worker needs the mutex to wake and see the cancellation, so joining with it held would
    // never end.
    locker.unlock();
    thread->join();
    locker.relock();
    // While the mutex was free another cancel() may have cleared m_thread and a request started a
    // new thread, which must be kept.
    if (m_thread == thread)
        m_thread = nullptr;
}

V_REGISTER_IMPLEMENTATION(VScreenLockerMacSS, VScreenLocker, 1)
