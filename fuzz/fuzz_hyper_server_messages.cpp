#include "fuzz/VFuzzLog.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"
#include "host/SystemConfiguration/VHostNetworkConfiguration.h"
#include "service/hyper/KTHyperConnection.h"
#include "service/hyper/KTHyperMessage.h"
#include "service/hyper/KTHyperSettings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    consoleVerbosity.store(0);
    // Every start lists the interfaces the machine's network configuration
    // knows; one snapshot of it, read here, answers them all, since it does
    // not change within a run.
    VHostNetworkConfiguration::setForTesting(VHostNetworkConfiguration::open("fuzz_hyper_server_messages"));
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    for (const char* module : { "KTHyperConn", "KTHyperProto", "KTHyperUDP", "KTHyperP2P", "VIOLoop" })
        logger->muteModule(VString::stringWithCString(module));
    return 0;
}

// Tunnel-server messages into the server role's handler. The first byte
// sets the options (UDP on or off, a key or none); then each message is a
// two-byte little-endian length and a binary property list. The connection
// is started towards tunnels that never answer (the loop is not run), so
// only the handler's own decisions run; no entry point is opened.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    static VSmartPtr<VRunLoop>& loop = *new VSmartPtr<VRunLoop>(VRunLoop::create());
    static const uint8_t key[16] = { 1 };
    VSmartPtr<KTHyperSettings> settings = newObject<KTHyperSettings>();
    settings->udpEnabled = data[0] & 1;
    settings->localTCPEnabled = false;
    if (data[0] & 2)
        settings->cryptKey = VData::dataWithBytes(key, sizeof(key));
    VSmartPtr<VMutableArray> entries = VMutableArray::array();
    entries->addObject(VSTR("tcp://127.0.0.1:1"));
    entries->addObject(VSTR("udp://127.0.0.1:2"));
    entries->addObject(VSTR("udp://127.0.0.1:3"));
    VSmartPtr<VMutableArray> tunnels = VMutableArray::array();
    tunnels->addObject(VMutableDictionary::dictionaryWithObject(entries, VSTR("entries")));
    VSmartPtr<KTHyperConnection> connection = newObject<KTHyperConnection>(
        VSTR("tok"), tunnels, VSTR("session"), VSTR("M-SRV"), nullptr, settings, nullptr);
    if (connection->start(loop).m_code != 0)
        abort();
    size_t offset = 1;
    while (offset + 2 <= size) {
        size_t length = size_t(data[offset]) | size_t(data[offset + 1]) << 8;
        offset += 2;
        if (length > size - offset)
            length = size - offset;
        VSmartPtr<VObject> root = VPropertyList::propertyListWithBytes(data + offset, length);
        offset += length;
        VSmartPtr<KTHyperMessage> message = KTHyperMessage::fromDictionary(vCast<VDictionary>(root.get()));
        if (message)
            connection->handleMessageAsServer(message, nullptr);
        if (connection->mode() != KTHyperConnection::kModeUnknown)
            abort();
    }
    (void)connection->tunnelInfo();
    connection->stop();
    connection = nullptr;
    // The name lookups the connection started end before the input does:
    // each runs on a thread of its own that holds its resolver and hands its
    // answer, with the resolver, to the loop. Left running, they would finish
    // during a later input, and a leak of theirs be charged to it.
    do
        (void)loop->runWithTimeout(0.0005);
    while (VObject::liveObjectCount("VSocketAddressResolverPosix") > 0);
    return 0;
}
