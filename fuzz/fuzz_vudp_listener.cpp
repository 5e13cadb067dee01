#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketVUDP.h"
#include "foundation/net/VUDPPacket.h"
#include "foundation/net/VUDPSender.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "fuzz/VFuzzThreads.h"
#include "fuzz/VFuzzTime.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr int kPeers = 3;

// Besides the three, a crowd of parties each of which sends one request (and
// perhaps a disconnect after it), as many strangers at once would: enough of
// them to fill the listener's room for connections in handshake (the kept
// connection of the probe below holds one place), and, when each leaves its
// handshake, its queue of connections not yet taken. Every connection costs
// a sender thread started and joined, so most crowds are small, and one that
// fills the listener is the whole of its input: the fuzzer's mutations mostly
// grow or shift an input, so they seldom repeat its cost.
constexpr int kSmallCrowd = 4;
constexpr int kHandshakeCrowd = int(VSocketVUDP::kMaxPendingHandshakes);
constexpr int kCrowd = int(VSocketVUDP::kMaxUnaccepted) + 1;

// Plain UDP sockets that play the parties, each on a loopback address of its
// own, so that a listener sees several of them; a socket is opened when its
// party first sends.
struct Peers {
    int sockets[kPeers + kCrowd];

    Peers()
    {
        for (int& descriptor : sockets)
            descriptor = -1;
    }

    int socketOf(int party)
    {
        if (sockets[party] < 0)
            sockets[party] = open(uint32_t(0x7f000002 + party));
        return sockets[party];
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
    }

    // Throws away what the listener answered.
    void drain()
    {
        uint8_t buffer[kVUDPPacketBufferSize];
        for (int descriptor : sockets)
            while (descriptor >= 0 && recv(descriptor, buffer, sizeof buffer, 0) > 0) { }
    }
};

sockaddr_in addressOf(int descriptor)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        abort();
    return address;
}

// Waits, a second at most, until the descriptor holds no datagram: a receive
// thread reads what is pending in one pass with its receiver locked, so once
// the socket is empty the next call that takes that lock comes after every
// datagram has been handled.
void waitDrained(int descriptor)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        pollfd entry { descriptor, POLLIN, 0 };
        if (poll(&entry, 1, 0) <= 0 || !(entry.revents & POLLIN) || std::chrono::steady_clock::now() >= deadline)
            return;
        sched_yield();
    }
}

// The thread of the process that has the name, or 0 when none has; the
// first where several have.
pid_t threadNamed(const char* name)
{
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return 0;
    pid_t found = 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) {
            found = pid_t(atoi(entry->d_name));
            break;
        }
    }
    closedir(tasks);
    return found;
}

