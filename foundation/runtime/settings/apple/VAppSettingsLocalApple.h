#pragma once

#include "foundation/runtime/settings/VAppSettings.h"

class NSUserDefaults;

// The store over the standard user defaults of the process: every operation
// goes to the defaults, which re-read their file when another process changed
// it, so this store sees such changes at once. Registered for "VAppSettings".
class VAppSettingsLocalApple : public VAppSettings {
    V_OBJECT(VAppSettingsLocalApple, VAppSettings)
public:
    VAppSettingsLocalApple();
    ~VAppSettingsLocalApple() override;

    VSmartPtr<VObject> objectForKey(const VSmartPtr<VString>& key) override;
    void setObjectForKey(const VSmartPtr<VObject>& value, const VSmartPtr<VString>& key) override;
    void removeObjectForKey(const VSmartPtr<VString>& key) override;
    VResult synchronize() override;

private:
    NSUserDefaults* m_defaults;
};
