#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "platform/mac/Sessions/VSystemSession.h"

// Posted (queued to the main thread) when a refresh finds another session list.
inline constexpr const char* kVSystemSessionsChangedNotification = "kVSystemSessionsChangedNotification";
// Posted while tracking when the console session's user changes; information
// {kVConsoleSessionLastValid: the previous console session, kVConsoleSessionCurrent: the new one}.
inline constexpr const char* kVConsoleSessionChangedNotification = "kVConsoleSessionChangedNotification";
inline constexpr const char* kVConsoleSessionLastValid = "kVConsoleSessionLastValid";
inline constexpr const char* kVConsoleSessionCurrent = "kVConsoleSessionCurrent";

// The login-session tracker: which sessions exist, which is on the console,
// and creation of a session for a user. A process-wide singleton of the class
// registry; queries from any thread.
class VSystemSessionsManager : public VObject {
    V_OBJECT(VSystemSessionsManager, VObject)
public:
    virtual void startTracking() = 0;
    virtual void stopTracking() = 0;
    [[nodiscard]] virtual VResult createLoginSession(const VSmartPtr<VString>& user, const VSmartPtr<VString>& domain,
        const VSmartPtr<VString>& password, VSmartPtr<VString>* sessionID)
        = 0;
    virtual VSmartPtr<VSystemSession> sessionWithID(const VSmartPtr<VString>& sessionID) = 0;
    virtual VSmartPtr<VSystemSession> currentSession() = 0;
    virtual VSmartPtr<VArray> sessions() = 0;
    virtual VSmartPtr<VArray> userSessions() = 0;
    virtual VSmartPtr<VSystemSession> consoleSession() = 0;
    virtual bool isSessionLoggingOut(const VSmartPtr<VString>& sessionID) = 0;

    // The registry's singleton for "VSystemSessionsManager", or null.
    static VSmartPtr<VSystemSessionsManager> shared();
};
