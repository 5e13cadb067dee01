/*
 * Passes URLs, and local files turned into file URLs, to the current command runner.
 */
#include "host/AppKit/VHostWorkspace.h"

#include "host/AppleEvents/VHostCommandRunner.h"

#include <cctype>
#include <sys/stat.h>

bool VHostWorkspace::openURL(const std::string& url)
{
    return !url.empty() && VHostCommandRunner::current()->openURL(url);
}

bool VHostWorkspace::openFile(const std::string& path)
{
    struct stat info;
    if (path.empty() || path.front() != '/' || stat(path.c_str(), &info) != 0)
        return false;
    static const char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // Percent-encodes byte by byte, so a space (0x20) becomes %20; unsigned char keeps bytes above
    // 127 valid for isalnum and the shifts.
    for (unsigned char c : path) {
        if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url += char(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return VHostCommandRunner::current()->openURL(url);
}
