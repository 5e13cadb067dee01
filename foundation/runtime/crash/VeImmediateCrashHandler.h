#pragma once

#include "foundation/runtime/crash/VCrashReport.h"

#include <cstddef>
#include <memory>
#include <string>

class VHostURLConnection;

// The immediate crash reporter: when the program dies of a fatal signal or of
// an uncaught exception it writes a crash report and posts it at once, still
// inside the dying process, to the report endpoint as a multipart form, and
// the process exits with status 1. Nothing is written to disk and nothing is
// retried.
//
// One shared handler, made on first use and never released. Its setup runs
// on the main thread before any crash and reserves everything the crash path
// needs: the report and form buffers, the alternate signal stack, the
// prepared connection. The crash path itself runs on the thread that
// received the signal; an alarm with its default action, set on entry,
// bounds it, so that a lock held at the moment of the crash (the
// allocator's, the resolver's) cannot keep the process alive. A second fatal
// signal while the report is written ends the process by the default
// action. The "[CrashHandler]" lines go to the system log.
class VeImmediateCrashHandler {
public:
    static constexpr const char* kBoundary = "0xKhTmLbOuNdArY";
    static constexpr size_t kReportCapacity = 2 * 1024 * 1024;
    // The seconds the crash path may take before the alarm ends the process.
    static constexpr unsigned kCrashPathSeconds = 60;

    static VeImmediateCrashHandler* sharedInstance();

    // Stores the URL, sets the report's bundle and system version, and
    // installs the signal and uncaught-exception handlers.
    void setupCrashHandlerWithFacilityURL(const std::string& url);
    void setExtraLogsGenerator(VCrashReporterExtraLogFunction function);

    // An alternate signal stack, then the handlers of the six fatal signals
    // in order, stopping at the first failure.
    bool registerHandlerWithCallback();
    bool registerHandlerForSignal(int signal);

    // One form field: a text, a number, or a value of another kind (which
    // writes only its boundary line; its text names its class).
    struct FormField {
        enum Kind { kText, kNumber, kOther };
        const char* name;
        Kind kind;
        const char* text;
        int64_t number;
    };
    // The multipart body of the fields into the buffer; an empty body without
    // fields or boundary. Async-signal-safe.
    static void generateFormData(const FormField* fields, size_t count, const char* boundary, VCrashReportText* body);

    // Builds the form of the report and posts it; the response is only logged.
    void sendCrashReport(const VCrashReportText& report);

    // The report buffer the crash path writes into.
    VCrashReportText& reportText() { return m_report; }

private:
    VeImmediateCrashHandler() = default;

    std::string m_reportFacilityURL;
    std::unique_ptr<VHostURLConnection> m_connection;
    VCrashReportText m_report;
    VCrashReportText m_form;
    VCrashReportText m_response;
    void* m_alternateStack = nullptr;
    size_t m_alternateStackSize = 0;
};
