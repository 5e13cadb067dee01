#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

class MObject;
class VString;

// The console: diagnostic lines on standard output that are not log entries
// (failure reports, assertion lines, hex dumps, scope timings).
//
// None of the print calls tests consoleVerbosity itself; the caller does, at
// level 3 for failure reports and status lines and 2 for hex dumps (the hex
// dump calls take their level as an argument). Console calls may come from any
// thread and never fail visibly: output to a closed standard output is lost.
// The formats accept the foundation's conversions, "%N" included.

// The process-wide report level, 3 at start. Read without a lock.
extern std::atomic<int32_t> consoleVerbosity;

// Timestamp "HH:MM:SS.mmm ", the formatted text and a newline.
void consolePrint(const char* format, ...);
void consoleVPrint(const char* format, va_list arguments);
void consolePrintString(const VString* format, ...);
void consoleVPrintString(const VString* format, va_list arguments);

// The UTF-8 string and a newline, without timestamp.
void consolePuts(const char* string);
// The string unchanged: no timestamp, no newline.
void consoleWriteString(const VString* string);
// The object's description, or "NULL"; no timestamp, no newline.
void consolePrintObject(MObject* object);

// One line per 16 bytes: offset, the bytes in hex in groups of four, the bytes
// as characters. Only when consoleVerbosity is at least level and there is
// something to dump.
void consoleHexDumpLevel(const void* bytes, uint64_t length, int32_t level);
void consoleHexDump(const void* bytes, uint64_t length);

// A hex dump at level 2 of a data object's bytes.
template <class Data> inline void consoleHexDumpData(const Data* data)
{
    if (data)
        consoleHexDump(data->bytes(), uint64_t(data->length()));
}

// When condition is false, a timestamped "ASSERTION FAILED at file:line:" line
// followed by the message; execution goes on.
void vAssert(bool condition, const char* file, int line, const char* format, ...);
void vAssertNoMessage(bool condition, const char* file, int line);

// The one place where console text leaves the process. Every console call ends
// here with UTF-8 bytes; it writes them to standard output with one write.
void consoleOutputWrite(const char* bytes, uint64_t length);

// Prints "<name> timeout <seconds>" with the time spent in its scope, when
// consoleVerbosity is at least 3 at the end of the scope.
class VScopeTimer {
public:
    explicit VScopeTimer(const char* name);
    ~VScopeTimer();
    VScopeTimer(const VScopeTimer&) = delete;
    VScopeTimer& operator=(const VScopeTimer&) = delete;

private:
    const char* m_name;
    int64_t m_startNanoseconds;
};
