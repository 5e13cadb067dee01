#pragma once

#include <map>
#include <string>

// The system's proxy settings as one dictionary with the system's own keys,
// as far as the product reads them: "HTTPEnable", "HTTPProxy", "HTTPPort",
// "HTTPUser", the same with "HTTPS" and with "SOCKS". Enable flags are "1" or
// "0", ports are decimal; a key without a value is absent.
//
// The settings come from the host's settings file
// /Library/Preferences/SystemConfiguration/proxies.conf under the host root
// ("Key = Value" lines, "#" begins a comment) and, for the kinds the file does
// not enable, from the environment: "http_proxy" (HTTP), "https_proxy"
// (HTTPS) and "all_proxy" when it names a SOCKS 5 proxy ("socks://",
// "socks5://" or "socks5h://"). A user in a proxy URL becomes the kind's user;
// passwords are never taken from the environment. Read afresh on every call;
// any thread.
class VHostProxySettings {
public:
    static std::map<std::string, std::string> copySystemProxySettings();

    static std::string settingsFilePath();
};
