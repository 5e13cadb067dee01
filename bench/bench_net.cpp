// The event loop against libevent: an echo server on each, driven by the same
// client over loopback TCP with 1, 100 and 1,000 connections (round-trip
// latency of a 64-byte message on every connection, and throughput of 64 KiB
// blocks), and the processor time an idle loop with one repeating timer
// spends.

#include "foundation/base/VSelector.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "host/kqueue/VKernelQueue.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VRunLoop.h"

#include <benchmark/benchmark.h>
#include <event2/event.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The size of the read buffers on both servers and the client, and of the client's output block. A
// round must not ask for more than this, since the client sends straight from that block.
constexpr size_t kChunk = 65536;
constexpr size_t kMessage = 64;

// Counts processor time of the calling thread alone; time spent asleep in a wait does not add to
// it.
double threadCPUSeconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void setNonBlocking(int descriptor)
{
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

// The servers.

class EchoServer {
public:
    virtual ~EchoServer() = default;
    virtual int port() const = 0;
};

// The echo on our loop: one connection object per accepted socket, reading a
// chunk at a time and holding reads back while an echo waits to be written.
class OurConnection : public VObject {
    V_OBJECT(OurConnection, VObject)
public:
    // Nagle's algorithm is turned off, because it could hold back a small echo until earlier data
    // is acknowledged and distort the latency.
    OurConnection(const VSmartPtr<VRunLoop>& loop, const VSmartPtr<VSocket>& socket)
        : m_loop(loop)
        , m_socket(socket)
    {
        (void)m_socket->setNoDelay();
    }

    void start() { watchReads(true); }

    // Takes the socket off the loop before cancelling it. A second call finds both flags false and
    // goes straight to cancel().
    void close()
    {
        watchReads(false);
        watchWrites(false);
        m_socket->cancel();
    }

private:
    // Adding and removing must name the same object to the loop, so the conversion through
    // MRunLoopSource is done in one place.
    MObject* source() { return static_cast<MRunLoopSource*>(m_socket.get()); }

    // The flag mirrors what is registered with the loop, so repeated requests for the same state
    // cost nothing and a source is not added twice. Event 1 leads to readable(), event 2 to
    // writable().
    void watchReads(bool on)
    {
        if (on == m_reading)
            return;
        m_reading = on;
        if (on)
            (void)m_loop->addSource(source(), vNetListener<MObject*, int32_t>(this, &OurConnection::readable), 1, "echo");
        else
            (void)m_loop->removeSource(source(), 1);
    }

    void watchWrites(bool on)
    {
        if (on == m_writing)
            return;
        m_writing = on;
        if (on)
            (void)m_loop->addSource(source(), vNetListener<MObject*, int32_t>(this, &OurConnection::writable), 2, "echo");
        else
            (void)m_loop->removeSource(source(), 2);
    }

    void readable(MObject*, int32_t)
    {
        uint64_t length = 0;
        VResult result = m_socket->receive(m_buffer, sizeof m_buffer, &length, nullptr);
        // Nothing to read after all; the read source stays on and the next event tries again.
        if (result == kVResultSocketEmpty)
            return;
        if (result < 0) {
            close();
            return;
        }
        // Overwrites the previous chunk, which is allowed because reads are off until flush() has
        // sent all of it.
        m_pending.assign(m_buffer, m_buffer + length);
        m_offset = 0;
        flush();
    }

    void writable(MObject*, int32_t) { flush(); }

    // Sends what is left of the chunk and then picks the event to wait for. If 65,536 bytes are
    // pending and the socket takes 40,000, the offset stays at 40,000, reads go off and writes go
    // on; writable() later sends the other 25,536 and the two swap back.
    void flush()
    {
        while (m_offset < m_pending.size()) {
            uint64_t sent = 0;
            VResult result = m_socket->send(m_pending.data() + m_offset, m_pending.size() - m_offset, &sent, nullptr);
            if (result == kVResultSocketInProgress)
                break;
            if (result < 0) {
                close();
                return;
            }
            m_offset += sent;
        }
        // Unless the connection was closed above, exactly one of the two watches is on from here.
        bool drained = m_offset == m_pending.size();
        watchWrites(!drained);
        watchReads(drained);
    }

    VSmartPtr<VRunLoop> m_loop;
    VSmartPtr<VSocket> m_socket;
    uint8_t m_buffer[kChunk];
    std::vector<uint8_t> m_pending;
    size_t m_offset = 0;
    bool m_reading = false;
    bool m_writing = false;
};

// The loop runs on a thread of its own, where connections are accepted, echoed and closed. The
// connection list is touched on that thread alone, so it has no lock. The owner must call
// shutdown() before letting go of the server.
class OurServer : public VObject, public EchoServer {
    V_OBJECT(OurServer, VObject)
public:
    OurServer()
        : m_loop(VRunLoop::create())
    {
        // Port 0 lets the system choose a free one, which is read back once the socket is
        // listening.
        m_listener = VServerSocket::createBound(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0), true);
        (void)m_listener->listen(4096);
        m_port = int(m_listener->localEndpoint()->port());
        (void)m_listener->acceptAsync(m_loop,
            vNetListener<VSmartPtr<VServerSocket>, int32_t, VSmartPtr<VSocket>>(this, &OurServer::accepted), "echo");
        // The thread holds its own reference to the loop and does not reach it through this
        // object.
        VSmartPtr<VRunLoop> loop = m_loop;
        m_thread = std::thread([loop] { (void)loop->run(); });
    }

    // Closes everything on the loop's thread, then stops it.
    void shutdown()
    {
        m_loop->performSelector(VSelectorWithTarget::create(this, &OurServer::closeAll), false);
        // Returns once closeAll() has stopped the loop. Destroying a std::thread that has not been
        // joined would end the process.
        m_thread.join();
    }

    int port() const override { return m_port; }

private:
    // An acceptAsync() call is answered once, so this handler asks again at its end, after a
    // failed accept as well.
    void accepted(VSmartPtr<VServerSocket> server, int32_t result, VSmartPtr<VSocket> socket)
    {
        if (result == 0 && socket) {
            VSmartPtr<OurConnection> connection = newObject<OurConnection>(m_loop, socket);
            connection->start();
            m_connections.push_back(connection);
        }
        (void)server->acceptAsync(m_loop,
            vNetListener<VSmartPtr<VServerSocket>, int32_t, VSmartPtr<VSocket>>(this, &OurServer::accepted), "echo");
    }

    // Runs on the loop's thread, so no echo is in progress here. Stopping comes last, as it lets
    // run() return and the thread end.
    void closeAll()
    {
        for (auto& connection : m_connections)
            connection->close();
        m_connections.clear();
        m_listener->cancelAcceptAsync();
        m_listener->cancel();
        m_loop->stop();
    }

    VSmartPtr<VRunLoop> m_loop;
    VSmartPtr<VServerSocket> m_listener;
    std::vector<VSmartPtr<OurConnection>> m_connections;
    std::thread m_thread;
    // Set before the thread starts and not changed later, so port() needs no lock.
    int m_port = 0;
};

