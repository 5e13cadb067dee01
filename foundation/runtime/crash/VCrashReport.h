#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The crash report text and the process-wide state it is written from.
//
// The report follows the layout of the system's crash logs: the process
// block, the machine identifier, date and system version, the exception, the
// crashed thread's registers, a backtrace of every thread, the loaded images
// and, last, whatever the extra-log function appends. It is written by the
// thread that received the fatal signal, into memory reserved beforehand,
// without the heap and without locks; every other thread is held in turn
// while its stack is walked. The state is set on the main thread before any
// crash and read only by the dying thread.

// Text in a fixed buffer: appends cut at the capacity and never allocate.
struct VCrashReportText {
    char* bytes = nullptr;
    size_t length = 0;
    size_t capacity = 0;

    void reset() { length = 0; terminate(); }
    void append(const char* text);
    void append(const char* text, size_t count);
    void appendDecimal(int64_t value);
    void appendUnsigned(uint64_t value);
    // Lower-case hexadecimal, zero-padded to at least width digits.
    void appendHex(uint64_t value, int width);
    // The text padded with spaces to at least width characters.
    void appendPadded(const char* text, int width);

private:
    void terminate();
};

// What a program knows of its bundle for the report's process block.
struct VCrashReporterBundle {
    const char* shortVersion = nullptr;
    const char* version = nullptr;
    const char* identifier = nullptr;
    const char* executablePath = nullptr;

    // The running program: its identifier and executable; no versions.
    static VCrashReporterBundle mainBundle();
};

// Appends recent log lines (or anything else) to the report; called last.
using VCrashReporterExtraLogFunction = void (*)(VCrashReportText* report);

// The version text is "short (version)", or the version alone without a
// short one; the system version reads "(unknown)" when null.
void crashReporterAppVersionString(const VCrashReporterBundle& bundle, const char* osVersion);
// For callers without a bundle: the texts are cut to 63, 15 and 9 bytes.
void crashReporterSetAppInfo(const char* identifier, const char* version, const char* osVersion);
void crashReporterSetExtraLogCallback(VCrashReporterExtraLogFunction function);
// The uncaught exception's name and reason ("Exception:" and "Reason:"), cut
// to fit; null clears them.
void crashReporterSetException(const char* name, const char* reason);
// The machine identifier for the "UUID:" line; null or empty leaves it out.
void crashReporterSetPlatformUUID(const char* uuid);
// Reads what the report needs later (the local time's offset, the loaded
// images' tables); outside a signal handler.
void crashReporterPrepare();

// Appends the report for the signal (its information and the crashed
// thread's context, as a handler receives them). Async-signal-safe.
void crashReporterWriteReport(VCrashReportText* report, int signal, const void* signalInformation,
    const void* signalContext);

// The frame walker's result names: 0 "No error" ... 5 "Invalid argument";
// above 7 "Unhandled error code".
const char* crashReporterFrameResultName(int code);

// Processes by command name, compared on the system's 15 characters. 0 when
// at least one matched, -1 none, -2 a missing argument or a capacity of 0,
// -3 the table cannot be read (errno out), -4 out of memory (errno 12 out),
// -5 more matches than the capacity.
int getPidsForProcessName(const char* name, pid_t* pids, size_t capacity, size_t* count, int* error);
// The process id when exactly one process has the name, else -1.
pid_t getPidForProcessName(const char* name);
// A copy of the process's command name that the caller frees, or null.
char* getProcessNameForPid(pid_t process);
