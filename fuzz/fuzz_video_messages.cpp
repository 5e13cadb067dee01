#include "fuzz/VFuzzLog.h"
#include "fuzz/VFuzzTime.h"
#include "Engine/KTP/Modules/Video/KTPVideoServer.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "foundation/threads/VRunLoop.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/base/VConsole.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "host/CoreGraphics/fake/VHostCGDisplayConfigFake.h"
#include "host/CoreGraphics/fake/VHostCGFake.h"

#include <cstddef>
#include <cstdint>

// Arbitrary messages of the "VIDEO" channel into the video module's dispatch:
// each input is a run of [length byte][message] handed to a fresh module, on
// the in-memory display whose streams are refused (so no capture thread runs).
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    consoleVerbosity.store(0);
    for (const char* module : { "KTPVideoServer", "KTDisplayManagerMac", "KTDisplayManager", "VVideoInCGDS",
             "VVSEncoder", "VOpenH264Encoder", "VVTH264Encoder", "VVTEncoder" })
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
    static auto screen = VHostCGFake::install();
    screen->setRefuseStreams(true);
    static auto displays = VHostCGDisplayConfigFake::install();
    KTPVideoServer::setRetryWaitForTesting([](double) { });
    // The encoders a module makes linger in the class factory after their
    // last use; on the target's clock they go before the input ends.
    vfuzz::useDeferredClock();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vfuzz::DeferredScope deferred;
    VSmartPtr<KTPServerParams> serverParams = newObject<KTPServerParams>();
    serverParams->setDisableHardwareH264(true);
    serverParams->setDisableOpenCL(true);
    VSmartPtr<KTPChannelParams> params = newObject<KTPChannelParams>(serverParams, 3, nullptr, nullptr, nullptr);
    VSmartPtr<KTPVideoServer> module = newObject<KTPVideoServer>();
    if (!module->accept(3, reinterpret_cast<const uint8_t*>("VIDEO"), 5))
        __builtin_trap();
    module->start(params);
    size_t position = 0;
    for (int messages = 0; position < size && messages < 32; ++messages) {
        size_t length = data[position++];
        if (length > size - position)
            length = size - position;
        (void)module->dispatchForTesting(data + position, length);
        position += length;
    }
    module->stop();
    return 0;
}
