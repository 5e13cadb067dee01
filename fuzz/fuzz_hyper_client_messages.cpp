#include "fuzz/VFuzzLog.h"
#include "fuzz/VFuzzTime.h"
#include "fuzz/VFuzzInput.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/SystemConfiguration/VHostNetworkConfiguration.h"
#include "service/hyper/KTHyperConnection.h"
#include "service/hyper/KTHyperMessage.h"
#include "service/hyper/KTHyperSettings.h"
#include "service/hyper/KTHyperUDP.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

VSmartPtr<VRunLoop> loop;
// The tunnel's TCP entry: it takes the connection and never answers, so the
// connection waits on it while the scripted messages come in.
VSmartPtr<VServerSocket> tunnel;

void turn()
{
    (void)loop->runWithTimeout(0.0002);
    while (VHostMainThread::runPending())
        continue;
}

VSmartPtr<VString> text(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

// Every address a candidate names is the loopback one: the connection's
// hellos, connects and punches go to this machine only.
const char* const kCandidateForms[] = { "udp://127.0.0.1:%u", "tcp://127.0.0.1:%u", "udp://127.0.0.1:%u?type=local",
    "udp://[::1]:%u", "udp://localhost:%u", "udp://127.0.0.1", "tcp://127.0.0.1:%ux", "ws://127.0.0.1:%u" };

VSmartPtr<VArray> candidatesFrom(vfuzz::Input* input)
{
    VSmartPtr<VMutableArray> candidates = VMutableArray::array();
    for (uint8_t count = input->byte() % 8; count > 0; --count) {
        const char* form = kCandidateForms[input->byte() % (sizeof(kCandidateForms) / sizeof(kCandidateForms[0]))];
        char value[64];
        snprintf(value, sizeof(value), form, unsigned(input->u16()));
        candidates->addObject(text(value));
    }
    return candidates;
}

VSmartPtr<KTHyperMessage> peerInfo(vfuzz::Input* input)
{
    const uint8_t flags = input->byte();
    VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
    char version[16];
    snprintf(version, sizeof(version), "%u.%u", unsigned(input->byte() % 3), unsigned(input->byte() % 4));
    record->setObjectForKey(text(version), VSTR("hyperversion"));
    record->setObjectForKey(VSTR("M-SRV"), VSTR("machineuid"));
    if (flags & 1) {
        VSmartPtr<VMutableArray> protocols = VMutableArray::array();
        protocols->addObject((flags & 2) ? VSTR("vudp") : VSTR("udt"));
        record->setObjectForKey(protocols, VSTR("udp_protocols"));
    }
    if (flags & 4)
        record->setObjectForKey(VArray::arrayWithObject(VSTR("aes")), VSTR("crypt_methods"));
    if (flags & 8)
        record->setObjectForKey(VSTR("127.0.0.1"), VSTR("internal_ip"));
    VSmartPtr<VMutableDictionary> payload = VMutableDictionary::dictionary();
    payload->setObjectForKey(record, VSTR("peerinfo"));
    if (flags & 16) {
        payload->setObjectForKey(VSTR("127.0.0.1"), VSTR("external_ip"));
        payload->setIntegerForKey(int64_t(input->u16()) - ((flags & 32) ? 70000 : 0), VSTR("external_port"));
    }
    return KTHyperMessage::response(VSTR("peerinfo"), payload);
}

// A discovery reply of one of the tunnel's UDP entries: the mapped address
// is the loopback one, the port the input's.
void discoveryReply(KTHyperConnection* connection, vfuzz::Input* input)
{
    const uint8_t who = input->byte();
    const uint16_t port = input->u16();
    const VSmartPtr<KTHyperUDP>& udp = connection->udpDiscovery();
    if (!udp || !udp->localEndpoint())
        return;
    const std::vector<VSmartPtr<VSocketEndpoint>>& targets = udp->resolvedTargets();
    if (targets.empty())
        return;
    VSmartPtr<VMutableDictionary> reply = VMutableDictionary::dictionary();
    reply->setObjectForKey(VSTR("127.0.0.1"), VSTR("ip_address"));
    // Bit 7: the port the socket itself is bound to (no NAT).
    reply->setIntegerForKey((who & 0x80) ? udp->localEndpoint()->port() : port, VSTR("port"));
    reply->setObjectForKey(VSTR("session"), VSTR("session"));
    reply->setObjectForKey(VNumber::numberWithDouble(1.0), VSTR("ts"));
    VSmartPtr<VMutableData> bytes = VPropertyListWriter::dataWithPropertyList(reply.get());
    if (bytes)
        udp->receiveDatagram(targets[who % targets.size()], bytes->bytes(), bytes->length());
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    consoleVerbosity.store(getenv("KT_FUZZ_VERBOSE") ? 9 : 0);
    loop = VRunLoop::create();
    vfuzz::useDeferredClock();
    // Every start lists the interfaces the machine's network configuration
    // knows; one snapshot of it, read here, answers them all, since it does
    // not change within a run.
    VHostNetworkConfiguration::setForTesting(VHostNetworkConfiguration::open("fuzz_hyper_client_messages"));
    tunnel = VServerSocket::createBound(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0), false);
    if (!tunnel || tunnel->listen(64).m_code != 0)
        abort();
    return 0;
}

