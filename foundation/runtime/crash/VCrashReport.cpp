/*
 * Builds a text crash report in a buffer the caller supplies, and looks processes up by name or
 * number. The setters and crashReporterPrepare fill one global state ahead of time;
 * crashReporterWriteReport later reads it, adds registers, backtraces and images obtained through
 * VHostMach, and calls the extra callback last. Text goes through VCrashReportText, which cuts at
 * the end of its buffer, so the writing code here needs no heap. The state has no lock, so it
 * should be set before a report can start.
 */
#include "foundation/runtime/crash/VCrashReport.h"

#include "host/Mach/VHostMach.h"
#include "host/base/VHostSettings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

constexpr int kMaxThreads = 1024;
// Bounds the walk up the stack, so that a damaged but rising chain still ends.
constexpr int kMaxFrames = 512;
constexpr double kHoldTimeout = 0.25;

// The report state: fixed buffers, each a NUL-ended text or empty.
struct ReportState {
    char version[256];
    char identifier[256];
    char executablePath[1024];
    char osVersion[64];
    char exceptionName[256];
    char exceptionReason[1024];
    char platformUUID[64];
    // The flags tell a value that was not given, printed as NULL, from one that is an empty text.
    bool hasVersion;
    bool hasIdentifier;
    bool hasPath;
    bool hasException;
    VCrashReporterExtraLogFunction extraLog;
    // Seconds to add to UTC, as they were when crashReporterPrepare ran; 0 until then.
    long localOffsetSeconds;
    // Kept here, these 4096 bytes do not burden the stack of the thread that writes the report.
    int32_t threads[kMaxThreads];
};

// Starts zeroed as a global, so a report written before any setter finds empty texts, false flags
// and no callback.
ReportState gState;

// The buffers of crashReporterSetAppInfo, of the sizes its callers know.
char gAppInfoIdentifier[64];
// Room for 15 characters and the ending NUL; a longer version is cut here before it reaches the
// report state.
char gAppInfoVersion[16];
char gAppInfoOSVersion[10];

// Copies the text, cut to the buffer; answers whether there was one.
bool copyText(char* buffer, size_t size, const char* text)
{
    // Null empties the buffer and answers false, while an empty string answers true.
    if (!text) {
        buffer[0] = 0;
        return false;
    }
    // Reads at most size - 1 characters, so the source may be longer than the buffer. With a size
    // of 10, "10.15.7-beta" becomes "10.15.7-b". The size must be at least 1.
    size_t length = strnlen(text, size - 1);
    memcpy(buffer, text, length);
    buffer[length] = 0;
    return true;
}

// The frame-pointer chain of one thread on x86-64.
struct FrameWalker {
    VHostMach::MachineContext context;
    bool firstFrame;
    uint64_t framePointer;
    uint64_t returnAddress;
    int count;

    // Must come before the first step; it copies the registers, so the walk does not depend on the
    // caller's context.
    void start(const VHostMach::MachineContext& from)
    {
        context = from;
        firstFrame = true;
        framePointer = 0;
        returnAddress = 0;
        count = 0;
    }

    // Moves to the next frame: 0 means there is one, 2 that the chain ended normally, 3 that it is
    // damaged or too long. The first call stays on the interrupted function itself, whose address
    // comes from rip and not from the stack.
    int step()
    {
        if (firstFrame) {
            firstFrame = false;
            return 0;
        }
        if (count >= kMaxFrames)
            return 3;
        // framePointer is zero until the first link has been followed, so the walk sets out from
        // rbp.
        uint64_t at = framePointer ? framePointer : context.rbp;
        // By the x86-64 convention, the frame pointer addresses the caller's saved frame pointer,
        // and the return address lies right above it.
        uint64_t pair[2];
        // Memory is read through the host, so a wild frame pointer ends the walk and does not
        // fault again.
        if (!VHostMach::readMemory(at, pair, sizeof pair))
            return 3;
        // A saved frame pointer of zero marks the outermost frame.
        if (pair[0] == 0)
            return 2;
        // The stack grows downwards, so a caller's frame lies at a higher address. Asking for a
        // strict rise rules out loops.
        if (pair[0] <= at)
            return 3;
        framePointer = pair[0];
        returnAddress = pair[1];
        ++count;
        return 0;
    }

