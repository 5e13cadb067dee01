// The relay to a local service beside socat: 1 GiB that a local TCP service
// sends goes through the relay (loop-driven, as the session server runs it)
// to a client on loopback, in the clear and encrypted, from the client's
// connect to the end of its stream; socat forwards the same bytes between the
// same two ends. The encrypted run also reports what `openssl speed -evp
// aes-128-cbc` measures for 16 KiB blocks on this machine (MB/s).
//
// A channel echoed through the service's user-session proxy and the agent's
// mode-0 server (on a Unix socket, as in the product) beside the same
// channel echoed by the module of a mode-2 server: 256 MiB of module
// messages out and back in, from the first write to the last echoed byte.

#include "Engine/KTP/Server/KTPRelayServer.h"
#include "Engine/KTP/Server/KTPServer.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"
#include "testing/ktpmodules/VTestEchoModules.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawnp in runSocat, so that socat runs with this process's environment.
extern char** environ;

namespace {

constexpr uint64_t kRelayBytes = uint64_t(1) << 30;
// A nominal size: runEcho sends as many whole messages as fit into it and reports the bytes
// actually sent.
constexpr uint64_t kEchoBytes = uint64_t(256) << 20;
constexpr size_t kChunk = 65536;

void muteLogs()
{
    consoleVerbosity.store(0);
    for (const char* module : { "KTPServer", "KTPTransportSrc", "KTPTransportDest", "KTPMultichnlWrt", "VIOLoop",
             "KTPRelayServer", "VIORelay", "KTPServerUserProxy", "VSocketPosix", "ThreadPosix",
             "VDestStreamingBuffer" })
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
}

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Binds to port 0 so that the kernel picks a free port, then reads the choice back with
// getsockname. The caller owns the descriptor returned; on failure the result is -1 and *port is
// left as it was.
int listenLoopback(uint16_t* port)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0
        || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

// For socat, which has to be told a port number: the kernel picks one for a temporary listener,
// and closing that listener leaves the number for socat to bind.
uint16_t freePort()
{
    uint16_t port = 0;
    int listener = listenLoopback(&port);
    close(listener);
    return port;
}

// Connects to the port, trying again while nothing listens yet.
int connectLoopback(uint16_t port)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt uses a new socket, because the state of a socket after a failed connect
        // can't be relied on for another try. After 20 seconds without success the result is -1.
        int descriptor = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return descriptor;
        close(descriptor);
        std::this_thread::yield();
    }
    return -1;
}

// The local service: sends the bytes to the first client, then closes.
std::thread serveBytes(int listener, uint64_t total)
{
    // Both values are captured by copy, since the function returns while the thread is still
    // running. The caller has to join the thread it gets back.
    return std::thread([listener, total] {
        int client = accept(listener, nullptr, nullptr);
        if (client < 0)
            return;
        std::vector<uint8_t> block(kChunk, 0x5A);
        uint64_t sent = 0;
        while (sent < total) {
            // The last write is cut to what remains, so exactly total bytes are sent even if an
            // earlier short write left the count off a block boundary.
            ssize_t n = write(client, block.data(), std::min<uint64_t>(block.size(), total - sent));
            if (n <= 0)
                break;
            sent += uint64_t(n);
        }
        // Closing the connection marks the end of the data; whoever reads the other end finds out
        // this way and not from a byte count.
        close(client);
    });
}

// Reads until the stream ends or fails and returns the count in both cases. An early end therefore
// shows only in the number, which the caller has to compare.
uint64_t drain(int descriptor)
{
    std::vector<uint8_t> buffer(1 << 18);
    uint64_t received = 0;
    for (;;) {
        ssize_t n = read(descriptor, buffer.data(), buffer.size());
        if (n <= 0)
            return received;
        received += uint64_t(n);
    }
}

// A run loop on a thread of its own.
struct LoopThread {
    VSmartPtr<VRunLoop> loop = VRunLoop::create();
    // Relies on loop being declared first and so already created. The thread's function holds its
    // own reference to the loop.
    std::thread thread { [loop = loop] { (void)loop->run(); } };
    ~LoopThread()
    {
        // The loop has to be told to stop before the join, as the thread ends only when run
        // returns.
        loop->stop();
        thread.join();
    }
};

