#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VString;

// An error object: a result code with optional details. The user info is any
// object, as a rule a dictionary; a human-readable text, when there is one, is
// the string under "kVErrorHumanReadableTag" in it. Immutable once made.
class VError : public VObject {
    V_OBJECT(VError, VObject)
public:
    VError(int32_t code, VObject* userInfo);

    // The user info is retained when given.
    static VSmartPtr<VError> errorWithCode(int32_t code, VObject* userInfo = nullptr);
    // Code -1 with a one-entry dictionary holding the text.
    static VSmartPtr<VError> errorWithHumanReadableText(const VString* text);

    int32_t code() const { return m_code; }
    VSmartPtr<VObject> userInfo() const { return m_userInfo; }

    // "<VError: " and the code, then the user info's description, then ">".
    VSmartPtr<VString> description() const override;
    // The human-readable text when the user info has one, else description.
    VSmartPtr<VString> humanReadableDescription() const;

private:
    int32_t m_code;
    VSmartPtr<VObject> m_userInfo;
};