// The same echo on libevent, with the same read and write policy.
class LibeventServer : public EchoServer {
public:
    LibeventServer()
    {
        m_base = event_base_new();
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed address leaves the port at 0, so the system picks one and getsockname() below
        // tells which.
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listener, 4096);
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // accepted() calls accept() until it fails; on a blocking socket the last call would hang
        // the loop.
        setNonBlocking(m_listener);
        m_accept = event_new(m_base, m_listener, EV_READ | EV_PERSIST, &LibeventServer::accepted, this);
        event_add(m_accept, nullptr);
        // Writing to this pipe is how the destructor wakes the loop from another thread, so that
        // event_base_loopbreak() is called on the loop's own thread.
        if (pipe(m_stop) < 0)
            m_stop[0] = m_stop[1] = -1;
        m_stopEvent = event_new(m_base, m_stop[0], EV_READ, &LibeventServer::stopped, this);
        event_add(m_stopEvent, nullptr);
        m_thread = std::thread([this] { event_base_dispatch(m_base); });
    }

    ~LibeventServer() override
    {
        char byte = 0;
        (void)write(m_stop[1], &byte, 1);
        // After the join nothing else uses the events or the connection list. Events are freed
        // before their descriptors are closed and before the base goes.
        m_thread.join();
        for (Connection* connection : m_connections) {
            event_free(connection->readEvent);
            event_free(connection->writeEvent);
            close(connection->descriptor);
            delete connection;
        }
        event_free(m_accept);
        event_free(m_stopEvent);
        close(m_listener);
        close(m_stop[0]);
        close(m_stop[1]);
        event_base_free(m_base);
    }

    int port() const override { return m_port; }

