/*
 * Chooses the system proxy for a URL scheme from a dictionary of text settings. Each kind of proxy
 * is read under its own key prefix, and the scheme then selects among the results. The helpers
 * treat a missing or malformed entry as absent, so a kind with incomplete settings counts as
 * switched off.
 */
#include "foundation/net/VProxySettingsApple.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/text/VString.h"
#include "host/Security/VHostKeychain.h"
#include "host/SystemConfiguration/VHostProxySettings.h"

#include <cstdlib>

namespace {

using Dictionary = std::map<std::string, std::string>;

// The result points into the dictionary, so it must not outlive it.
const std::string* valueOf(const Dictionary& settings, const std::string& key)
{
    auto found = settings.find(key);
    return found == settings.end() ? nullptr : &found->second;
}

bool integerOf(const Dictionary& settings, const std::string& key, int64_t* value)
{
    const std::string* text = valueOf(settings, key);
    if (!text || text->empty())
        return false;
    // Only text that is a number to its last character passes: "8080" gives 8080, while "80a"
    // stops at the "a" and is refused. On failure *value keeps what the caller put there.
    char* end = nullptr;
    long long number = strtoll(text->c_str(), &end, 10);
    if (!end || *end)
        return false;
    *value = int64_t(number);
    return true;
}

bool isEnabled(const Dictionary& settings, const std::string& key)
{
    int64_t value = 0;
    return integerOf(settings, key, &value) && value != 0;
}

VSmartPtr<VString> stringOf(const std::string* text)
{
    return text ? VString::stringWithBytes(text->data(), text->size(), kVStringEncodingUTF8) : nullptr;
}

// One kind of proxy: the enable flag and then port, host and user under the
// kind's prefix; null when it is off or lacks its host or port.
VSmartPtr<VProxyInfo> proxyOfKind(const Dictionary& settings, const std::string& prefix, const char* type,
    bool withPassword)
{
    if (!isEnabled(settings, prefix + "Enable"))
        return nullptr;
    int64_t port = 0;
    const std::string* host = valueOf(settings, prefix + "Proxy");
    if (!integerOf(settings, prefix + "Port", &port) || !host || host->empty())
        return nullptr;
    const std::string* user = valueOf(settings, prefix + "User");
    VSmartPtr<VString> password;
    // The keychain is asked only when a user is named. A failed lookup leaves the password null,
    // and the proxy is still returned.
    if (withPassword && user) {
        std::string bytes;
        if (VHostKeychain::findInternetPassword("socks", *user, *host, port, &bytes) == 0)
            password = VString::stringWithBytes(bytes.data(), bytes.size(), kVStringEncodingUTF8);
    }
    return VProxyInfo::create(VString::stringWithCString(type), stringOf(host), port, stringOf(user), password);
}

bool isScheme(const VSmartPtr<VString>& scheme, const char* name)
{
    return scheme && scheme->compareCString(name) == 0;
}

}

VSmartPtr<VProxyInfo> VProxySettingsApple::proxyForScheme(const VSmartPtr<VString>& scheme)
{
    Dictionary settings = VHostProxySettings::copySystemProxySettings();
    VSmartPtr<VProxyInfo> socks = proxyOfKind(settings, "SOCKS", "socks", true);
    VSmartPtr<VProxyInfo> http = proxyOfKind(settings, "HTTP", "http", false);
    VSmartPtr<VProxyInfo> https = proxyOfKind(settings, "HTTPS", "https", false);
    // Web socket schemes share the proxy of their HTTP counterpart. With the HTTPS proxy off,
    // "wss" falls through to the SOCKS proxy, and if that is null too the connection is direct.
    if ((isScheme(scheme, "http") || isScheme(scheme, "ws")) && http)
        return http;
    if ((isScheme(scheme, "https") || isScheme(scheme, "wss")) && https)
        return https;
    return socks;
}

V_REGISTER_IMPLEMENTATION(VProxySettingsApple, VProxySettings, 1)
