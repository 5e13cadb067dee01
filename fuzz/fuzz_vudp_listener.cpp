#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketVUDP.h"
#include "foundation/net/VUDPPacket.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "fuzz/VFuzzTime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kPeers = 3;

// Plain UDP sockets that play the peers, one on each of three loopback
// addresses, so that a listener sees several parties.
struct Peers {
    int sockets[kPeers];
    int probe;

    Peers()
    {
        for (int i = 0; i < kPeers; ++i)
            sockets[i] = open(uint32_t(0x7f000002 + i));
        probe = open(0x7f000001);
    }

    static int open(uint32_t address)
    {
        int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(address);
        if (descriptor < 0 || bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            abort();
        return descriptor;
    }

    ~Peers() { close(); }
    void close()
    {
        for (int& descriptor : sockets) {
            if (descriptor >= 0)
                ::close(descriptor);
            descriptor = -1;
        }
        if (probe >= 0)
            ::close(probe);
        probe = -1;
    }

    // Throws away what the listener answered.
    void drain()
    {
        uint8_t buffer[kVUDPPacketBufferSize];
        for (int descriptor : sockets)
            while (descriptor >= 0 && recv(descriptor, buffer, sizeof buffer, 0) > 0) { }
        while (recv(probe, buffer, sizeof buffer, 0) > 0) { }
    }
};

uint16_t take16(const uint8_t*& data, size_t& size)
{
    uint16_t value = 0;
    for (int i = 0; i < 2 && size; ++i, ++data, --size)
        value = uint16_t(value << 8 | *data);
    return value;
}

// The next datagram of the input: either raw bytes or a record of any type
// written by the transport's own packet writer, so that the state machine is
// reached and not only the reader.
bool nextDatagram(const uint8_t*& data, size_t& size, int* peer, uint8_t* datagram, uint32_t* length)
{
    if (size < 2)
        return false;
    uint8_t head = *data++;
    --size;
    *peer = head % kPeers;
    if (head & 0x80) {
        uint32_t wanted = std::min<uint32_t>(*data++, uint32_t(--size));
        std::memcpy(datagram, data, wanted);
        data += wanted;
        size -= wanted;
        *length = wanted;
        return true;
    }
    VUDPPacket packet;
    packet.type = VUDPPacketType(*data++ % 11);
    --size;
    packet.seq = take16(data, size);
    packet.stamp = take16(data, size);
    packet.channel = take16(data, size);
    packet.cumSeq = take16(data, size);
    packet.echoStamp = take16(data, size);
    packet.window = uint32_t(take16(data, size)) << 4;
    std::memcpy(packet.magic, kVUDPMagic, sizeof packet.magic);
    uint32_t payload = size ? std::min<uint32_t>(*data, uint32_t(size - 1)) : 0;
    if (size) {
        ++data;
        --size;
    }
    std::memcpy(packet.payload, data, payload);
    packet.length = payload;
    data += payload;
    size -= payload;
    return packetize(packet, datagram, length) >= 0;
}

VSmartPtr<VSocketVUDP> listening()
{
    vfuzz::useDeferredClock();
    if (VSmartPtr<VLogger> logger = VLogger::sharedLogger()) {
        for (const char* module :
            { "VSocketVUDP", "VUDPReceiver", "VUDPSender", "VUDPRecvQueue", "VUDPPacket", "ThreadPosix" })
            logger->muteModule(VString::stringWithCString(module));
    }
    VSmartPtr<VSocketVUDP> listener
        = VSocketVUDP::createBound(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0));
    if (!listener || listener->listen(8) < 0)
        abort();
    return listener;
}

void sendTo(int descriptor, const uint8_t* bytes, uint32_t length, const sockaddr_in& to)
{
    (void)sendto(descriptor, bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}

// Datagrams of three parties to a listening reliable-UDP socket: connection
// requests, answers, data, fragments, acknowledgements, shifts and
// disconnects in any order and shape. The listener's receive thread handles
// them; whatever they are, the connections it makes can be taken, read and
// closed. One listener serves every input (its receive thread is started
// once): each input's parties are new sockets, so the listener meets them
// as strangers, and what they opened is taken and closed before the input
// ends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VSmartPtr<VSocketVUDP>& listener = *new VSmartPtr<VSocketVUDP>(listening());
    Peers peers;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(listener->localEndpoint()->port()));

    uint8_t datagram[kVUDPPacketBufferSize];
    uint32_t length = 0;
    int peer = 0;
    for (int count = 0; count < 64 && nextDatagram(data, size, &peer, datagram, &length); ++count)
        sendTo(peers.sockets[peer], datagram, length, to);

    // The receive thread reads the one socket in order: once the probe's
    // request is answered, every datagram before it has been handled.
    VUDPPacket request;
    request.type = VUDPPacketType::connRequest;
    request.window = kVUDPReceiveWindow;
    std::memcpy(request.magic, kVUDPMagic, sizeof request.magic);
    if (packetize(request, datagram, &length) >= 0)
        sendTo(peers.probe, datagram, length, to);
    pollfd answer { peers.probe, POLLIN, 0 };
    (void)poll(&answer, 1, 200);

    for (int taken = 0; taken < 64; ++taken) {
        VSmartPtr<VSocket> connection;
        if (listener->accept(&connection) < 0 || !connection)
            break;
        uint8_t buffer[4096];
        uint64_t got = 0;
        if (connection->waitReadable(0) >= 0)
            (void)connection->read(buffer, sizeof buffer, &got, nullptr);
        connection->cancel();
    }
    peers.drain();
    peers.close();
    // The connections' sockets linger before their last release.
    vfuzz::runDeferred();
    return 0;
}
