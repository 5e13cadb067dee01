#pragma once

#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/threads/VMutex.h"

#include <string>

// The service's application settings store. The service runs as root with
// no user defaults of its own, so the store uses the platform's preference
// calls for an explicit application identifier: the preferences domain that
// the service's start-up names (its bundle identifier). Values set here
// change this process's view of the domain at once; synchronize writes them
// and answers whether the write succeeded. Until an identifier is set, the
// preference calls refuse every write. Registered for "VAppSettings"; the
// service links no other store.
//
// Any thread: the identifier is guarded by the object's mutex and the
// preference calls lock themselves.
class VAppSettingsLocalAppleCF : public VAppSettings {
    V_OBJECT(VAppSettingsLocalAppleCF, VAppSettings)
public:
    VAppSettingsLocalAppleCF();
    ~VAppSettingsLocalAppleCF() override;

    void setApplicationID(const VSmartPtr<VString>& applicationID);
    VSmartPtr<VString> applicationID() const;

    VSmartPtr<VObject> objectForKey(const VSmartPtr<VString>& key) override;
    void setObjectForKey(const VSmartPtr<VObject>& value, const VSmartPtr<VString>& key) override;
    void removeObjectForKey(const VSmartPtr<VString>& key) override;
    // 0 when the changes are written, -1 when the write failed.
    VResult synchronize() override;

private:
    std::string domain() const;

    mutable VMutexInlineRec m_mutex;
    VSmartPtr<VString> m_applicationID;
};
