/*
 * Plays each input as the whole incoming stream of a service-mode server, collects the replies in
 * memory, and aborts unless exactly one failure is counted and the server object then goes away. A
 * watcher carries the count from the server's signal to the checks. One run loop serves every
 * input, so each server has to be gone before the next input starts.
 */
#include "fuzz/VFuzzLog.h"
#include "fuzz/VFuzzLoop.h"
#include "Engine/KTP/Server/KTPServer.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

class FailureWatcher : public VObject {
    V_OBJECT(FailureWatcher, VObject)
public:
    void failed(VSmartPtr<KTPServer>, int32_t) { ++count; }
    std::atomic<int> count { 0 };
};

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    consoleVerbosity.store(0);
    for (const char* module : { "KTPServer", "KTPTransportSrc", "KTPTransportDest", "KTPMultichnlWrt", "VIOLoop" })
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
    return 0;
}

// Whatever a remote viewer sends in the direct phase, a mode-1 server ends
// with exactly one failure: the record it refused, or the end of the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VSmartPtr<VRunLoop> loop = VRunLoop::create();
    VSmartPtr<VDataInputStream> input = VDataInputStream::inputStreamWithBytes(data, size);
    VSmartPtr<VDataOutputStream> output = VDataOutputStream::outputStreamWithData(VMutableData::data());
    VSmartPtr<KTPServer> server = newObject<KTPServer>(loop, input, output, nullptr, nullptr, KTPServer::kModeService);
    VSmartPtr<FailureWatcher> watcher = newObject<FailureWatcher>();
    server->failed.addMemberListener(watcher.get(), &FailureWatcher::failed);
    server->start();
    // The wait ends at the first failure counted; reaching the limit with the count still 0
    // aborts.
    if (!vfuzz::turnUntil(loop.get(), [&] { return watcher->count.load() != 0; }, 600))
        abort();
    server->stop();
    // Read again after the stop, so that a second failure raised in the meantime, a count of 2,
    // aborts too.
    if (watcher->count.load() != 1)
        abort();
    server->failed.removeTarget(watcher.get());
    // This reference alone would keep the server alive and make the wait below run out.
    server = nullptr;
    if (!vfuzz::turnUntilGone(loop.get(), "KTPServer", 10.0)) {
        fprintf(stderr, "a server outlived its input\n");
        abort();
    }
    return 0;
}
