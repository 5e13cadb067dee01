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
    for (const char* module : { "KTPServer", "KTPTransportSrc", "KTPTransportDest", "KTPMultichnlWrt", "VIOLoop",
             "KTPRelayServer", "VSocketDispatcherVirtual", "KTPServerUserProxy" })
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
    return 0;
}

// Whatever the service sends down the link, the agent's mode-0 server (in
// multichannel mode from the first byte) handles its packets, its channel
// opens and closes, its relay requests and its control packets, and fails
// at most once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VSmartPtr<VRunLoop> loop = VRunLoop::create();
    VSmartPtr<VDataInputStream> input = VDataInputStream::inputStreamWithBytes(data, size);
    VSmartPtr<VDataOutputStream> output = VDataOutputStream::outputStreamWithData(VMutableData::data());
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    params->setImmediateMultichannel(true);
    VSmartPtr<KTPServer> server = newObject<KTPServer>(loop, input, output, nullptr, params, KTPServer::kModeUserServer);
    VSmartPtr<FailureWatcher> watcher = newObject<FailureWatcher>();
    server->failed.addMemberListener(watcher.get(), &FailureWatcher::failed);
    server->start();
    // A request that pauses the reader (the virtual dispatcher) ends no
    // session by itself, so the wait is bounded.
    (void)vfuzz::turnUntil(loop.get(), [&] { return watcher->count.load() != 0; }, 1.0);
    server->stop();
    if (watcher->count.load() > 1)
        abort();
    server->failed.removeTarget(watcher.get());
    server = nullptr;
    if (!vfuzz::turnUntilGone(loop.get(), "KTPServer", 10.0)) {
        fprintf(stderr, "a server outlived its input\n");
        abort();
    }
    return 0;
}