// The relay of one accepted client connection, made and ended on the loop.
class RelayRun : public VObject {
    V_OBJECT(RelayRun, VObject)
public:
    // Only stores its arguments. The relay itself is made in start, which runRelay hands to the
    // loop, so its creation happens on the loop's thread.
    RelayRun(const VSmartPtr<VRunLoop>& loop, const VSmartPtr<VSocket>& peer, uint16_t port,
        const VSmartPtr<VData>& key)
        : m_loop(loop)
        , m_peer(peer)
        , m_port(port)
        , m_key(key)
    {
    }
    void start()
    {
        // The key decides the mode: with one, 1 is passed along with it; a null key gives 0, the
        // clear relay.
        m_relay = newObject<KTPRelayServer>(m_loop, VSocketInputStream::create(m_peer),
            VSocketOutputStream::create(m_peer), m_port, m_key ? 1 : 0, m_key, false);
        // Registered before start, so a failure that comes up while starting is reported as well.
        m_relay->failure.addMemberListener(this, &RelayRun::failed);
        m_relay->start();
    }
    // The service's end (or any failure) ends the client's stream too.
    void failed(KTPRelayServer*, int32_t)
    {
        // The listener goes first, so stopping the relay can't call back into this method.
        m_relay->failure.removeTarget(this);
        m_relay->stop();
        m_relay = nullptr;
        // Ends the client's connection, and with it the drain call in runRelay, which returns only
        // at the end of the stream or on an error.
        m_peer->cancel();
    }

private:
    VSmartPtr<VRunLoop> m_loop;
    VSmartPtr<VSocket> m_peer;
    uint16_t m_port;
    VSmartPtr<VData> m_key;
    VSmartPtr<KTPRelayServer> m_relay;
};

void runRelay(benchmark::State& state, bool encrypted)
{
    muteLogs();
    static const uint8_t keyBytes[16] = { 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6 };
    // A null key is what selects the clear relay further down, in RelayRun::start.
    VSmartPtr<VData> key = encrypted ? VData::dataWithBytes(keyBytes, sizeof keyBytes) : nullptr;
    uint64_t received = 0;
    for (auto _ : state) {
        // Declared first in the iteration and so destroyed last: the loop's thread is still there
        // while the relay objects below are released.
        LoopThread loop;
        uint16_t servicePort = 0;
        int service = listenLoopback(&servicePort);
        // Waits in accept until the relay connects to the service port, so no bytes flow before
        // the relay has started.
        std::thread sender = serveBytes(service, kRelayBytes);
        VSmartPtr<VServerSocket> listener = VServerSocket::createBound(
            VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0), true);
        (void)listener->listen(4);
        uint16_t relayPort = uint16_t(listener->localEndpoint()->port());
        auto start = std::chrono::steady_clock::now();
        // Connects before the relay side accepts; the listener's backlog completes the connection,
        // so one thread can do both. The clock is already running, so the measured time includes
        // the connect, the accept and the start of the relay.
        int client = connectLoopback(relayPort);
        VSmartPtr<VSocket> peer;
        (void)listener->acceptWithTimeout(&peer, 10);
        VSmartPtr<RelayRun> run = newObject<RelayRun>(loop.loop, peer, servicePort, key);
        // Passes the start to the loop's thread, while this thread goes on to be the client and
        // drains the stream.
        loop.loop->performSelector(VSelectorWithTarget::create(run.get(), &RelayRun::start), false);
        received = drain(client);
        state.SetIterationTime(seconds(start));
        close(client);
        sender.join();
        close(service);
        listener->cancel();
    }
    // Only the clear run must yield the service's bytes one for one. In the encrypted run the
    // client counts what comes off the socket without decrypting it, so that figure isn't
    // compared.
    if (!encrypted && received != kRelayBytes)
        state.SkipWithError("bytes lost");
    state.SetBytesProcessed(int64_t(state.iterations() * kRelayBytes));
    if (encrypted) {
        // openssl speed -evp aes-128-cbc, the 16 KiB column, in MB/s.
        double speed = 0;
        // Runs after the timed loop, so it doesn't compete with the relay for the processor. If
        // openssl can't be run, no line matches and the counter reports 0.
        if (FILE* pipe = popen("openssl speed -evp aes-128-cbc -bytes 16384 -seconds 2 2>/dev/null", "r")) {
            char line[512];
            while (fgets(line, sizeof line, pipe)) {
                // The result line may carry the cipher's name in capitals or in small letters, so
                // both are accepted and all other output is skipped.
                if (strncmp(line, "AES-128-CBC", 11) != 0 && strncmp(line, "aes-128-cbc", 11) != 0)
                    continue;
                // With one block size the figure is the last column, in thousands of bytes per
                // second with a trailing k. atof skips the leading space and stops at the k, so
                // "1500000.00k" becomes 1500 MB/s.
                const char* figure = strrchr(line, ' ');
                if (figure)
                    speed = atof(figure) / 1000.0;
            }
            pclose(pipe);
        }
        state.counters["openssl_aes128cbc_MBps"] = speed;
        // As a rate, the value is divided by the measured time: 1073.74 MB moved in 2 seconds
        // gives about 537 MB/s. The megabytes are decimal, so the figure compares directly with
        // the openssl one.
        state.counters["relay_MBps"] = benchmark::Counter(double(kRelayBytes) / 1e6, benchmark::Counter::kIsRate);
    }
}

