#pragma once

#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/threads/VMutex.h"
#include "host/Foundation/NSObject.h"

class NSNotification;
class NSUbiquitousKeyValueStore;
class VMutableDictionary;
class VAppSettingsApple;

// The Cocoa observer of the cloud store's external changes for one
// VAppSettingsApple; it points at its store without holding it and lives
// while cloud sync is on.
class VAppSettingsAppleNotificationHandler : public NSObject {
public:
    static VAppSettingsAppleNotificationHandler* initWithAppSettings(VAppSettingsApple* settings);
    void didChangeExternally(NSNotification* notification);

protected:
    explicit VAppSettingsAppleNotificationHandler(VAppSettingsApple* settings);
    ~VAppSettingsAppleNotificationHandler() override;

private:
    VAppSettingsApple* m_settings;
};

// The store of the agent application: a cache of the user defaults, read
// once at construction (so later writes of other processes are not seen),
// written through to the defaults, and, while cloud sync is on and the cloud
// store exists, mirrored into the cloud key-value store, whose values win on
// reading. External cloud changes are posted as
// "kVAppSettingsDidChangeExternallyNotification" on the posting thread and
// then copied into the cache and the defaults. Registered for
// "VCloudAppSettings". The cache, the cloud store and the flag are guarded by
// the store's own mutex; no callout happens under it.
class VAppSettingsApple : public VCloudAppSettings {
    V_OBJECT(VAppSettingsApple, VCloudAppSettings)
public:
    VAppSettingsApple();
    ~VAppSettingsApple() override;

    VSmartPtr<VObject> objectForKey(const VSmartPtr<VString>& key) override;
    void setObjectForKey(const VSmartPtr<VObject>& value, const VSmartPtr<VString>& key) override;
    void removeObjectForKey(const VSmartPtr<VString>& key) override;
    VResult synchronize() override;
    bool isCloudAvailable() override;
    VResult setCloudSyncEnabled(bool enabled) override;

    // From the notification handler.
    void cloudChangedExternally(NSNotification* notification);

    bool hasCloudStoreForTesting();

private:
    VMutexInlineRec m_mutex;
    VSmartPtr<VMutableDictionary> m_cache;
    NSUbiquitousKeyValueStore* m_cloudStore = nullptr;
    bool m_cloudSyncEnabled = false;
    VAppSettingsAppleNotificationHandler* m_notificationHandler = nullptr;
};
