/*
 * Turns a fatal signal into a report that is posted from inside the signal handler. Installation
 * prepares what the handler needs: it maps the buffers, creates the connection and keeps both in
 * one shared state object, and sets the handlers last. On a signal, control passes from the
 * handler to the report writer, which gets the service's log lines through a callback, then to the
 * form, the exchange and the process exit. The buffers are mapped once and reused, so the crash
 * path need not allocate them from a heap that may be damaged.
 */
#include "service/app/KTAgentServiceCrashReporter.h"

#include "foundation/runtime/crash/VeImmediateCrashHandler.h"
#include "foundation/text/VString.h"
#include "host/URLLoading/VHostURLConnection.h"
#include "service/app/KTAgentServiceApp.h"

#include <csignal>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

#ifndef KT_SERVICE_CRASH_URL
#error "KT_SERVICE_CRASH_URL names the crash-report endpoint"
#endif

namespace {

constexpr int kHandledSignals[] = { SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP };
constexpr size_t kAlternateStackSize = 1024 * 1024;
constexpr size_t kReportCapacity = VeImmediateCrashHandler::kReportCapacity;
// The form holds the whole report plus its boundaries, field headers and the two short fields,
// hence 65536 bytes more than the report itself.
constexpr size_t kFormCapacity = kReportCapacity + 65536;
constexpr size_t kResponseCapacity = 4096;
constexpr unsigned kCrashPathSeconds = VeImmediateCrashHandler::kCrashPathSeconds;

// Filled at installation and used by the handler. The three texts are either all backed by memory
// or all empty, so the handler needs to test the report buffer alone.
struct ReporterState {
    VCrashReportText report;
    VCrashReportText form;
    VCrashReportText response;
    void* alternateStack = nullptr;
    std::unique_ptr<VHostURLConnection> connection;
    void (*serviceExtraLog)(VMutableString* report) = nullptr;
};

ReporterState& state()
{
    // Allocated once and never deleted, so a crash during the destruction of static objects still
    // finds it. The installer calls this first, which keeps the allocation out of the handler.
    static ReporterState* shared = new ReporterState;
    return *shared;
}

// Takes pages straight from the kernel instead of the heap, and turns mmap's MAP_FAILED into null
// so that callers can test the pointer.
void* reserve(size_t size)
{
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

// One console line built without the heap: the text, a number, the rest.
void console(const char* first, int64_t number, const char* rest)
{
    char line[512];
    VCrashReportText text { line, 0, sizeof line };
    text.append("[CrashHandler] ");
    text.append(first);
    text.appendDecimal(number);
    text.append(rest);
    text.append("\n");
    (void)!write(2, line, text.length);
}

// Writes the pieces one after the other, so a text of any length, such as a server response of up
// to 4096 bytes, needs no line buffer.
void consoleText(const char* first, const char* text, size_t length, const char* rest)
{
    (void)!write(2, "[CrashHandler] ", 15);
    (void)!write(2, first, strlen(first));
    (void)!write(2, text, length);
    (void)!write(2, rest, strlen(rest));
    (void)!write(2, "\n", 1);
}

void resetHandledSignals()
{
    for (int signal : kHandledSignals) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

// Runs on the crashing thread and does not return. The order matters: first the time limit, then
// the default actions for a second fault, and only then the work that may hang or fault again.
void crashSignalHandler(int signal, siginfo_t* information, void* context)
{
    struct sigaction alarmAction {};
    // The default action of SIGALRM ends the process. A handler or an ignored signal left by other
    // code would make the alarm below useless.
    alarmAction.sa_handler = SIG_DFL;
    sigemptyset(&alarmAction.sa_mask);
    sigaction(SIGALRM, &alarmAction, nullptr);
    alarm(kCrashPathSeconds);
    console("catched fatal signal ", signal, ".");
    resetHandledSignals();
    // A second fault of this thread ends the process by the default action.
    sigset_t handled;
    sigemptyset(&handled);
    for (int each : kHandledSignals)
        sigaddset(&handled, each);
    // The kernel blocks the delivered signal while its handler runs, so restoring the default
    // action is not enough: the signal must also be unblocked to take effect.
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
    console("signal ", signal, ", generating report.");
    VCrashReportText& report = state().report;
    // Without reserved memory the report is skipped and the process just ends.
    if (report.bytes) {
        report.reset();
        crashReporterWriteReport(&report, signal, information, context);
        sendCrashReport(report);
    }
    // _exit skips the atexit functions and static destructors, which could touch the state that
    // caused the crash.
    _exit(1);
}

// The service's log lines after the report.
void appendServiceLog(VCrashReportText* report)
{
    void (*extraLog)(VMutableString*) = state().serviceExtraLog;
    if (!extraLog)
        return;
    // The callback fills a string object, so this step uses the heap, unlike the buffers. The
    // alarm set on entry limits the time it can take.
    VSmartPtr<VMutableString> text = VMutableString::string();
    extraLog(text.get());
    if (const char* utf8 = text->UTF8String())
        report->append(utf8);
}

}

const char* crashReportURL() { return KT_SERVICE_CRASH_URL; }

bool installCrashHandlerWithAppInfo(const char* productName, const char* version, const char* build)
{
    ReporterState& reporter = state();
    crashReporterSetAppInfo(productName, version, build);
    crashReporterPrepare();
    // A repeated installation keeps the memory and the connection it already has and renews only
    // the application details and the handlers.
    if (!reporter.report.bytes) {
        reporter.report = { static_cast<char*>(reserve(kReportCapacity)), 0, kReportCapacity };
        reporter.form = { static_cast<char*>(reserve(kFormCapacity)), 0, kFormCapacity };
        reporter.response = { static_cast<char*>(reserve(kResponseCapacity)), 0, kResponseCapacity };
        // If one mapping fails, all three texts are emptied, which keeps the all-or-nothing rule
        // of the state.
        if (!reporter.report.bytes || !reporter.form.bytes || !reporter.response.bytes)
            reporter.report = reporter.form = reporter.response = VCrashReportText();
    }
    if (!reporter.connection) {
        reporter.connection = VHostURLConnection::create(crashReportURL());
        if (reporter.connection) {
            reporter.connection->addHeader("Content-Type",
                std::string("multipart/form-data; boundary=") + VeImmediateCrashHandler::kBoundary);
            reporter.connection->addHeader("User-Agent", "VeImmediateCrashReporter");
            // The exchange ends before the alarm does.
            reporter.connection->setTimeout(double(kCrashPathSeconds) / 2);
        }
    }
    return installCrashHandler();
}

void setCrashExtraLogCallback(VCrashReporterExtraLogFunction function) { crashReporterSetExtraLogCallback(function); }

bool installCrashHandler()
{
    ReporterState& reporter = state();
    if (!reporter.alternateStack)
        reporter.alternateStack = reserve(kAlternateStackSize);
    if (reporter.alternateStack) {
        stack_t stack {};
        stack.ss_sp = reporter.alternateStack;
        stack.ss_size = kAlternateStackSize;
        // A stack overflow leaves no room for a handler on the normal stack. The registration
        // holds for the calling thread only.
        sigaltstack(&stack, nullptr);
    }
    for (int signal : kHandledSignals) {
        struct sigaction action {};
        action.sa_sigaction = crashSignalHandler;
        // SA_ONSTACK selects the alternate stack, and SA_SIGINFO passes the fault information and
        // the register context that the report writer takes.
        action.sa_flags = SA_ONSTACK | SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        if (sigaction(signal, &action, nullptr) != 0)
            return false;
    }
    return true;
}

void sendCrashReport(const VCrashReportText& report)
{
    ReporterState& reporter = state();
    // The identifier: the first line that begins with "UUID", every "UUID: "
    // taken out.
    char email[128];
    VCrashReportText emailText { email, 0, sizeof email };
    // Reset before the scan, so a report without an identifier line sends an empty field.
    emailText.reset();
    bool found = false;
    for (size_t at = 0; report.bytes && at < report.length && !found;) {
        const char* line = report.bytes + at;
        const char* end = static_cast<const char*>(memchr(line, '\n', report.length - at));
        // A last line without a line break extends to the end of the report; the step past it then
        // ends the loop.
        size_t length = end ? size_t(end - line) : report.length - at;
        if (length >= 4 && memcmp(line, "UUID", 4) == 0) {
            found = true;
            // Copies byte by byte and skips the marker wherever it occurs: "UUID: 12AB" has 10
            // bytes, the first 6 are skipped and "12AB" remains.
            for (size_t i = 0; i < length;) {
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
    if (!reporter.form.bytes || !reporter.connection)
        return;
    VeImmediateCrashHandler::FormField fields[] = {
        { "comment", VeImmediateCrashHandler::FormField::kText, "immediate reporter", 0 },
        { "email", VeImmediateCrashHandler::FormField::kText, email, 0 },
        { "report", VeImmediateCrashHandler::FormField::kText, report.bytes ? report.bytes : "", 0 },
    };
    VeImmediateCrashHandler::generateFormData(fields, 3, VeImmediateCrashHandler::kBoundary, &reporter.form);
    (void)!write(2, "[CrashHandler] sending crash report.\n", 37);
    size_t responseLength = 0;
    long status = 0;
    int32_t result = reporter.connection->send("POST", reporter.form.bytes, reporter.form.length,
        reporter.response.bytes, reporter.response.capacity, &responseLength, &status);
    // A failed exchange prints a length of 0, so leftover buffer bytes do not reach the console.
    consoleText("sent, server response: ", reporter.response.bytes, result == 0 ? responseLength : 0, ".");
}

void installServiceCrashReporterHook()
{
    // The bundle identifier serves as the product name and the system version as the build. The
    // log callback is stored before the handlers are set, so even the first crash can include the
    // log.
    KTAgentServiceApp::setCrashHandlerInstaller(
        [](const char* bundleID, const char* version, const char* osVersion, void (*extraLog)(VMutableString*)) {
            state().serviceExtraLog = extraLog;
            setCrashExtraLogCallback(appendServiceLog);
            (void)installCrashHandlerWithAppInfo(bundleID, version, osVersion);
        });
}
