#include "host/Security/Authorization/VHostAuthorization.h"

#include "host/AppKit/VHostAlert.h"
#include "host/OpenDirectory/VHostOpenDirectory.h"

#include <atomic>

namespace {

// Names and passwords longer than these are not typed by anyone.
constexpr size_t kMaxNameLength = 256;
constexpr size_t kMaxPasswordLength = 1024;

std::atomic<int> gPrompts { 0 };

// The conditions run in order and stop at the first failure, so administrator status is looked up
// only once the password is verified. A name of 256 bytes passes the length test and one of 257 is
// denied; an empty password is left to the directory to judge.
int32_t checkAdministrator(const std::string& name, const std::string& password)
{
    bool administrator = false;
    if (name.empty() || name.size() > kMaxNameLength || password.size() > kMaxPasswordLength
        || VHostOpenDirectory::verifyPassword(name, password) != VHostOpenDirectory::PasswordCheck::Verified
        || !VHostOpenDirectory::isAdministrator(name, &administrator) || !administrator)
        return kVHostAuthorizationDenied;
    return kVHostAuthorizationSuccess;
}

// Overwrites a password before its memory goes back.
void wipe(std::string& text)
{
    // Writes through a volatile pointer are kept, where plain stores to memory about to be
    // released could be dropped as dead.
    volatile char* bytes = text.data();
    for (size_t i = 0; i < text.size(); ++i)
        bytes[i] = 0;
    text.clear();
}

// Asks the local user for an administrator's name and password for the
// right; the status, and the administrator's name and password on success.
int32_t askAdministrator(const std::string& right, std::string* userName, std::string* granted)
{
    // Counted before the alert runs, so a canceled prompt counts too.
    ++gPrompts;
    VHostAlert alert;
    alert.messageText = "An administrator's name and password are needed to make changes.";
    alert.informativeText = "Right: " + right;
    alert.fields = { VHostAlertField { "Name", false, std::string() }, VHostAlertField { "Password", true, {} } };
    alert.buttons = { "OK", "Cancel" };
    // The result is a button index: 0 is "OK", and anything else counts as a cancel.
    if (VHostAlertPanel::runModal(alert) != 0)
        return kVHostAuthorizationCanceled;
    const std::string& name = alert.fields[0].value;
    std::string& password = alert.fields[1].value;
    int32_t status = checkAdministrator(name, password);
    if (status == kVHostAuthorizationSuccess) {
        *userName = name;
        *granted = password;
    }
    // This is a reference into the alert, so the alert's own copy is cleared; it must come after
    // the copy to the caller.
    wipe(password);
    return status;
}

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
    std::string name;
    std::string password;
    int32_t code = askAdministrator(right, &name, &password);
    answer(code);
    if (code != kVHostAuthorizationSuccess)
        return nullptr;
    return std::make_shared<VHostAuthorization>(right, name, std::move(password));
}

VHostAuthorization::~VHostAuthorization()
{
    wipe(m_password);
}

bool VHostAuthorization::externalForm(std::string* userName, std::string* password) const
{
    if (m_right.empty() || m_userName.empty())
        return false;
    *userName = m_userName;
    *password = m_password;
    return true;
}

int32_t VHostAuthorization::checkExternalForm(const std::string& userName, const std::string& password)
{
    return checkAdministrator(userName, password);
}

std::shared_ptr<VHostAuthorization> VHostAuthorization::createWithoutRights()
{
    return std::make_shared<VHostAuthorization>(std::string(), std::string());
}

int32_t VHostAuthorization::copyRights(const std::string& right, uint32_t flags)
{
    // An object without rights holds an empty m_right, which grants("") would match, so an empty
    // right is excluded first.
    if (!right.empty() && grants(right) && (flags & kVHostAuthorizationFlagExtendRights))
        return kVHostAuthorizationSuccess;
    if (!(flags & kVHostAuthorizationFlagInteractionAllowed))
        return kVHostAuthorizationInteractionNotAllowed;
    std::string userName;
    std::string password;
    int32_t status = askAdministrator(right, &userName, &password);
    // Without the extend flag the caller learns the outcome, but this object stays as it was.
    if (status == kVHostAuthorizationSuccess && (flags & kVHostAuthorizationFlagExtendRights)) {
        m_right = right;
        m_userName = userName;
        wipe(m_password);
        m_password = password;
    }
    wipe(password);
    return status;
}

int VHostAuthorization::promptCount()
{
    return gPrompts.load();
}
