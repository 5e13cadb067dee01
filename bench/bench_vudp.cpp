// Goodput and latency of the reliable-UDP transport beside TCP.
//
// Without arguments it runs the loopback benchmarks: VUDP through an
// in-process relay that loses datagrams (0, 1 and 5 %, clear and encrypted)
// and, for the clean case, TCP over loopback as the peer.
//
// bench/vudp/run-netns-bench runs it in two network namespaces instead, one
// side with
//   bench_vudp --serve vudp|tcp PORT [--encrypt]
// and the other with
//   bench_vudp --send vudp|tcp HOST PORT BYTES [--encrypt]
// which prints one line: protocol, encryption, bytes, seconds, goodput and
// the median round trip of one-byte exchanges.

#include "foundation/containers/VData.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketVUDP.h"
#include "foundation/net/test/VUDPLossyRelay.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Both ends use this same fixed key; startEncryption switches it on but exchanges no key.
const uint8_t kBenchKey[16] = { 0xb0, 0x1d, 0xfa, 0xce, 0x0d, 0xdb, 0xa1, 0x1c, 0x5e, 0xed, 0xf0, 0x0d, 0xca, 0xfe,
    0xba, 0xbe };
// Client and server both count this many exchanges before the bulk data. If the two sides
// differed, the server would take a ping for part of the header or the reverse.
constexpr int kPings = 20;
// No single exchange of a run may take longer than this; the bulk data may
// all sit in the stream before the receipt, so this bounds the whole
// transfer. The namespace script bounds each run more tightly.
constexpr double kStepTimeout = 900.0;

void muteTransportLogs()
{
    for (const char* module : { "VUDPSender", "VUDPRecvQueue", "VUDPReceiver", "VSocketVUDP", "VUDPPacket" })
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
}

VSmartPtr<VSocketEndpoint> endpointFor(const char* host, int64_t port)
{
    return VSocketEndpoint::createWithIPString(VString::stringWithCString(host), port);
}

// One connected byte stream, VUDP or TCP, with blocking helpers.
class Connection {
public:
    virtual ~Connection() = default;
    // True once the transport has taken all the bytes, which does not mean that the peer has read
    // them; runClient therefore waits for a receipt.
    virtual bool writeAll(const void* bytes, size_t length) = 0;
    // Some bytes, at most length; 0 on failure or time-out.
    virtual size_t readSome(void* buffer, size_t length) = 0;
    // Waits for nothing by default; the VUDP connection overrides it.
    virtual void flush() { }

    // Collects short reads until length bytes are there. On false, the bytes already read are gone
    // from the stream, so the callers give up the run instead of retrying.
    bool readExactly(void* buffer, size_t length)
    {
        uint8_t* cursor = static_cast<uint8_t*>(buffer);
        while (length) {
            size_t count = readSome(cursor, length);
            if (!count)
                return false;
            cursor += count;
            length -= count;
        }
        return true;
    }
};

class VUDPConnection : public Connection {
public:
    explicit VUDPConnection(VSmartPtr<VSocketVUDP> socket) : m_socket(std::move(socket)) { }
    // The socket is cancelled when the connection goes, so a side that has just written its last
    // bytes must call flush first.
    ~VUDPConnection() override { m_socket->cancel(); }

    // Offers at most 64 KiB at a time and moves on by what the socket took. The deadline is set
    // once for the whole call and is looked at only when the socket cannot take more.
    bool writeAll(const void* bytes, size_t length) override
    {
        const uint8_t* cursor = static_cast<const uint8_t*>(bytes);
        auto deadline = Clock::now() + std::chrono::duration<double>(kStepTimeout);
        while (length) {
            uint64_t sent = 0;
            VResult result = m_socket->send(cursor, std::min<size_t>(length, 65536), &sent, nullptr);
            // Not a failure but a socket that has no room yet. It is tested before the general
            // check for negative results, and the same piece is offered again after a wait of up
            // to a second.
            if (result == kVResultSocketInProgress) {
                if (Clock::now() > deadline)
                    return false;
                VResult waited = m_socket->waitWritable(1.0);
                if (waited < 0 && waited != kVResultSocketInProgress)
                    return false;
                continue;
            }
            if (result < 0)
                return false;
            cursor += sent;
            length -= size_t(sent);
        }
        return true;
    }