    // The instruction address of the current frame; false when unreadable.
    bool instructionAddress(uint64_t* address) const
    {
        *address = count == 0 ? context.rip : returnAddress;
        // An address of zero is reported as bad by the backtrace, which then still goes on to the
        // next frame.
        return *address != 0;
    }
};

void appendSignalName(VCrashReportText* report, int signal)
{
    const char* name = VHostMach::signalName(signal);
    // A signal without a known name is written as its number, such as #40.
    if (name) {
        report->append(name);
    } else {
        report->append("#");
        report->appendDecimal(signal);
    }
}

void appendCodeName(VCrashReportText* report, int signal, int code)
{
    const char* name = VHostMach::signalCodeName(signal, code);
    if (name) {
        report->append(name);
    } else {
        report->append("#");
        report->appendDecimal(code);
    }
}

void appendProcessLine(VCrashReportText* report, const char* label, pid_t process)
{
    char name[32];
    report->append(label);
    // The name is null or unreadable for some processes, and the line is still written, with NULL
    // in its place.
    report->append(VHostMach::processName(process, name, sizeof name) ? name : "NULL");
    report->append("[");
    report->appendDecimal(process);
    report->append("]\n");
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day)
{
    // Moves the start of counting to 1 March of year 0. With years beginning in March, the leap
    // day is the last of its year and does not shift the months before it.
    days += 719468;
    // The calendar repeats every 400 years, or 146097 days. The correction for negative values
    // makes the division round down, so dayOfEra stays from 0 to 146096.
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned dayOfEra = unsigned(days - era * 146097);
    // Takes out the leap days so that a plain division by 365 gives the year within the era.
    unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0, and 153 days make up five of them. For day 0 the steps give
    // era 4, year 369, day of year 306 and month index 10, which is 1 January 1970 once the year
    // is raised for January and February.
    unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    *day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    *month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    *year = int64_t(yearOfEra) + era * 400 + (*month <= 2);
}

void appendTwoDigits(VCrashReportText* report, unsigned value)
{
    // Writes 7 as 07; values are expected to be below 100, as further digits would be dropped.
    char digits[2] = { char('0' + value / 10 % 10), char('0' + value % 10) };
    report->append(digits, 2);
}

// "%F %T %z" of the local time, from the offset read beforehand.
bool appendLocalTime(VCrashReportText* report)
{
    timespec now {};
    // Nothing has been appended yet at this point, but the caller has already written the label
    // and takes it back.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    // Local time is worked out by hand, because localtime is not among the functions that may be
    // called in a signal handler.
    long offset = gState.localOffsetSeconds;
    int64_t local = int64_t(now.tv_sec) + offset;
    // Rounds down before 1970 too: a local time of -1 gives day -1 and second 86399, which is
    // 23:59:59 on 31 December 1969.
    int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    int64_t seconds = local - days * 86400;
    int64_t year;
    unsigned month, day;
    civilFromDays(days, &year, &month, &day);
    report->appendDecimal(year);
    report->append("-");
    appendTwoDigits(report, month);
    report->append("-");
    appendTwoDigits(report, day);
    report->append(" ");
    appendTwoDigits(report, unsigned(seconds / 3600));
    report->append(":");
    appendTwoDigits(report, unsigned(seconds / 60 % 60));
    report->append(":");
    appendTwoDigits(report, unsigned(seconds % 60));
    report->append(offset < 0 ? " -" : " +");
    // The sign is already written, so hours and minutes are taken from the positive value: -12600
    // becomes -0330.
    long magnitude = offset < 0 ? -offset : offset;
    appendTwoDigits(report, unsigned(magnitude / 3600));
    appendTwoDigits(report, unsigned(magnitude / 60 % 60));
    return true;
}

