/*
 * Finds the running program's file name by reading the kernel's /proc/self/exe link and keeping
 * the last component.
 */
#include "host/AppKit/NSApplicationPrivate.h"

#include <unistd.h>

#include <climits>

std::string VHostExecutableName()
{
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return std::string();
    std::string executable(path, size_t(length));
    return executable.substr(executable.rfind('/') + 1);
}
