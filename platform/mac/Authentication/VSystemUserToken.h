#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

#include <cstdint>

// The token of a system account whose password the host has checked: the
// account's name and user id, which the host stores in a session's
// credentials after a successful check. Immutable; any thread.
class VSystemUserToken final : public VObject {
    V_OBJECT(VSystemUserToken, VObject)
public:
    VSystemUserToken(VSmartPtr<VString> userName, uint32_t userID)
        : m_userName(std::move(userName))
        , m_userID(userID)
    {
    }

    // The token of a user the directory holds, or null.
    static VSmartPtr<VSystemUserToken> tokenForUser(const VSmartPtr<VString>& userName);

    const VSmartPtr<VString>& userName() const { return m_userName; }
    uint32_t userID() const { return m_userID; }
    VSmartPtr<VString> description() const override;

private:
    VSmartPtr<VString> m_userName;
    uint32_t m_userID;
};
