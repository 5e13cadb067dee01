#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

class VString;

// The user's locale as far as the system reports it: the preferred language
// that system information and the hub are told about. The platform's
// implementation is bound through the class registry under "VLocale"; each
// call of locale makes a new one. Any thread.
class VLocale : public VObject {
    V_OBJECT(VLocale, VObject)
public:
    // A new instance of the registered implementation, or empty.
    static VSmartPtr<VLocale> locale();
    // The preferred language of a new locale object; empty when none can be
    // made.
    static VSmartPtr<VString> preferredLanguage();

    // The first of the user's preferred languages, as a language tag.
    virtual VSmartPtr<VString> userPreferredLanguage() const = 0;

protected:
    VLocale() = default;
    ~VLocale() override = default;
};
