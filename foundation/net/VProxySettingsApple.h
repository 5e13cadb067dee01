#pragma once

#include "foundation/base/VObject.h"
#include "foundation/net/VProxySettings.h"

// The system's proxy settings (host/SystemConfiguration), read afresh on
// every question, with the SOCKS password from the keychain
// (host/Security). No state: any thread may ask.
class VProxySettingsApple : public VObject, public VProxySettings {
    V_OBJECT(VProxySettingsApple, VObject, VProxySettings)
public:
    VProxySettingsApple() = default;
    ~VProxySettingsApple() override = default;

    VSmartPtr<VProxyInfo> proxyForScheme(const VSmartPtr<VString>& scheme) override;
    bool usesSystemSettings() override { return true; }
};