// The viewer's side of a connection (the client role) against a scripted
// tunnel peer: the agent's messages as the tunnel relays them (peer
// information, candidates, the answers to start-tunnel and p2p, or a raw
// property list) between the discovery replies of the tunnel's UDP entries,
// with the loop turning after each. Every address the script names is the
// loopback one.
//
// Input: [settings] then steps [op]...: op 0 peerinfo, 1 starttunnel, 2
// candidates, 3 p2p, 4 a discovery reply, 5 a raw message ([u16 length]
// [binary property list]; candidates by this way are dropped). Settings
// bits: 0 UDP, 1 NAT punch, 2 local TCP, 3 a key.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    vfuzz::Input input { data, size };
    const uint8_t flags = input.byte();
    static const uint8_t key[16] = { 7 };
    VSmartPtr<KTHyperSettings> settings = newObject<KTHyperSettings>();
    settings->udpEnabled = flags & 1;
    settings->natPunchEnabled = flags & 2;
    settings->localTCPEnabled = flags & 4;
    if (flags & 8)
        settings->cryptKey = VData::dataWithBytes(key, sizeof(key));
    // The two UDP entries are closed loopback ports: discovery is answered
    // by the script alone.
    VSmartPtr<VMutableArray> entries = VMutableArray::array();
    entries->addObject(VString::stringWithFormat(VSTR("tcp://127.0.0.1:%d"), int(tunnel->localEndpoint()->port())));
    entries->addObject(VSTR("udp://127.0.0.1:2"));
    entries->addObject(VSTR("udp://127.0.0.1:3"));
    VSmartPtr<VMutableArray> tunnels = VMutableArray::array();
    tunnels->addObject(VMutableDictionary::dictionaryWithObject(entries, VSTR("entries")));
    VSmartPtr<KTHyperConnection> connection = newObject<KTHyperConnection>(
        VSTR("tok"), tunnels, VSTR("session"), VSTR("VIEWER-1"), VSTR("M-SRV"), settings, nullptr);
    // The punch's path is the same over a few ports as over the whole range,
    // which would cost a hundred milliseconds of datagrams each time.
    connection->setNATPunchPortsForTesting(KTHyperConnection::kPunchFirstPort, 8);
    if (connection->start(loop).m_code != 0)
        abort();
    turn();

    for (int steps = 0; !input.empty() && steps < 32 && !connection->isStopped(); ++steps) {
        VSmartPtr<KTHyperMessage> message;
        switch (input.byte() % 6) {
        case 0:
            message = peerInfo(&input);
            break;
        case 1:
            message = KTHyperMessage::response(VSTR("starttunnel"), VDictionary::dictionary());
            break;
        case 2: {
            VSmartPtr<VMutableDictionary> payload = VMutableDictionary::dictionary();
            payload->setObjectForKey(candidatesFrom(&input), VSTR("candidates"));
            const uint8_t nat = input.byte();
            if (nat & 0x80)
                payload->setIntegerForKey(nat % 8, VSTR("nat"));
            message = KTHyperMessage::response(VSTR("candidates"), payload);
            break;
        }
        case 3: {
            VSmartPtr<VMutableDictionary> payload = VMutableDictionary::dictionary();
            const uint8_t protocol = input.byte() % 3;
            if (protocol)
                payload->setObjectForKey(protocol == 1 ? VSTR("vudp") : VSTR("udt"), VSTR("udp_protocol"));
            message = KTHyperMessage::response(VSTR("p2p"), payload);
            break;
        }
        case 4:
            discoveryReply(connection.get(), &input);
            break;
        default: {
            std::vector<uint8_t> bytes = input.take(input.u16());
            VSmartPtr<VObject> root = VPropertyList::propertyListWithBytes(bytes.data(), bytes.size());
            message = KTHyperMessage::fromDictionary(vCast<VDictionary>(root.get()));
            if (message && message->name() && message->name()->compareCString("candidates") == 0)
                message = nullptr;
            break;
        }
        }
        if (message)
            connection->handleMessageAsClient(message, nullptr);
        turn();
    }
    (void)connection->tunnelInfo();
    connection->stop();
    connection = nullptr;
    // The tunnel's side of the connection goes with the input.
    for (;;) {
        VSmartPtr<VSocket> accepted;
        if (tunnel->accept(&accepted).m_code != 0 || !accepted)
            break;
        accepted->cancel();
    }
    // Name look-ups run on threads of their own and hand their answer to the
    // loop: none may finish during a later input.
    for (int turns = 0; VObject::liveObjectCount("VSocketAddressResolverPosix") > 0 || turns < 2; ++turns)
        turn();
    vfuzz::runDeferred();
    return 0;
}
