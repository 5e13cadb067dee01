#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VData;
class VNumber;
class VString;

// The process-wide store of small persistent values: tokens and sequence
// numbers that outlive a run, choices made in dialogs, the software device
// identifier. Keys are strings; values are property-list objects (strings,
// numbers, data, dates, arrays, dictionaries). Implementations are found
// through the class registry: sharedInstance answers the singleton of
// "VCloudAppSettings" when one is registered, else that of "VAppSettings".
// The stores live until the registry shuts down. Any thread.
class VAppSettings : public VObject {
    V_OBJECT(VAppSettings, VObject)
public:
    static VSmartPtr<VAppSettings> sharedInstance();

    // A query that every store answers with -1; nothing calls it.
    virtual VResult reservedQuery() { return kVResultFail; }
    virtual bool hasObjectForKey(const VSmartPtr<VString>& key);
    // The value, or empty.
    virtual VSmartPtr<VObject> objectForKey(const VSmartPtr<VString>& key) = 0;
    // Stores the value; an empty value removes the key.
    virtual void setObjectForKey(const VSmartPtr<VObject>& value, const VSmartPtr<VString>& key) = 0;
    virtual void setOrRemoveObjectForKey(const VSmartPtr<VObject>& value, const VSmartPtr<VString>& key);
    virtual void removeObjectForKey(const VSmartPtr<VString>& key) = 0;
    // Writes pending changes to permanent storage: 0.
    virtual VResult synchronize() = 0;

    VSmartPtr<VNumber> numberForKey(const VSmartPtr<VString>& key);
    bool boolForKey(const VSmartPtr<VString>& key);
    int32_t intForKey(const VSmartPtr<VString>& key);
    int64_t int64ForKey(const VSmartPtr<VString>& key);
    double doubleForKey(const VSmartPtr<VString>& key);
    VSmartPtr<VString> stringForKey(const VSmartPtr<VString>& key);
    VSmartPtr<VData> dataForKey(const VSmartPtr<VString>& key);
    void setBoolForKey(bool value, const VSmartPtr<VString>& key);
    void setIntForKey(int32_t value, const VSmartPtr<VString>& key);
    void setInt64ForKey(int64_t value, const VSmartPtr<VString>& key);
    void setDoubleForKey(double value, const VSmartPtr<VString>& key);

protected:
    VAppSettings() = default;
    ~VAppSettings() override = default;
};

// A store that can mirror its values into cloud storage.
class VCloudAppSettings : public VAppSettings {
    V_OBJECT(VCloudAppSettings, VAppSettings)
public:
    // True when the platform's cloud key-value store exists at run time.
    virtual bool isCloudAvailable() = 0;
    virtual VResult setCloudSyncEnabled(bool enabled) = 0;
    // An operation that answers 0; nothing calls it.
    virtual VResult reservedCloudOperation() { return kVResultOK; }

protected:
    VCloudAppSettings() = default;
    ~VCloudAppSettings() override = default;
};

// The notification that a cloud store's values changed elsewhere, with the
// store as sender, and the keys of its user info.
inline constexpr const char* kVAppSettingsDidChangeExternallyNotification
    = "kVAppSettingsDidChangeExternallyNotification";
inline constexpr const char* kVAppSettingsChangeReason = "kVAppSettingsChangeReason";
inline constexpr const char* kVAppSettingsChangedKeysKey = "kVAppSettingsChangedKeysKey";
inline constexpr const char* kVAppSettingsReasonServerChange = "kVAppSettingsReasonServerChange";
inline constexpr const char* kVAppSettingsChangeReasonInitialSyncChange = "kVAppSettingsChangeReasonInitialSyncChange";
inline constexpr const char* kVAppSettingsReasonQuotaViolationChange = "kVAppSettingsReasonQuotaViolationChange";
