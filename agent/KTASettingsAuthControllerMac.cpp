/*
 * Supplies the two ways of asking that the base class leaves open: the system's administrator
 * authorization and the modal password window. A non-null m_authorization means the admin right is
 * held; it is obtained in requestAdminAuthorization, renewed in extendAdminAuthorization and
 * dropped when the lock closes. The class registers itself as the implementation behind the base
 * class's singleton.
 */
#include "agent/KTASettingsAuthControllerMac.h"

#include "agent/KTAMasterPasswordRequester.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/VHostAlert.h"
#include "host/Security/Authorization/VHostAuthorization.h"

namespace {

constexpr const char* kModule = "SettingsAuthMac";
// Interaction allowed and extend rights; for copying, pre-authorise as well.
constexpr uint32_t kCreateFlags = kVHostAuthorizationFlagInteractionAllowed | kVHostAuthorizationFlagExtendRights;
constexpr uint32_t kCopyFlags = kCreateFlags | kVHostAuthorizationFlagPreAuthorize;

}

KTASettingsAuthControllerMac::KTASettingsAuthControllerMac()
{
    // The observer lives and dies with this controller.
    addLockObserver([this](bool locked) {
        if (locked)
            freeAuthorization();
    });
}

KTASettingsAuthControllerMac::~KTASettingsAuthControllerMac()
{
    freeAuthorization();
}

// Needs a non-null m_authorization. Failure is told by emptying that member, not by a return
// value, which is why both callers test the pointer afterwards.
void KTASettingsAuthControllerMac::copyAdminRight()
{
    int32_t status = m_authorization->copyRights(kAdminRight, kCopyFlags);
    if (status != kVHostAuthorizationSuccess) {
        logMessage(kModule, this, 1, "AuthorizationCopyRights error %d.", status);
        freeAuthorization();
    }
}

VResult KTASettingsAuthControllerMac::requestAdminAuthorization()
{
    logMessage(kModule, this, 2, "requesting auth.");
    // Any earlier authorization is dropped first, so the right is asked for on a fresh one. That
    // one is created without rights, and copyAdminRight then adds the right.
    freeAuthorization();
    logMessage(kModule, this, 3, "creating.");
    m_authorization = VHostAuthorization::createWithoutRights();
    if (!m_authorization) {
        logMessage(kModule, this, 1, "AuthorizationCreate error %d.", -1);
        return -1;
    }
    logMessage(kModule, this, 3, "got %p, extending.", static_cast<void*>(m_authorization.get()));
    copyAdminRight();
    return m_authorization ? 0 : -1;
}

VResult KTASettingsAuthControllerMac::extendAdminAuthorization()
{
    logMessage(kModule, this, 3, "extending admin auth.");
    // With nothing to extend, the -1 makes requestAuthorization ask the administrator instead.
    if (!m_authorization)
        return -1;
    logMessage(kModule, this, 3, "have %p, extending.", static_cast<void*>(m_authorization.get()));
    copyAdminRight();
    return m_authorization ? 0 : -1;
}

// Both pointers must be non-null. They are written after all the conditions hold, so a false from
// the check below leaves the caller's strings as they were.
bool KTASettingsAuthControllerMac::adminAuthorizationForService(VSmartPtr<VString>* userName,
    VSmartPtr<VString>* password) const
{
    std::string name;
    std::string secret;
    if (isLocked() || authType() != kAuthTypeAdmin || !m_authorization || !m_authorization->externalForm(&name, &secret))
        return false;
    *userName = VString::stringWithUTF8String(name.c_str());
    *password = VString::stringWithUTF8String(secret.c_str());
    // Volatile keeps the compiler from dropping writes to a buffer that is not read again before
    // it is destroyed.
    volatile char* bytes = secret.data();
    for (size_t i = 0; i < secret.size(); ++i)
        bytes[i] = 0;
    return *userName && *password;
}

void KTASettingsAuthControllerMac::freeAuthorization()
{
    // Makes repeated calls harmless: the lock observer, a failed copy and the destructor may all
    // come here for the same authorization.
    if (!m_authorization)
        return;
    logMessage(kModule, this, 3, "freeing admin auth.");
    m_authorization.reset();
}

VResult KTASettingsAuthControllerMac::requestPassword(const VSmartPtr<VObject>&)
{
    // The local pointer keeps the requester alive while its window runs modally, and the agent is
    // set before the window is fetched. Response 1 becomes 0, and Cancel's 0, like other codes,
    // becomes -1. The parent is not used.
    VSmartPtr<KTAMasterPasswordRequester> requester = newObject<KTAMasterPasswordRequester>();
    requester->initWithAgent(agent());
    int response = NSApplication::sharedApplication()->runModalForWindow(requester->sharedWindow());
    return response == 1 ? 0 : -1;
}

void KTASettingsAuthControllerMac::showChangesDisabledAlert()
{
    VHostAlert alert;
    alert.messageText = NSApplication::sharedApplication()->localizedName();
    VSmartPtr<VString> text = VString::localizedString("Configuration changes are disabled.");
    // Falls back to the English key when no localized text is available.
    alert.informativeText = text && text->UTF8String() ? text->UTF8String() : "Configuration changes are disabled.";
    (void)VHostAlertPanel::runModal(alert);
}

V_REGISTER_IMPLEMENTATION(KTASettingsAuthControllerMac, KTASettingsAuthController, 0)
