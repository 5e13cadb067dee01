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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class FailureWatcher : public VObject {
    V_OBJECT(FailureWatcher, VObject)
public:
    void failed(VSmartPtr<KTPServer>, int32_t) { ++count; }
    std::atomic<int> count { 0 };
};

// A loopback port that nothing listens on: the one listed local service, so
// that a relay the body asks for is started and fails to connect, rather
// than reaching a service of the machine.
uint16_t closedPort()
{
    int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(descriptor);
    return ntohs(address.sin_port);
}

uint16_t servicePort = 0;

void appendCompactRecord(std::vector<uint8_t>* out, uint16_t type, const uint8_t* body, size_t length)
{
    uint8_t head[4] = { uint8_t(type), uint8_t(type >> 8), uint8_t(length), uint8_t(length >> 8) };
    out->insert(out->end(), head, head + 4);
    out->insert(out->end(), body, body + length);
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    consoleVerbosity.store(0);
    for (const char* module : { "KTPServer", "KTPTransportSrc", "KTPTransportDest", "KTPMultichnlWrt", "VIOLoop",
             "KTPRelayServer", "VIORelay", "VSocketDispatcherVirtual", "KTPServerUserProxy", "VSocketPosix",
             "ThreadPosix" })
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
    servicePort = closedPort();
    return 0;
}

// The body of one start-relay record (2) or open-channel record (50), as a
// peer of an authenticated, encrypted session sends it to the agent's user
// server (mode 0) or the service (modes 1 and 2), after a hello in the
// compact framing. The first byte picks the record and the mode; bytes 1 and
// 2, when the body asks for a relay, name the listed service's port. The
// server handles the body and fails at most once, at the latest at the end
// of the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static VSmartPtr<VRunLoop> loop = VRunLoop::create();
    const uint16_t type = (data[0] & 1) ? 50 : 2;
    const int32_t mode = (data[0] >> 1) % 3;
    std::vector<uint8_t> body(data + 1, data + size);
    if (body.size() > 0xffff)
        body.resize(0xffff);
    // A relay body whose port bytes are 0xffff names the listed service.
    if (type == 2 && body.size() >= 4 && body[2] == 0xff && body[3] == 0xff) {
        body[2] = uint8_t(servicePort);
        body[3] = uint8_t(servicePort >> 8);
    }
    std::vector<uint8_t> stream;
    static const char hello[] = "KTP001.002.000";
    appendCompactRecord(&stream, 0, reinterpret_cast<const uint8_t*>(hello), sizeof(hello));
    appendCompactRecord(&stream, type, body.data(), body.size());

    VSmartPtr<VDataInputStream> input = VDataInputStream::inputStreamWithBytes(stream.data(), stream.size());
    VSmartPtr<VDataOutputStream> output = VDataOutputStream::outputStreamWithData(VMutableData::data());
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    params->setLocalServicePorts({ servicePort });
    static const uint8_t key[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    if (data[0] & 0x80)
        params->setKey(VData::dataWithBytes(key, sizeof(key)));
    VSmartPtr<KTPServer> server = newObject<KTPServer>(loop, input, output, nullptr, params, mode);
    server->setAuthenticatedForTesting(true);
    server->setEncryptedForTesting(true);
    VSmartPtr<FailureWatcher> watcher = newObject<FailureWatcher>();
    server->failed.addMemberListener(watcher.get(), &FailureWatcher::failed);
    server->start();
    // An accepted relay keeps the session; the wait is bounded.
    (void)vfuzz::turnUntil(loop.get(), [&] { return watcher->count.load() != 0; }, 1.0);
    server->stop();
    server = nullptr;
    // A failure the stop let through still reaches the count before the
    // server and its threads are gone, which is also when the input ends.
    if (!vfuzz::turnUntilGone(loop.get(), "KTPServer", 10.0)) {
        fprintf(stderr, "a server outlived its input\n");
        abort();
    }
    if (watcher->count.load() > 1)
        abort();
    return 0;
}
