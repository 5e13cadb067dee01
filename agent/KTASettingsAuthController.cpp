/*
 * Keeps the lock's state and decides what a request needs before it opens. A request reads the
 * type from the agent's settings, asks through the virtual methods where necessary and ends in
 * openLock, which unlocks and starts the relock timer. State changes pass through setLocked, which
 * tells the lock observers and forgets the remembered password on closing. Password checks compare
 * PBKDF2 hashes when the settings hold one, and applyAuthType writes a new type and hash and then
 * closes the lock.
 */
#include "agent/KTASettingsAuthController.h"

#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VData.h"
#include "foundation/runtime/crypto/VKeyDerivation.h"
#include "foundation/threads/VTimer.h"

#include <cstring>

namespace {

constexpr const char* kModule = "SettingsAuth";
// One salt for every installation, so that a hash in a settings file checks
// on any Mac.
constexpr const char kHashSalt[] = "quirkbrownfx";

// Null and empty text count alike as no text.
bool hasText(const VString* text)
{
    return text && text->length() > 0;
}

}

VSmartPtr<KTASettingsAuthController> KTASettingsAuthController::shared()
{
    return VClassFactory::singleton<KTASettingsAuthController>();
}

void KTASettingsAuthController::setAgent(const VSmartPtr<MKTAgent>& agent)
{
    m_agent = agent;
}

VResult KTASettingsAuthController::extendAdminAuthorization()
{
    return -1;
}

void KTASettingsAuthController::reportUnsupportedRequest()
{
    reportResult(-1);
}

void KTASettingsAuthController::reportResult(int32_t result)
{
    // Iterates over a copy, so an observer may add another one while it is called; the new one
    // hears the next report.
    std::vector<ResultObserver> observers = m_resultObservers;
    for (const ResultObserver& observer : observers)
        observer(result);
}

// "admin" has no branch of its own: it takes the final return together with unknown texts, so
// "admin" and "admn" both give 1.
int32_t KTASettingsAuthController::authTypeForText(const VString* text)
{
    if (!text || text->compareCString("none") == 0)
        return kAuthTypeNone;
    if (text->compareCString("password") == 0)
        return kAuthTypePassword;
    if (text->compareCString("disabled") == 0)
        return kAuthTypeDisabled;
    return kAuthTypeAdmin;
}

// Read from the settings at each call, so a changed type applies from the next request on.
int32_t KTASettingsAuthController::authType() const
{
    if (!m_agent)
        return kAuthTypeNone;
    VSmartPtr<KTAgentSettings> settings = m_agent->settings();
    if (!settings)
        return kAuthTypeNone;
    return authTypeForText(settings->stringForKey(kKTAgentKey_settings_password_type).get());
}

VResult KTASettingsAuthController::requestAuthorization(const VSmartPtr<VObject>& parent)
{
    int32_t type = authType();
    // Succeeds without touching the lock, so no observer is called and no timer starts. The
    // asynchronous form does open the lock for this type.
    if (type == kAuthTypeNone)
        return 0;
    // A password lock that is already open does not ask again. The failure returns here and below
    // come before openLock, so a refused request leaves the lock and its timer as they were.
    if (type == kAuthTypePassword && m_locked) {
        VResult result = requestPassword(parent);
        if (result.isFailure())
            return result;
    } else if (type == kAuthTypeAdmin) {
        VResult result = 0;
        // A closed lock asks the administrator at once. An open one first tries to extend the
        // authorization it holds, and asks when that fails.
        if (m_locked) {
            result = requestAdminAuthorization();
        } else if (extendAdminAuthorization().isFailure()) {
            result = requestAdminAuthorization();
        }
        if (result.isFailure())
            return result;
    }
    openLock();
    return 0;
}

void KTASettingsAuthController::requestAuthorizationAsync(const VSmartPtr<VObject>& parent)
{
    int32_t type = authType();
    if (type == kAuthTypeDisabled) {
        // Configuration changes are disabled: nothing opens the lock.
        reportResult(-1);
        return;
    }
    if (type == kAuthTypePassword && m_locked) {
        VResult result = requestPassword(parent);
        if (result.isFailure()) {
            reportResult(result.code());
            return;
        }
    } else if (type == kAuthTypeAdmin) {
        // This form does not ask for an administrator itself: unless a held authorization can be
        // extended, the case goes to reportUnsupportedRequest, which a subclass can override.
        if (m_locked || extendAdminAuthorization().isFailure()) {
            reportUnsupportedRequest();
            return;
        }
    }
    openLock();
    // Reported after openLock, so an observer that looks at isLocked finds the lock open.
    reportResult(0);
}

void KTASettingsAuthController::openLock()
{
    setLocked(false);
    // The lock closes a fixed time after it was first opened: a pending
    // timer is not restarted.
    if (m_relockPending)
        return;
    // Set before the task is handed over: a scheduler that runs it at once clears the flag in
    // onRelockTimer, and setting it afterwards would leave it true with no timer pending. As an
    // example of the fixed time, a lock opened at second 0 and requested again at second 50 closes
    // at second 60, not 110.
    m_relockPending = true;
    if (m_scheduler) {
        // The captured pointer keeps the controller alive until the task has run.
        VSmartPtr<KTASettingsAuthController> protectedThis(this);
        m_scheduler([protectedThis] { protectedThis->onRelockTimer(); }, kUnlockedSeconds);
        return;
    }
    m_relockTimer = VTimer::scheduledTimer(VSelectorWithTarget::create(this, &KTASettingsAuthController::onRelockTimer),
        false, kUnlockedSeconds);
}

