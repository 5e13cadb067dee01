/*
 * Supplies the parts of a settings store that do not depend on where values are kept: choosing the
 * process's store and converting between typed values and objects. The typed getters go through
 * the virtual objectForKey and cast its result, so a missing key and a value of another type look
 * alike and give zero, false or null. The typed setters box their value and hand it to
 * setObjectForKey, so a store gets them by implementing the object calls.
 */
#include "foundation/runtime/settings/VAppSettings.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"

VSmartPtr<VAppSettings> VAppSettings::sharedInstance()
{
    if (VClassFactory::count<VCloudAppSettings>() > 0) {
        // A registered cloud store that yields no singleton also falls through to the plain store.
        if (VSmartPtr<VCloudAppSettings> cloud = VClassFactory::singleton<VCloudAppSettings>())
            return cloud;
    }
    return VClassFactory::singleton<VAppSettings>();
}

// Tests for the object, not its value: a stored false or 0 counts as present.
bool VAppSettings::hasObjectForKey(const VSmartPtr<VString>& key) { return bool(objectForKey(key)); }

void VAppSettings::setOrRemoveObjectForKey(const VSmartPtr<VObject>& value, const VSmartPtr<VString>& key)
{
    if (value)
        setObjectForKey(value, key);
    else
        removeObjectForKey(key);
}

VSmartPtr<VNumber> VAppSettings::numberForKey(const VSmartPtr<VString>& key)
{
    return objectForKey(key).cast<VNumber>();
}

bool VAppSettings::boolForKey(const VSmartPtr<VString>& key)
{
    VSmartPtr<VNumber> number = numberForKey(key);
    // False means either a stored false or no number at all; hasObjectForKey tells a missing key
    // apart.
    return number && number->boolValue();
}

int32_t VAppSettings::intForKey(const VSmartPtr<VString>& key)
{
    VSmartPtr<VNumber> number = numberForKey(key);
    return number ? number->intValue() : 0;
}

int64_t VAppSettings::int64ForKey(const VSmartPtr<VString>& key)
{
    VSmartPtr<VNumber> number = numberForKey(key);
    return number ? number->longValue() : 0;
}

double VAppSettings::doubleForKey(const VSmartPtr<VString>& key)
{
    VSmartPtr<VNumber> number = numberForKey(key);
    return number ? number->doubleValue() : 0.0;
}

VSmartPtr<VString> VAppSettings::stringForKey(const VSmartPtr<VString>& key)
{
    return objectForKey(key).cast<VString>();
}

VSmartPtr<VData> VAppSettings::dataForKey(const VSmartPtr<VString>& key) { return objectForKey(key).cast<VData>(); }

void VAppSettings::setBoolForKey(bool value, const VSmartPtr<VString>& key)
{
    setObjectForKey(value ? VNumber::trueValue() : VNumber::falseValue(), key);
}

void VAppSettings::setIntForKey(int32_t value, const VSmartPtr<VString>& key)
{
    setObjectForKey(VNumber::numberWithInt(value), key);
}

void VAppSettings::setInt64ForKey(int64_t value, const VSmartPtr<VString>& key)
{
    setObjectForKey(VNumber::numberWithLongLong(value), key);
}

void VAppSettings::setDoubleForKey(double value, const VSmartPtr<VString>& key)
{
    setObjectForKey(VNumber::numberWithDouble(value), key);
}
