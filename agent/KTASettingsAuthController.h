#pragma once

#include "agent/MKTAgent.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

#include <cstdint>
#include <functional>
#include <vector>

// The settings lock of the agent application: whether the local user may
// change the agent settings (edit, import, export). Its kind is the setting
// "settings_password_type": "none", "admin" (an administrator's
// authorization, the default), "password" (the settings password whose
// PBKDF2 hash is "settings_password_hash") or "disabled". A successful
// request opens the lock for 60 seconds counted from the first opening.
//
// One per process, the class registry's singleton under this class's name;
// the platform's implementation asks for the administrator's authorization
// and the password. Lives on the main thread: the user interface calls it,
// the password window runs there and the relock timer fires there. The
// settings hash is a secret: it is never logged.
class KTASettingsAuthController : public VObject {
    V_OBJECT(KTASettingsAuthController, VObject)
public:
    enum : int32_t { kAuthTypeNone = 0, kAuthTypeAdmin = 1, kAuthTypePassword = 2, kAuthTypeDisabled = 3 };
    static constexpr double kUnlockedSeconds = 60.0;
    static constexpr uint32_t kHashIterations = 5000;
    static constexpr uint64_t kHashLength = 32;

    using ResultObserver = std::function<void(int32_t)>;
    using LockObserver = std::function<void(bool)>;
    // Runs the task on the main thread after the delay in seconds.
    using Scheduler = std::function<void(std::function<void()> task, double delay)>;

    KTASettingsAuthController() = default;
    ~KTASettingsAuthController() override = default;

    // The registry's singleton; null when no implementation is registered.
    static VSmartPtr<KTASettingsAuthController> shared();

    virtual void setAgent(const VSmartPtr<MKTAgent>& agent);
    // Extends a held administrator authorization without asking; -1 here.
    [[nodiscard]] virtual VResult extendAdminAuthorization();
    [[nodiscard]] virtual VResult requestAdminAuthorization() = 0;
    // Asks for the settings password (modally over parent); 0 when it checked.
    [[nodiscard]] virtual VResult requestPassword(const VSmartPtr<VObject>& parent) = 0;
    // Tells every result observer -1.
    virtual void reportUnsupportedRequest();

    // The lock type of a "settings_password_type" text: "none" or no value
    // is 0; any other text that is not one of the kinds is 1, so a mistyped
    // kind asks for an administrator rather than leaving the lock open.
    static int32_t authTypeForText(const VString* text);
    int32_t authType() const;
    // Opens the lock for the caller; 0, or a negative code when the user
    // failed or cancelled. Callers check for type 3 first.
    [[nodiscard]] VResult requestAuthorization(const VSmartPtr<VObject>& parent);
    // The same, told to the result observers; "disabled" reports -1 and
    // stays locked.
    void requestAuthorizationAsync(const VSmartPtr<VObject>& parent);
    bool checkPassword(const VString* password) const;
    // Whether the settings hold the lock's hash: the service sends it to
    // root's agents only, and checks the password itself for the others.
    bool holdsPasswordHash() const;
    // checkPassword where the hash is held; without it any password opens
    // the lock here (the service judges it when settings are sent), and
    // while the lock is open only the password that opened it.
    bool acceptsPassword(const VString* password) const;
    // The master password that opened the lock, sent with settings while the
    // lock stays open; forgotten when it closes.
    void rememberPassword(const VSmartPtr<VString>& password);
    VSmartPtr<VString> unlockPassword() const { return m_unlockPassword; }
    // The administrator's authorization that opened the lock, in the form
    // the service checks itself (the administrator's name and password),
    // sent with settings while the lock stays open. False when none is held
    // (here always).
    virtual bool adminAuthorizationForService(VSmartPtr<VString>* userName, VSmartPtr<VString>* password) const;
    [[nodiscard]] VResult applyAuthType(int32_t type, const VString* password);
    // 64 lower-case hexadecimal digits; null when the derivation fails.
    static VSmartPtr<VString> passwordHash(const VString* password);
    static bool isAcceptablePassword(int32_t type, const VString* password);
    void setLocked(bool locked);
    bool isLocked() const { return m_locked; }
    bool isRelockPending() const { return m_relockPending; }

    void addResultObserver(ResultObserver observer) { m_resultObservers.push_back(std::move(observer)); }
    void addLockObserver(LockObserver observer) { m_lockObservers.push_back(std::move(observer)); }
    void setSchedulerForTesting(Scheduler scheduler) { m_scheduler = std::move(scheduler); }
    VSmartPtr<MKTAgent> agent() const { return m_agent; }

protected:
    void reportResult(int32_t result);

private:
    void openLock();
    void onRelockTimer();

    std::vector<ResultObserver> m_resultObservers;
    VSmartPtr<MKTAgent> m_agent;
    bool m_locked = true;
    bool m_relockPending = false;
    VSmartPtr<VObject> m_relockTimer;
    VSmartPtr<VString> m_unlockPassword;
    std::vector<LockObserver> m_lockObservers;
    Scheduler m_scheduler;
};
