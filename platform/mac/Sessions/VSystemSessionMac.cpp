/*
 * Answers questions about one login session by looking its values up in the window server
 * dictionary it holds. The helpers turn a missing dictionary or entry into 0, false or null, so an
 * object made without a dictionary still answers. The methods build on one another: the session id
 * text comes from the session number, the root test from user id and resolved name, the protocol
 * from the console flag. Ownership checks compare names first and then ask the directory about
 * administrators.
 */
#include "platform/mac/Sessions/VSystemSessionMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VNumber.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/OpenDirectory/VHostOpenDirectory.h"

#include <pwd.h>

#include <vector>

namespace {

constexpr const char* kModule = "SystemSession";

VSmartPtr<VString> key(const char* name)
{
    return VString::stringWithUTF8String(name);
}

// A missing dictionary or number reads as 0, which is why a session without a dictionary has the
// id "cgssid_0".
int32_t intFor(const VDictionary* dictionary, const char* name)
{
    if (!dictionary)
        return 0;
    VSmartPtr<VNumber> number = dictionary->objectForKeyAsNumber(key(name).get());
    return number ? number->intValue() : 0;
}

bool boolFor(const VDictionary* dictionary, const char* name)
{
    if (!dictionary)
        return false;
    VSmartPtr<VNumber> number = dictionary->objectForKeyAsNumber(key(name).get());
    return number && number->boolValue();
}

VSmartPtr<VString> stringFor(const VDictionary* dictionary, const char* name)
{
    return dictionary ? dictionary->objectForKeyAsString(key(name).get()) : nullptr;
}

// Two nulls count as the same and a null differs from any text. isEqual needs this because
// domain() is null for this class.
bool sameText(const VSmartPtr<VString>& first, const VSmartPtr<VString>& second)
{
    if (!first || !second)
        return !first && !second;
    return first->compare(second) == 0;
}

// Whether the user is an administrator; directory failures are logged and
// count as not.
bool isAdministrator(const VSmartPtr<VString>& user, const void* object)
{
    if (!user)
        return false;
    bool member = false;
    if (!VHostOpenDirectory::isAdministrator(user->UTF8String(), &member)) {
        logMessage(kModule, object, 1, "ODNodeCopyRecord(user) error: %s", user->UTF8String());
        return false;
    }
    return member;
}

}

int32_t VSystemSessionMac::sessionNumber() const
{
    return intFor(m_dictionary.get(), kVHostCGSSessionIDKey);
}

int32_t VSystemSessionMac::userID() const
{
    return intFor(m_dictionary.get(), kVHostCGSSessionUserIDKey);
}

VSmartPtr<VString> VSystemSessionMac::sessionID() const
{
    return VString::stringWithCStringFormat("cgssid_%d", sessionNumber());
}

// The name "unknown" is replaced by the password database's name for the user id; if that lookup
// fails, "unknown" itself is returned. A null name is returned as it is, without a lookup.
VSmartPtr<VString> VSystemSessionMac::username() const
{
    VSmartPtr<VString> name = stringFor(m_dictionary.get(), kVHostCGSSessionUserNameKey);
    if (!name || name->compareCString("unknown") != 0)
        return name;
    passwd entry {};
    passwd* found = nullptr;
    // The strings of entry lie in this buffer, so it must live until entry.pw_name has been used.
    std::vector<char> buffer(16384);
    // getpwuid_r also returns 0 when no entry matches and then leaves found null, so both are
    // tested.
    if (getpwuid_r(uid_t(userID()), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !entry.pw_name)
        return name;
    return VString::stringWithUTF8String(entry.pw_name);
}

VSmartPtr<VString> VSystemSessionMac::longUsername() const
{
    return stringFor(m_dictionary.get(), kVHostCGSessionLongUserNameKey);
}

bool VSystemSessionMac::isConsole() const
{
    return boolFor(m_dictionary.get(), kVHostCGSSessionOnConsoleKey);
}

// Either sign is enough: a session named "_windowserver" with user id 88 counts as root too.
bool VSystemSessionMac::isRoot() const
{
    VSmartPtr<VString> name = username();
    return userID() == 0 || (name && name->compareCString("_windowserver") == 0);
}

VSmartPtr<VString> VSystemSessionMac::protocol() const
{
    return isConsole() ? VSmartPtr<VString>(VSTR("console")) : VSmartPtr<VString>(VSTR("unknown"));
}

bool VSystemSessionMac::isLoggingOut() const
{
    return boolFor(m_dictionary.get(), kVHostCGSSessionIsLoggingOutKey);
}

// The user owns the session if the text equals its long or short name in any letter case.
// Otherwise only an administrator can get true, and then only for a non-administrator's session
// with adminsTakeAny set. The second parameter is ignored.
bool VSystemSessionMac::isOwnedByUser(const VSmartPtr<VString>& user, const VSmartPtr<VString>&, bool adminsTakeAny)
{
    logMessage(kModule, this, 3, "session %s: checking ownership for user [%s]...", description()->UTF8String(),
        user ? user->UTF8String() : "(null)");
    if (!user)
        return false;
    VSmartPtr<VString> name = username();
    VSmartPtr<VString> longName = longUsername();
    if ((longName && user->compareWithOptions(longName, kVStringCompareCaseInsensitive) == 0)
        || (name && user->compareWithOptions(name, kVStringCompareCaseInsensitive) == 0)) {
        logMessage(kModule, this, 3, "user owns this session.");
        return true;
    }
    bool userIsAdmin = isAdministrator(user, this);
    // A session without a name counts as a non-administrator's, since isAdministrator answers
    // false for null.
    bool sessionIsAdmin = isAdministrator(name, this);
    if (!sessionIsAdmin) {
        logMessage(kModule, this, 3, "non-admin session, user is admin: %d.", int(userIsAdmin));
        return userIsAdmin && adminsTakeAny;
    }
    logMessage(kModule, this, 3, "user does not own this admin session.");
    return false;
}

// Compares what the two sessions answer, not their dictionaries, so other VSystemSession classes
// can be compared as well. The logging-out state is not compared: two readings that differ only in
// it are equal, and the manager's list comparison relies on this method.
bool VSystemSessionMac::isEqual(const VObject* other) const
{
    if (other == this)
        return true;
    const VSystemSession* session = vCast<VSystemSession>(other);
    if (!session)
        return false;
    return sameText(sessionID(), session->sessionID()) && sameText(username(), session->username())
        && sameText(domain(), session->domain()) && sameText(longUsername(), session->longUsername())
        && isConsole() == session->isConsole() && isRoot() == session->isRoot()
        && sameText(protocol(), session->protocol());
}

VSmartPtr<VString> VSystemSessionMac::description() const
{
    return VString::stringWithFormat(VSTR("<SystemSessionMac: sid %d, uid %d %N>"), sessionNumber(), userID(),
        m_dictionary.get());
}

// Lets the class registry create this class for VSystemSession; such an object has no dictionary.
V_REGISTER_IMPLEMENTATION(VSystemSessionMac, VSystemSession, 1)
