#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

class VProxyInfo;
class VString;

// Which proxy to use for a URL scheme. Implementations: the system's settings
// (VProxySettingsApple, registered under "VProxySettings") and a list the
// program makes itself (VProxySettingsCustom).
//
// The process-wide override is what the HTTP stack uses; the service sets it
// from its own settings. It may be read and replaced from any thread.
class VProxySettings : public MObject {
    V_INTERFACE(VProxySettings, MObject)
public:
    // The proxy for the scheme, or null for a direct connection.
    virtual VSmartPtr<VProxyInfo> proxyForScheme(const VSmartPtr<VString>& scheme) = 0;
    virtual bool usesSystemSettings() = 0;

    // A new instance of the first implementation registered, or null.
    static VSmartPtr<VProxySettings> create();
    // The override, or null when none is set.
    static VSmartPtr<VProxySettings> currentSettings();
    static void setCurrentSettings(const VSmartPtr<VProxySettings>& settings);
};
