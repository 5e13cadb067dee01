#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/runtime/crypto/VAESCryptorECB.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"
#include "fuzz/VFuzzPlist.h"
#include "service/hyper/KTHyperP2P.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    for (const char* module : { "KTHyperP2P", "VIOLoop" })
        logger->muteModule(VString::stringWithCString(module));
    return 0;
}

// The first byte picks plain hellos or AES frames (a fixed key); the rest
// is one datagram, decoded and then handed to the hello handler. A frame
// this side writes itself must decode to the same hello, where the two can
// be compared.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    static const uint8_t key[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    VSmartPtr<VRunLoop> loop = VRunLoop::create();
    VSmartPtr<VAESCryptorECB> cryptor = (data[0] & 1) ? VAESCryptorECB::create(key, 128) : nullptr;
    VSmartPtr<KTHyperP2P> p2p = newObject<KTHyperP2P>(loop, VSTR("tok"), nullptr, VSTR("UID-A"), VSTR("UID-B"),
        cryptor, VAESCryptorECB::kBlockSize);
    VSmartPtr<VDictionary> hello = p2p->decodeDatagram(data + 1, size - 1);
    if (hello) {
        VSmartPtr<VMutableData> again = p2p->encodeHello(hello.get());
        VSmartPtr<VDictionary> back = again ? p2p->decodeDatagram(again->bytes(), again->length()) : nullptr;
        if (!back || (vfuzz::comparesWhole(hello.get()) && !back->isEqual(hello.get())))
            abort();
    }
    VSmartPtr<VSocketEndpoint> sender = VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 4000);
    p2p->receiveDatagram(sender, data + 1, size - 1);
    p2p->stop();
    return 0;
}
