#pragma once

#include "platform/mac/Authentication/VSystemAuth.h"

// The check over the directory's authentication search node: any user it
// knows is accepted with the right password, without group requirements.
// The password is never logged. Stateless; the caller's thread.
class VSystemAuthMac final : public VSystemAuth {
    V_OBJECT(VSystemAuthMac, VSystemAuth)
public:
    [[nodiscard]] VResult authenticate(const VSmartPtr<VString>& user, const VSmartPtr<VString>& password,
        bool* verified) override;
};
