#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

class VString;

// A named exception record: name, reason and user info, each possibly empty.
// The system never raises or catches exceptions; this is a value class only.
class VException : public VObject {
    V_OBJECT(VException, VObject)
public:
    VException(VString* name, VString* reason, VObject* userInfo);

    static VSmartPtr<VException> exceptionWithName(VString* name, VString* reason, VObject* userInfo);

    VSmartPtr<VString> name() const { return m_name; }
    VSmartPtr<VString> reason() const { return m_reason; }
    VSmartPtr<VObject> userInfo() const { return m_userInfo; }

    // "<VException " directly followed by the name, the reason and the user
    // info's description, each only when present.
    VSmartPtr<VString> description() const override;

private:
    VSmartPtr<VString> m_name;
    VSmartPtr<VString> m_reason;
    VSmartPtr<VObject> m_userInfo;
};