private:
    // The two flags mirror which events are added. Both events carry a raw pointer to this struct,
    // so it is allocated on its own and must not move.
    struct Connection {
        int descriptor;
        event* readEvent;
        event* writeEvent;
        bool reading;
        bool writing;
        std::vector<uint8_t> pending;
        size_t offset;
        uint8_t buffer[kChunk];
    };

    static void accepted(evutil_socket_t listener, short, void* argument)
    {
        auto* server = static_cast<LibeventServer*>(argument);
        for (;;) {
            int descriptor = accept(int(listener), nullptr, nullptr);
            if (descriptor < 0)
                return;
            setNonBlocking(descriptor);
            int one = 1;
            setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Reading starts as true because the read event is added directly below, without going
            // through watch().
            auto* connection = new Connection { descriptor, nullptr, nullptr, true, false, {}, 0, {} };
            connection->readEvent = event_new(server->m_base, descriptor, EV_READ | EV_PERSIST, &readable, connection);
            connection->writeEvent = event_new(server->m_base, descriptor, EV_WRITE | EV_PERSIST, &writable, connection);
            event_add(connection->readEvent, nullptr);
            server->m_connections.push_back(connection);
        }
    }

    // Changes an event only when its flag differs, which saves the library calls while a
    // connection keeps echoing without a stall.
    static void watch(Connection* connection, bool reading, bool writing)
    {
        if (reading != connection->reading) {
            connection->reading = reading;
            reading ? event_add(connection->readEvent, nullptr) : event_del(connection->readEvent);
        }
        if (writing != connection->writing) {
            connection->writing = writing;
            writing ? event_add(connection->writeEvent, nullptr) : event_del(connection->writeEvent);
        }
    }

    // The policy of OurConnection::flush(): a full socket buffer leaves the offset where it is and
    // swaps reading for writing until the rest has gone.
    static void flush(Connection* connection)
    {
        while (connection->offset < connection->pending.size()) {
            ssize_t sent = send(connection->descriptor, connection->pending.data() + connection->offset,
                connection->pending.size() - connection->offset, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EAGAIN)
                    break;
                // A failed connection just goes quiet here; its descriptor and memory are released
                // in the destructor.
                watch(connection, false, false);
                return;
            }
            connection->offset += size_t(sent);
        }
        bool drained = connection->offset == connection->pending.size();
        watch(connection, drained, !drained);
    }

    static void readable(evutil_socket_t, short, void* argument)
    {
        auto* connection = static_cast<Connection*>(argument);
        ssize_t count = recv(connection->descriptor, connection->buffer, sizeof connection->buffer, 0);
        if (count < 0 && errno == EAGAIN)
            return;
        // Zero means the peer has closed. The socket would stay readable from then on, so the
        // event is removed to keep the loop from spinning.
        if (count <= 0) {
            watch(connection, false, false);
            return;
        }
        connection->pending.assign(connection->buffer, connection->buffer + count);
        connection->offset = 0;
        flush(connection);
    }

    static void writable(evutil_socket_t, short, void* argument) { flush(static_cast<Connection*>(argument)); }

    static void stopped(evutil_socket_t, short, void* argument)
    {
        event_base_loopbreak(static_cast<LibeventServer*>(argument)->m_base);
    }

    event_base* m_base;
    int m_listener;
    int m_port;
    event* m_accept;
    int m_stop[2];
    event* m_stopEvent;
    std::vector<Connection*> m_connections;
    std::thread m_thread;
};