    size_t readSome(void* buffer, size_t length) override
    {
        auto deadline = Clock::now() + std::chrono::duration<double>(kStepTimeout);
        for (;;) {
            uint64_t count = 0;
            // Returns with the first bytes available, however few. An empty socket is waited on in
            // steps of a second until the deadline; another failure gives 0 at once.
            VResult result = m_socket->receive(buffer, length, &count, nullptr);
            if (result == kVResultOK)
                return size_t(count);
            if (result != kVResultSocketEmpty || Clock::now() > deadline)
                return 0;
            VResult waited = m_socket->waitReadable(1.0);
            if (waited < 0 && waited != kVResultSocketEmpty)
                return 0;
        }
    }

    void flush() override { m_socket->flush(); }

    // Borrowed pointer, for switching the encryption and reading the stored error.
    VSocketVUDP* socket() { return m_socket.get(); }

private:
    VSmartPtr<VSocketVUDP> m_socket;
};

class TCPConnection : public Connection {
public:
    // Takes over the descriptor and closes it in the destructor.
    explicit TCPConnection(int descriptor) : m_descriptor(descriptor)
    {
        int one = 1;
        // Without this, small writes could be held back until earlier data is acknowledged, which
        // would distort the one-byte round trips.
        setsockopt(m_descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The limit holds for a single send or recv call, not for the whole transfer; a call that
        // runs into it fails and is reported like any other failure.
        timeval timeout { int(kStepTimeout), 0 };
        setsockopt(m_descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(m_descriptor, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    ~TCPConnection() override { close(m_descriptor); }

    bool writeAll(const void* bytes, size_t length) override
    {
        const uint8_t* cursor = static_cast<const uint8_t*>(bytes);
        while (length) {
            ssize_t count = ::send(m_descriptor, cursor, length, MSG_NOSIGNAL);
            if (count <= 0)
                return false;
            cursor += count;
            length -= size_t(count);
        }
        return true;
    }

    size_t readSome(void* buffer, size_t length) override
    {
        ssize_t count = recv(m_descriptor, buffer, length, 0);
        // End of stream, an error and a time-out all become 0, as readSome promises.
        return count > 0 ? size_t(count) : 0;
    }

private:
    int m_descriptor;
};

// The encryption switch as the protocol layer makes it: the accepting side
// turns read encryption on, answers in the clear, flushes, then encrypts its
// writes; the connecting side switches both once it has the answer.
bool startEncryption(VUDPConnection* connection, bool accepting)
{
    VSmartPtr<VData> key = VData::dataWithBytes(kBenchKey, sizeof kBenchKey);
    char answer[2];
    // The exchange is "E?" and "OK" in the clear, then "GO" encrypted. Only the two-byte lengths
    // matter; the contents are not compared.
    if (accepting) {
        if (!connection->readExactly(answer, 2))
            return false;
        // Can be switched on here because the other side sends nothing between its question and
        // its receipt of the answer, so the next bytes to arrive are the encrypted "GO".
        connection->socket()->enableReadEncryption(key);
        if (!connection->writeAll("OK", 2))
            return false;
        // The answer must have left before writes are encrypted, since the other side turns on its
        // read encryption only after reading it.
        connection->flush();
        connection->socket()->enableWriteEncryption(key);
        return connection->readExactly(answer, 2);
    }
    if (!connection->writeAll("E?", 2) || !connection->readExactly(answer, 2))
        return false;
    connection->socket()->enableReadEncryption(key);
    connection->socket()->enableWriteEncryption(key);
    // The first encrypted bytes in this direction; the accepting side reads them before the run
    // begins, so both directions have switched by then.
    return connection->writeAll("GO", 2);
}

// The figures count only when ok is true. A run that fails during the bulk transfer has already
// filled in the round trip.
struct Figures {
    bool ok = false;
    double seconds = 0;
    double rttMilliseconds = 0;
};

// The client's half of a run: one-byte round trips, then the bulk transfer,
// timed until the server's one-byte receipt.
Figures runClient(Connection* connection, uint64_t bytes)
{
    Figures figures;
    std::vector<double> trips;
    for (int i = 0; i < kPings; ++i) {
        char byte = 'p';
        auto start = Clock::now();
        // Each byte is sent only after the previous one came back, so a trip is measured on an
        // idle connection.
        if (!connection->writeAll(&byte, 1) || !connection->readExactly(&byte, 1))
            return figures;
        trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(trips.begin(), trips.end());
    // With 20 sorted trips this is index 10, the upper of the two middle values. A median keeps a
    // few slow trips, such as those with a lost datagram, from dominating.
    figures.rttMilliseconds = trips[trips.size() / 2];
    uint8_t header[8];
    // The size goes first, highest byte first. For 16 MiB, 0x01000000, the header is 0 0 0 0 1 0 0
    // 0: at i = 4 the shift is 24. runServer puts it together in the same order.
    for (int i = 0; i < 8; ++i)
        header[i] = uint8_t(bytes >> (56 - 8 * i));
    std::vector<uint8_t> chunk(256 * 1024);
    // A simple pattern that starts 7, 138, 13 (269 wraps to 13) and repeats after 256 bytes. The
    // server counts the bytes but does not compare them.
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = uint8_t(i * 131 + 7);
    // The chunk is filled before the clock starts, so preparing it is not counted.
    auto start = Clock::now();
    if (!connection->writeAll(header, sizeof header))
        return figures;
    uint64_t left = bytes;
    // The last piece may be shorter than the chunk. With zero bytes the loop is skipped and the
    // time covers just the header and the receipt.
    while (left) {
        size_t size = size_t(std::min<uint64_t>(left, chunk.size()));
        if (!connection->writeAll(chunk.data(), size))
            return figures;
        left -= size;
    }
    char receipt;
    // The last writeAll can return while data is still buffered or in flight. The receipt is sent
    // after the server has read everything, so the time covers delivery too.
    if (!connection->readExactly(&receipt, 1))
        return figures;
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.ok = true;
    return figures;
}

// The mirror of runClient and bound to its order: echo the pings, read the size, drain that many
// bytes, send the receipt. It returns false at the first failed read or write.
bool runServer(Connection* connection)
{
    for (int i = 0; i < kPings; ++i) {
        char byte;
        if (!connection->readExactly(&byte, 1) || !connection->writeAll(&byte, 1))
            return false;
    }
    uint8_t header[8];
    if (!connection->readExactly(header, sizeof header))
        return false;
    uint64_t left = 0;
    for (int i = 0; i < 8; ++i)
        left = (left << 8) | header[i];
    std::vector<uint8_t> buffer(256 * 1024);
    while (left) {
        // Any amount will do here, so readSome is used instead of readExactly, but never more than
        // what is left, so the count cannot go below zero.
        size_t count = connection->readSome(buffer.data(), size_t(std::min<uint64_t>(left, buffer.size())));
        if (!count)
            return false;
        left -= count;
    }
    return connection->writeAll("R", 1);
}

// Takes a numeric IPv4 address and returns a descriptor the caller must close, or -1. Port 0 lets
// the kernel pick a free port, which the loopback benchmark then asks for with getsockname.
int listenTCP(const char* host, int port)
{
    int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets a new run bind the port while connections of an earlier one are still in TIME_WAIT.
    setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host, &address.sin_addr);
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || ::listen(descriptor, 1) < 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// One attempt, with no retry; the caller owns the descriptor, and -1 means the connection was not
// made.
int connectTCP(const char* host, int port)
{
    int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host, &address.sin_addr);
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// Waits up to kStepTimeout for a client; null stands for both a time-out and a failed accept.
std::unique_ptr<VUDPConnection> acceptVUDP(VSocketVUDP* listener)
{
    if (listener->waitReadable(kStepTimeout) != 0)
        return nullptr;
    VSmartPtr<VSocket> accepted;
    if (listener->accept(&accepted) != 0)
        return nullptr;
    return std::make_unique<VUDPConnection>(accepted.cast<VSocketVUDP>());
}

std::unique_ptr<VUDPConnection> connectVUDP(const char* host, int port)
{
    VSmartPtr<VSocketVUDP> socket = VSocketVUDP::createBound(endpointFor("0.0.0.0", 0));
    // The connect call only begins the handshake, so "in progress" is the expected result here and
    // another one counts as failure. The wait below, of up to 10 seconds, sees the handshake
    // through.
    if (!socket || socket->connect(endpointFor(host, port)) != kVResultSocketInProgress)
        return nullptr;
    if (socket->waitConnected(10.0) != 0)
        return nullptr;
    return std::make_unique<VUDPConnection>(socket);
}

// Serves a single connection and ends. The exit status is 0 after a complete run, 2 when listening
// or the TCP accept fails, and 1 when a later step fails, which for VUDP includes the accept. A
// protocol other than "tcp" means VUDP, and encryption applies to VUDP alone.
int serveMain(const std::string& protocol, int port, bool encrypt)
{
    muteTransportLogs();
    if (protocol == "tcp") {
        int listener = listenTCP("0.0.0.0", port);
        if (listener < 0)
            return 2;
        int accepted = ::accept(listener, nullptr, nullptr);
        // One client is all a run needs, so the listener can go as soon as it has been accepted.
        close(listener);
        if (accepted < 0)
            return 2;
        TCPConnection connection(accepted);
        return runServer(&connection) ? 0 : 1;
    }
    VSmartPtr<VSocketVUDP> listener = VSocketVUDP::createBound(endpointFor("0.0.0.0", port));
    if (!listener || listener->listen(1) != 0)
        return 2;
    std::unique_ptr<VUDPConnection> connection = acceptVUDP(listener.get());
    if (!connection || (encrypt && !startEncryption(connection.get(), true)))
        return 1;
    bool ok = runServer(connection.get());
    // The receipt may still be waiting to be sent, and the connection's destructor cancels the
    // socket.
    connection->flush();
    listener->cancel();
    return ok ? 0 : 1;
}

int sendMain(const std::string& protocol, const char* host, int port, uint64_t bytes, bool encrypt)
{
    muteTransportLogs();
    std::unique_ptr<Connection> connection;
    if (protocol == "tcp") {
        int descriptor = -1;
        // The server may be started at about the same time, so refused connections are tried
        // again: 50 attempts, 0.1 s apart, about 5 s.
        for (int attempt = 0; attempt < 50 && descriptor < 0; ++attempt) {
            descriptor = connectTCP(host, port);
            if (descriptor < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (descriptor < 0)
            return 2;
        connection = std::make_unique<TCPConnection>(descriptor);
    } else {
        std::unique_ptr<VUDPConnection> vudp;
        // Each attempt already waits up to 10 s for the handshake, so five of them need no pause
        // in between.
        for (int attempt = 0; attempt < 5 && !vudp; ++attempt)
            vudp = connectVUDP(host, port);
        if (!vudp || (encrypt && !startEncryption(vudp.get(), false)))
            return 2;
        connection = std::move(vudp);
    }
    Figures figures = runClient(connection.get(), bytes);
    if (!figures.ok) {
        // Only VUDP keeps an error of its own to print; TCP prints 0.
        VUDPConnection* vudp = dynamic_cast<VUDPConnection*>(connection.get());
        printf("protocol=%s encrypted=%d failed error=%d\n", protocol.c_str(), encrypt ? 1 : 0,
            vudp ? int(vudp->socket()->storedError()) : 0);
        return 1;
    }
    // Goodput counts payload bytes only, in units of a million bits: 16777216 bytes in 2 s are
    // 134217728 bits, hence 67.11.
    printf("protocol=%s encrypted=%d bytes=%llu seconds=%.3f goodput_mbit=%.2f rtt_ms=%.2f\n", protocol.c_str(),
        encrypt ? 1 : 0, static_cast<unsigned long long>(bytes), figures.seconds,
        double(bytes) * 8 / figures.seconds / 1e6, figures.rttMilliseconds);
    return 0;
}

// Loopback benchmarks.

constexpr uint64_t kLoopbackBytes = 16u << 20;

// Each iteration builds its own listener, relay and connection, so no transport state carries over
// from one transfer to the next.
void runVUDPLoopback(benchmark::State& state, double loss, bool encrypt)
{
    muteTransportLogs();
    for (auto _ : state) {
        // Port 0 again; the relay is told the port that was really bound, and the client connects
        // to the relay rather than to the listener.
        VSmartPtr<VSocketVUDP> listener = VSocketVUDP::createBound(endpointFor("127.0.0.1", 0));
        if (!listener || listener->listen(1) != 0) {
            state.SkipWithError("listen failed");
            return;
        }
        VUDPLossyRelay::Options options;
        options.loss = loss;
        options.seed = uint32_t(state.iterations() + 1);
        VUDPLossyRelay relay(uint16_t(listener->localEndpoint()->port()), options);
        bool serverOk = false;
        // Both halves block on each other's answers, so the server needs a thread of its own. It
        // works on locals by reference, so they have to outlive the join below.
        std::thread server([&] {
            std::unique_ptr<VUDPConnection> connection = acceptVUDP(listener.get());
            serverOk = connection && (!encrypt || startEncryption(connection.get(), true))
                && runServer(connection.get());
            // Without this the receipt could be lost when the connection is destroyed at the end
            // of the thread.
            if (connection)
                connection->flush();
        });
        std::unique_ptr<VUDPConnection> client = connectVUDP("127.0.0.1", relay.port());
        Figures figures;
        if (client && (!encrypt || startEncryption(client.get(), false)))
            figures = runClient(client.get(), kLoopbackBytes);
        // Joined while the client still exists, so there is a peer for the server's last flush.
        // Only after the join may serverOk be read and the listener, which the thread uses, be
        // cancelled.
        server.join();
        client.reset();
        listener->cancel();
        if (!figures.ok || !serverOk) {
            state.SkipWithError("transfer failed");
            return;
        }
        state.SetIterationTime(figures.seconds);
        // Assigned, not added up, so the report shows the round trip of the last iteration.
        state.counters["rtt_ms"] = figures.rttMilliseconds;
    }
    // With manual times this gives bytes per second over the transfers alone, leaving out
    // connecting, encryption and the pings.
    state.SetBytesProcessed(int64_t(state.iterations() * kLoopbackBytes));
}

void BM_LoopbackTransferVUDP(benchmark::State& state)
{
    runVUDPLoopback(state, 0, false);
}

void BM_LoopbackTransferTCP(benchmark::State& state)
{
    for (auto _ : state) {
        int listener = listenTCP("127.0.0.1", 0);
        sockaddr_in address {};
        socklen_t length = sizeof address;
        // Finds out which port the kernel chose; it comes back in network byte order, hence the
        // ntohs below.
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        bool serverOk = false;
        std::thread server([&] {
            int accepted = ::accept(listener, nullptr, nullptr);
            if (accepted < 0)
                return;
            TCPConnection connection(accepted);
            serverOk = runServer(&connection);
        });
        int descriptor = connectTCP("127.0.0.1", ntohs(address.sin_port));
        Figures figures;
        if (descriptor >= 0) {
            // Lives only in this block, so the descriptor is closed before the join. If the client
            // gave up midway, the server's read then ends instead of holding up the join.
            TCPConnection connection(descriptor);
            figures = runClient(&connection, kLoopbackBytes);
        }
        server.join();
        close(listener);
        if (!figures.ok || !serverOk) {
            state.SkipWithError("transfer failed");
            return;
        }
        state.SetIterationTime(figures.seconds);
        state.counters["rtt_ms"] = figures.rttMilliseconds;
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kLoopbackBytes));
}

void BM_LossyRelayVUDP(benchmark::State& state)
{
    // The first argument is a loss in per cent, so 5 becomes 0.05; the second turns encryption on
    // when it is not 0.
    runVUDPLoopback(state, double(state.range(0)) / 100.0, state.range(1) != 0);
}

}

// A fixed count of three transfers, timed by runClient's figures rather than by the length of the
// loop body.
BENCHMARK(BM_LoopbackTransferVUDP)->Name("BM_LoopbackTransfer:VUDP")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackTransferTCP)->Name("BM_LoopbackTransfer:TCP")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// Three losses by two encryption settings give six benchmarks. The one with 0 and 0 does the same
// work as the VUDP loopback benchmark above.
BENCHMARK(BM_LossyRelayVUDP)
    ->ArgsProduct({ { 0, 1, 5 }, { 0, 1 } })
    ->ArgNames({ "loss", "encrypted" })
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // The options are recognised by position: --encrypt counts only directly after the port here,
    // and directly after the byte count for --send.
    if (argc >= 4 && std::string(argv[1]) == "--serve")
        return serveMain(argv[2], atoi(argv[3]), argc >= 5 && std::string(argv[4]) == "--encrypt");
    if (argc >= 6 && std::string(argv[1]) == "--send")
        return sendMain(argv[2], argv[3], atoi(argv[4]), strtoull(argv[5], nullptr, 10),
            argc >= 7 && std::string(argv[6]) == "--encrypt");
    benchmark::Initialize(&argc, argv);
    // A --serve or --send with too few arguments falls through to here and is refused as unknown,
    // so it does not start the loopback benchmarks by mistake.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
