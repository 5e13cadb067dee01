/*
 * Reads and writes the user defaults directly, with no copy in memory that would have to be kept
 * in step. Calls that take a key convert it, and any value, between the library's objects and
 * Cocoa's inside their own autorelease pool. It is registered as the plain VAppSettings, which
 * sharedInstance uses when it gets no cloud store.
 */
#include "foundation/runtime/settings/apple/VAppSettingsLocalApple.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/text/VString.h"
#include "host/Foundation/NSString.h"
#include "host/Foundation/NSUserDefaults.h"

VAppSettingsLocalApple::VAppSettingsLocalApple()
    : m_defaults(static_cast<NSUserDefaults*>(NSUserDefaults::standardUserDefaults()->retain()))
{
}

// Balances the retain in the constructor.
VAppSettingsLocalApple::~VAppSettingsLocalApple() { m_defaults->release(); }

VSmartPtr<VObject> VAppSettingsLocalApple::objectForKey(const VSmartPtr<VString>& key)
{
    if (!key)
        return nullptr;
    NSAutoreleasePool pool;
    NSObject* value = m_defaults->objectForKey(static_cast<NSString*>(VObject::autoreleasedNSObject(key.get())));
    // Converted while the pool still exists, since the Cocoa value may be autoreleased.
    return VObject::objectWithNSObject(value);
}

void VAppSettingsLocalApple::setObjectForKey(const VSmartPtr<VObject>& value, const VSmartPtr<VString>& key)
{
    // The key needs no test before this, as removeObjectForKey makes its own.
    if (!value) {
        removeObjectForKey(key);
        return;
    }
    if (!key)
        return;
    NSAutoreleasePool pool;
    m_defaults->setObjectForKey(VObject::autoreleasedNSObject(value.get()),
        static_cast<NSString*>(VObject::autoreleasedNSObject(key.get())));
}

void VAppSettingsLocalApple::removeObjectForKey(const VSmartPtr<VString>& key)
{
    if (!key)
        return;
    NSAutoreleasePool pool;
    m_defaults->removeObjectForKey(static_cast<NSString*>(VObject::autoreleasedNSObject(key.get())));
}

VResult VAppSettingsLocalApple::synchronize()
{
    m_defaults->synchronize();
    return kVResultOK;
}

V_REGISTER_IMPLEMENTATION(VAppSettingsLocalApple, VAppSettings, 1)
