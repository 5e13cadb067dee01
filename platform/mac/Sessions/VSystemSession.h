#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

// One graphical login session of the Mac, as the window server describes it.
// Immutable once made; any thread.
class VSystemSession : public VObject {
    V_OBJECT(VSystemSession, VObject)
public:
    // "cgssid_<number>".
    virtual VSmartPtr<VString> sessionID() const = 0;
    virtual VSmartPtr<VString> username() const = 0;
    virtual VSmartPtr<VString> domain() const = 0;
    virtual VSmartPtr<VString> longUsername() const = 0;
    virtual bool isConsole() const = 0;
    virtual bool isRoot() const = 0;
    // The login window's session: the same test as a root session.
    bool isLoginWindow() const { return isRoot(); }
    virtual VSmartPtr<VString> protocol() const = 0;
    virtual bool isValid() const = 0;
    virtual bool isLoggingOut() const = 0;
    // Whether the user may use the session: its own, or any non-administrator
    // session for an administrator when admins take any.
    virtual bool isOwnedByUser(const VSmartPtr<VString>& user, const VSmartPtr<VString>& unused, bool adminsTakeAny) = 0;
    virtual int32_t sessionFlags() const = 0;
};
