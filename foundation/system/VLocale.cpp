/*
 * Asks the class registry for a new locale on every call, so preferredLanguage keeps no instance
 * between calls.
 */
#include "foundation/system/VLocale.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/text/VString.h"

VSmartPtr<VLocale> VLocale::locale()
{
    return VClassFactory::create<VLocale>();
}

VSmartPtr<VString> VLocale::preferredLanguage()
{
    VSmartPtr<VLocale> instance = locale();
    return instance ? instance->userPreferredLanguage() : VSmartPtr<VString>();
}
