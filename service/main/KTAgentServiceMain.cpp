/*
 * Runs the service from its arguments to its teardown. The signal handlers only change atomics;
 * the loop on the main thread drains those counters between turns of the run loop and does the
 * printing and posting, which are not async-signal-safe work. The order matters: the log options
 * are applied before the print level is read from the console output, the handlers go in only
 * after a successful start, and the shared registry and logger are released once the inner block
 * has dropped its own references.
 */
#include "service/main/KTAgentServiceMain.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VConsole.h"
#include "foundation/base/VNotification.h"
#include "foundation/net/VIOLoop.h"
#include "foundation/net/VMainThreadQueueDrain.h"
#include "foundation/runtime/app/VApp.h"
#include "foundation/runtime/app/VCommandLine.h"
#include "foundation/system/VLogger.h"
#include "foundation/system/VLoggerOutput.h"
#include "foundation/text/VString.h"
#include "host/Foundation/NSObject.h"

#include <atomic>
#include <csignal>
#include <cstdint>

namespace {

// In seconds. The handlers do nothing to wake the run loop, so this bounds how long a recorded
// signal waits to be noticed.
constexpr double kLoopSlice = 0.5;

// The process-wide values of the entry point. The handlers touch only these
// lock-free atomics.
std::atomic<bool> gStop { false };
std::atomic<int32_t> gStoppingSignal { 0 };
std::atomic<int32_t> gSignalPrintLevel { kVLogLevelDebug };
// Signals received and not yet reported by the loop.
std::atomic<int32_t> gPendingInterrupts { 0 };
std::atomic<int32_t> gPendingTerminations { 0 };
std::atomic<int32_t> gPendingDebugRequests { 0 };

void onSIGINT(int, siginfo_t*, void*)
{
    gStoppingSignal = SIGINT;
    ++gPendingInterrupts;
    // Set after the counter, so that once the loop sees the flag, the last reportSignals also
    // finds the signal to print.
    gStop = true;
}

void onSIGTERM(int, siginfo_t*, void*)
{
    gStoppingSignal = SIGTERM;
    ++gPendingTerminations;
    gStop = true;
}

void onSIGUSR1(int, siginfo_t*, void*) { ++gPendingDebugRequests; }

void install(int signalNumber, void (*handler)(int, siginfo_t*, void*))
{
    struct sigaction action {};
    action.sa_sigaction = handler;
    // SA_SIGINFO makes the system call the three-argument sa_sigaction. SA_RESTART is not set, so
    // a blocking system call may return early with EINTR when one of these signals arrives.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

void printSignal(const char* name)
{
    if (gSignalPrintLevel.load() >= kVLogLevelDebug)
        consolePrint("%s\n", name);
}

// On the main thread: what the handlers recorded since the last call.
void reportSignals()
{
    // exchange reads and clears in one step, so a signal that lands meanwhile is kept for the next
    // call. Two SIGUSR1 before one call give two lines and two notifications.
    for (int32_t count = gPendingInterrupts.exchange(0); count > 0; --count)
        printSignal("SIGINT");
    for (int32_t count = gPendingTerminations.exchange(0); count > 0; --count)
        printSignal("SIGTERM");
    for (int32_t count = gPendingDebugRequests.exchange(0); count > 0; --count) {
        printSignal("SIGUSR1");
        VNotificationCenter::defaultCenter()->postNotificationName(VSTR("printDebugInfo"), nullptr, nullptr);
    }
}

}

int KTAgentServiceMain(int argc, char** argv)
{
    int32_t result = -1;
    {
        // The inner block ends the pool and the smart pointers before the shared objects are
        // released below.
        NSAutoreleasePool pool;
        VSmartPtr<VCommandLine> commandLine = VCommandLine::sharedInstance();
        VSmartPtr<VLogger> logger = VLogger::sharedLogger();
        if (commandLine) {
            (void)commandLine->setArguments(argc, argv);
            VCommandLine::applyLogOptions(commandLine.get(), logger.get());
        }
        // The console output that the log options set decides whether the
        // handlers print.
        VSmartPtr<VLoggerOutput> console = logger ? logger->stdErrOutput() : nullptr;
        gSignalPrintLevel = console ? console->m_level : kVLogLevelDebug;

        VSmartPtr<VApp> app = VApp::sharedInstance();
        if (!app) {
            consolePrint("Cannot find VApp instance, terminating\n");
        } else {
            VSmartPtr<VIOLoop> loop = VRunLoop::mainRunLoop().cast<VIOLoop>();
            VSmartPtr<VMainThreadQueueDrain> drain = loop ? VMainThreadQueueDrain::attach(loop) : nullptr;
            result = app->start(nullptr).m_code;
            // A negative result skips the handlers and the loop, but app->stop() below still runs.
            if (result >= 0) {
                install(SIGINT, onSIGINT);
                install(SIGTERM, onSIGTERM);
                install(SIGUSR1, onSIGUSR1);
                while (!gStop.load()) {
                    // Tested before the turn, so a termination requested during the start ends the
                    // loop without running it once.
                    if (app->isTerminationRequested())
                        break;
                    if (loop)
                        (void)loop->runWithTimeout(kLoopSlice);
                    reportSignals();
                }
                // The break above leaves before that turn's report, so signals recorded since the
                // last one are reported here.
                reportSignals();
            }
            app->stop();
            if (drain)
                drain->detach();
        }
        app = nullptr;
        logger = nullptr;
        commandLine = nullptr;
    }
    VClassFactory::releaseSharedFactory();
    VLogger::releaseSharedLogger();
    return result;
}
