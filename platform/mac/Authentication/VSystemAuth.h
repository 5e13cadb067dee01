#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

// The check of a user account's name and password. Callers make a fresh
// object through the class registry (first implementation of "VSystemAuth")
// for every check and accept the credential only when the result is 0 and
// verified is true.
class VSystemAuth : public VObject {
    V_OBJECT(VSystemAuth, VObject)
public:
    // 0 when the directory was asked (verified tells the answer; an unknown
    // user is not verified); -1 for a missing name or password (verified
    // untouched) or when the directory cannot be asked (verified false).
    [[nodiscard]] virtual VResult authenticate(const VSmartPtr<VString>& user, const VSmartPtr<VString>& password,
        bool* verified)
        = 0;

    // A new object of the first implementation, or null.
    static VSmartPtr<VSystemAuth> create();
};
