/*
 * Turns a fatal signal or an uncaught exception into a crash report that the dying process posts
 * itself. Setup maps the buffers, prepares the connection and fills the report's state first, and
 * only then installs the signal handlers and the terminate handler. An uncaught exception leaves
 * its name and reason in that state and raises the trap signal, so both kinds of death go through
 * immediateCrashSignalHandler. That handler sets a time limit, restores the default actions,
 * writes the report into the shared instance's buffer, posts it as a form and exits.
 */
#include "foundation/runtime/crash/VeImmediateCrashHandler.h"

#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/text/VString.h"
#include "host/IOKit/VHostPlatformUUID.h"
#include "host/Mach/VHostMach.h"
#include "host/OSLog/VOSLog.h"
#include "host/URLLoading/VHostURLConnection.h"
#include "host/base/VHostSettings.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <fstream>
#include <iterator>
#include <sys/mman.h>
#include <typeinfo>
#include <unistd.h>

namespace {

constexpr size_t kAlternateStackSize = 1024 * 1024;
constexpr size_t kResponseCapacity = 4096;

// One "[CrashHandler]" line for the system log, built without the heap.
void systemLog(const char* first, int64_t number = INT64_MIN, const char* rest = nullptr)
{
    // The line is cut here to 511 characters, the prefix among them, even when the caller built a
    // longer one, as for an exception.
    char line[512];
    VCrashReportText text { line, 0, sizeof line };
    text.append("[CrashHandler] ");
    text.append(first);
    if (number != INT64_MIN)
        text.appendDecimal(number);
    text.append(rest);
    VOSLog::write(line);
}

// Maps zero-filled pages apart from the heap, so the crash path can write to them even when the
// allocator's state is damaged. Null means the mapping failed.
void* reserve(size_t size)
{
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void resetFatalSignals()
{
    for (int i = 0; i < VHostMach::kFatalSignalCount; ++i) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(VHostMach::fatalSignal(i), &action, nullptr);
    }
}

void immediateCrashSignalHandler(int signal, siginfo_t* information, void* context)
{
    // The whole crash path is bounded: at the end of the time the default
    // action of the alarm ends the process.
    struct sigaction alarmAction {};
    // A program that handles or ignores SIGALRM would otherwise outlive the limit, so the default
    // action goes in before the alarm is started.
    alarmAction.sa_handler = SIG_DFL;
    sigemptyset(&alarmAction.sa_mask);
    sigaction(SIGALRM, &alarmAction, nullptr);
    alarm(VeImmediateCrashHandler::kCrashPathSeconds);
    // The signal arrives again at once when it is left blocked for the
    // reports of the other threads' holds; unblocking lets a second fault of
    // this thread end the process by the default action.
    sigset_t fatal;
    sigemptyset(&fatal);
    for (int i = 0; i < VHostMach::kFatalSignalCount; ++i)
        sigaddset(&fatal, VHostMach::fatalSignal(i));

    systemLog("catched fatal signal: ", signal, ".");
    // The default actions must be in place before the unblocking below: in the other order a
    // second fault could enter this handler again. Without the unblocking, a raise of the signal
    // now being handled would stay pending while the handler runs.
    resetFatalSignals();
    pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);
    systemLog("signal ", signal, ", generating report.");
    VeImmediateCrashHandler* handler = VeImmediateCrashHandler::sharedInstance();
    VCrashReportText& report = handler->reportText();
    report.reset();
    crashReporterWriteReport(&report, signal, information, context);
    handler->sendCrashReport(report);
    // _exit skips exit handlers and static destructors, which could hang or fault in a broken
    // process. The parent sees an exit status, not a death by signal.
    _exit(1);
}

void uncaughtExceptionHandler()
{
    char name[256] = "unknown";
    char reason[1024] = "";
    if (std::type_info* type = abi::__cxa_current_exception_type()) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        // Both arrays are zero-filled by their initializers and strncpy gets one byte less than
        // their size, so a cut text still ends in a zero. A name that cannot be demangled goes in
        // as it is.
        strncpy(name, demangled && status == 0 ? demangled : type->name(), sizeof name - 1);
        free(demangled);
        try {
            // The exception object is reached by throwing it again; one that does not derive from
            // std::exception leaves the reason empty.
            throw;
        } catch (const std::exception& exception) {
            strncpy(reason, exception.what(), sizeof reason - 1);
        } catch (...) {
        }
    }
    // The return addresses of the throwing thread's frames, for the line.
    char stack[512];
    VCrashReportText addresses { stack, 0, sizeof stack };
    addresses.append("(");
    uint64_t framePointer = uint64_t(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    for (int i = 0; i < 16 && framePointer; ++i) {
        uint64_t pair[2];
        // The pair is the caller's frame pointer and the return address. The stack grows
        // downwards, so a caller's frame lies higher; a pointer that does not rise ends the walk,
        // which also rules out a cycle.
        if (!VHostMach::readMemory(framePointer, pair, sizeof pair) || pair[0] <= framePointer)
            break;
        if (i)
            addresses.append(", ");
        addresses.append("0x");
        addresses.appendHex(pair[1], 1);
        framePointer = pair[0];
    }
    addresses.append(")");
    char line[2048];
    VCrashReportText text { line, 0, sizeof line };
    text.append("exception: ");
    text.append(name);
    text.append(", ");
    text.append(reason);
    text.append(", ");
    text.append(stack);
    systemLog(line);
    // The report reads this state from within the signal handler, so it has to be set before the
    // raise.
    crashReporterSetException(name, reason);
    raise(VHostMach::trapSignal());
    // Should the trap be ignored, the process still ends.
    _exit(1);
}

