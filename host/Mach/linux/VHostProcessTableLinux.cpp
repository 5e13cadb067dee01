/*
 * Builds process records from the text files of /proc, with paths that go through
 * VHostSettings::machinePath. readTable takes the boot time and the list of ids first, then reads
 * stat and status for each id and joins them into one record. The parsers work on text already in
 * memory and write their results on success alone, so a malformed file can't leave half a value.
 * No state is kept between calls.
 */
#include "host/Mach/VHostProcessTable.h"

#include "host/base/VHostSettings.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace VHostProcessTable {

namespace {

// A stat line is short; status is a page or two.
constexpr size_t kMaxStatBytes = 4096;
constexpr size_t kMaxStatusBytes = 64 * 1024;
// A longer name makes parseStatLine reject the line; it isn't cut.
constexpr size_t kMaxNameBytes = 64;
// The start-time field of a stat line, counted from the state after the name.
constexpr int kStartTimeField = 20;

// The suffix is empty for /proc itself or begins with a slash.
std::string procPath(const std::string& suffix)
{
    return VHostSettings::machinePath("/proc" + suffix);
}

// Reads at most limit bytes of a file; false when it cannot be opened or read.
bool readFile(const std::string& path, size_t limit, std::string* text)
{
    // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link.
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0)
        return false;
    text->clear();
    char buffer[4096];
    bool ok = true;
    // Reaching the limit is no error: the text is cut there and the result is still true. A failed
    // read gives false, though text may already hold the bytes read before it.
    while (text->size() < limit) {
        size_t want = std::min(sizeof buffer, limit - text->size());
        ssize_t got = read(descriptor, buffer, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ok = false;
        if (got <= 0)
            break;
        text->append(buffer, size_t(got));
    }
    close(descriptor);
    return ok;
}

// The whole text must be digits. Empty text, a sign, a blank or a value beyond 64 bits gives false
// and leaves value alone.
bool parseUnsigned(std::string_view text, uint64_t* value)
{
    if (text.empty())
        return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        uint64_t digit = uint64_t(c - '0');
        // Tests before multiplying, so nothing wraps. After 1844674407370955161 a 5 still fits and
        // gives the 64-bit maximum, while a 6 is refused.
        if (result > (UINT64_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

// Also the filter for directory entries: names like "self" or "stat" fail here.
bool parsePid(std::string_view text, int32_t* pid)
{
    uint64_t value = 0;
    if (!parseUnsigned(text, &value) || value > uint64_t(INT32_MAX))
        return false;
    *pid = int32_t(value);
    return true;
}

// The boot time from /proc/stat's "btime" line.
bool bootTime(int64_t* seconds)
{
    std::string text;
    // The line follows the per-processor lines; a machine with many
    // processors has a long file, so read it whole up to a generous bound.
    if (!readFile(procPath("/stat"), 4 * 1024 * 1024, &text))
        return false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The last line may lack its newline.
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + at, end - at);
        if (line.substr(0, 6) == "btime ") {
            uint64_t value = 0;
            // Half the range at most. parseStatLine holds its seconds to the same bound, so the
            // sum of the two can't overflow.
            if (!parseUnsigned(line.substr(6), &value) || value > uint64_t(INT64_MAX / 2))
                return false;
            *seconds = int64_t(value);
            return true;
        }
        at = end + 1;
    }
    return false;
}

// The effective user from status's "Uid:" line (real, effective, saved, file system).
bool effectiveUser(const std::string& status, uint32_t* user)
{
    // The newline in the pattern ties the match to the start of a line. The caller puts one in
    // front of the text so that the first line can match too.
    size_t at = status.rfind("\nUid:", std::string::npos);
    if (at == std::string::npos)
        return false;
    at += 5;
    size_t end = status.find('\n', at);
    std::string_view line(status.data() + at, (end == std::string::npos ? status.size() : end) - at);
    int field = 0;
    size_t position = 0;
    while (position < line.size()) {
        while (position < line.size() && (line[position] == '\t' || line[position] == ' '))
            ++position;
        size_t start = position;
        while (position < line.size() && line[position] != '\t' && line[position] != ' ')
            ++position;
        if (position == start)
            break;
        // For "Uid: 1000 0 0 0" the first field is the real user 1000 and the second, 0, is the
        // result.
        if (++field == 2) {
            uint64_t value = 0;
            if (!parseUnsigned(line.substr(start, position - start), &value) || value > UINT32_MAX)
                return false;
            *user = uint32_t(value);
            return true;
        }
    }
    return false;
}

// The numeric entries of /proc, in its order.
bool listProcesses(std::vector<int32_t>* pids)
{
    // Appends to the list without clearing it, so callers pass an empty one.
    DIR* directory = opendir(procPath("").c_str());
    if (!directory)
        return false;
    while (dirent* entry = readdir(directory)) {
        int32_t pid = 0;
        if (parsePid(entry->d_name, &pid))
            pids->push_back(pid);
    }
    closedir(directory);
    return true;
}

}

bool parseStatLine(std::string_view line, int64_t boot, int64_t ticksPerSecond, Process* process)
{
    if (ticksPerSecond <= 0 || boot < 0)
        return false;
    // A name may itself hold blanks and brackets, so it runs from the first " (" to the last ")".
    // In "42 (a) b) S" the name is "a) b".
    size_t open = line.find(" (");
    size_t close = line.rfind(')');
    // The closing bracket must not come before the name starts. An empty name, "()", is accepted.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2)
        return false;
    int32_t pid = 0;
    if (!parsePid(line.substr(0, open), &pid))
        return false;
    std::string_view name = line.substr(open + 2, close - open - 2);
    if (name.size() > kMaxNameBytes || name.find('\0') != std::string_view::npos)
        return false;
    std::string_view rest = line.substr(close + 1);
    int field = 0;
    size_t position = 0;
    while (position < rest.size()) {
        while (position < rest.size() && rest[position] == ' ')
            ++position;
        size_t start = position;
        while (position < rest.size() && rest[position] != ' ' && rest[position] != '\n')
            ++position;
        if (position == start)
            break;
        // The start time is field 22 of the line. The id and the name are already taken off, so
        // the state is field 1 here and the start time field 20.
        if (++field == kStartTimeField) {
            uint64_t ticks = 0;
            if (!parseUnsigned(rest.substr(start, position - start), &ticks))
                return false;
            uint64_t hz = uint64_t(ticksPerSecond);
            uint64_t seconds = ticks / hz;
            if (seconds > uint64_t(INT64_MAX / 2))
                return false;
            process->pid = pid;
            process->name.assign(name.data(), name.size());
            process->startSeconds = boot + int64_t(seconds);
            // At 100 ticks per second, 12345 ticks are 123 seconds and 45 ticks over, which gives
            // 450000 microseconds.
            process->startMicroseconds = int32_t((ticks % hz) * 1000000 / hz);
            return true;
        }
    }
    return false;
}

// Adds an eighth and 16 more to the present count: 200 processes give 200 + 25 + 16 = 241.
int capacityNeeded(size_t* capacity)
{
    std::vector<int32_t> pids;
    if (!listProcesses(&pids))
        return -1;
    *capacity = pids.size() + pids.size() / 8 + 16;
    return 0;
}

int readTable(size_t capacity, std::vector<Process>* processes)
{
    int64_t boot = 0;
    long ticks = sysconf(_SC_CLK_TCK);
    std::vector<int32_t> pids;
    // A failure of any of these steps is reported as EIO, whatever errno held before.
    if (!bootTime(&boot) || ticks <= 0 || !listProcesses(&pids)) {
        errno = EIO;
        return -1;
    }
    // Checked before the output is touched, so the caller's list survives this error and it can
    // retry with a larger capacity.
    if (pids.size() > capacity) {
        errno = ENOMEM;
        return -1;
    }
    processes->clear();
    processes->reserve(pids.size());
    for (int32_t pid : pids) {
        std::string directory = "/" + std::to_string(pid);
        std::string stat;
        std::string status;
        Process process;
        // A process may end between the listing and this read, so a failure drops this one entry
        // and not the table. The id in the line must also match the directory it came from.
        if (!readFile(procPath(directory + "/stat"), kMaxStatBytes, &stat)
            || !parseStatLine(stat, boot, ticks, &process) || process.pid != pid)
            continue;
        if (!readFile(procPath(directory + "/status"), kMaxStatusBytes, &status)
            || !effectiveUser("\n" + status, &process.effectiveUser))
            continue;
        processes->push_back(std::move(process));
    }
    return 0;
}

int readArguments(int32_t pid, std::vector<std::string>* arguments)
{
    std::string text;
    if (pid < 0 || !readFile(procPath("/" + std::to_string(pid) + "/cmdline"), kMaxArgumentBytes, &text))
        return -1;
    // Cleared after the read has succeeded, so a failure leaves the caller's list as it was.
    arguments->clear();
    size_t at = 0;
    while (at < text.size()) {
        // Each NUL ends an argument, so "ls", NUL, "-l", NUL gives two entries and no empty third.
        // Two NULs in a row give an empty argument, which is kept.
        size_t end = text.find('\0', at);
        // Text without a final NUL, for example when cut at the limit, still yields its last
        // piece.
        if (end == std::string::npos)
            end = text.size();
        arguments->emplace_back(text, at, end - at);
        at = end + 1;
    }
    return 0;
}

}
