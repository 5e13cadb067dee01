#pragma once

#include <cstdint>
#include <string>

// What the process information and the user functions of the platform answer
// about the running process: the processor count, the CPU time the process
// has used, and the names of the user it runs as. Any thread; nothing is kept.
class VHostProcessInfo {
public:
    static int32_t processorCount();
    // User and system CPU time of the whole process (live and ended threads)
    // in seconds; false when the system cannot tell.
    static bool cpuTimes(double* user, double* system);
    // The login name and the full name of the effective user; empty when the
    // user has no entry.
    static std::string userName();
    static std::string fullUserName();
};
