#include "agent/tasks/KTATask.h"
#include "agent/tasks/KTATaskUnix.h"
#include "foundation/containers/VData.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// A command's output streamed through the shell task: 200 MB of zeros in
// base64 (about 270 MB of text) through "execute" to a listener that only
// counts the bytes, beside the same pipeline ending in "cat >/dev/null" run
// by bash from an argument vector. One run each; bytes per second.

namespace {

constexpr const char* kPipeline = "head -c 200M /dev/zero | base64";

class ByteCounter : public VObject {
    V_OBJECT(ByteCounter, VObject)
public:
    void onResult(VSmartPtr<KTATask>, VSmartPtr<VDictionary> result, bool finished)
    {
        VSmartPtr<VData> output = result->objectForKey(VSTR("output")).cast<VData>();
        std::lock_guard<std::mutex> guard(mutex);
        if (output)
            bytes += output->length();
        if (finished) {
            done = true;
            changed.notify_all();
        }
    }
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t bytes = 0;
    bool done = false;
};

void shellTask(benchmark::State& state)
{
    passwd* self = getpwuid(geteuid());
    std::string user = self ? self->pw_name : "root";
    uint64_t total = 0;
    for (auto _ : state) {
        VSmartPtr<KTATaskUnix> task = KTATask::taskForTag(VSTR("execute")).cast<KTATaskUnix>();
        VSmartPtr<ByteCounter> counter = newObject<ByteCounter>();
        task->resultSignal().addMemberListener(counter.get(), &ByteCounter::onResult);
        VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
        parameters->setObjectForKey(VString::stringWithUTF8String(kPipeline), VSTR("command"));
        parameters->setObjectForKey(VString::stringWithUTF8String(user.c_str()), VSTR("user"));
        task->start(parameters, KTATask::kStartTimeout);
        std::unique_lock<std::mutex> guard(counter->mutex);
        counter->changed.wait(guard, [&] { return counter->done; });
        total += counter->bytes;
        guard.unlock();
        task->joinWorker();
        task->removeResultTarget(counter.get());
    }
    state.SetBytesProcessed(int64_t(total));
}

void plainPipe(benchmark::State& state)
{
    std::string pipeline = std::string(kPipeline) + " | cat >/dev/null";
    for (auto _ : state) {
        const char* argv[] = { "/bin/bash", "-c", pipeline.c_str(), nullptr };
        pid_t child = 0;
        if (posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), nullptr) != 0) {
            state.SkipWithError("bash did not start");
            return;
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    // The same bytes pass through cat: base64's text and its line breaks
    // after every 76 characters and at the end.
    int64_t encoded = 4 * (((200LL << 20) + 2) / 3);
    state.SetBytesProcessed(int64_t(state.iterations()) * (encoded + (encoded + 75) / 76));
}

BENCHMARK(shellTask)->Name("ShellOutput:execute")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(plainPipe)->Name("ShellOutput:cat")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}
