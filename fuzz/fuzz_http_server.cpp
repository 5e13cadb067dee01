#include "fuzz/VFuzzLog.h"
#include "fuzz/VFuzzLoop.h"
#include "foundation/modules/HTTPProto/VHTTPAsyncServer.h"

#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Reads what an upgraded connection's frames carry, without waiting.
class FrameDrain : public VObject {
    V_OBJECT(FrameDrain, VObject)
public:
    void opened(VSmartPtr<VHTTPAsyncServer>, VSmartPtr<VHTTPRequest>, VSmartPtr<VWebSocketInputStream> input,
        VSmartPtr<VWebSocketOutputStream> output)
    {
        uint8_t buffer[4096];
        for (int i = 0; i < 64; ++i) {
            uint64_t got = 0;
            VResult result = input->read(buffer, sizeof buffer, &got);
            if (result < 0 && result.m_code != kVResultWebSocketControl && result.m_code != kVResultWebSocketText)
                break;
        }
        output->close();
    }
};

struct Harness {
    VSmartPtr<VRunLoop> loop = VRunLoop::create();
    VSmartPtr<VServerSocket> listener
        = VServerSocket::createBound(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0), true);
    VSmartPtr<VHTTPAsyncServer> server;
    VSmartPtr<FrameDrain> drain = newObject<FrameDrain>();
    int64_t now = 1000000000;
    int port = 0;

    Harness()
    {
        if (VSmartPtr<VLogger> logger = VLogger::sharedLogger()) {
            logger->muteModule(VSTR("HTTPServer"));
            logger->muteModule(VSTR("VHTTPMessageInputStream"));
        }
        if (!listener || listener->listen(16) < 0)
            abort();
        port = int(listener->localEndpoint()->port());
        server = newObject<VHTTPAsyncServer>(VMutableArray::arrayWithObject(listener.get()));
        server->setClockForTesting([this] { return now; });
        server->setRequestHandler([](VHTTPAsyncServer*, const VSmartPtr<VHTTPRequest>& request) {
            return request->body() && request->body()->length() == 3
                ? VSmartPtr<VHTTPResponse>()
                : VHTTPResponse::responseWithText(VSTR("ok"));
        });
        server->webSocketOpened.addMemberListener(drain.get(), &FrameDrain::opened);
        server->start(loop);
    }
};

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    return 0;
}

// Request bytes as a client sends them: head, body, upgrade and frames
// through the server's reads, dispatch and upgrade; whatever the bytes, the
// connection ends (answered, dropped or swept) and nothing leaks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness* harness = new Harness();
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(harness->port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connect under load is retried while the server's loop runs;
    // a listener that stays gone is a finding.
    int attempts = 0;
    while (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (++attempts == 200)
            abort();
        close(client);
        (void)harness->loop->runWithTimeout(0.005);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(client, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    shutdown(client, SHUT_WR);
    fcntl(client, F_SETFL, O_NONBLOCK);
    char buffer[65536];
    // The server answers and closes, or waits for the rest of a request
    // that never comes; either way the answer is in by 40 ms.
    (void)vfuzz::turnUntil(harness->loop.get(), [&] {
        ssize_t n = recv(client, buffer, sizeof buffer, 0);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }, 0.04);
    // A connection left waiting (a bad request) goes with the next sweep.
    harness->now += 61000000;
    harness->server->sweep();
    (void)harness->loop->runWithTimeout(0.001);
    close(client);
    if (harness->server->connectionCount() != 0)
        abort();
    return 0;
}
