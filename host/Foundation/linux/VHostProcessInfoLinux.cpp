/*
 * Answers questions about the process, its user and the machine from system calls. Both user names
 * come from the database entry of the effective user, read by one helper. A failed call gives a
 * plain fallback: one processor, false, an empty name or an uptime of zero.
 */
#include "host/Foundation/VHostProcessInfo.h"

#include <pwd.h>
#include <time.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// On success the strings of entry point into buffer, so both must live as long as the strings are
// used.
bool passwordEntry(struct passwd* entry, char* buffer, size_t size)
{
    struct passwd* found = nullptr;
    return getpwuid_r(geteuid(), entry, buffer, size, &found) == 0 && found;
}

}

int32_t VHostProcessInfo::processorCount()
{
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? int32_t(count) : 1;
}

// Sums the time of all threads of this process. On failure neither output is written.
bool VHostProcessInfo::cpuTimes(double* user, double* system)
{
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return false;
    *user = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1000000.0;
    *system = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1000000.0;
    return true;
}

std::string VHostProcessInfo::userName()
{
    struct passwd entry;
    char buffer[4096];
    if (!passwordEntry(&entry, buffer, sizeof(buffer)) || !entry.pw_name)
        return "";
    return entry.pw_name;
}

std::string VHostProcessInfo::fullUserName()
{
    struct passwd entry;
    char buffer[4096];
    if (!passwordEntry(&entry, buffer, sizeof(buffer)))
        return "";
    // The full name is the first field of the comment.
    std::string gecos = entry.pw_gecos ? entry.pw_gecos : "";
    // "Test User,Room 5" gives "Test User"; without a comma find gives npos and the whole field
    // stays. An empty name falls back to the login name.
    std::string full = gecos.substr(0, gecos.find(','));
    return full.empty() && entry.pw_name ? std::string(entry.pw_name) : full;
}

double VHostProcessInfo::systemUptime()
{
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}
