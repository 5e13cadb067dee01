#include "platform/mac/Authentication/VSystemAuthMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "host/OpenDirectory/VHostOpenDirectory.h"

#include <cstring>
#include <string>

namespace {
constexpr const char* kModule = "VSystemAuthMac";
// The name an unknown account is checked under; the verdict is never
// taken from it.
constexpr const char* kPlaceholderAccount = "kantoro-no-such-account";
}

VSmartPtr<VSystemAuth> VSystemAuth::create()
{
    return VClassFactory::create<VSystemAuth>();
}

VResult VSystemAuthMac::authenticate(const VSmartPtr<VString>& user, const VSmartPtr<VString>& password,
    bool* verified)
{
    if (!user || !password) {
        logMessage(kModule, this, 1, "null username or pass, failing");
        return -1;
    }
    logMessage(kModule, this, 2, "authenticating user '%s'.", user->UTF8String());
    *verified = false;
    // The authentication node is PAM; without its service it cannot be asked.
    if (VHostOpenDirectory::pamService().empty()) {
        logMessage(kModule, this, 1, "ODNodeCreateWithNodeType() error.");
        return -1;
    }
    // An account the directory does not hold is still put through the whole
    // check, under a name no account has, so that its refusal takes as long
    // as a wrong password's and the timing tells no account names.
    VHostODUserRecord record;
    bool known = VHostOpenDirectory::copyUserRecord(user->UTF8String(), &record);
    if (known)
        logMessage(kModule, this, 3, "found user record.");
    std::string secret = password->UTF8String();
    VHostOpenDirectory::PasswordCheck check
        = VHostOpenDirectory::verifyPassword(known ? record.name : std::string(kPlaceholderAccount), secret);
    explicit_bzero(secret.data(), secret.size());
    if (!known)
        return 0;
    if (check == VHostOpenDirectory::PasswordCheck::Failed) {
        logMessage(kModule, this, 1, "ODNodeCreateWithNodeType() error.");
        return -1;
    }
    *verified = check == VHostOpenDirectory::PasswordCheck::Verified;
    logMessage(kModule, this, 3, *verified ? "password is correct" : "password is not correct");
    return 0;
}

V_REGISTER_IMPLEMENTATION(VSystemAuthMac, VSystemAuth, 1)