// The client: the same for both servers, on the kernel queue directly.
class EchoClient {
public:
    EchoClient(int port, int connections)
        : m_queue(VKernelQueue::create())
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(port));
        // Sized once, before the addresses of the elements are given to the queue as user data.
        // Growing the vector later would leave those pointers dangling.
        m_clients.resize(size_t(connections));
        for (Client& client : m_clients) {
            client.descriptor = socket(AF_INET, SOCK_STREAM, 0);
            // The descriptor is still blocking, so the connection is complete, or has failed, when
            // this returns.
            if (connect(client.descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
                m_failed = true;
            int one = 1;
            setsockopt(client.descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setNonBlocking(client.descriptor);
            m_queue->addFilter(client.descriptor, VKernelQueue::kFilterRead, &client);
        }
        // The content does not matter: the client counts the bytes that come back and does not
        // compare them.
        m_out.assign(kChunk, 0x5a);
    }

    ~EchoClient()
    {
        for (Client& client : m_clients)
            close(client.descriptor);
    }

    bool failed() const { return m_failed; }

    // Every connection sends size bytes and reads them back.
    bool round(size_t size)
    {
        size_t remaining = m_clients.size();
        // All connections are started before the first wait, so their echoes are in flight
        // together.
        for (Client& client : m_clients) {
            client.sent = 0;
            client.received = 0;
            send(client, size);
        }
        VKernelQueue::Event events[VKernelQueue::kMaximumEvents];
        while (remaining) {
            int count = 0;
            // A failed wait, or one that ends with no event, gives up the round instead of
            // blocking forever.
            if (m_queue->wait(events, VKernelQueue::kMaximumEvents, 5000000, &count) || !count)
                return false;
            for (int i = 0; i < count; ++i) {
                Client& client = *static_cast<Client*>(events[i].userData);
                if (events[i].flags & VKernelQueue::kEventWritable)
                    send(client, size);
                if (events[i].flags & VKernelQueue::kEventReadable) {
                    // An echo may arrive in pieces, such as 40,000 and then 25,536 bytes, so the
                    // socket is read until it has no more and the count carries over to the next
                    // event.
                    for (;;) {
                        ssize_t got = recv(client.descriptor, m_in, sizeof m_in, 0);
                        if (got <= 0)
                            break;
                        client.received += size_t(got);
                    }
                    // The done flag keeps a later event on a finished connection from lowering the
                    // count a second time.
                    if (client.received == size && !client.done) {
                        client.done = true;
                        --remaining;
                    }
                }
            }
        }
        for (Client& client : m_clients)
            client.done = false;
        return true;
    }

private:
    struct Client {
        int descriptor = -1;
        size_t sent = 0;
        size_t received = 0;
        bool writing = false;
        bool done = false;
    };

    void send(Client& client, size_t size)
    {
        while (client.sent < size) {
            // Starts at the front of the block even after a partial send, which works because all
            // its bytes are equal. The leading :: selects the system call over this method.
            ssize_t sent = ::send(client.descriptor, m_out.data(), size - client.sent, MSG_NOSIGNAL);
            if (sent < 0)
                break;
            client.sent += size_t(sent);
        }
        bool more = client.sent < size;
        // The write filter is on only while bytes are left over; a socket with free buffer space
        // would otherwise report itself writable again and again.
        if (more != client.writing) {
            client.writing = more;
            if (more)
                m_queue->addFilter(client.descriptor, VKernelQueue::kFilterWrite, &client);
            else
                m_queue->deleteFilter(client.descriptor, VKernelQueue::kFilterWrite);
        }
    }

    std::unique_ptr<VKernelQueue> m_queue;
    std::vector<Client> m_clients;
    std::vector<uint8_t> m_out;
    uint8_t m_in[kChunk];
    bool m_failed = false;
};

// Both ends of each connection live in this process, so 1,000 connections need over 2,000
// descriptors, more than a common soft limit of 1,024. The soft limit may be raised up to the hard
// one without privileges.
void raiseDescriptorLimit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

template <class Server> void runEcho(benchmark::State& state, size_t size)
{
    raiseDescriptorLimit();
    int connections = int(state.range(0));
    {
        std::unique_ptr<Server> owned;
        VSmartPtr<OurServer> ours;
        EchoServer* server = nullptr;
        // OurServer is a VObject and is kept by a VSmartPtr, with an explicit shutdown() at the
        // end. The other server stops its thread in its destructor.
        if constexpr (std::is_same_v<Server, OurServer>) {
            ours = newObject<OurServer>();
            server = ours.get();
        } else {
            owned = std::make_unique<Server>();
            server = owned.get();
        }
        {
            // The inner scope closes the client's sockets before the server is shut down.
            EchoClient client(server->port(), connections);
            // This first round is not timed. It shows that the server answers on each connection
            // and keeps the accepts out of the measurement.
            if (client.failed() || !client.round(size)) {
                state.SkipWithError("the echo did not answer");
            } else {
                for (auto _ : state) {
                    if (!client.round(size)) {
                        state.SkipWithError("the echo stopped answering");
                        break;
                    }
                }
                // Counts one direction: 100 connections with 64 bytes each make 6,400 bytes an
                // iteration.
                state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size) * connections);
            }
        }
        if (ours)
            ours->shutdown();
    }
}