void KTASettingsAuthController::onRelockTimer()
{
    // Cleared before the observers hear of the closing, so one that opens the lock again gets a
    // new timer.
    m_relockPending = false;
    m_relockTimer = nullptr;
    setLocked(true);
}

bool KTASettingsAuthController::adminAuthorizationForService(VSmartPtr<VString>*, VSmartPtr<VString>*) const
{
    return false;
}

void KTASettingsAuthController::setLocked(bool locked)
{
    // Observers hear of changes, not of repeated calls with the same state.
    if (locked == m_locked)
        return;
    m_locked = locked;
    // Dropped before the observers run, so they no longer find the password in unlockPassword.
    if (locked)
        m_unlockPassword = nullptr;
    logMessage(kModule, this, 2, "change lock to [%d].", locked ? 1 : 0);
    std::vector<LockObserver> observers = m_lockObservers;
    for (const LockObserver& observer : observers)
        observer(locked);
}

// The hash is derived from the UTF-8 bytes; 32 bytes of key give the 64 digits. Changing the salt,
// the iteration count or the length makes hashes already stored stop matching.
VSmartPtr<VString> KTASettingsAuthController::passwordHash(const VString* password)
{
    if (!password)
        return nullptr;
    const char* utf8 = password->UTF8String();
    if (!utf8)
        return nullptr;
    VSmartPtr<VData> secret = VData::dataWithBytes(utf8, strlen(utf8));
    // The "- 1" leaves out the literal's terminating zero, which is not part of the salt.
    VSmartPtr<VData> salt = VData::dataWithBytes(kHashSalt, sizeof kHashSalt - 1);
    VSmartPtr<VData> key = pbkdf2HmacSha256(secret.get(), salt.get(), kHashIterations, kHashLength);
    if (!key || key->length() != kHashLength)
        return nullptr;
    return key->hexString();
}

bool KTASettingsAuthController::checkPassword(const VString* password) const
{
    if (!m_agent)
        return false;
    VSmartPtr<KTAgentSettings> settings = m_agent->settings();
    VSmartPtr<VString> stored = settings ? settings->stringForKey(kKTAgentKey_settings_password_hash)
                                         : nullptr;
    // Without a stored hash nothing matches here; acceptsPassword treats that case separately.
    if (!hasText(stored.get()))
        return false;
    VSmartPtr<VString> hash = passwordHash(password);
    // A null password or a failed derivation gives a null hash, which counts as a mismatch.
    return hash && hash->isEqual(stored.get());
}

bool KTASettingsAuthController::holdsPasswordHash() const
{
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    return settings && hasText(settings->stringForKey(kKTAgentKey_settings_password_hash).get());
}

bool KTASettingsAuthController::acceptsPassword(const VString* password) const
{
    if (holdsPasswordHash())
        return checkPassword(password);
    if (!hasText(password))
        return false;
    // A null m_unlockPassword means that none has been remembered since the lock last closed.
    return !m_unlockPassword || m_unlockPassword->isEqual(password);
}

void KTASettingsAuthController::rememberPassword(const VSmartPtr<VString>& password)
{
    m_unlockPassword = password;
}

// Lets a caller find out beforehand whether applyAuthType would refuse the password: both reject
// empty text and a failed derivation. Other types ignore the password.
bool KTASettingsAuthController::isAcceptablePassword(int32_t type, const VString* password)
{
    if (type != kAuthTypePassword)
        return true;
    return hasText(password) && passwordHash(password) != nullptr;
}

VResult KTASettingsAuthController::applyAuthType(int32_t type, const VString* password)
{
    if (!m_agent)
        return -1;
    logMessage(kModule, this, 2, "applying auth type [%d].", type);
    // The lock closes once the change went out: the service takes it only
    // with the password that opened the lock.
    struct Relock {
        KTASettingsAuthController* controller;
        ~Relock() { controller->setLocked(true); }
    } relock { this };
    VSmartPtr<KTAgentSettings> settings = m_agent->settings();
    if (!settings)
        return -1;
    // The change is made on a copy and handed over whole, so a refused password leaves the agent's
    // settings untouched.
    settings = settings->copySettings();
    const char* text = "none";
    VSmartPtr<VString> hash;
    switch (type) {
    case kAuthTypeAdmin:
        text = "admin";
        break;
    case kAuthTypeDisabled:
        text = "disabled";
        break;
    case kAuthTypePassword:
        if (!hasText(password)) {
            logMessage(kModule, this, 1, "empty password, failing.");
            return -1;
        }
        hash = passwordHash(password);
        if (!hash) {
            logMessage(kModule, this, 1, "computed null hash, failing.");
            return -1;
        }
        text = "password";
        break;
    // kAuthTypeNone comes here and keeps the text "none" set above.
    default:
        break;
    }
    settings->setValueForKey(VString::stringWithUTF8String(text), kKTAgentKey_settings_password_type);
    // Written for all types, and null unless the type is the password, so type and hash go out in
    // one setSettings call.
    settings->setValueForKey(hash, kKTAgentKey_settings_password_hash);
    m_agent->setSettings(settings);
    return 0;
}
