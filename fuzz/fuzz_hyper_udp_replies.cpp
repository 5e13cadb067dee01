#include "fuzz/VFuzzLog.h"
#include "fuzz/VFuzzLoop.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"
#include "service/hyper/KTHyperUDP.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    consoleVerbosity.store(getenv("FUZZ_VERBOSE") ? 3 : 0);
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    for (const char* module : { "KTHyperUDP", "VIOLoop", "VIOUDPStream" }) if (!getenv("FUZZ_VERBOSE"))
        logger->muteModule(VString::stringWithCString(module));
    return 0;
}

// Feeds a run of discovery, bound to three loopback targets, with the
// datagrams of the input: each is one byte naming the sender (a target or a
// stranger), a one-byte length and that many bytes. Every outcome must
// leave a consistent object: at most one ending, and nothing after it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384)
        return 0;
    // One loop for every input: it answers the name resolutions.
    static VSmartPtr<VRunLoop>& loop = *new VSmartPtr<VRunLoop>(VRunLoop::create());
    VSmartPtr<VMutableArray> targets = VMutableArray::array();
    for (int port : { 1, 2, 3 })
        targets->addObject(VHostEndpoint::create(VSTR("127.0.0.1"), port));
    VSmartPtr<KTHyperUDP> udp = newObject<KTHyperUDP>(VSTR("session-1"), targets, std::vector<int64_t>(), false, 15.0);
    udp->start(loop);
    for (int i = 0; i < 2000 && !udp->localEndpoint() && !udp->isDone(); ++i)
        (void)loop->runWithTimeout(0.0005);
    if (!udp->localEndpoint())
        abort();
    VSmartPtr<VSocketEndpoint> stranger = VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 4);
    size_t offset = 0;
    while (offset + 2 <= size) {
        uint8_t who = data[offset];
        size_t length = data[offset + 1];
        offset += 2;
        if (length > size - offset)
            length = size - offset;
        const std::vector<VSmartPtr<VSocketEndpoint>>& resolved = udp->resolvedTargets();
        VSmartPtr<VSocketEndpoint> sender = who % 4 < resolved.size() ? resolved[who % 4] : stranger;
        udp->receiveDatagram(sender, data + offset, length);
        offset += length;
    }
    udp->stop();
    udp = nullptr;
    // The discovery and its resolutions are gone before the input ends, so
    // that none of them finishes during a later one.
    if (!vfuzz::turnUntil(loop.get(),
            [] {
                return VObject::liveObjectCount("KTHyperUDP") == 0
                    && VObject::liveObjectCount("VSocketAddressResolverPosix") == 0;
            },
            10.0))
        abort();
    return 0;
}
