#pragma once

#include <fstream>
#include <string>
#include <sys/types.h>

// Whether the thread sleeps in the kernel, as a blocked call does.
inline bool threadIsBlocked(pid_t thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}
