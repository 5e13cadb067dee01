/*
 * Gathers the proxy settings into one string map from two sources: a key=value file and the proxy
 * environment variables. The file is read first, then each variable may fill the kind it stands
 * for (HTTP, HTTPS or SOCKS) unless the file has already enabled that kind. A variable's text is
 * split as a URL, and nothing from it is stored when that fails. Entries left empty are dropped at
 * the end, so a caller finds a key with a value or no key.
 */
#include "host/SystemConfiguration/VHostProxySettings.h"

#include "host/base/VHostSettings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Settings files and variables larger than these are not proxy settings.
constexpr size_t kMaxFileSize = 64 * 1024;
constexpr size_t kMaxVariableLength = 4096;
constexpr size_t kMaxHostLength = 255;

std::string trimmed(const std::string& text)
{
    // A carriage return counts as blank, so a file with CRLF line ends reads the same.
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

void readSettingsFile(std::map<std::string, std::string>& settings)
{
    std::ifstream file(VHostProxySettings::settingsFilePath(), std::ios::binary);
    if (!file)
        return;
    // One byte more than the limit is asked for, so that an oversized file shows itself: 65537
    // bytes read means too large, and the whole file is ignored rather than used in part.
    std::string contents(kMaxFileSize + 1, '\0');
    file.read(contents.data(), std::streamsize(contents.size()));
    contents.resize(size_t(file.gcount()));
    if (contents.size() > kMaxFileSize)
        return;
    std::istringstream lines(contents);
    std::string line;
    while (std::getline(lines, line)) {
        // The cut applies anywhere in the line, so a value cannot contain '#'.
        size_t comment = line.find('#');
        if (comment != std::string::npos)
            line.erase(comment);
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = trimmed(line.substr(0, equals));
        std::string value = trimmed(line.substr(equals + 1));
        // A repeated key takes its last non-empty value.
        if (!key.empty() && !value.empty())
            settings[key] = value;
    }
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(const std::string& text)
{
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text; a '%' without two hex digits after it is copied as
        // it stands. "%40" gives 4 * 16 + 0 = 64, which is '@'.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hexValue(text[i + 1]);
            int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(char(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

struct ProxyURL {
    std::string scheme;
    std::string user;
    std::string host;
    long port = -1;
};

// "[scheme://][user[:password]@]host[:port][/...]", a host in brackets for
// IPv6.
bool parseProxyURL(const std::string& text, ProxyURL* url)
{
    if (text.empty() || text.size() > kMaxVariableLength)
        return false;
    std::string rest = text;
    size_t schemeEnd = rest.find("://");
    if (schemeEnd != std::string::npos) {
        url->scheme = rest.substr(0, schemeEnd);
        for (char& c : url->scheme)
            c = char(tolower(static_cast<unsigned char>(c)));
        rest.erase(0, schemeEnd + 3);
    }
    // The path goes before '@' and ':' are looked for, so that neither is found in it.
    size_t pathStart = rest.find('/');
    if (pathStart != std::string::npos)
        rest.erase(pathStart);
    // The last '@' ends the credentials, so an unescaped one in the password does not become part
    // of the host. Only the user name is kept.
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        std::string credentials = rest.substr(0, at);
        url->user = percentDecoded(credentials.substr(0, credentials.find(':')));
        rest.erase(0, at + 1);
    }
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos)
            return false;
        url->host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':')
                return false;
            portText = rest.substr(close + 2);
        }
    } else {
        size_t colon = rest.rfind(':');
        url->host = rest.substr(0, colon);
        if (colon != std::string::npos)
            portText = rest.substr(colon + 1);
    }
    if (url->host.empty() || url->host.size() > kMaxHostLength)
        return false;
    if (!portText.empty()) {
        // Five digits at most keep std::stol from throwing on a huge number; 99999 still gets
        // through to the range check below.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            return false;
        url->port = std::stol(portText);
        if (url->port < 1 || url->port > 65535)
            return false;
    }
    return true;
}

long defaultPort(const std::string& scheme)
{
    if (scheme == "http")
        return 80;
    if (scheme == "https")
        return 443;
    return 1080;
}

void addFromVariable(std::map<std::string, std::string>& settings, const char* variable, const std::string& kind)
{
    // The lookup adds an empty entry when the key is missing, which copySystemProxySettings()
    // removes at the end.
    if (settings[kind + "Enable"] == "1")
        return;
    const char* value = getenv(variable);
    ProxyURL url;
    if (!value || !parseProxyURL(value, &url))
        return;
    if (kind == "SOCKS" && url.scheme != "socks" && url.scheme != "socks5" && url.scheme != "socks5h")
        return;
    settings[kind + "Enable"] = "1";
    settings[kind + "Proxy"] = url.host;
    settings[kind + "Port"] = std::to_string(url.port > 0 ? url.port : defaultPort(url.scheme));
    // A user read from the file belongs to the file's proxy and must not be paired with the host
    // from the variable.
    if (url.user.empty())
        settings.erase(kind + "User");
    else
        settings[kind + "User"] = url.user;
}

}

std::string VHostProxySettings::settingsFilePath()
{
    return hostPath("/Library/Preferences/SystemConfiguration/proxies.conf");
}

std::map<std::string, std::string> VHostProxySettings::copySystemProxySettings()
{
    std::map<std::string, std::string> settings;
    readSettingsFile(settings);
    addFromVariable(settings, "http_proxy", "HTTP");
    addFromVariable(settings, "https_proxy", "HTTPS");
    addFromVariable(settings, "all_proxy", "SOCKS");
    for (auto it = settings.begin(); it != settings.end();) {
        if (it->second.empty())
            it = settings.erase(it);
        else
            ++it;
    }
    return settings;
}
