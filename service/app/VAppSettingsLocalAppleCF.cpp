/*
 * Maps the settings interface onto the platform's preference calls for one named domain. Each
 * access converts the key to its Foundation counterpart, takes a snapshot of the domain name and
 * passes both on; no values are cached here. Writes stay pending until the synchronize step, so a
 * caller must make that call to have them stored.
 */
#include "service/app/VAppSettingsLocalAppleCF.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/text/VString.h"
#include "host/CoreFoundation/VHostPreferences.h"
#include "host/Foundation/NSString.h"

VAppSettingsLocalAppleCF::VAppSettingsLocalAppleCF() = default;

VAppSettingsLocalAppleCF::~VAppSettingsLocalAppleCF() = default;

void VAppSettingsLocalAppleCF::setApplicationID(const VSmartPtr<VString>& applicationID)
{
    VMutexLocker locker(m_mutex);
    // Keeps a copy, so a caller that later changes its own string does not move the store to
    // another domain.
    m_applicationID = applicationID ? applicationID->copyAsString() : nullptr;
}

VSmartPtr<VString> VAppSettingsLocalAppleCF::applicationID() const
{
    VMutexLocker locker(m_mutex);
    return m_applicationID;
}

// Returns the name by value, so the mutex is released before the preference call runs.
std::string VAppSettingsLocalAppleCF::domain() const
{
    VMutexLocker locker(m_mutex);
    return m_applicationID ? std::string(m_applicationID->UTF8String()) : std::string();
}

VSmartPtr<VObject> VAppSettingsLocalAppleCF::objectForKey(const VSmartPtr<VString>& key)
{
    if (!key)
        return nullptr;
    // Drains the temporary Foundation objects at return, as a thread may have no pool of its own.
    NSAutoreleasePool pool;
    NSObject* value = VHostPreferences::copyAppValue(
        static_cast<NSString*>(VObject::autoreleasedNSObject(key.get())), domain());
    VSmartPtr<VObject> object = VObject::objectWithNSObject(value);
    // The copy call hands over a reference, which is released once the value has been converted.
    NSObject::releaseIfNotNull(value);
    return object;
}

void VAppSettingsLocalAppleCF::setObjectForKey(const VSmartPtr<VObject>& value, const VSmartPtr<VString>& key)
{
    if (!key)
        return;
    NSAutoreleasePool pool;
    // A null value is passed on as null, exactly as the removal below does, so setting null
    // removes the key.
    VHostPreferences::setAppValuePending(static_cast<NSString*>(VObject::autoreleasedNSObject(key.get())),
        value ? VObject::autoreleasedNSObject(value.get()) : nullptr, domain());
}

void VAppSettingsLocalAppleCF::removeObjectForKey(const VSmartPtr<VString>& key)
{
    if (!key)
        return;
    NSAutoreleasePool pool;
    VHostPreferences::setAppValuePending(static_cast<NSString*>(VObject::autoreleasedNSObject(key.get())), nullptr,
        domain());
}

VResult VAppSettingsLocalAppleCF::synchronize()
{
    return VHostPreferences::appSynchronizePending(domain()) ? kVResultOK : kVResultFail;
}

V_REGISTER_IMPLEMENTATION(VAppSettingsLocalAppleCF, VAppSettings, 1)
