/*
 * Times log calls that reach a file and log calls dropped by their level, for VLogger and for
 * spdlog. The file benchmarks run on 8 threads that share one logger, which thread 0 sets up
 * before the timed loop. The filtered ones run on one thread with a logger of their own, whose
 * level refuses the message. Loggers live in statics, so repeated runs of a benchmark reuse them
 * and their files.
 */
#include "foundation/base/VLogMessage.h"
#include "foundation/system/VLogger.h"
#include "foundation/system/VLoggerOutput.h"
#include "foundation/text/VString.h"
#include "host/base/VHostSettings.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <unistd.h>

// The logger writing lines to a file from 8 threads, and the cost of a call
// that no output takes, beside spdlog. Our file output hands each line to the
// file in one write; spdlog buffers lines in the C library unless it is told
// to flush each one, so both forms of it are measured.

namespace {

constexpr int kThreads = 8;
constexpr int64_t kLinesPerThread = 100000;

std::string logPath(const char* name)
{
    return VHostSettings::root() + "/bench-logger-" + name + ".log";
}

// The shared logger with nothing but one file output at the given level, with
// the head that the product's log files have (date, time, thread, module).
void installFileOutput(const char* name, int32_t level)
{
    static bool installed = false;
    // The benchmark function can be entered more than once, and a second output on the shared
    // logger would write each line twice.
    if (installed)
        return;
    installed = true;
    std::string path = logPath(name);
    // Removed before the output opens it, so lines of an earlier process do not count towards the
    // file.
    unlink(path.c_str());
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    logger->setDebugOutput(nullptr);
    logger->setMemoryLogLines(0);
    logger->setOSLogLevel(0);
    VSmartPtr<VLoggerOutputStream> output =
        VLoggerOutputStream::outputWithFile(level, VString::stringWithUTF8String(path.c_str()));
    output->m_date = true;
    output->m_threadId = true;
    output->m_module = true;
    output->m_object = false;
    (void)logger->addOutput(output);
}

std::shared_ptr<spdlog::logger> spdlogFileLogger(const char* name, bool flushEachLine, spdlog::level::level_enum level)
{
    std::string path = logPath(name);
    unlink(path.c_str());
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    auto logger = std::make_shared<spdlog::logger>("VSocketPosix", sink);
    // The same head as ours, with the logger name in the module's place: "VSocketPosix" has 12
    // characters and is padded on the right to 16.
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %t [%-16n] %v");
    logger->set_level(level);
    if (flushEachLine)
        logger->flush_on(spdlog::level::trace);
    return logger;
}

void fileOurs(benchmark::State& state)
{
    // The other threads wait at the start of the timed loop until all have arrived, so the output
    // is in place before the first line is logged.
    if (state.thread_index() == 0)
        installFileOutput("ours", 3);
    int64_t value = 0;
    for (auto _ : state) {
        ++value;
        logMessage("VSocketPosix", nullptr, 3, "read %d bytes from %s", int(value), "10.0.0.7:5938");
    }
    state.SetItemsProcessed(state.iterations());
}

void fileSpdlog(benchmark::State& state, bool flushEachLine)
{
    static std::shared_ptr<spdlog::logger> buffered;
    static std::shared_ptr<spdlog::logger> flushed;
    // A reference, not a copy: threads other than 0 may get here while the static is still empty
    // and must see the logger that thread 0 stores.
    std::shared_ptr<spdlog::logger>& logger = flushEachLine ? flushed : buffered;
    if (state.thread_index() == 0 && !logger)
        logger = spdlogFileLogger(flushEachLine ? "spdlog-flushed" : "spdlog", flushEachLine, spdlog::level::trace);
    int64_t value = 0;
    for (auto _ : state) {
        ++value;
        logger->debug("read {} bytes from {}", int(value), "10.0.0.7:5938");
    }
    state.SetItemsProcessed(state.iterations());
}

void filteredOurs(benchmark::State& state)
{
    static VSmartPtr<VLogger> logger;
    if (!logger) {
        // A separate logger, because the shared one may already have an output that takes level 3;
        // this one's output stops at level 1.
        logger = VLogger::create();
        logger->setDebugOutput(nullptr);
        logger->setMemoryLogLines(0);
        logger->setOSLogLevel(0);
        std::string path = logPath("filtered");
        (void)logger->addOutput(VLoggerOutputStream::outputWithFile(1, VString::stringWithUTF8String(path.c_str())));
    }
    int64_t value = 0;
    for (auto _ : state) {
        ++value;
        logger->log(3, "VSocketPosix", nullptr, "read %d bytes from %s", int(value), "10.0.0.7:5938");
    }
}

void filteredSpdlog(benchmark::State& state)
{
    // Debug is below warn, so the call returns before it formats anything.
    static std::shared_ptr<spdlog::logger> logger = spdlogFileLogger("spdlog-filtered", false, spdlog::level::warn);
    int64_t value = 0;
    for (auto _ : state) {
        ++value;
        logger->debug("read {} bytes from {}", int(value), "10.0.0.7:5938");
    }
}

}

// The count is per thread: 8 times 100,000 gives 800,000 lines a run, the same for each file
// benchmark.
BENCHMARK(fileOurs)->Name("LoggerFile8Threads:ours")->Threads(kThreads)->Iterations(kLinesPerThread)->UseRealTime();
BENCHMARK_CAPTURE(fileSpdlog, buffered, false)
    ->Name("LoggerFile8Threads:spdlog")
    ->Threads(kThreads)
    ->Iterations(kLinesPerThread)
    ->UseRealTime();
BENCHMARK_CAPTURE(fileSpdlog, flushed, true)
    ->Name("LoggerFile8Threads:spdlog-flush-each-line")
    ->Threads(kThreads)
    ->Iterations(kLinesPerThread)
    ->UseRealTime();
BENCHMARK(filteredOurs)->Name("LoggerFilteredOut:ours");
BENCHMARK(filteredSpdlog)->Name("LoggerFilteredOut:spdlog");