// The operating system's product version from its version file, when it can
// be read; the host's configured version otherwise.
std::string productVersion()
{
    std::ifstream file(VHostSettings::hostPath("/System/Library/CoreServices/SystemVersion.plist"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!bytes.empty()) {
        VSmartPtr<VObject> plist = VPropertyList::propertyListWithBytes(
            reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        VDictionary* dictionary = vCast<VDictionary>(plist.get());
        VSmartPtr<VString> version = dictionary ? dictionary->stringForKey(VSTR("ProductVersion")) : nullptr;
        if (version)
            return version->UTF8String();
    }
    return VHostSettings::macOSVersion();
}

// Only the first four characters count, in either case, so "UUID: 01" and "uuid=01" both match.
// The line is not terminated, hence the length.
bool startsWithUUID(const char* line, size_t length)
{
    static const char kWord[] = "uuid";
    if (length < 4)
        return false;
    for (size_t i = 0; i < 4; ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != kWord[i])
            return false;
    }
    return true;
}

}

VeImmediateCrashHandler* VeImmediateCrashHandler::sharedInstance()
{
    static VeImmediateCrashHandler* shared = new VeImmediateCrashHandler;
    return shared;
}

void VeImmediateCrashHandler::setupCrashHandlerWithFacilityURL(const std::string& url)
{
    m_reportFacilityURL = url;
    if (!m_report.bytes) {
        m_report = { static_cast<char*>(reserve(kReportCapacity)), 0, kReportCapacity };
        // The form holds the report and a little more.
        m_form = { static_cast<char*>(reserve(kReportCapacity + 65536)), 0, kReportCapacity + 65536 };
        m_response = { static_cast<char*>(reserve(kResponseCapacity)), 0, kResponseCapacity };
        // The three buffers stand or fall together. After a failure all are empty, setup still
        // goes on to install the handlers, and sendCrashReport sees the missing form buffer and
        // gives up with a log line.
        if (!m_report.bytes || !m_form.bytes || !m_response.bytes) {
            systemLog("error: no memory for the report.");
            m_report = m_form = m_response = VCrashReportText();
        }
    }
    m_connection = VHostURLConnection::create(url);
    if (m_connection) {
        m_connection->addHeader("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
        m_connection->addHeader("User-Agent", "VeImmediateCrashReporter");
        // The exchange ends before the alarm does.
        m_connection->setTimeout(double(kCrashPathSeconds) / 2);
    }
    crashReporterPrepare();
    crashReporterSetPlatformUUID(VHostPlatformUUID::platformUUID().c_str());
    std::string version = productVersion();
    crashReporterAppVersionString(VCrashReporterBundle::mainBundle(), version.c_str());
    (void)registerHandlerWithCallback();
    std::set_terminate(uncaughtExceptionHandler);
}

void VeImmediateCrashHandler::setExtraLogsGenerator(VCrashReporterExtraLogFunction function)
{
    crashReporterSetExtraLogCallback(function);
}

bool VeImmediateCrashHandler::registerHandlerWithCallback()
{
    if (!m_alternateStack) {
        m_alternateStack = reserve(kAlternateStackSize);
        m_alternateStackSize = m_alternateStack ? kAlternateStackSize : 0;
    }
    // A stack overflow leaves no room for the handler on the thread's own stack. sigaltstack sets
    // the alternate one for the calling thread only; if it could not be reserved, the handlers are
    // installed all the same.
    if (m_alternateStack) {
        stack_t stack {};
        stack.ss_sp = m_alternateStack;
        stack.ss_size = m_alternateStackSize;
        sigaltstack(&stack, nullptr);
    }
    for (int i = 0; i < VHostMach::kFatalSignalCount; ++i) {
        if (!registerHandlerForSignal(VHostMach::fatalSignal(i)))
            return false;
    }
    return true;
}

bool VeImmediateCrashHandler::registerHandlerForSignal(int signal)
{
    struct sigaction action {};
    action.sa_sigaction = immediateCrashSignalHandler;
    action.sa_flags = SA_ONSTACK | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) == 0)
        return true;
    // Saved at once, because the calls that build the message may change errno.
    int error = errno;
    char line[256];
    VCrashReportText text { line, 0, sizeof line };
    text.append("error: signal handler setup for ");
    text.append(strsignal(signal));
    text.append(" failed with: ");
    text.append(strerror(error));
    text.append(" (");
    text.appendDecimal(error);
    text.append(").");
    systemLog(line);
    return false;
}

