#pragma once

#include "foundation/runtime/crash/VCrashReport.h"

// The service's crash reporter, a set of plain functions. On a fatal signal
// (SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP) the handler writes the
// crash report into memory reserved at installation, posts it at once to the
// crash-report endpoint (a build setting) as a form of "comment", "email"
// (the report's "UUID" line, empty without one) and "report", prints a few
// "[CrashHandler]" lines on standard error and ends the process with status 1.
// Nothing is written to disk. An alarm set on entry bounds the whole path, so
// a lock held at the moment of the crash ends the process instead of hanging
// it; a second fatal signal while reporting ends it by the default action.
// Installed once, on the main thread, early in start-up.

// Keeps the product name, version and system version for the report (cut
// to 63, 15 and 9 bytes), reserves the report memory and the connection,
// and installs the handlers; true when every handler was installed.
bool installCrashHandlerWithAppInfo(const char* productName, const char* version, const char* build);
// The function whose text follows the report.
void setCrashExtraLogCallback(VCrashReporterExtraLogFunction function);
// The alternate signal stack, then the six handlers in order, stopping at
// the first failure.
bool installCrashHandler();
// Posts the report to the endpoint and waits for the answer.
// Async-signal-safe apart from the exchange itself.
void sendCrashReport(const VCrashReportText& report);
// The endpoint the reports go to.
const char* crashReportURL();
// Hands the service application object's crash-reporter set-up to these
// functions, with its log lines as the extra text.
void installServiceCrashReporterHook();
