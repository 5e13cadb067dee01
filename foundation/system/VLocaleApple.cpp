/*
 * Reads the host's language list afresh on each call and tests it for emptiness before front,
 * which is undefined on an empty vector.
 */
#include "foundation/system/VLocaleApple.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/text/VString.h"
#include "host/Foundation/VHostLocale.h"

VSmartPtr<VString> VLocaleApple::userPreferredLanguage() const
{
    std::vector<std::string> languages = VHostLocale::preferredLanguages();
    if (languages.empty())
        return VSTR("en");
    return VString::stringWithCString(languages.front().c_str());
}

V_REGISTER_IMPLEMENTATION(VLocaleApple, VLocale, 1)
