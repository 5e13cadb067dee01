#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"
#include "service/hyper/KTHyperConnection.h"
#include "service/hyper/KTHyperMessage.h"
#include "service/hyper/KTHyperSettings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    for (const char* module : { "KTHyperConn", "KTHyperProto", "VIOLoop" })
        logger->muteModule(VString::stringWithCString(module));
    return 0;
}

// A connection that has met its peer: started towards a tunnel that never
// answers (the loop is not run), then given a "peerinfo" that names the
// peer's machine and crypt methods, so that it holds a cryptor under the
// fixed key.
VSmartPtr<KTHyperConnection> checkingConnection(const VSmartPtr<VRunLoop>& loop)
{
    static const uint8_t key[16] = { 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6 };
    VSmartPtr<KTHyperSettings> settings = newObject<KTHyperSettings>();
    settings->cryptKey = VData::dataWithBytes(key, sizeof(key));
    settings->udpEnabled = false;
    settings->localTCPEnabled = false;
    VSmartPtr<VMutableArray> entries = VMutableArray::array();
    entries->addObject(VSTR("tcp://127.0.0.1:1"));
    VSmartPtr<VMutableArray> tunnels = VMutableArray::array();
    tunnels->addObject(VMutableDictionary::dictionaryWithObject(entries, VSTR("entries")));
    VSmartPtr<KTHyperConnection> connection = newObject<KTHyperConnection>(
        VSTR("tok"), tunnels, VSTR("session"), VSTR("M-SRV"), nullptr, settings, nullptr);
    if (connection->start(loop).m_code != 0)
        abort();
    VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
    record->setObjectForKey(VSTR("VIEWER"), VSTR("machineuid"));
    record->setObjectForKey(VArray::arrayWithObject(VSTR("aes128_cbc")), VSTR("crypt_methods"));
    VSmartPtr<VMutableDictionary> payload = VMutableDictionary::dictionary();
    payload->setObjectForKey(record, VSTR("peerinfo"));
    connection->handleMessageAsServer(KTHyperMessage::request(VSTR("peerinfo"), payload), nullptr);
    if (!connection->cryptor())
        abort();
    return connection;
}

// Arbitrary bytes as the peer's check block under the fixed key. The
// connection's own block names this computer, not the peer: it never
// passes its own check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    static VSmartPtr<VRunLoop>& loop = *new VSmartPtr<VRunLoop>(VRunLoop::create());
    static VSmartPtr<KTHyperConnection>& connection = *new VSmartPtr<KTHyperConnection>(checkingConnection(loop));
    int32_t result = connection->checkDirectStreamBlock(data, size).m_code;
    if (result != 0 && result != -1 && result != -10)
        abort();
    VSmartPtr<VMutableData> own = connection->buildDirectStreamBlock();
    if (!own || own->length() != 1024 || connection->checkDirectStreamBlock(own->bytes(), own->length()).m_code == 0)
        abort();
    return 0;
}