// socat between the same two ends: it listens on a free port and connects
// to the service for the connection it accepts.
void runSocat(benchmark::State& state)
{
    for (auto _ : state) {
        uint16_t servicePort = 0;
        int service = listenLoopback(&servicePort);
        std::thread sender = serveBytes(service, kRelayBytes);
        uint16_t port = freePort();
        // Both strings are named variables because the argument array points into them and they
        // have to last until the spawn. The array wants writable characters, hence data() and the
        // local copy of the program name.
        std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
        std::string target = "TCP:127.0.0.1:" + std::to_string(servicePort);
        char program[] = "socat";
        char* arguments[] = { program, listen.data(), target.data(), nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Closes everything above standard error in the child, so socat doesn't inherit the
        // service's listener or any other descriptor of this process.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        pid_t child = -1;
        // posix_spawnp returns an error number directly and not -1 with errno, so anything but 0
        // means that socat wasn't started.
        if (posix_spawnp(&child, program, &actions, nullptr, arguments, environ) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            state.SkipWithError("no socat");
            close(service);
            shutdown(service, SHUT_RDWR);
            sender.join();
            return;
        }
        posix_spawn_file_actions_destroy(&actions);
        // Retries until socat is listening. The clock starts only once the connection stands, so
        // launching the process isn't counted.
        int client = connectLoopback(port);
        auto start = std::chrono::steady_clock::now();
        uint64_t received = drain(client);
        state.SetIterationTime(seconds(start));
        close(client);
        sender.join();
        close(service);
        // socat may have exited already after its one connection. The signal then does no harm,
        // since the process id stays reserved until waitpid collects it.
        kill(child, SIGTERM);
        int status = 0;
        waitpid(child, &status, 0);
        if (received != kRelayBytes)
            state.SkipWithError("bytes lost");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kRelayBytes));
}

// MARK: - A channel through the proxy and the agent

void appendVarint(std::vector<uint8_t>* out, int64_t value)
{
    uint64_t code = (uint64_t(value) << 1) ^ uint64_t(value >> 63);
    while (code >= 0x80) {
        out->push_back(uint8_t(code | 0x80));
        code >>= 7;
    }
    out->push_back(uint8_t(code));
}

// Reverses appendVarint; a code of 5, for example, gives 2 ^ -1 = -3. It returns false when the
// bytes run out or when ten of them pass without an end mark. The position has moved by then, so
// callers must drop it after a failure.
bool readVarint(const uint8_t* bytes, size_t size, size_t* position, int64_t* value)
{
    uint64_t code = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (*position >= size)
            return false;
        uint8_t byte = bytes[(*position)++];
        code |= uint64_t(byte & 0x7f) << shift;
        if (!(byte & 0x80)) {
            *value = int64_t(code >> 1) ^ -int64_t(code & 1);
            return true;
        }
    }
    return false;
}

// A record is a 16-bit type and a 16-bit body length, both low byte first, then the body. Type 50
// with a 7-byte body starts 32 00 07 00. The length field has two bytes, so a body must stay below
// 65536 bytes.
void appendCompact(std::vector<uint8_t>* out, uint16_t type, const std::vector<uint8_t>& body)
{
    uint8_t head[4] = { uint8_t(type), uint8_t(type >> 8), uint8_t(body.size()), uint8_t(body.size() >> 8) };
    out->insert(out->end(), head, head + 4);
    out->insert(out->end(), body.begin(), body.end());
}