void VeImmediateCrashHandler::generateFormData(const FormField* fields, size_t count, const char* boundary,
    VCrashReportText* body)
{
    // The reset comes before the argument check, so a refused call leaves an empty body and not
    // the previous one.
    body->reset();
    if (!fields || !boundary)
        return;
    for (size_t i = 0; i < count; ++i) {
        const FormField& field = fields[i];
        body->append("--");
        body->append(boundary);
        body->append("\r\n");
        if (field.kind == FormField::kText || field.kind == FormField::kNumber) {
            body->append("Content-Disposition: form-data; name=\"");
            body->append(field.name);
            body->append("\"\r\n");
            body->append("Content-Type: text/plain; charset=utf-8\r\n");
            body->append("\r\n");
            if (field.kind == FormField::kText)
                body->append(field.text);
            else
                body->appendDecimal(field.number);
        } else {
            // A field of another kind still gets its delimiter and the closing line break, so with
            // the boundary B0 it reads "--B0\r\n\r\n"; its class is only logged.
            char line[256];
            VCrashReportText text { line, 0, sizeof line };
            text.append("error: formValues contained illegal object {");
            text.append(field.name);
            text.append("} of class ");
            text.append(field.text ? field.text : "(null)");
            text.append(".");
            systemLog(line);
        }
        body->append("\r\n");
    }
    body->append("--");
    body->append(boundary);
    body->append("--\r\n");
}

void VeImmediateCrashHandler::sendCrashReport(const VCrashReportText& report)
{
    // The machine identifier from the first line that begins with "UUID",
    // every "UUID: " taken out.
    char email[128];
    VCrashReportText emailText { email, 0, sizeof email };
    bool hasEmail = false;
    // Walks the report line by line in place, and the first match ends the loop. A last line
    // without a line break runs to the report's end, and the step of length + 1 then passes it.
    for (size_t at = 0; report.bytes && at < report.length && !hasEmail;) {
        const char* line = report.bytes + at;
        const char* end = static_cast<const char*>(memchr(line, '\n', report.length - at));
        size_t length = end ? size_t(end - line) : report.length - at;
        if (startsWithUUID(line, length)) {
            hasEmail = true;
            for (size_t i = 0; i < length;) {
                // "UUID: 0123-AB" gives "0123-AB": the six characters are skipped and the rest is
                // copied one by one, cut at 127. The length test keeps memcmp inside the line.
                if (length - i >= 6 && memcmp(line + i, "UUID: ", 6) == 0) {
                    i += 6;
                    continue;
                }
                emailText.append(line + i, 1);
                ++i;
            }
        }
        at += length + 1;
    }
    FormField fields[3];
    size_t count = 0;
    if (hasEmail)
        fields[count++] = { "email", FormField::kText, email, 0 };
    fields[count++] = { "comment", FormField::kText, "immediate reporter", 0 };
    if (report.length)
        fields[count++] = { "report", FormField::kText, report.bytes, 0 };
    if (!m_form.bytes) {
        systemLog("error: no memory for the report.");
        return;
    }
    generateFormData(fields, count, kBoundary, &m_form);

    char line[1200];
    VCrashReportText text { line, 0, sizeof line };
    text.append("sending report to ");
    text.append(m_reportFacilityURL.c_str());
    text.append(".");
    systemLog(line);
    if (!m_connection) {
        systemLog("error: no connection to the report facility.");
        return;
    }
    size_t responseLength = 0;
    long status = 0;
    // On a result of 0 the response is logged by its length, so it needs no terminator; any other
    // result is logged as a number. Either way the signal handler goes on to exit.
    int32_t result = m_connection->send("POST", m_form.bytes, m_form.length, m_response.bytes, m_response.capacity,
        &responseLength, &status);
    text.reset();
    text.append("server response: ");
    if (result == 0)
        text.append(m_response.bytes, responseLength);
    else
        text.appendDecimal(result);
    text.append(".");
    systemLog(line);
}