void EchoLatencyOurs(benchmark::State& state)
{
    runEcho<OurServer>(state, kMessage);
}

void EchoLatencyLibevent(benchmark::State& state)
{
    runEcho<LibeventServer>(state, kMessage);
}

void EchoThroughputOurs(benchmark::State& state)
{
    runEcho<OurServer>(state, kChunk);
}

void EchoThroughputLibevent(benchmark::State& state)
{
    runEcho<LibeventServer>(state, kChunk);
}

// An idle loop with one repeating timer: the processor time it spends in a
// quarter of a second, reported as the iteration's time.
constexpr double kIdleSeconds = 0.25;

class IdleTarget : public VObject {
    V_OBJECT(IdleTarget, VObject)
public:
    // Empty, so that the loop's own work is what gets measured.
    void tick(VRunLoop*, int32_t) { }
};

void IdleTimerOurs(benchmark::State& state)
{
    VSmartPtr<VRunLoop> loop = VRunLoop::create();
    VSmartPtr<IdleTarget> target = newObject<IdleTarget>();
    VRunLoopTimer timer
        = loop->addTimer(vNetListener<VRunLoop*, int32_t>(target.get(), &IdleTarget::tick), 1.0, true, "idle");
    for (auto _ : state) {
        double start = threadCPUSeconds();
        (void)loop->runWithTimeout(kIdleSeconds);
        // Replaces the elapsed time, which would be about a quarter of a second whatever the loop
        // did.
        state.SetIterationTime(threadCPUSeconds() - start);
    }
}

void IdleTimerLibevent(benchmark::State& state)
{
    event_base* base = event_base_new();
    // Descriptor -1 makes this a pure timer, and EV_PERSIST arms it again after each firing.
    event* timer = event_new(base, -1, EV_PERSIST, [](evutil_socket_t, short, void*) {}, nullptr);
    timeval interval { 1, 0 };
    event_add(timer, &interval);
    for (auto _ : state) {
        double start = threadCPUSeconds();
        timeval idle { 0, long(kIdleSeconds * 1e6) };
        // Schedules one exit 250,000 microseconds ahead. It is used up by the dispatch that
        // follows, so each iteration sets it again.
        event_base_loopexit(base, &idle);
        event_base_dispatch(base);
        state.SetIterationTime(threadCPUSeconds() - start);
    }
    event_free(timer);
    event_base_free(base);
}

}

// The argument is the number of connections. Wall-clock time is used because the server works on
// another thread, which the client thread's processor time would miss.
BENCHMARK(EchoLatencyOurs)->Name("EchoLatency:VIOLoop")->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(EchoLatencyLibevent)->Name("EchoLatency:libevent")->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(EchoThroughputOurs)->Name("EchoThroughput:VIOLoop")->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(EchoThroughputLibevent)->Name("EchoThroughput:libevent")->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();
// Four iterations of 0.25 seconds span about one second, the period of the timer.
BENCHMARK(IdleTimerOurs)->Name("IdleTimerCPU:VIOLoop")->UseManualTime()->Iterations(4);
BENCHMARK(IdleTimerLibevent)->Name("IdleTimerCPU:libevent")->UseManualTime()->Iterations(4);