// A packet is a zero type byte, the channel and the length as varints, then the payload. For
// channel 3 and 60003 bytes the header is 00 06 C6 A9 07, which makes 60008 bytes in all.
void appendPacket(std::vector<uint8_t>* out, int64_t channel, const uint8_t* payload, size_t length)
{
    out->push_back(0);
    appendVarint(out, channel);
    appendVarint(out, int64_t(length));
    out->insert(out->end(), payload, payload + length);
}

// Repeats short writes until everything is out. False means the connection failed part way,
// possibly with some of the bytes already sent.
bool writeAll(int descriptor, const std::vector<uint8_t>& bytes)
{
    size_t offset = 0;
    while (offset < bytes.size()) {
        ssize_t n = write(descriptor, bytes.data() + offset, bytes.size() - offset);
        if (n <= 0)
            return false;
        offset += size_t(n);
    }
    return true;
}

// The viewer's receive side: multiplexed packets after the hello's answer;
// counts the bytes of one channel and finds the open's result on channel 0.
class PacketReader {
public:
    explicit PacketReader(int descriptor)
        : m_fd(descriptor)
    {
    }
    // Reads the compact hello answer (record 1).
    bool skipHello()
    {
        // Reads until the 4-byte head and the body length it announces are both buffered. The size
        // test comes first, so the length bytes aren't touched before they exist.
        while (m_input.size() < 4 || m_input.size() < 4 + size_t(m_input[2] | m_input[3] << 8))
            if (!fill())
                return false;
        // Removes just this record. Bytes read beyond it already belong to the multiplexed packets
        // and stay for takePacket.
        m_input.erase(m_input.begin(), m_input.begin() + 4 + (m_input[2] | m_input[3] << 8));
        return true;
    }
    // Until record 51 for the channel comes; false without error 0.
    bool waitOpened(int64_t channel)
    {
        // Uses up all buffered packets before reading again, because one read can bring several
        // and the answer may already be among them; a read at that point could block for good.
        for (;;) {
            while (takePacket()) {
                // Control records travel inside type 0 packets on channel 0, and anything shorter
                // than a record's 4-byte head can't be one.
                if (m_type != 0 || m_channel != 0 || m_payload.size() < 4)
                    continue;
                uint16_t type = uint16_t(m_payload[0] | m_payload[1] << 8);
                if (type != 51)
                    continue;
                // Skips the head of the inner record; the channel and the error code follow as
                // varints. An answer for a different channel is passed over and the search goes
                // on.
                size_t position = 4;
                int64_t answered = 0;
                int64_t error = 0;
                if (readVarint(m_payload.data(), m_payload.size(), &position, &answered)
                    && readVarint(m_payload.data(), m_payload.size(), &position, &error) && answered == channel)
                    return error == 0;
            }
            if (!fill())
                return false;
        }
    }
    // Counts payload bytes only, without packet headers, and doesn't compare their content.
    // Packets for other channels are taken and dropped.
    bool receive(int64_t channel, uint64_t total)
    {
        uint64_t received = 0;
        while (received < total) {
            while (takePacket())
                if (m_type == 0 && m_channel == channel)
                    received += m_payload.size();
            // Checked before reading again: once the last byte has been counted nothing more need
            // come, and another read could block.
            if (received >= total)
                break;
            if (!fill())
                return false;
        }
        return true;
    }

private:
    // Blocks until some bytes arrive and appends them. The buffer may move in memory when it
    // grows, so no pointer into it may be kept across this call.
    bool fill()
    {
        uint8_t buffer[1 << 16];
        ssize_t n = read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        m_input.insert(m_input.end(), buffer, buffer + n);
        return true;
    }
    // Takes one whole packet or none. Nothing is stored and m_start doesn't move until both
    // varints and the full payload are there, so a packet cut off by the end of a read is parsed
    // again from its first byte after the next fill.
    bool takePacket()
    {
        size_t position = 1;
        int64_t channel = 0;
        int64_t length = 0;
        if (m_start >= m_input.size())
            return compact();
        const uint8_t* bytes = m_input.data() + m_start;
        size_t size = m_input.size() - m_start;
        if (!readVarint(bytes, size, &position, &channel) || !readVarint(bytes, size, &position, &length)
            || size - position < uint64_t(length))
            return compact();
        m_type = bytes[0];
        m_channel = channel;
        m_payload.assign(bytes + position, bytes + position + length);
        m_start += position + size_t(length);
        return true;
    }
    // Drops the packets already taken in one go, when no whole packet is left, which avoids
    // shifting the remaining bytes after each one. It returns false so that takePacket can end
    // with it directly.
    bool compact()
    {
        m_input.erase(m_input.begin(), m_input.begin() + long(m_start));
        m_start = 0;
        return false;
    }

