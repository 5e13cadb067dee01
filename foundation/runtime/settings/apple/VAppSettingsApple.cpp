/*
 * Keeps settings in a dictionary in memory, in the user defaults and, while sync is on, in the
 * cloud key-value store. Writes and removals go to each of these under one mutex; reads ask the
 * cloud and then the dictionary, not the defaults. Changes made elsewhere arrive from Cocoa
 * through the notification handler, are announced to observers and then copied key by key into the
 * dictionary and the defaults. Handler and cloud store pointer are set together when sync is
 * turned on and dropped together when it is turned off.
 */
#include "foundation/runtime/settings/apple/VAppSettingsApple.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VNotification.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "host/Foundation/NSArray.h"
#include "host/Foundation/NSDictionary.h"
#include "host/Foundation/NSNotificationCenter.h"
#include "host/Foundation/NSString.h"
#include "host/Foundation/NSUbiquitousKeyValueStore.h"
#include "host/Foundation/NSUserDefaults.h"
#include "host/Foundation/NSValue.h"

namespace {

// The result is autoreleased, so callers need a pool in place and must not keep the pointer past
// it.
NSString* nsKey(const VSmartPtr<VString>& key)
{
    return static_cast<NSString*>(VObject::autoreleasedNSObject(key.get()));
}

NSString* nsKey(const char* text)
{
    // Each byte becomes one UTF-16 unit, so this suits ASCII keys only.
    std::string bytes(text);
    return static_cast<NSString*>(NSString::createWithString(std::u16string(bytes.begin(), bytes.end()))->autorelease());
}

}

VAppSettingsAppleNotificationHandler* VAppSettingsAppleNotificationHandler::initWithAppSettings(
    VAppSettingsApple* settings)
{
    // The caller owns the new object and ends its life with a release.
    return new VAppSettingsAppleNotificationHandler(settings);
}

VAppSettingsAppleNotificationHandler::VAppSettingsAppleNotificationHandler(VAppSettingsApple* settings)
    : m_settings(settings)
{
    // The null object at the end accepts the notification from any sender.
    NSNotificationCenter::defaultCenter()->addObserver(this,
        NS_SELECTOR(VAppSettingsAppleNotificationHandler, didChangeExternally),
        NSUbiquitousKeyValueStoreDidChangeExternallyNotification, nullptr);
}

VAppSettingsAppleNotificationHandler::~VAppSettingsAppleNotificationHandler()
{
    // Without this the center would keep an observer that no longer exists.
    NSNotificationCenter::defaultCenter()->removeObserver(this);
}

void VAppSettingsAppleNotificationHandler::didChangeExternally(NSNotification* notification)
{
    m_settings->cloudChangedExternally(notification);
}

VAppSettingsApple::VAppSettingsApple()
{
    NSAutoreleasePool pool;
    VSmartPtr<VDictionary> values
        = VObject::objectWithNSObject(NSUserDefaults::standardUserDefaults()->dictionaryRepresentation())
              .cast<VDictionary>();
    // Later writes change the dictionary, so a mutable copy is needed. The empty one below covers
    // a failed conversion, and the other methods use m_cache without a null check.
    m_cache = values ? values->mutableCopyAs<VMutableDictionary>() : nullptr;
    if (!m_cache)
        m_cache = VMutableDictionary::dictionary();
}

VAppSettingsApple::~VAppSettingsApple()
{
    NSObject::releaseIfNotNull(m_notificationHandler);
}

VSmartPtr<VObject> VAppSettingsApple::objectForKey(const VSmartPtr<VString>& key)
{
    if (!key)
        return nullptr;
    VMutexLocker locker(m_mutex);
    if (m_cloudSyncEnabled && m_cloudStore) {
        NSAutoreleasePool pool;
        // A key the cloud lacks falls through to the cache, so values stored before sync was
        // turned on stay readable.
        if (NSObject* value = m_cloudStore->objectForKey(nsKey(key)))
            return VObject::objectWithNSObject(value);
    }
    return m_cache->objectForKey(key.get());
}

void VAppSettingsApple::setObjectForKey(const VSmartPtr<VObject>& value, const VSmartPtr<VString>& key)
{
    if (!value) {
        removeObjectForKey(key);
        return;
    }
    if (!key)
        return;
    VMutexLocker locker(m_mutex);
    NSAutoreleasePool pool;
    // Converted once for both the cloud store and the defaults; the cache is given the library's
    // own object.
    NSObject* cocoaValue = VObject::autoreleasedNSObject(value.get());
    if (m_cloudSyncEnabled && m_cloudStore)
        m_cloudStore->setObjectForKey(cocoaValue, nsKey(key));
    m_cache->setObjectForKey(value.get(), key.get());
    NSUserDefaults::standardUserDefaults()->setObjectForKey(cocoaValue, nsKey(key));
}

void VAppSettingsApple::removeObjectForKey(const VSmartPtr<VString>& key)
{
    if (!key)
        return;
    VMutexLocker locker(m_mutex);
    NSAutoreleasePool pool;
    if (m_cloudSyncEnabled && m_cloudStore)
        m_cloudStore->removeObjectForKey(nsKey(key));
    m_cache->removeObjectForKey(key.get());
    NSUserDefaults::standardUserDefaults()->removeObjectForKey(nsKey(key));
}

