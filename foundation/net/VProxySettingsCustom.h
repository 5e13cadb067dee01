#pragma once

#include "foundation/base/VObject.h"
#include "foundation/net/VProxySettings.h"

class VMutableArray;

// A list of proxies that the program makes itself. It is filled before it is
// handed out and only read afterwards, so it takes no lock.
class VProxySettingsCustom : public VObject, public VProxySettings {
    V_OBJECT(VProxySettingsCustom, VObject, VProxySettings)
public:
    VProxySettingsCustom();
    ~VProxySettingsCustom() override;

    static VSmartPtr<VProxySettingsCustom> init();
    void addProxy(const VSmartPtr<VProxyInfo>& proxy);

    // A single proxy answers every scheme; otherwise the first whose type is
    // the scheme, else the last "*" or "socks" proxy of the list.
    VSmartPtr<VProxyInfo> proxyForScheme(const VSmartPtr<VString>& scheme) override;
    bool usesSystemSettings() override { return false; }

private:
    VSmartPtr<VMutableArray> m_proxies;
};