// Whether the thread sleeps in the kernel's poll, as a receive thread does
// while no datagram is pending; a thread that runs, or waits for a lock
// (futex), is not there yet.
bool threadPolls(pid_t thread)
{
    std::ifstream call("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return call >> number && (number == SYS_poll || number == SYS_ppoll);
}

// A reliable-UDP socket that connects out to the first party, as the client
// side of a tunnel does, so that the answers to a connection request
// (accepted, rejected, data before or after, a stranger's datagrams) reach
// the connecting side's handlers. Its UDP socket is the harness's own, which
// the owner may close under it, as a tunnel's owner does.
struct Client {
    VSmartPtr<VSocket> udp;
    VSmartPtr<VSocketVUDP> socket;
    sockaddr_in address {};

    explicit Client(const sockaddr_in& peer)
    {
        udp = VSocket::createBoundDatagram(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0));
        socket = VSocketVUDP::createWithSocket(udp);
        if (!udp || !socket)
            abort();
        address = addressOf(udp->nativeDescriptor());
        if (socket->connect(VSocketEndpoint::createIPv4(peer.sin_addr.s_addr, ntohs(peer.sin_port)))
            != kVResultSocketInProgress)
            abort();
    }

    // After every datagram has been sent: reads what came through, then
    // ends the socket, first closing its UDP socket underneath when asked.
    void finish(bool closeUnderneath)
    {
        waitDrained(udp->nativeDescriptor());
        int32_t state = socket->connectionState();
        if (state == VSocketVUDP::kStateConnected) {
            uint8_t buffer[4096];
            uint64_t got = 0;
            if (socket->waitReadable(0) >= 0)
                (void)socket->read(buffer, sizeof buffer, &got, nullptr);
        }
        if (closeUnderneath) {
            udp->cancel();
            // The receive thread's failed wait fails a connecting or
            // connected socket; a closed or failed one stays as it is. The
            // last datagram (a disconnect, say) may still be in hand, so
            // any end of connecting or connected ends the wait.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            for (;;) {
                state = socket->connectionState();
                if ((state != VSocketVUDP::kStateConnecting && state != VSocketVUDP::kStateConnected)
                    || std::chrono::steady_clock::now() >= deadline)
                    break;
                (void)socket->waitReadable(0.01);
            }
        }
        socket->cancel();
        socket = nullptr;
        udp = nullptr;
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
// reached and not only the reader. Its head byte says which: bit 7 raw,
// bit 6 for the connecting socket rather than the listener, bit 5 (with
// bit 6) that the connecting socket's UDP socket is closed under it at the
// end, and the low bits which party sends it.
bool nextDatagram(const uint8_t*& data, size_t& size, int* peer, uint8_t* head, uint8_t* datagram, uint32_t* length)
{
    if (size < 2)
        return false;
    *head = *data++;
    --size;
    *peer = (*head & 0x1f) % kPeers;
    if (*head & 0x80) {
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

// A crowd record of the input: a head byte for the listener (bits 7 and 6
// clear), a type byte of 0xf0 or more and a size byte: below 0xc0, or when
// the record is not the whole input, a few parties, else (by its bit 0) as
// many as fill the room for handshakes or the queue of connections not
// taken, with one more. That many parties of the crowd each send a
// connection request, then, by the type byte's bits, the same request again
// (bit 0) and a disconnect (bit 1), which lets the connection out of its
// handshake while it waits to be taken.
bool nextCrowd(const uint8_t*& data, size_t& size, bool whole, int* count, uint8_t* flags)
{
    if (size < 3 || (data[0] & 0xc0) || data[1] < 0xf0)
        return false;
    *flags = data[1];
    if (data[2] < 0xc0 || !whole || size != 3)
        *count = data[2] % kSmallCrowd + 1;
    else
        *count = data[2] & 1 ? kCrowd : kHandshakeCrowd;
    data += 3;
    size -= 3;
    return true;
}

void sendCrowd(Peers& peers, int count, uint8_t flags, const sockaddr_in& to)
{
    uint8_t request[kVUDPPacketBufferSize];
    uint8_t disconnect[kVUDPPacketBufferSize];
    uint32_t requestLength = 0;
    uint32_t disconnectLength = 0;
    VUDPPacket packet;
    packet.window = kVUDPReceiveWindow;
    std::memcpy(packet.magic, kVUDPMagic, sizeof packet.magic);
    packet.type = VUDPPacketType::connRequest;
    if (packetize(packet, request, &requestLength) < 0)
        abort();
    packet.type = VUDPPacketType::disconnect;
    if (packetize(packet, disconnect, &disconnectLength) < 0)
        abort();
    for (int party = kPeers; party < kPeers + count; ++party) {
        int descriptor = peers.socketOf(party);
        sendTo(descriptor, request, requestLength, to);
        if (flags & 0x01)
            sendTo(descriptor, request, requestLength, to);
        if (flags & 0x02)
            sendTo(descriptor, disconnect, disconnectLength, to);
    }
}

// The party whose request marks the end of an input's datagrams: the receive
// thread reads the one socket in order, so once the request is answered every
// datagram before it has been handled. Its connection is made once and kept:
// a request from a party the listener has a connection for is answered by
// that connection (accepted, or rejected once it has failed) without a new
// one, whose sender thread every input would otherwise start and join.
//
// The kept connection's sender is stopped: the answers come from the
// listener's socket, and a running sender would send keep-alives and turn
// its pool of packets over at its own pace, across the inputs. The
// listener's receive thread, found once by its name (which it has given
// itself by the time it answers) while it is the only one, answers a request before it lets go of the request's address: an
// input ends once that thread is back in its poll.
struct Probe {
    int descriptor = Peers::open(0x7f000001);
    sockaddr_in to {};
    VSmartPtr<VSocket> connection;
    pid_t receiveThread = 0;

    explicit Probe(VSocketVUDP* listener)
    {
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(listener->localEndpoint()->port()));
        if (!ask() || listener->accept(&connection) < 0 || !connection)
            abort();
        receiveThread = threadNamed("VUDPReceiver");
        VSocketVUDP* kept = vCast<VSocketVUDP>(connection.get());
        if (!receiveThread || !kept || !kept->sender())
            abort();
        kept->sender()->stop();
    }

    // Waits, a second at most, until the listener's receive thread has
    // finished with what it was given.
    void awaitReceiver() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!threadPolls(receiveThread) && std::chrono::steady_clock::now() < deadline)
            sched_yield();
    }

    // Sends a connection request and waits, a second at most, for the
    // answer; what the kept connection sends meanwhile is passed over.
    bool ask()
    {
        VUDPPacket request;
        request.type = VUDPPacketType::connRequest;
        request.window = kVUDPReceiveWindow;
        std::memcpy(request.magic, kVUDPMagic, sizeof request.magic);
        uint8_t datagram[kVUDPPacketBufferSize];
        uint32_t length = 0;
        if (packetize(request, datagram, &length) < 0)
            return false;
        sendTo(descriptor, datagram, length, to);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry { descriptor, POLLIN, 0 };
            if (poll(&entry, 1, 100) <= 0)
                continue;
            ssize_t got = recv(descriptor, datagram, sizeof datagram, 0);
            VUDPPacket answer;
            if (got > 0 && depacketize(answer, datagram, uint32_t(got), kVUDPPayloadCapacity) >= 0
                && (answer.type == VUDPPacketType::connAccepted || answer.type == VUDPPacketType::connRejected))
                return true;
        }
        return false;
    }
};

}