void appendBacktrace(VCrashReportText* report, unsigned number, int32_t thread, bool crashed,
    const VHostMach::MachineContext& context)
{
    report->append("\nThread #");
    report->appendUnsigned(number);
    report->append(" (0x");
    // The cast to 32 bits first keeps a negative thread number from being widened to sixteen
    // digits.
    report->appendHex(uint64_t(uint32_t(thread)), 1);
    report->append(")");
    report->append(crashed ? " Crashed:" : ":");
    report->append("\n");
    FrameWalker walker;
    walker.start(context);
    int code;
    int frame = 0;
    // The first step succeeds without reading memory, so a thread has at least one line even when
    // its stack cannot be read.
    while ((code = walker.step()) == 0) {
        uint64_t address = 0;
        if (!walker.instructionAddress(&address)) {
            report->append("error: bad IP/PC.\n");
        } else {
            const char* name = nullptr;
            uint64_t start = 0;
            if (!VHostMach::symbolForAddress(address, &name, &start)) {
                name = "???";
                start = address;
            }
            // The frame number is first written to a small text of its own, because appendPadded
            // needs its length to line up the columns.
            char numberText[16];
            VCrashReportText numberOut { numberText, 0, sizeof numberText };
            numberOut.appendDecimal(frame);
            report->appendPadded(numberText, 3);
            report->append(" 0x");
            report->appendHex(address, 8);
            report->append(" ");
            report->append(name);
            report->append(" + ");
            report->appendUnsigned(address - start);
            report->append("\n");
        }
        ++frame;
    }
    // Code 2 is the normal end of the chain; after any other code the lines above are only part of
    // the stack.
    if (code != 2)
        report->append("error: bad frame\n");
}

// Called back for the images by forEachImage, which passes the report through as the untyped
// context.
void appendImage(void* context, uint64_t header, uint64_t textEnd, const char* path)
{
    VCrashReportText* report = static_cast<VCrashReportText*>(context);
    report->append("0x");
    report->appendHex(header, 1);
    report->append(" - 0x");
    report->appendHex(textEnd, 1);
    report->append(" ");
    report->append(path);
    report->append("\n");
}

}

// MARK: - Text

void VCrashReportText::terminate()
{
    // Ends the text at its length, or at the last byte if the length has reached the capacity;
    // with no capacity there is nowhere to write.
    if (capacity)
        bytes[length < capacity ? length : capacity - 1] = 0;
}

// The other append methods all end up here, so this is where the bound is kept. The length must be
// below the capacity on entry and still is on return, with a NUL right after the text.
void VCrashReportText::append(const char* text, size_t count)
{
    if (!capacity || !text)
        return;
    // One byte is set aside for the NUL. With capacity 16 and length 10 there is room for 5, so a
    // text of 8 loses its last 3 characters without an error.
    size_t room = capacity - 1 - length;
    size_t take = count < room ? count : room;
    memcpy(bytes + length, text, take);
    length += take;
    bytes[length] = 0;
}

void VCrashReportText::append(const char* text)
{
    if (text)
        append(text, strlen(text));
}

