/*
 * Looks a user up in the directory and turns the record into a token; no password is checked here.
 */
#include "platform/mac/Authentication/VSystemUserToken.h"

#include "host/OpenDirectory/VHostOpenDirectory.h"

VSmartPtr<VSystemUserToken> VSystemUserToken::tokenForUser(const VSmartPtr<VString>& userName)
{
    VHostODUserRecord record;
    if (!userName || !VHostOpenDirectory::copyUserRecord(userName->UTF8String(), &record))
        return nullptr;
    // The token carries the name as the directory's record spells it, not as the caller passed it.
    return VSmartPtr<VSystemUserToken>(
        new VSystemUserToken(VString::stringWithUTF8String(record.name.c_str()), record.uid));
}

VSmartPtr<VString> VSystemUserToken::description() const
{
    return VString::stringWithCStringFormat("<VSystemUserToken: %s, uid %u>",
        m_userName ? m_userName->UTF8String() : "(null)", m_userID);
}
