/*
 * Makes listening sockets and connected pairs, over loopback TCP or a Unix socket file. A pair is
 * made by one thread: it connects a client to the listener, then accepts from the listener until
 * it meets that client. The listener is local to the pair makers, and an empty pair tells of
 * failure.
 */
#include "testing/net/VTestSockets.h"

#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VString.h"
#include "host/base/VHostSettings.h"

#include <unistd.h>

namespace {

VTestSocketPair connectTo(const VSmartPtr<VServerSocket>& listener, const VSmartPtr<VSocketEndpoint>& endpoint)
{
    VTestSocketPair pair;
    if (!listener || !endpoint)
        return pair;
    VSmartPtr<VSocket> client = VSocket::createStream(endpoint->address()->kind());
    if (!client)
        return pair;
    // Connecting before accepting does not deadlock, because the system completes the connection
    // into the listener's backlog.
    VResult result = client->connectWithTimeout(endpoint, 10.0);
    if (result < 0)
        return pair;
    // Other tests running beside this one may connect to a port they believe
    // free, which can be this listener's: only the connection from our own
    // client is taken.
    VSmartPtr<VSocketEndpoint> own = client->localEndpoint();
    VSmartPtr<VSocket> accepted;
    for (int attempt = 0; attempt < 8; ++attempt) {
        VSmartPtr<VSocket> candidate;
        if (listener->acceptWithTimeout(&candidate, 10.0) < 0)
            return pair;
        VSmartPtr<VSocketEndpoint> peer = candidate->peerEndpoint();
        // The accepted end's peer must equal the client's local endpoint. With no positive local
        // port to compare, the first connection is taken.
        if (!own || own->port() <= 0 || (peer && peer->isEqual(own.get()))) {
            accepted = candidate;
            break;
        }
        // A stranger's connection is dropped and uses up one of the eight attempts.
        candidate->cancel();
    }
    if (!accepted)
        return pair;
    pair.accepted = accepted;
    pair.connected = client;
    return pair;
}

}

std::string testSocketPath(const std::string& name)
{
    std::string path = VHostSettings::root() + "/" + name;
    // Binding to a path that exists fails, even when the socket file is left over from an ended
    // process.
    unlink(path.c_str());
    return path;
}

VSmartPtr<VServerSocket> makeLoopbackListener(int port)
{
    VSmartPtr<VServerSocket> listener
        = VServerSocket::createBound(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), port), true);
    if (!listener || listener->listen(128) < 0)
        return nullptr;
    return listener;
}

VSmartPtr<VServerSocket> makeUnixListener(const std::string& name)
{
    VSmartPtr<VString> path = VString::stringWithUTF8String(testSocketPath(name).c_str());
    VSmartPtr<VServerSocket> listener = VServerSocket::createBound(VSocketEndpoint::createUnix(path), true);
    if (!listener || listener->listen(128) < 0)
        return nullptr;
    return listener;
}

VTestSocketPair makeLoopbackTCPPair()
{
    VSmartPtr<VServerSocket> listener = makeLoopbackListener();
    // The listener is tested first because its endpoint is asked for here; connectTo turns the
    // null into an empty pair.
    return connectTo(listener, listener ? listener->localEndpoint() : nullptr);
}

VTestSocketPair makeUnixPair(const std::string& name)
{
    VSmartPtr<VServerSocket> listener = makeUnixListener(name);
    return connectTo(listener, listener ? listener->localEndpoint() : nullptr);
}