VResult VAppSettingsApple::synchronize()
{
    VMutexLocker locker(m_mutex);
    if (m_cloudSyncEnabled && m_cloudStore)
        m_cloudStore->synchronize();
    NSUserDefaults::standardUserDefaults()->synchronize();
    return kVResultOK;
}

bool VAppSettingsApple::isCloudAvailable() { return NSUbiquitousKeyValueStore::classExists(); }

VResult VAppSettingsApple::setCloudSyncEnabled(bool enabled)
{
    VAppSettingsAppleNotificationHandler* dropped = nullptr;
    {
        VMutexLocker locker(m_mutex);
        // The flag is set even when the platform has no cloud store, which is why the other
        // methods test flag and pointer together.
        m_cloudSyncEnabled = enabled;
        if (enabled && isCloudAvailable()) {
            // Turning sync on twice keeps the first handler; a second one would report each change
            // twice.
            if (!m_cloudStore) {
                m_notificationHandler = VAppSettingsAppleNotificationHandler::initWithAppSettings(this);
                m_cloudStore = NSUbiquitousKeyValueStore::defaultStore();
            }
        } else if (m_cloudStore) {
            dropped = m_notificationHandler;
            m_notificationHandler = nullptr;
            // The store was not retained here, so clearing the pointer is enough.
            m_cloudStore = nullptr;
        }
    }
    // Released outside the block, so that the handler's destructor calls the notification center
    // without the mutex held.
    NSObject::releaseIfNotNull(dropped);
    return kVResultOK;
}

bool VAppSettingsApple::hasCloudStoreForTesting()
{
    VMutexLocker locker(m_mutex);
    return m_cloudStore != nullptr;
}

void VAppSettingsApple::cloudChangedExternally(NSNotification* notification)
{
    NSAutoreleasePool pool;
    NSDictionary* cocoaInfo = notification ? notification->userInfo() : nullptr;
    VSmartPtr<VMutableDictionary> userInfo = VMutableDictionary::dictionary();
    VSmartPtr<VArray> changedKeys;
    if (cocoaInfo) {
        if (auto reason = dynamic_cast<NSNumber*>(cocoaInfo->objectForKey(nsKey(NSUbiquitousKeyValueStoreChangeReasonKey)))) {
            const char* names[] = { kVAppSettingsReasonServerChange, kVAppSettingsChangeReasonInitialSyncChange,
                kVAppSettingsReasonQuotaViolationChange };
            int64_t code = reason->longLongValue();
            // The code indexes names, so 1 gives kVAppSettingsChangeReasonInitialSyncChange. For a
            // code outside 0 to 2 the reason is left out, and the notification is still posted.
            if (code >= 0 && code <= 2)
                userInfo->setObjectForKey(VString::stringWithUTF8String(names[code]),
                    VString::stringWithUTF8String(kVAppSettingsChangeReason));
        }
        if (auto keys = dynamic_cast<NSArray*>(cocoaInfo->objectForKey(nsKey(NSUbiquitousKeyValueStoreChangedKeysKey)))) {
            changedKeys = VObject::objectWithNSObject(keys).cast<VArray>();
            if (changedKeys)
                userInfo->setObjectForKey(changedKeys, VString::stringWithUTF8String(kVAppSettingsChangedKeysKey));
        }
    }
    // Posted without the mutex, so observers on other threads can use the store meanwhile. The
    // cache is still old at this point: a changed key already reads its cloud value, but one
    // deleted in the cloud reads its cached value until the loop below reaches it.
    VNotificationCenter::defaultCenter()->postNotificationName(
        VString::stringWithUTF8String(kVAppSettingsDidChangeExternallyNotification), VSmartPtr<VObject>(this),
        userInfo);

    // Without a list of keys there is nothing to copy, and cache and defaults stay as they are.
    if (!changedKeys)
        return;
    for (int64_t i = 0; i < changedKeys->count(); ++i) {
        VSmartPtr<VString> key = changedKeys->objectAtIndex(uint64_t(i)).cast<VString>();
        if (!key)
            continue;
        // The cloud's own answer decides: a key deleted there must not come
        // back from the cache that is about to be updated.
        VMutexLocker locker(m_mutex);
        VSmartPtr<VObject> value;
        // The lock is taken anew for each key, so sync may have been turned off meanwhile. The
        // cached value is then written back and the key keeps its value.
        if (m_cloudSyncEnabled && m_cloudStore)
            value = VObject::objectWithNSObject(m_cloudStore->objectForKey(nsKey(key)));
        else
            value = m_cache->objectForKey(key.get());
        if (value) {
            m_cache->setObjectForKey(value.get(), key.get());
            NSUserDefaults::standardUserDefaults()->setObjectForKey(VObject::autoreleasedNSObject(value.get()), nsKey(key));
        } else {
            m_cache->removeObjectForKey(key.get());
            NSUserDefaults::standardUserDefaults()->removeObjectForKey(nsKey(key));
        }
    }
    // One flush after the loop serves all the changed keys.
    if (changedKeys->count() > 0)
        NSUserDefaults::standardUserDefaults()->synchronize();
}

// Registered under the class that sharedInstance tries first.
V_REGISTER_IMPLEMENTATION(VAppSettingsApple, VCloudAppSettings, 1)
