#include "host/Security/Authorization/VHostAuthorization.h"

#include "host/AppKit/VHostAlert.h"
#include "host/OpenDirectory/VHostOpenDirectory.h"

namespace {

// Names and passwords longer than these are not typed by anyone.
constexpr size_t kMaxNameLength = 256;
constexpr size_t kMaxPasswordLength = 1024;

}

std::shared_ptr<VHostAuthorization> VHostAuthorization::create(const std::string& right, uint32_t flags,
    int32_t* status)
{
    auto answer = [status](int32_t code) {
        if (status)
            *status = code;
    };
    if (!(flags & kVHostAuthorizationFlagInteractionAllowed)) {
        answer(kVHostAuthorizationInteractionNotAllowed);
        return nullptr;
    }
    VHostAlert alert;
    alert.messageText = "An administrator's name and password are needed to make changes.";
    alert.informativeText = "Right: " + right;
    alert.fields = { VHostAlertField { "Name", false, std::string() }, VHostAlertField { "Password", true, {} } };
    alert.buttons = { "OK", "Cancel" };
    if (VHostAlertPanel::runModal(alert) != 0) {
        answer(kVHostAuthorizationCanceled);
        return nullptr;
    }
    const std::string& name = alert.fields[0].value;
    const std::string& password = alert.fields[1].value;
    bool administrator = false;
    if (name.empty() || name.size() > kMaxNameLength || password.size() > kMaxPasswordLength
        || VHostOpenDirectory::verifyPassword(name, password) != VHostOpenDirectory::PasswordCheck::Verified
        || !VHostOpenDirectory::isAdministrator(name, &administrator) || !administrator) {
        answer(kVHostAuthorizationDenied);
        return nullptr;
    }
    answer(kVHostAuthorizationSuccess);
    return std::make_shared<VHostAuthorization>(right, name);
}