    int m_fd;
    std::vector<uint8_t> m_input;
    // Offset of the first byte not yet taken; everything before it is waiting for compact to
    // remove it.
    size_t m_start = 0;
    // This and the two fields after it describe the packet taken last; the next successful
    // takePacket overwrites them.
    uint8_t m_type = 0;
    int64_t m_channel = 0;
    std::vector<uint8_t> m_payload;
};

// The agent's user server on a Unix socket: one mode-0 server.
class BenchAgent {
public:
    BenchAgent()
    {
        // The process id keeps benchmark processes running side by side from sharing one socket
        // path.
        m_path = std::string(getenv("KT_HOST_ROOT") ? getenv("KT_HOST_ROOT") : "/tmp") + "/bench-agent-"
            + std::to_string(getpid()) + ".sock";
        // A socket file left at this path would make the bind fail, so it is removed first.
        unlink(m_path.c_str());
        m_endpoint = VSocketEndpoint::createUnix(VString::stringWithUTF8String(m_path.c_str()));
        m_listener = VServerSocket::createBound(m_endpoint, true);
        (void)m_listener->listen(4);
        m_params->setImmediateMultichannel(true);
        // Accepting happens on a separate thread because the connection comes only later, when the
        // server in runEcho has been given this endpoint; waiting here would keep the constructor
        // from returning. Exactly one connection is served.
        m_thread = std::thread([this] {
            VSmartPtr<VSocket> socket;
            if (m_listener->acceptWithTimeout(&socket, 20) < 0 || !socket)
                return;
            m_server = newObject<KTPServer>(m_loop.loop, VSocketInputStream::create(socket),
                VSocketOutputStream::create(socket), nullptr, m_params, KTPServer::kModeUserServer);
            m_server->start();
        });
    }
    ~BenchAgent()
    {
        // The join comes first because the thread sets m_server; only then is it settled whether
        // there is a server to stop.
        m_thread.join();
        if (m_server)
            m_server->stop();
        m_listener->cancel();
        unlink(m_path.c_str());
    }
    VSmartPtr<VSocketEndpoint> endpoint() { return m_endpoint; }

private:
    // Declared first, so it is destroyed last, and the loop is still running when the server made
    // on it is released.
    LoopThread m_loop;
    std::string m_path;
    VSmartPtr<VSocketEndpoint> m_endpoint;
    VSmartPtr<VServerSocket> m_listener;
    VSmartPtr<KTPServerParams> m_params = newObject<KTPServerParams>();
    VSmartPtr<KTPServer> m_server;
    std::thread m_thread;
};