// Datagrams of three parties, and requests of a crowd of strangers, to a
// listening reliable-UDP socket and to one that connects out to the first of
// the three: connection requests, answers, data, fragments,
// acknowledgements, shifts and disconnects in any order and shape. The
// listener's receive thread handles
// them; whatever they are, the connections it makes can be taken, read and
// closed. One listener serves every input (its receive thread is started
// once): each input's parties are new sockets, so the listener meets them
// as strangers, and what they opened is taken and closed before the input
// ends, and so have the threads they started.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VSmartPtr<VSocketVUDP>& listener = *new VSmartPtr<VSocketVUDP>(listening());
    static Probe& probe = *new Probe(listener.get());
    // The connections' sender threads and the connecting socket's receive
    // thread end with the input, after what they hold is let go.
    vfuzz::ThreadScope threads;
    Peers peers;
    const sockaddr_in& to = probe.to;

    uint8_t datagram[kVUDPPacketBufferSize];
    uint32_t length = 0;
    int peer = 0;
    uint8_t head = 0;
    std::unique_ptr<Client> client;
    bool closeUnderneath = false;
    int crowd = 0;
    uint8_t flags = 0;
    for (int count = 0; count < 64; ++count) {
        if (nextCrowd(data, size, count == 0, &crowd, &flags)) {
            sendCrowd(peers, crowd, flags, to);
            continue;
        }
        if (!nextDatagram(data, size, &peer, &head, datagram, &length))
            break;
        if (!(head & 0x40)) {
            sendTo(peers.socketOf(peer), datagram, length, to);
            continue;
        }
        if (!client)
            client = std::make_unique<Client>(addressOf(peers.socketOf(0)));
        closeUnderneath = closeUnderneath || (head & 0x20);
        sendTo(peers.socketOf(peer), datagram, length, client->address);
    }
    if (client)
        client->finish(closeUnderneath);

    (void)probe.ask();
    probe.awaitReceiver();

    for (uint64_t taken = 0; taken <= VSocketVUDP::kMaxUnaccepted; ++taken) {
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