void VCrashReportText::appendUnsigned(uint64_t value)
{
    // The largest 64-bit value has 20 digits, so 24 are enough.
    char digits[24];
    int count = 0;
    // The digits come out lowest first and are stored from the end backwards; testing at the end
    // lets zero print as 0.
    do {
        digits[sizeof digits - 1 - count++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    append(digits + sizeof digits - count, size_t(count));
}

void VCrashReportText::appendDecimal(int64_t value)
{
    if (value < 0) {
        append("-");
        // Negating as unsigned also works for the lowest value, which has no positive counterpart
        // in int64_t.
        appendUnsigned(uint64_t(0) - uint64_t(value));
    } else {
        appendUnsigned(uint64_t(value));
    }
}

void VCrashReportText::appendHex(uint64_t value, int width)
{
    static const char kDigits[] = "0123456789abcdef";
    // Sixteen digits of four bits each hold exactly 64 bits.
    char digits[16];
    int count = 0;
    do {
        digits[sizeof digits - 1 - count++] = kDigits[value & 15];
        value >>= 4;
    } while (value);
    // The width is a minimum: 0x1f with width 8 gives 0000001f, and a longer number is written in
    // full.
    for (int pad = count; pad < width && pad < 16; ++pad)
        append("0", 1);
    append(digits + sizeof digits - count, size_t(count));
}

void VCrashReportText::appendPadded(const char* text, int width)
{
    append(text);
    // Spaces follow the text, and one longer than the width is not cut.
    for (int pad = int(strlen(text)); pad < width; ++pad)
        append(" ", 1);
}

// MARK: - State

VCrashReporterBundle VCrashReporterBundle::mainBundle()
{
    // The returned bundle points into these buffers, which is why they are static. A further call
    // overwrites them, and with them the texts of earlier bundles.
    static char identifier[256];
    static char path[1024];
    copyText(identifier, sizeof identifier, VHostSettings::bundleIdentifier().c_str());
    VCrashReporterBundle bundle;
    bundle.identifier = identifier;
    if (VHostMach::executablePath(path, sizeof path))
        bundle.executablePath = path;
    return bundle;
}

void crashReporterAppVersionString(const VCrashReporterBundle& bundle, const char* osVersion)
{
    // With both texts the result reads like "1.2 (345)"; a short version alone is not used.
    if (bundle.shortVersion && bundle.version) {
        VCrashReportText text { gState.version, 0, sizeof gState.version };
        text.append(bundle.shortVersion);
        text.append(" (");
        text.append(bundle.version);
        text.append(")");
        gState.hasVersion = true;
    } else {
        gState.hasVersion = copyText(gState.version, sizeof gState.version, bundle.version);
    }
    gState.hasIdentifier = copyText(gState.identifier, sizeof gState.identifier, bundle.identifier);
    gState.hasPath = copyText(gState.executablePath, sizeof gState.executablePath, bundle.executablePath);
    copyText(gState.osVersion, sizeof gState.osVersion, osVersion ? osVersion : "(unknown)");
}

void crashReporterSetAppInfo(const char* identifier, const char* version, const char* osVersion)
{
    // The fixed buffers take what fits; a longer text is cut, never run over.
    bool hasIdentifier = copyText(gAppInfoIdentifier, sizeof gAppInfoIdentifier, identifier);
    // The text is cut to the small buffer first and then copied on, so the report shows at most 15
    // characters of the version. A null stays null through both copies and prints as NULL.
    bool hasVersion = copyText(gAppInfoVersion, sizeof gAppInfoVersion, version);
    copyText(gAppInfoOSVersion, sizeof gAppInfoOSVersion, osVersion);
    gState.hasIdentifier = copyText(gState.identifier, sizeof gState.identifier, hasIdentifier ? gAppInfoIdentifier : nullptr);
    gState.hasVersion = copyText(gState.version, sizeof gState.version, hasVersion ? gAppInfoVersion : nullptr);
    // A null system version arrives here as an empty text, which the report prints as (unknown).
    copyText(gState.osVersion, sizeof gState.osVersion, gAppInfoOSVersion);
}

void crashReporterSetExtraLogCallback(VCrashReporterExtraLogFunction function)
{
    gState.extraLog = function;
}

void crashReporterSetException(const char* name, const char* reason)
{
    // One of the two is enough to bring the exception lines into the report; calling with both
    // null takes them out again.
    gState.hasException = name || reason;
    copyText(gState.exceptionName, sizeof gState.exceptionName, name ? name : "");
    copyText(gState.exceptionReason, sizeof gState.exceptionReason, reason ? reason : "");
}

void crashReporterSetPlatformUUID(const char* uuid)
{
    // Null leaves the text empty, and the report then leaves out the UUID line.
    copyText(gState.platformUUID, sizeof gState.platformUUID, uuid);
}

// Does ahead of time what is unsuitable in a signal handler, such as reading the time zone.
void crashReporterPrepare()
{
    VHostMach::prepare();
    time_t now = time(nullptr);
    tm local {};
    // If the conversion fails, the earlier offset stays, which is zero at first and so means UTC.
    if (localtime_r(&now, &local))
        gState.localOffsetSeconds = local.tm_gmtoff;
}

const char* crashReporterFrameResultName(int code)
{
    // The index is the code, so the order matters: the walker's 2 and 3 give "No frames are
    // available" and "Corrupted frame". Negative codes, 6 and 7 fall through to the last return.
    static const char* const kNames[] = { "No error", "Unknown error", "No frames are available", "Corrupted frame",
        "Operation not supported", "Invalid argument" };
    if (code >= 0 && code <= 5)
        return kNames[code];
    if (code > 7)
        return "Unhandled error code";
    return "Unknown error";
}

// MARK: - Report

void crashReporterWriteReport(VCrashReportText* report, int signal, const void* signalInformation,
    const void* signalContext)
{
    // The report continues after whatever text the buffer already holds, and its length must be
    // below its capacity.
    appendProcessLine(report, "Process:         ", getpid());
    report->append("Path:            ");
    report->append(gState.hasPath ? gState.executablePath : "NULL");
    report->append("\nIdentifier:      ");
    report->append(gState.hasIdentifier ? gState.identifier : "NULL");
    report->append("\nVersion:         ");
    report->append(gState.hasVersion ? gState.version : "NULL");
    report->append("\nCode type:       X86-64 (Native)\n");
    appendProcessLine(report, "Parent process:  ", getppid());
    report->append("\n");

    if (gState.platformUUID[0]) {
        report->append("UUID: ");
        report->append(gState.platformUUID);
        report->append("\n");
    }

    // Remembered so that the label can be taken back if the clock cannot be read.
    size_t dateStart = report->length;
    report->append("Date/Time: ");
    if (appendLocalTime(report)) {
        report->append("\nOS Version: Mac OS X ");
        report->append(gState.osVersion[0] ? gState.osVersion : "(unknown)");
        report->append("\n\n");
    } else {
        report->length = dateStart;
        // Appending nothing still writes the NUL at the shortened length, which cuts off the
        // label.
        report->append("");
    }

    if (gState.hasException) {
        report->append("Exception: ");
        report->append(gState.exceptionName);
        report->append("\nReason: ");
        report->append(gState.exceptionReason);
        report->append("\n\n");
    }

    report->append("Exception type: ");
    appendSignalName(report, signal);
    report->append("\nException Codes: ");
    appendCodeName(report, signal, VHostMach::signalCode(signalInformation));
    report->append(" at 0x");
    report->appendHex(VHostMach::faultAddress(signalInformation), 16);
    report->append("\n\n");

    VHostMach::MachineContext crashed {};
    VHostMach::contextFromSignal(signalContext, &crashed);
    // The rows are printed in this order.
    const struct {
        const char* name;
        uint64_t value;
    } registers[] = {
        { "rax", crashed.rax }, { "rbx", crashed.rbx }, { "rcx", crashed.rcx }, { "rdx", crashed.rdx },
        { "rdi", crashed.rdi }, { "rsi", crashed.rsi }, { "rbp", crashed.rbp }, { "rsp", crashed.rsp },
        { "r10", crashed.r10 }, { "r11", crashed.r11 }, { "r12", crashed.r12 }, { "r13", crashed.r13 },
        { "r14", crashed.r14 }, { "r15", crashed.r15 }, { "rip", crashed.rip }, { "rflags", crashed.rflags },
        { "cs", crashed.cs }, { "fs", crashed.fs }, { "gs", crashed.gs },
    };
    report->append("Crashed thread registers:\n");
    for (const auto& row : registers) {
        report->append(row.name);
        report->append(": 0x");
        // Without a context the registers would all read zero, so a recognisable filler is printed
        // in their place.
        report->appendHex(signalContext ? row.value : 0xdeadbeef, 16);
        report->append("\n");
    }

    // A failed listing costs the report its backtraces, but the images and the extra log still
    // follow.
    int count = VHostMach::threadList(gState.threads, kMaxThreads);
    if (count < 0) {
        report->append("\nerror: task_threads().\n");
    } else {
        int32_t self = VHostMach::currentThread();
        for (int i = 0; i < count; ++i) {
            int32_t thread = gState.threads[i];
            // The current thread cannot suspend itself and go on writing. It uses the context from
            // the signal, so its backtrace starts at the point of the crash and not in this
            // function; the report must therefore be written on the thread that crashed.
            if (thread == self) {
                appendBacktrace(report, unsigned(i), thread, true, crashed);
                continue;
            }
            VHostMach::MachineContext context {};
            // A thread that does not stop in time gets an error line, and the others are still
            // listed.
            if (!VHostMach::suspendThread(thread, &context, kHoldTimeout)) {
                report->append("\nerror: thread not suspended.\n");
                continue;
            }
            // The thread stays suspended during the walk so that its stack holds still. It may be
            // holding a lock, so code between suspending and resuming must not wait for one.
            appendBacktrace(report, unsigned(i), thread, false, context);
            VHostMach::resumeThread(thread);
        }
    }

    report->append("\nBinary Images:\n");
    VHostMach::forEachImage(appendImage, report);

    // Comes last, so that trouble in the callback finds the rest of the report already written.
    if (gState.extraLog)
        gState.extraLog(report);
}

// MARK: - Processes

namespace {

// Carries the wanted name and the caller's array through the process listing, and notes when more
// matches turn up than fit.
struct NameSearch {
    const char* name;
    pid_t* pids;
    size_t capacity;
    size_t count;
    bool overflow;
};

void matchProcess(void* context, pid_t process)
{
    NameSearch* search = static_cast<NameSearch*>(context);
    char name[32];
    if (process <= 0 || !VHostMach::processName(process, name, sizeof name))
        return;
    // Compares no more than the length the system keeps for a name, so a longer search name can
    // still match a process whose name was cut.
    if (strncmp(name, search->name, VHostMach::kProcessNameLength) != 0)
        return;
    if (search->count < search->capacity)
        search->pids[search->count++] = process;
    else
        search->overflow = true;
}

}

// Answers 0 for matches that all fit, -1 for none, -2 for bad arguments, -3 when the listing fails
// and -5 when there are more matches than room. With -5 the array is full and still usable; with
// -2 and -3 the count is not written.
int getPidsForProcessName(const char* name, pid_t* pids, size_t capacity, size_t* count, int* error)
{
    if (!name || !pids || !count || capacity == 0)
        return -2;
    NameSearch search { name, pids, capacity, 0, false };
    int systemError = 0;
    if (VHostMach::forEachProcess(matchProcess, &search, &systemError) < 0) {
        if (error)
            *error = systemError;
        return -3;
    }
    *count = search.count;
    if (search.overflow)
        return -5;
    return search.count ? 0 : -1;
}

pid_t getPidForProcessName(const char* name)
{
    // Room for two is enough to tell a single match from several, and several give -1 just as none
    // does.
    pid_t pids[2];
    size_t count = 0;
    int result = getPidsForProcessName(name, pids, 2, &count, nullptr);
    return result == 0 && count == 1 ? pids[0] : -1;
}

char* getProcessNameForPid(pid_t process)
{
    char name[32];
    if (process <= 0 || !VHostMach::processName(process, name, sizeof name))
        return nullptr;
    // The copy belongs to the caller, who releases it with free; the local buffer ends with this
    // call.
    return strdup(name);
}