void runEcho(benchmark::State& state, bool throughAgent)
{
    muteLogs();
    ktptest::useEchoModules();
    // Module messages of 60000 bytes, each framed with its varint length.
    std::vector<uint8_t> message;
    appendVarint(&message, 60000);
    message.resize(message.size() + 60000, 0x33);
    // Rounds down to whole messages: 268435456 / 60000 gives 4473. Each takes 60003 bytes with its
    // 3-byte length, so total is 268393419 bytes, a little under 256 MiB.
    uint64_t messages = kEchoBytes / 60000;
    uint64_t total = messages * message.size();
    for (auto _ : state) {
        LoopThread loop;
        std::unique_ptr<BenchAgent> agent;
        if (throughAgent)
            agent = std::make_unique<BenchAgent>();
        int descriptors[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, descriptors) != 0) {
            state.SkipWithError("no socket pair");
            return;
        }
        // The server gets the first descriptor; the second is the viewer's end, which this
        // function works with raw reads and writes.
        VSmartPtr<VSocket> socket(newObject<VSocketPosix>(descriptors[0], 0, nullptr));
        VSmartPtr<KTPServer> server = newObject<KTPServer>(loop.loop, VSocketInputStream::create(socket),
            VSocketOutputStream::create(socket), nullptr, newObject<KTPServerParams>(),
            throughAgent ? KTPServer::kModeService : KTPServer::kModeServiceDirect);
        // The viewer below performs no login and no key exchange, so the state they would lead to
        // is set directly before the server starts.
        server->setAuthenticatedForTesting(true);
        server->setEncryptedForTesting(true);
        server->start();
        if (agent)
            server->setProxyEndpoint(agent->endpoint());
        int viewer = descriptors[1];
        std::vector<uint8_t> start;
        static const char hello[] = "KTP001.002.000";
        // sizeof counts the terminating zero, so the body is 15 bytes long: 14 characters and the
        // zero.
        appendCompact(&start, 0, std::vector<uint8_t>(hello, hello + sizeof hello));
        PacketReader reader(viewer);
        bool ready = writeAll(viewer, start) && reader.skipHello();
        std::vector<uint8_t> setup;
        // The last record sent bare. Everything after it, beginning with the open request, is
        // wrapped in packets by appendPacket.
        appendCompact(&setup, 10, {});
        std::vector<uint8_t> open;
        std::vector<uint8_t> body;
        // The channel number comes first in the body. The same 3 is used to wait for the answer,
        // to send and to count the echo, so all of these must change together.
        appendVarint(&body, 3);
        appendVarint(&body, 5);
        static const char video[] = "VIDEO";
        // Stops before the terminating zero, unlike the hello above, so the name goes out as five
        // characters.
        for (size_t i = 0; i + 1 < sizeof video; ++i)
            body.push_back(uint8_t(video[i]));
        appendCompact(&open, 50, body);
        appendPacket(&setup, 0, open.data(), open.size());
        // The setup goes out only after the hello has been answered, and the timed part begins
        // only once the channel is reported open without an error.
        ready = ready && writeAll(viewer, setup) && reader.waitOpened(3);
        if (!ready) {
            state.SkipWithError("no channel");
            server->stop();
            close(viewer);
            return;
        }
        auto begin = std::chrono::steady_clock::now();
        // Sending needs its own thread, since the echo comes back while messages are still going
        // out. If one thread wrote everything first, the returning bytes would fill the buffers,
        // the server would stop reading and the write would block.
        std::thread sender([&] {
            std::vector<uint8_t> packets;
            for (uint64_t i = 0; i < messages; ++i) {
                packets.clear();
                // Splits a message into payloads of at most 64 KiB. At 60003 bytes each message
                // fits into one packet, so the loop body runs once per message.
                for (size_t offset = 0; offset < message.size(); offset += kChunk)
                    appendPacket(&packets, 3, message.data() + offset, std::min(kChunk, message.size() - offset));
                if (!writeAll(viewer, packets))
                    break;
            }
        });
        bool echoed = reader.receive(3, total);
        state.SetIterationTime(seconds(begin));
        sender.join();
        server->stop();
        close(viewer);
        if (!echoed)
            state.SkipWithError("echo cut short");
    }
    // Uses the bytes really sent in one direction, length prefixes included, and not the nominal
    // 256 MiB.
    state.SetBytesProcessed(int64_t(state.iterations() * total));
}

// The captured flag is passed on as the function's second argument, so one function gives two
// benchmarks. Every run is timed by hand and done once.
void registerAll()
{
    BENCHMARK_CAPTURE(runRelay, clear, false)
        ->Name("Relay1GiBClear:KTPRelayServer")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    BENCHMARK(runSocat)->Name("Relay1GiBClear:socat")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    BENCHMARK_CAPTURE(runRelay, encrypted, true)
        ->Name("Relay1GiBEncrypted:KTPRelayServer")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    // The same socat run under the encrypted name: socat still forwards in the clear here, which
    // puts a plain forwarder beside the encrypting relay.
    BENCHMARK(runSocat)
        ->Name("Relay1GiBEncrypted:socat")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    BENCHMARK_CAPTURE(runEcho, agent, true)
        ->Name("ChannelEcho256MiB:ServiceProxyAndAgent")->UseManualTime()->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    BENCHMARK_CAPTURE(runEcho, direct, false)
        ->Name("ChannelEcho256MiB:DirectMode2")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

// Initialising this constant runs the registration at program start, before main. The comma
// expression drops the void call and yields 0 as the value.
const int registered = (registerAll(), 0);

}
