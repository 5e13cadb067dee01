#include "agent/KTASettingsAuthControllerMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/VHostAlert.h"
#include "host/Security/Authorization/VHostAuthorization.h"

namespace {

constexpr const char* kModule = "SettingsAuthMac";
constexpr const char* kWindowModule = "MPassRequester";
// Interaction allowed and extend rights; for copying, pre-authorise as well.
constexpr uint32_t kCreateFlags = kVHostAuthorizationFlagInteractionAllowed | kVHostAuthorizationFlagExtendRights;
constexpr uint32_t kCopyFlags = kCreateFlags | kVHostAuthorizationFlagPreAuthorize;
// Nobody types a settings password longer than this.
constexpr size_t kMaxPasswordLength = 1024;

}

KTASettingsAuthControllerMac::~KTASettingsAuthControllerMac()
{
    freeAuthorization();
}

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
    if (!m_authorization)
        return -1;
    logMessage(kModule, this, 3, "have %p, extending.", static_cast<void*>(m_authorization.get()));
    copyAdminRight();
    return m_authorization ? 0 : -1;
}

void KTASettingsAuthControllerMac::freeAuthorization()
{
    if (!m_authorization)
        return;
    logMessage(kModule, this, 3, "freeing admin auth.");
    m_authorization.reset();
}

VResult KTASettingsAuthControllerMac::requestPassword(const VSmartPtr<VObject>&)
{
    // The password is asked again after a wrong one, until it checks or the
    // user cancels.
    VSmartPtr<VString> title = VString::localizedString("%@ Password");
    std::string name = NSApplication::sharedApplication()->localizedName();
    std::string heading = title && title->UTF8String() ? title->UTF8String() : "%@ Password";
    size_t marker = heading.find("%@");
    if (marker != std::string::npos)
        heading.replace(marker, 2, name);
    for (;;) {
        VHostAlert alert;
        alert.messageText = heading;
        VSmartPtr<VString> message = VString::localizedString("Please enter password:");
        alert.informativeText = message && message->UTF8String() ? message->UTF8String() : "Please enter password:";
        alert.fields = { VHostAlertField { "Password", true, std::string() } };
        VSmartPtr<VString> enter = VString::localizedString("Enter");
        VSmartPtr<VString> cancel = VString::localizedString("Cancel");
        alert.buttons = { enter && enter->UTF8String() ? enter->UTF8String() : "Enter",
            cancel && cancel->UTF8String() ? cancel->UTF8String() : "Cancel" };
        if (VHostAlertPanel::runModal(alert) != 0) {
            logMessage(kWindowModule, nullptr, 2, "cancel.");
            return -1;
        }
        logMessage(kWindowModule, nullptr, 2, "ok.");
        const std::string& typed = alert.fields[0].value;
        if (typed.size() <= kMaxPasswordLength && checkPassword(VString::stringWithUTF8String(typed.c_str()).get())) {
            logMessage(kWindowModule, nullptr, 2, "SUCCESS.");
            return 0;
        }
        logMessage(kWindowModule, nullptr, 2, "FAIL.");
    }
}

V_REGISTER_IMPLEMENTATION(KTASettingsAuthControllerMac, KTASettingsAuthController, 0)
