/*
 * Formats a numbered log line in a loop and hands it to one of two rotating log files, so that the
 * two can be compared on equal bytes. Each file is opened by the first call to its accessor and
 * kept in a function-local static, so the 8 threads of a benchmark share one stream and contend
 * for it.
 */
#include "foundation/runtime/logfile/VOutputStreamFileRotate.h"
#include "foundation/text/VString.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The rotating log file written from 8 threads, one line per write, beside
// spdlog's rotating file sink flushing each line; both keep 5 copies of 2 MiB.

namespace {

constexpr size_t kMaxSize = 0x200000;
constexpr size_t kCopies = 5;

std::string folder()
{
    // A variable that is set but empty counts as unset and gives /tmp.
    const char* root = getenv("KT_HOST_ROOT");
    return root && *root ? root : "/tmp";
}

VOutputStreamFileRotate* ours()
{
    static VOutputStreamFileRotate* stream = [] {
        VSmartPtr<VOutputStreamFileRotate> made = newObject<VOutputStreamFileRotate>();
        std::string path = folder() + "/bench-rotate-ours.log";
        (void)made->openFile(VString::stringWithUTF8String(path.c_str()), int64_t(kMaxSize), int64_t(kCopies));
        // The holder dies when this lambda returns, so its reference goes out with the raw pointer
        // that later calls keep using.
        return made.leakReference();
    }();
    return stream;
}

spdlog::logger* theirs()
{
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(folder() + "/bench-rotate-spdlog.log",
            kMaxSize, kCopies);
        auto made = std::make_shared<spdlog::logger>("bench", sink);
        made->set_pattern("%v");
        // Trace is the lowest level, so the info lines below are flushed one by one.
        made->flush_on(spdlog::level::trace);
        return made;
    }();
    return logger.get();
}

const char kLine[] = "12:34:56.789 0000a1b2 [VRPCServer      ] accepted a client on the service socket, line %d\n";

void rotateOurs(benchmark::State& state)
{
    VOutputStreamFileRotate* stream = ours();
    // The first line takes 89 bytes and a ten-digit number makes it 98, so snprintf does not
    // truncate and its result is the true length.
    char line[160];
    int n = 0;
    for (auto _ : state) {
        int length = snprintf(line, sizeof line, kLine, n++);
        benchmark::DoNotOptimize(stream->write(line, size_t(length)));
    }
    state.SetItemsProcessed(state.iterations());
}

void rotateSpdlog(benchmark::State& state)
{
    spdlog::logger* logger = theirs();
    char line[160];
    int n = 0;
    for (auto _ : state) {
        // The same bytes: spdlog adds the line end itself.
        int length = snprintf(line, sizeof line, kLine, n++);
        logger->info(std::string_view(line, size_t(length - 1)));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(rotateOurs)->Name("RotatingFile8Threads:ours")->Threads(8)->UseRealTime()->MinTime(0.3);
BENCHMARK(rotateSpdlog)->Name("RotatingFile8Threads:spdlog")->Threads(8)->UseRealTime()->MinTime(0.3);

}
