// Reading a 7 MiB PNG off the X11 clipboard of a private Xvfb, which xclip
// owns: through the pasteboard helper (targets, then the image in INCR
// pieces) beside xclip -o reading the same selection.
#include "Engine/KTP/Modules/Clipboard/KTPasteboardHelper.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "host/Pasteboard/VHostPasteboard.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestXvfb.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>

namespace {

// 7340032 bytes. Both benchmarks compare the length they read with it, so a short read counts as
// an error rather than as a fast run, and both use it for the throughput.
constexpr size_t kImageLength = 7 * 1048576;

void readThroughHelper(benchmark::State& state)
{
    // One helper serves all iterations, so creating it is not timed. Each iteration asks for the
    // whole pasteboard again.
    VSmartPtr<KTPasteboardHelper> helper = newObject<KTPasteboardHelper>();
    for (auto _ : state) {
        VSmartPtr<VMutableDictionary> read = helper->readGeneralPasteboard();
        VSmartPtr<VDictionary> png = read->dictionaryForKey(VSTR("public.png"));
        VSmartPtr<VData> data = png ? png->dataForKey(VSTR("data")) : nullptr;
        if (!data || data->length() != kImageLength)
            state.SkipWithError("no image");
        benchmark::DoNotOptimize(data);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kImageLength));
}

void readThroughXclip(benchmark::State& state)
{
    for (auto _ : state) {
        std::string output;
        // Starting the xclip process and collecting its output are part of the time measured here.
        if (runTestCommand({ "xclip", "-selection", "clipboard", "-o", "-t", "image/png" }, &output) != 0
            || output.size() != kImageLength)
            state.SkipWithError("no image");
        benchmark::DoNotOptimize(output);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kImageLength));
}

}

BENCHMARK(readThroughHelper)->Name("ReadPNG7MiB:KTPasteboardHelper")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(readThroughXclip)->Name("ReadPNG7MiB:xclip")->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    VTestXvfb xvfb;
    if (!xvfb.running())
        return 1;
    std::string image(kImageLength, 0);
    // The bytes form a pattern, not a real PNG; just the type name given to xclip says so. For i =
    // 7 the value is 917 + 1 = 918, cut to 150.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = char((i * 131 + i / 7) & 0xff);
    std::string path = writeTestFile("bench.png", image);
    std::vector<std::string> arguments = { "xclip", "-selection", "clipboard", "-i", "-t", "image/png", path };
    std::vector<char*> argv2;
    // argv2 points into the strings of arguments, so that vector must stay unchanged until the
    // spawn has returned.
    for (std::string& argument : arguments)
        argv2.push_back(argument.data());
    argv2.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xclip", &actions, nullptr, argv2.data(), environ) != 0)
        return 1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // xclip -i serves the selection from a background process, so this wait ends when the
    // foreground process exits, not when the selection is given up.
    waitpid(pid, &status, 0);
    VHostPasteboardBackend::setForTesting(VHostPasteboardCreateX11Backend(xvfb.name()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The backend is taken out while the Xvfb it was made for is still in scope.
    VHostPasteboardBackend::setForTesting(nullptr);
    return 0;
}
