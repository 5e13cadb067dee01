#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The machine's process table as the kernel's process list gives it: every
// process with its id, short command name, effective user and start time, and
// the arguments of one process. On Linux it is read from /proc under the
// machine root: the name is the stat line's text between the first "(" and
// the last ")", the effective user the second "Uid:" value of status, the
// start the stat line's clock ticks after /proc/stat's "btime", the arguments
// the NUL-separated cmdline. Processes come in the order /proc lists them. Any
// thread; no state.
namespace VHostProcessTable {

struct Process {
    int32_t pid = 0;
    std::string name;
    uint32_t effectiveUser = 0;
    // The start time since 1970: seconds and microseconds.
    int64_t startSeconds = 0;
    int32_t startMicroseconds = 0;
};

// The number of entries a table read needs now, with room for a few
// processes that start meanwhile; -1 when the table cannot be read.
int capacityNeeded(size_t* capacity);
// Reads the whole table; -1 when it cannot be read, or (errno ENOMEM) when it
// holds more than capacity processes now. A process that ends while the table
// is read is left out.
int readTable(size_t capacity, std::vector<Process>* processes);
// The arguments of a process (an empty list for a process without any, such
// as a kernel thread); -1 when they cannot be read. At most
// kMaxArgumentBytes are read.
int readArguments(int32_t pid, std::vector<std::string>* arguments);
constexpr size_t kMaxArgumentBytes = 256 * 1024;

// One /proc/<pid>/stat line with the boot time (seconds since 1970) and the
// clock ticks per second: id, name and start; false when it is malformed.
bool parseStatLine(std::string_view line, int64_t bootTime, int64_t ticksPerSecond, Process* process);

}
