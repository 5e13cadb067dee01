#include "Engine/KTP/FT/KTPFileServer.h"
#include "Engine/KTP/FT/KTPFileServerShare.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "host/Foundation/VHostMainThread.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Discard : public VOutputStream {
    V_OBJECT(Discard, VOutputStream)
public:
    VResult write(const void*, uint64_t) override { return 0; }
};

class Shares : public VObject, public MKTPFileShareProvider {
    V_OBJECT(Shares, VObject, MKTPFileShareProvider)
public:
    VSmartPtr<VArray> fileShares() override { return shares; }
    VSmartPtr<VArray> shares;
};

std::string g_root;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("KTPFileServer"));
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("FileManagerPosix"));
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("KTPServerModule"));
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("ThreadPosix"));
    // A fixed place, so that the seeds can name paths inside the shares.
    g_root = "/tmp/kt-fuzz-file-server";
    mkdir(g_root.c_str(), 0700);
    return 0;
}

// Whatever a viewer sends on the channel, over a share in a temporary folder
// (writable "w", read-only "r"): the module answers or fails the message, and
// stops cleanly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    mkdir((g_root + "/w").c_str(), 0755);
    mkdir((g_root + "/r").c_str(), 0755);
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    list->addObject(newObject<KTPFileServerShare>("w", g_root + "/w", 3));
    list->addObject(newObject<KTPFileServerShare>("r", g_root + "/r", 1));
    VSmartPtr<Shares> provider = newObject<Shares>();
    provider->shares = list;
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    params->setFileShareProvider(provider);
    VSmartPtr<KTPFileServer> module = newObject<KTPFileServer>();
    module->startWithChannelStream(params, newObject<Discard>());
    // The input as the channel's bytes, and as one message.
    module->onData(0, data, size);
    (void)module->handleMessage(data, size);
    module->stop();
    while (VHostMainThread::runPending())
        ;
    module = nullptr;
    nftw((g_root + "/w").c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
