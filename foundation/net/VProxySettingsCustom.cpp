/*
 * Keeps proxies in the order they were added and picks one for a scheme by comparing type names.
 */
#include "foundation/net/VProxySettingsCustom.h"

#include "foundation/containers/VArray.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/text/VString.h"

VProxySettingsCustom::VProxySettingsCustom()
    : m_proxies(VMutableArray::array())
{
}

VProxySettingsCustom::~VProxySettingsCustom() = default;

VSmartPtr<VProxySettingsCustom> VProxySettingsCustom::init()
{
    return newObject<VProxySettingsCustom>();
}

void VProxySettingsCustom::addProxy(const VSmartPtr<VProxyInfo>& proxy)
{
    if (proxy)
        m_proxies->addObject(proxy);
}

VSmartPtr<VProxyInfo> VProxySettingsCustom::proxyForScheme(const VSmartPtr<VString>& scheme)
{
    // The shortcut does not look at the type, so a lone "http" entry also answers "https".
    int64_t count = m_proxies->count();
    if (count == 1)
        return VSmartPtr<VProxyInfo>(vCast<VProxyInfo>(m_proxies->rawObjectAtIndex(0)));
    VProxyInfo* fallback = nullptr;
    for (int64_t i = 0; i < count; ++i) {
        VProxyInfo* proxy = vCast<VProxyInfo>(m_proxies->rawObjectAtIndex(i));
        VSmartPtr<VString> type = proxy ? proxy->type() : nullptr;
        if (!type)
            continue;
        if (scheme && type->isEqual(scheme.get()))
            return VSmartPtr<VProxyInfo>(proxy);
        // The search goes on after a fallback, since an exact match may still follow. With "*",
        // "socks", "http" in the list, "http" gets the third entry and "ftp" the second.
        if (type->compareCString("*") == 0 || type->compareCString("socks") == 0)
            fallback = proxy;
    }
    return VSmartPtr<VProxyInfo>(fallback);
}
