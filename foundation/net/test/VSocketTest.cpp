/*
 * Tests stream and datagram sockets, listeners and their options over loopback and Unix-domain
 * addresses. The echo tests put both ends on one loop thread: EchoTest accepts and connects, then
 * hands each socket to an EchoConnection, which moves bytes from its read and write handlers while
 * the test thread watches atomics. Other tests use ready-made pairs and call the sockets directly,
 * some with a second thread that blocks until a cancel ends its wait. Much of the checking
 * concerns which code a call answers before, during and after a cancel. The fixture waits for the
 * live socket count to return to its starting value.
 */
#include "foundation/net/VSocket.h"

#include "foundation/net/VNetListener.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/net/test/VTestThreadState.h"
#include "foundation/text/VString.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

VSmartPtr<VString> text(const char* utf8)
{
    return VString::stringWithUTF8String(utf8);
}

// Takes the MObject that belongs to the socket's MRunLoopSource base. Adding and removing both go
// through here, so the loop is given the same pointer for both.
MObject* sourceOf(VSocket* socket)
{
    return static_cast<MRunLoopSource*>(socket);
}

// One end of an echo: the server side sends back what it reads; the client
// side sends a payload and checks what comes back. Lives on the loop's
// thread.
class EchoConnection : public VObject {
    V_OBJECT(EchoConnection, VObject)
public:
    // The payload decides the role: null makes the echoing server side, anything else the client
    // that sends it and checks the reply. It is borrowed, so its owner has to outlive the
    // connection.
    EchoConnection(const VSmartPtr<VRunLoop>& loop, const VSmartPtr<VSocket>& socket, const std::vector<uint8_t>* payload)
        : m_loop(loop)
        , m_socket(socket)
        , m_payload(payload)
    {
    }

    // Registers for reading first and then sends what it can. For the client that is the start of
    // the payload; the server has nothing pending yet, so its flush does nothing.
    void start()
    {
        ASSERT_EQ(m_loop->addSource(sourceOf(m_socket.get()),
                      vNetListener<MObject*, int32_t>(this, &EchoConnection::readable), 1, "echo read"),
            0);
        flush();
    }

    // Runs on the loop's thread, either from readable() at the end of the stream or from
    // EchoTest::finish(), and may run twice. Results of the removals are ignored for that reason.
    // Registrations go before the cancel, so the loop is not left watching an ended socket.
    void close()
    {
        (void)m_loop->removeSource(sourceOf(m_socket.get()), 1);
        if (m_writeRegistered)
            (void)m_loop->removeSource(sourceOf(m_socket.get()), 2);
        m_writeRegistered = false;
        m_socket->cancel();
    }

    // These three may be called from the test thread while the loop thread is still working, which
    // is why the values behind them are atomic.
    uint64_t received() const { return m_received.load(); }
    bool mismatch() const { return m_mismatch.load(); }
    bool ended() const { return m_ended.load(); }
    const VSmartPtr<VSocket>& socket() const { return m_socket; }

private:
    void readable(MObject*, int32_t)
    {
        uint8_t buffer[65536];
        // Drains the socket completely, up to 64 KiB at a time, before sending anything back.
        for (;;) {
            uint64_t length = 0;
            VResult result = m_socket->receive(buffer, sizeof buffer, &length, nullptr);
            if (result == kVResultSocketEmpty)
                break;
            if (result < 0) {
                m_ended = true;
                close();
                // Leaves without the flush below, since close() has just cancelled the socket.
                return;
            }
            if (m_payload) {
                // The bytes received so far give the chunk's offset in the payload. With 65536
                // received and a chunk of 1000, bytes 65536 to 66535 are compared. The size test
                // stands first, so memcmp does not read past the payload when too much comes back.
                uint64_t at = m_received.load();
                if (at + length > m_payload->size() || memcmp(buffer, m_payload->data() + at, length))
                    m_mismatch = true;
            } else {
                m_pending.insert(m_pending.end(), buffer, buffer + length);
            }
            // Raised after the comparison, so when finish() sees the full count, a mismatch in the
            // last chunk is already recorded.
            m_received += length;
        }
        flush();
    }

    void writable(MObject*, int32_t) { flush(); }

    // Sends from m_sent onward until the bytes run out or the socket is full, then makes the write
    // registration match: present while bytes remain, absent otherwise. It is called at the start,
    // after reading and when the socket turns writable, and picks up at m_sent each time.
    void flush()
    {
        // This is a reference, so clearing m_pending further down also empties what is seen
        // through it.
        const std::vector<uint8_t>& out = m_payload ? *m_payload : m_pending;
        while (m_sent < out.size()) {
            uint64_t sent = 0;
            VResult result = m_socket->send(out.data() + m_sent, out.size() - m_sent, &sent, nullptr);
            // The socket takes no more for now; the registration made below brings the loop back
            // here when there is room.
            if (result == kVResultSocketInProgress)
                break;
            if (result < 0)
                return;
            m_sent += sent;
        }
        // The server's buffer is reset once it has gone out entirely. With 1000 bytes pending and
        // 600 sent it stays whole, m_sent is 600, and the next flush continues there. The client's
        // payload is not touched, as it is needed for checking.
        if (!m_payload && m_sent == m_pending.size()) {
            m_pending.clear();
            m_sent = 0;
        }
        bool more = m_sent < out.size();
        // Write interest exists just while bytes wait. A socket with room counts as writable all
        // the time, so a lasting registration would keep the loop busy for nothing.
        if (more && !m_writeRegistered) {
            m_writeRegistered = true;
            ASSERT_EQ(m_loop->addSource(sourceOf(m_socket.get()),
                          vNetListener<MObject*, int32_t>(this, &EchoConnection::writable), 2, "echo write"),
                0);
        } else if (!more && m_writeRegistered) {
            m_writeRegistered = false;
            (void)m_loop->removeSource(sourceOf(m_socket.get()), 2);
        }
    }

    VSmartPtr<VRunLoop> m_loop;
    VSmartPtr<VSocket> m_socket;
    // Null on the server side; otherwise points into the EchoTest that made the connection.
    const std::vector<uint8_t>* m_payload;
    std::vector<uint8_t> m_pending;
    // Offset of the next byte to send, in the payload for the client and in m_pending for the
    // server.
    uint64_t m_sent = 0;
    bool m_writeRegistered = false;
    std::atomic<uint64_t> m_received { 0 };
    std::atomic<bool> m_mismatch { false };
    std::atomic<bool> m_ended { false };
};

// A listener and a client driven by one loop: the listener accepts
// asynchronously, the client connects asynchronously, and the two echo a
// payload.
class EchoTest : public VObject {
    V_OBJECT(EchoTest, VObject)
public:
    EchoTest(VTestLoopThread& thread, const VSmartPtr<VServerSocket>& listener, size_t size)
        : m_thread(thread)
        , m_listener(listener)
    {
        // A fixed seed gives the same payload in every run, so a failure can be repeated.
        std::mt19937 random(42);
        m_payload.resize(size);
        for (uint8_t& byte : m_payload)
            byte = uint8_t(random());
    }

    // Starts accepting and connecting in one piece of work on the loop thread, so no handler can
    // run between the two calls. The failure checks inside the lambda leave just the lambda, not
    // this method.
    void start(const VSmartPtr<VSocket>& client)
    {
        VSmartPtr<VRunLoop> loop = m_thread.loop();
        ASSERT_TRUE(m_thread.runAndWait([&] {
            ASSERT_EQ(m_listener->acceptAsync(loop,
                          vNetListener<VSmartPtr<VServerSocket>, int32_t, VSmartPtr<VSocket>>(this, &EchoTest::accepted),
                          "echo accept"),
                0);
            VResult result = client->connectAsync(loop, m_listener->localEndpoint(),
                vNetListener<VSmartPtr<VSocket>, int32_t>(this, &EchoTest::connected), "echo connect");
            // A connect that completes at once does not call its handler, so the same step is
            // taken here by hand. On either path connected() runs once.
            if (result == kVResultOK)
                connected(client, 0);
            else
                ASSERT_EQ(result, kVResultSocketInProgress);
        }));
    }

    // Waits on the calling thread for the whole payload to return, then takes everything down on
    // the loop thread. It answers whether the wait succeeded, and a mismatch also ends that wait,
    // so callers have to check mismatch() themselves.
    bool finish(double timeout = 30)
    {
        bool done = waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_client && (m_client->received() == m_payload.size() || m_client->mismatch());
            },
            timeout);
        // The connections' plain members belong to the loop thread, so closing them has to happen
        // there. The connections are kept, which lets a test read their counters afterwards.
        EXPECT_TRUE(m_thread.runAndWait([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_client)
                m_client->close();
            if (m_server)
                m_server->close();
            m_listener->cancelAcceptAsync();
            m_listener->cancel();
        }));
        return done;
    }

    // Hands out its own reference, copied under the lock, because the loop thread stores the
    // pointer while the test thread may be asking.
    VSmartPtr<EchoConnection> client()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_client;
    }

    VSmartPtr<VSocket> acceptedSocket()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_server ? m_server->socket() : nullptr;
    }

    std::atomic<int> acceptCalls { 0 };
    std::atomic<int> connectCalls { 0 };
    std::atomic<bool> handlersOnLoopThread { true };
    // The accepted peer's credentials, for Unix-domain listeners.
    std::atomic<int32_t> credentialsResult { 1 };
    std::atomic<uid_t> peerUser { 0 };
    std::atomic<pid_t> peerProcess { 0 };

private:
    void accepted(VSmartPtr<VServerSocket> server, int32_t result, VSmartPtr<VSocket> socket)
    {
        ++acceptCalls;
        // Once false this stays false, so a single handler on a wrong thread is not hidden by
        // later ones on the right one.
        handlersOnLoopThread = handlersOnLoopThread && m_thread.isLoopThread();
        EXPECT_EQ(server.get(), m_listener.get());
        ASSERT_EQ(result, 0);
        ASSERT_TRUE(socket);
        uid_t user = 0;
        gid_t group = 0;
        pid_t process = 0;
        // The result is stored and not checked here, because a TCP listener uses this handler too
        // and its sockets have no such credentials.
        credentialsResult = vCast<VSocketPosix>(socket.get())->peerCredentials(&user, &group, &process);
        peerUser = user;
        peerProcess = process;
        // The null payload makes this connection send back what it reads.
        VSmartPtr<EchoConnection> connection = newObject<EchoConnection>(m_thread.loop(), socket, nullptr);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The lock covers just the pointer. It is released before start(), so the connection's
            // reading and sending run without it.
            m_server = connection;
        }
        connection->start();
    }

    void connected(VSmartPtr<VSocket> socket, int32_t result)
    {
        ++connectCalls;
        handlersOnLoopThread = handlersOnLoopThread && m_thread.isLoopThread();
        ASSERT_EQ(result, 0);
        // The connection keeps the address of m_payload, so this object must live until its client
        // is closed.
        VSmartPtr<EchoConnection> connection = newObject<EchoConnection>(m_thread.loop(), socket, &m_payload);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_client = connection;
        }
        connection->start();
    }

    // Held by reference: the loop thread has to be declared before the EchoTest that uses it and
    // outlive it.
    VTestLoopThread& m_thread;
    VSmartPtr<VServerSocket> m_listener;
    std::vector<uint8_t> m_payload;
    std::mutex m_mutex;
    VSmartPtr<EchoConnection> m_client;
    VSmartPtr<EchoConnection> m_server;
};

class VSocketTest : public testing::Test {
protected:
    void SetUp() override { m_liveSockets = VObject::liveObjectCount("VSocketPosix"); }
    void TearDown() override
    {
        // Polled instead of checked once, since a loop thread may drop its last reference shortly
        // after the test body has ended.
        EXPECT_TRUE(waitUntil([&] { return VObject::liveObjectCount("VSocketPosix") == m_liveSockets; }));
    }

    int64_t m_liveSockets = 0;
};

TEST_F(VSocketTest, EchoOneMegabyteOverLoopbackTCP)
{
    VTestLoopThread thread;
    VSmartPtr<VServerSocket> listener = makeLoopbackListener();
    ASSERT_TRUE(listener);
    // 1 << 20 is 1048576 bytes, or sixteen full read buffers of 65536, so the transfer takes many
    // rounds through the handlers.
    VSmartPtr<EchoTest> echo = newObject<EchoTest>(thread, listener, 1 << 20);
    echo->start(VSocket::createStream(VSocketAddress::kKindIPv4));
    ASSERT_TRUE(echo->finish());
    VSmartPtr<EchoConnection> client = echo->client();
    EXPECT_EQ(client->received(), uint64_t(1 << 20));
    EXPECT_FALSE(client->mismatch());
    // The client's socket counts what passed through it: the whole payload went out and the same
    // amount came back.
    EXPECT_EQ(client->socket()->totalWritten(), uint64_t(1 << 20));
    EXPECT_EQ(client->socket()->totalRead(), uint64_t(1 << 20));
    EXPECT_EQ(echo->acceptCalls.load(), 1);
    EXPECT_LE(echo->connectCalls.load(), 1);
    EXPECT_TRUE(echo->handlersOnLoopThread.load());
    // The empty piece of work runs after whatever the loop was doing, so the source count is read
    // when the handlers are done.
    EXPECT_TRUE(thread.runAndWait([] {}));
    EXPECT_EQ(thread.loop()->sourceCount(), 0);
}

TEST_F(VSocketTest, EchoOneMegabyteOverAUnixSocketAndReadThePeer)
{
    VTestLoopThread thread;
    VSmartPtr<VServerSocket> listener = makeUnixListener("echo.sock");
    ASSERT_TRUE(listener);
    VSmartPtr<EchoTest> echo = newObject<EchoTest>(thread, listener, 1 << 20);
    echo->start(VSocket::createUnixStream());
    ASSERT_TRUE(echo->finish());
    EXPECT_EQ(echo->client()->received(), uint64_t(1 << 20));
    EXPECT_FALSE(echo->client()->mismatch());
    EXPECT_EQ(echo->credentialsResult.load(), 0);
    // Both ends live in this process, so the peer's user and process are the test's own.
    EXPECT_EQ(echo->peerUser.load(), getuid());
    EXPECT_EQ(echo->peerProcess.load(), getpid());

    // The kernel recorded the connecting side's credentials.
    VTestSocketPair pair = makeUnixPair("credentials.sock");
    ASSERT_TRUE(pair);
    VSocketPosix* accepted = vCast<VSocketPosix>(pair.accepted.get());
    ASSERT_TRUE(accepted);
    uid_t user = 0;
    gid_t group = 0;
    pid_t process = 0;
    ASSERT_EQ(accepted->peerCredentials(&user, &group, &process), 0);
    EXPECT_EQ(user, getuid());
    EXPECT_EQ(group, getgid());
    EXPECT_EQ(process, getpid());
    // A closed socket and a socket of another family have no peer to check.
    pair.accepted->cancel();
    EXPECT_EQ(accepted->peerCredentials(&user, &group, &process), kVResultNotReady);
    VTestSocketPair tcp = makeLoopbackTCPPair();
    ASSERT_TRUE(tcp);
    EXPECT_EQ(vCast<VSocketPosix>(tcp.accepted.get())->peerCredentials(&user, &group, &process), -114);
}

TEST_F(VSocketTest, AcceptAsyncRegistersOnceAndServesOneConnection)
{
    VTestLoopThread thread;
    VSmartPtr<VServerSocket> listener = makeLoopbackListener();
    ASSERT_TRUE(listener);
    std::atomic<int> accepted { 0 };
    auto handler = vTestHandler<VSmartPtr<VServerSocket>, int32_t, VSmartPtr<VSocket>>(
        [&](VSmartPtr<VServerSocket>, int32_t result, VSmartPtr<VSocket> socket) {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(socket);
            ++accepted;
        });
    ASSERT_EQ(listener->acceptAsync(thread.loop(), handler, nullptr), 0);
    // Asking again while an accept is waiting succeeds but adds no second source.
    ASSERT_EQ(listener->acceptAsync(thread.loop(), handler, nullptr), 0);
    EXPECT_EQ(thread.loop()->sourceCount(), 1);

    VSmartPtr<VSocket> first = VSocket::createStream(1);
    VSmartPtr<VSocket> second = VSocket::createStream(1);
    EXPECT_GE(first->connectWithTimeout(listener->localEndpoint(), 5), 0);
    ASSERT_TRUE(waitUntil([&] { return accepted.load() == 1; }));
    // The kernel completes this connection from the listener's queue without an accept, so it
    // succeeds although nobody is accepting any more.
    EXPECT_GE(second->connectWithTimeout(listener->localEndpoint(), 5), 0);
    EXPECT_TRUE(thread.runAndWait([] {}));
    EXPECT_EQ(thread.loop()->sourceCount(), 0);
    // One acceptAsync serves one connection: its source went away after the first, and the second
    // client stays in the queue.
    EXPECT_EQ(accepted.load(), 1);

    // Called again, it takes the one waiting.
    ASSERT_EQ(listener->acceptAsync(thread.loop(), handler, "again"), 0);
    ASSERT_TRUE(waitUntil([&] { return accepted.load() == 2; }));

    ASSERT_EQ(listener->acceptAsync(thread.loop(), handler, "cancelled"), 0);
    // Called from the test thread, not the loop's, and the source must be gone as soon as it
    // returns.
    listener->cancelAcceptAsync();
    EXPECT_EQ(thread.loop()->sourceCount(), 0);
    listener->cancel();
}

TEST_F(VSocketTest, ConnectAsyncThatEndsAtOnceNeverPerformsItsHandler)
{
    VTestLoopThread thread;
    std::atomic<int> calls { 0 };
    auto handler = vTestHandler<VSmartPtr<VSocket>, int32_t>([&](VSmartPtr<VSocket>, int32_t) { ++calls; });
    VSmartPtr<VSocket> socket = VSocket::createUnixStream();
    // No socket was ever bound to this path, so the connect fails on the spot. The failure comes
    // back as the return value, and the handler must stay silent.
    VResult result = socket->connectAsync(
        thread.loop(), VSocketEndpoint::createUnix(text(testSocketPath("nobody.sock").c_str())), handler, nullptr);
    EXPECT_EQ(result, kVResultFileNoSuchFile);
    EXPECT_EQ(thread.loop()->sourceCount(), 0);

    // A refused TCP connection either fails at once or reports an error.
    VSmartPtr<VServerSocket> closed = makeLoopbackListener();
    ASSERT_TRUE(closed);
    // The address is taken while the listener is still open. Cancelling it then leaves a port
    // where nobody listens.
    VSmartPtr<VSocketEndpoint> endpoint = closed->localEndpoint();
    closed->cancel();
    std::atomic<int32_t> code { 1 };
    auto refused = vTestHandler<VSmartPtr<VSocket>, int32_t>([&](VSmartPtr<VSocket>, int32_t value) { code = value; });
    VSmartPtr<VSocket> client = VSocket::createStream(1);
    result = client->connectAsync(thread.loop(), endpoint, refused, "refused");
    // The refusal may come within the call or later through the loop, so the test accepts both and
    // waits just in the second case. The code starts at 1 to show that the handler has not run.
    if (result == kVResultSocketInProgress)
        ASSERT_TRUE(waitUntil([&] { return code.load() != 1; }));
    else
        EXPECT_EQ(result, kVResultSocketConnectionRefused);
    // The two paths differ in detail: the direct return names the refusal, while the handler gets
    // the general kVResultFail.
    EXPECT_TRUE(result == kVResultSocketConnectionRefused || code.load() == kVResultFail);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(thread.runAndWait([] {}));
    EXPECT_EQ(thread.loop()->sourceCount(), 0);
}

TEST_F(VSocketTest, ReceiveAndSendResults)
{
    VTestSocketPair pair = makeLoopbackTCPPair();
    ASSERT_TRUE(pair);
    uint8_t buffer[16];
    // Starts at 99 to show that a receive which finds nothing sets the length to 0, unlike the
    // stream's read, which leaves its count alone.
    uint64_t length = 99;
    EXPECT_EQ(pair.accepted->receive(buffer, sizeof buffer, &length, nullptr), kVResultSocketEmpty);
    EXPECT_EQ(length, 0u);

    uint64_t sent = 0;
    ASSERT_EQ(pair.connected->send("hello", 5, &sent, nullptr), 0);
    EXPECT_EQ(sent, 5u);
    ASSERT_EQ(pair.accepted->waitReadable(5), 0);
    EXPECT_EQ(pair.accepted->bytesToRead(), 5);
    ASSERT_EQ(pair.accepted->read(buffer, sizeof buffer, &length, nullptr), 0);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(memcmp(buffer, "hello", 5), 0);
    EXPECT_EQ(pair.accepted->totalRead(), 5u);
    EXPECT_EQ(pair.connected->totalWritten(), 5u);
    // How much the peer has acknowledged depends on timing, so the check asks merely for an answer
    // that is not negative.
    EXPECT_GE(pair.connected->bytesUnsent(), 0);

    // A closed peer: end of stream on the read side, a failure (never a
    // signal) on the write side.
    pair.connected->cancel();
    ASSERT_EQ(pair.accepted->waitReadable(5), 0);
    EXPECT_EQ(pair.accepted->receive(buffer, sizeof buffer, &length, nullptr), kVResultEOF);
    EXPECT_EQ(length, 0u);
    VResult result = kVResultOK;
    // The first send after the peer's close can still succeed, because the reset comes back later.
    // Sending is repeated until it fails, at most 100 times.
    for (int i = 0; i < 100 && result >= 0; ++i)
        result = pair.accepted->send("x", 1, &sent, nullptr);
    EXPECT_TRUE(result == -109 || result == kVResultSocketResetByPeer) << int(result);
    // The side that was cancelled itself answers kVResultNotReady, not the end of the stream that
    // its peer sees.
    EXPECT_EQ(pair.connected->receive(buffer, sizeof buffer, &length, nullptr), kVResultNotReady);
    EXPECT_EQ(pair.connected->send("x", 1, &sent, nullptr), kVResultNotReady);
    EXPECT_EQ(pair.connected->waitReadable(0), kVResultNotReady);
}

TEST_F(VSocketTest, SocketAndWakePipeDescriptorsAreClosedOnExec)
{
    // F_GETFD fails for a number that is not open, so trying the first 4096 numbers lists the
    // descriptors in use.
    auto openDescriptors = [] {
        std::vector<int> open;
        for (int descriptor = 0; descriptor < 4096; ++descriptor) {
            if (fcntl(descriptor, F_GETFD) >= 0)
                open.push_back(descriptor);
        }
        return open;
    };
    // Descriptors the process had beforehand are not the sockets' doing and are left out of the
    // check below.
    std::vector<int> before = openDescriptors();
    {
        // A listener, a connection it accepted, one connected to it, a
        // datagram socket, and the wake pipe each makes for its first wait.
        VTestSocketPair pair = makeLoopbackTCPPair();
        ASSERT_TRUE(pair);
        VSmartPtr<VSocket> datagram = VSocket::createDatagram(1);
        ASSERT_TRUE(datagram);
        EXPECT_EQ(pair.accepted->waitReadable(0.001), kVResultSocketEmpty);
        EXPECT_EQ(pair.connected->waitReadable(0.001), kVResultSocketEmpty);
        EXPECT_EQ(datagram->waitReadable(0.001), kVResultSocketEmpty);
        int checked = 0;
        for (int descriptor : openDescriptors()) {
            if (std::find(before.begin(), before.end(), descriptor) != before.end())
                continue;
            ++checked;
            EXPECT_TRUE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC) << "descriptor " << descriptor;
        }
        // Two connected sockets and a datagram socket make 3 descriptors, and a wake pipe with two
        // ends for each adds 6, so at least 9 must be new. This keeps the loop from passing
        // because it found nothing to check.
        EXPECT_GE(checked, 9);
    }
}

TEST_F(VSocketTest, CancelEndsAWaitOnAnotherThread)
{
    VTestSocketPair pair = makeLoopbackTCPPair();
    ASSERT_TRUE(pair);
    std::atomic<pid_t> waiter { 0 };
    std::atomic<int32_t> result { 1 };
    std::thread thread([&] {
        waiter = gettid();
        // The wait is given -1 instead of a limit, so it is the cancel below that ends it.
        result = pair.accepted->waitReadable(-1);
    });
    // The cancel has to meet a waiting thread. Coming earlier, it would leave the wait a closed
    // socket, and the answer would be kVResultNotReady.
    ASSERT_TRUE(waitUntil([&] { return waiter.load() && threadIsBlocked(waiter.load()); }));
    pair.accepted->cancel();
    thread.join();
    // A wait already under way reports the cancel, whereas the receive started afterwards finds no
    // descriptor and reports kVResultNotReady.
    EXPECT_EQ(result.load(), kVResultCancelled);
    uint8_t buffer[4];
    uint64_t length = 0;
    EXPECT_EQ(pair.accepted->receive(buffer, sizeof buffer, &length, nullptr), kVResultNotReady);
    EXPECT_EQ(pair.accepted->descriptor(), -1);
}

TEST_F(VSocketTest, CancelWakesABlockingReceiveAndClosesAfterIt)
{
    VTestSocketPair pair = makeUnixPair("blocking.sock");
    ASSERT_TRUE(pair);
    // In blocking mode the thread sleeps inside the receive itself and not in a wait that has its
    // own wake pipe, so the cancel must end it by other means.
    ASSERT_EQ(pair.accepted->setBlocking(true), 0);
    // Remembered now because the socket answers -1 after a cancel, and the number is needed to see
    // when the kernel's side is closed.
    int descriptor = pair.accepted->descriptor();
    std::atomic<pid_t> reader { 0 };
    std::atomic<int32_t> result { 1 };
    std::thread thread([&] {
        reader = gettid();
        uint8_t buffer[16];
        uint64_t length = 0;
        result = pair.accepted->receive(buffer, sizeof buffer, &length, nullptr);
    });
    ASSERT_TRUE(waitUntil([&] { return reader.load() && threadIsBlocked(reader.load()); }));
    pair.accepted->cancel();
    // The receive returns instead of waiting for data that never comes, and
    // only then is its descriptor given back.
    ASSERT_TRUE(waitUntil([&] { return result.load() != 1; }));
    thread.join();
    // An interrupted blocking receive looks like the end of the stream, not like kVResultCancelled
    // as for waitReadable.
    EXPECT_EQ(result.load(), kVResultEOF);
    EXPECT_TRUE(waitUntil([&] { return fcntl(descriptor, F_GETFD) == -1; }));
}

TEST_F(VSocketTest, KeepDescriptorOpen)
{
    VSmartPtr<VSocket> socket = VSocket::createStream(1);
    int descriptor = socket->descriptor();
    ASSERT_GE(descriptor, 0);
    // From here the descriptor belongs to the caller: neither the cancel nor the release of the
    // socket closes it, so the test has to do so at the end.
    ASSERT_EQ(socket->keepDescriptorOpen(), 0);
    socket->cancel();
    EXPECT_EQ(socket->descriptor(), -1);
    socket = nullptr;
    EXPECT_NE(fcntl(descriptor, F_GETFD), -1);
    close(descriptor);
}

TEST_F(VSocketTest, DatagramsFillTheSenderInPlace)
{
    // Port 0 lets the kernel pick a free one, so the real address has to be asked from
    // localEndpoint() afterwards.
    VSmartPtr<VSocket> a = VSocket::createBoundDatagram(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0));
    VSmartPtr<VSocket> b = VSocket::createBoundDatagram(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0));
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    VSmartPtr<VSocketEndpoint> to = b->localEndpoint();
    uint64_t sent = 0;
    ASSERT_EQ(a->send("ping", 4, &sent, to.get()), 0);
    ASSERT_EQ(b->waitReadable(5), 0);
    // An endpoint of another family is passed in to show that receive rewrites the whole object.
    // The pointer saved next proves that it was filled in place and not replaced.
    VSmartPtr<VSocketEndpoint> sender = VSocketEndpoint::createUnix(text("/placeholder"));
    VSocketEndpoint* held = sender.get();
    uint8_t buffer[16];
    uint64_t length = 0;
    ASSERT_EQ(b->receive(buffer, sizeof buffer, &length, &sender), 0);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(sender.get(), held);
    EXPECT_TRUE(sender->isEqual(a->localEndpoint().get()));

    // Starting from null, receive has to make the endpoint itself.
    VSmartPtr<VSocketEndpoint> fresh;
    ASSERT_EQ(a->send("pong", 4, &sent, to.get()), 0);
    ASSERT_EQ(b->waitReadable(5), 0);
    ASSERT_EQ(b->receive(buffer, sizeof buffer, &length, &fresh), 0);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->isEqual(a->localEndpoint().get()));
    EXPECT_EQ(a->setBroadcast(1), 0);
    EXPECT_EQ(a->setTTL(7), 0);
    int64_t ttl = 0;
    EXPECT_EQ(a->getTTL(&ttl), 0);
    EXPECT_EQ(ttl, 7);
}

TEST_F(VSocketTest, IPv6ListenerReportsTheWholeRemoteAddress)
{
    VSmartPtr<VServerSocket> listener
        = VServerSocket::createBound(VSocketEndpoint::create(VSocketAddress::loopbackIPv6(), 0), true);
    if (!listener)
        GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_EQ(listener->listen(4), 0);
    VSmartPtr<VSocket> client = VSocket::createStream(VSocketAddress::kKindIPv6);
    ASSERT_GE(client->connectWithTimeout(listener->localEndpoint(), 5), 0);
    VSmartPtr<VSocket> accepted;
    ASSERT_EQ(listener->acceptWithTimeout(&accepted, 5), 0);
    VSmartPtr<VSocketEndpoint> peer = accepted->peerEndpoint();
    ASSERT_TRUE(peer);
    // The two sides must agree on the connection's address, so the accepted socket's peer is
    // compared with the client's own local endpoint.
    EXPECT_TRUE(peer->isEqual(client->localEndpoint().get()));
    EXPECT_TRUE(peer->address()->isLoopback());
}

TEST_F(VSocketTest, AcceptWithTimeoutRunsOut)
{
    VSmartPtr<VServerSocket> listener = makeLoopbackListener();
    ASSERT_TRUE(listener);
    VSmartPtr<VSocket> accepted;
    // Nobody connects, so the 0.05 seconds pass and the output pointer stays null.
    EXPECT_EQ(listener->acceptWithTimeout(&accepted, 0.05), kVResultTimeout);
    EXPECT_FALSE(accepted);
}

TEST_F(VSocketTest, UnixPathsThatDoNotFitAreRefused)
{
    // Two hundred characters exceed the hundred or so bytes that a Unix socket address holds for
    // its path. A path cut to fit would name another file, so bind, connect and createBound must
    // all refuse.
    std::string path = testSocketPath(std::string(200, 'p'));
    VSmartPtr<VSocketEndpoint> endpoint = VSocketEndpoint::createUnix(text(path.c_str()));
    VSmartPtr<VSocket> socket = VSocket::createUnixStream();
    EXPECT_EQ(socket->bind(endpoint), kVResultInvalidArguments);
    EXPECT_EQ(socket->connect(endpoint), kVResultInvalidArguments);
    EXPECT_FALSE(VServerSocket::createBound(endpoint, true));
}

TEST_F(VSocketTest, OptionsAndDescription)
{
    VTestSocketPair pair = makeLoopbackTCPPair();
    ASSERT_TRUE(pair);
    VSocket* socket = pair.connected.get();
    EXPECT_EQ(socket->setKeepAlive(1), 0);
    EXPECT_TRUE(socket->keepAlive());
    EXPECT_EQ(socket->setKeepAliveIdle(45), 0);
    EXPECT_EQ(socket->keepAliveIdle(), 45);
    EXPECT_EQ(socket->setKeepAliveInterval(7), 0);
    EXPECT_EQ(socket->keepAliveInterval(), 7);
    EXPECT_EQ(socket->setKeepAliveCount(3), 0);
    EXPECT_EQ(socket->keepAliveCount(), 3);
    // Starts as the opposite of the expected value, so the check also proves that the call wrote
    // its answer.
    bool noDelay = true;
    EXPECT_EQ(socket->getNoDelay(&noDelay), 0);
    EXPECT_FALSE(noDelay);
    EXPECT_EQ(socket->setNoDelay(), 0);
    EXPECT_EQ(socket->getNoDelay(&noDelay), 0);
    EXPECT_TRUE(noDelay);
    EXPECT_EQ(socket->setReceiveTimeout(1.5), 0);
    EXPECT_EQ(socket->setSendTimeout(0.25), 0);
    EXPECT_GT(socket->receiveLowWater(), 0);
    EXPECT_GT(socket->sendLowWater(), 0);
    EXPECT_EQ(socket->unsupportedOption(), kVResultNotImplemented);
    EXPECT_EQ(socket->nativeDescriptor(), socket->descriptor());

    // Buffer sizes are compared with what the kernel reports back; a size
    // above the kernel's limit is not what it stores.
    EXPECT_EQ(socket->setReceiveBufferSize(65536), 0);
    // The kernel doubles the requested size for its own bookkeeping and reports that: 65536
    // becomes 131072.
    EXPECT_EQ(socket->receiveBufferSize(), 131072);
    EXPECT_EQ(socket->setSendBufferSize(65536), 0);
    EXPECT_EQ(socket->sendBufferSize(), 131072);
    // The request for 1 GiB is cut to the kernel's limit, so the size read back does not match and
    // the call fails.
    EXPECT_EQ(socket->setReceiveBufferSize(1 << 30), -1);

    // Both texts are taken before the cancel, because the expected strings need them after the
    // socket has lost its descriptor.
    std::string local = pair.connected->localEndpoint()->description()->UTF8String();
    std::string peer = pair.connected->peerEndpoint()->description()->UTF8String();
    EXPECT_EQ(std::string(pair.connected->description()->UTF8String()),
        "<VSocketPosix[tr 0 tw 0][peer " + peer + "][name " + local + "][wp 0]]");
    pair.connected->cancel();
    // After a cancel the description still tells the peer but no longer the local name, so the
    // peer must have been remembered.
    EXPECT_EQ(std::string(pair.connected->description()->UTF8String()),
        "<VSocketPosix[tr 0 tw 0][peer " + peer + "][wp -1]]");
    EXPECT_EQ(socket->keepAliveIdle(), 0);
    EXPECT_FALSE(socket->keepAlive());
}

TEST_F(VSocketTest, KindsOfSockets)
{
    // One request and its expected outcome. Protocols 6 and 17 are TCP and UDP, so kind 0 is the
    // stream and kind 1 the datagram; type 3 has protocol 0 for both. The rows with made set to
    // false use a type or kind outside the supported ones.
    struct Case {
        int32_t type;
        int32_t kind;
        bool made;
        int32_t protocol;
    } cases[] = {
        { 1, 0, true, 6 }, { 1, 1, true, 17 }, { 2, 0, true, 6 }, { 2, 1, true, 17 }, { 3, 0, true, 0 },
        { 3, 1, true, 0 }, { 2, 2, false, 0 }, { 0, 0, false, 0 }, { 4, 0, false, 0 }, { 1, 3, false, 0 },
    };
    for (const Case& c : cases) {
        // Names the failing row in the output, for example 2/1 for type 2 and kind 1.
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.kind));
        VSmartPtr<VSocket> socket = VSocket::createWithType(c.type, c.kind, true);
        ASSERT_EQ(bool(socket), c.made);
        if (!socket)
            continue;
        VSocketPosix* posix = vCast<VSocketPosix>(socket.get());
        ASSERT_TRUE(posix);
        EXPECT_EQ(posix->protocol(), c.protocol);
        EXPECT_GE(socket->descriptor(), 0);
        EXPECT_TRUE(vCast<MRunLoopSourceNative>(socket.get()));
        // The same object answers as a listener too, so this cast succeeds even for sockets that
        // were not created as one.
        EXPECT_TRUE(vCast<VServerSocket>(socket.get()));
    }
}

// A loop that, as it registers a source, asks the socket it watches
// something from another thread: the answer comes at once unless the
// registering thread holds the socket's lock. It does the rest by its loop.
class SocketProbingLoop : public VRunLoop {
    V_OBJECT(SocketProbingLoop, VRunLoop)
public:
    VResult runWithTimeout(double seconds) override { return m_loop->runWithTimeout(seconds); }
    VResult run() override { return m_loop->run(); }
    void stop() override { m_loop->stop(); }
    void performSelector(const VSmartPtr<VSelectorBase>& selector, bool wait) override
    {
        m_loop->performSelector(selector, wait);
    }
    void performSelectorAfterDelay(const VSmartPtr<VSelectorBase>& selector, double seconds) override
    {
        m_loop->performSelectorAfterDelay(selector, seconds);
    }
    void cancelPerformsForTarget(const void* targetIdentity) override { m_loop->cancelPerformsForTarget(targetIdentity); }
    int64_t sourceCount() override { return m_loop->sourceCount(); }
    VResult addSource(MObject* source, const VSmartPtr<VRunLoopSourceHandler>& handler, int32_t event,
        const char* name) override
    {
        // With no socket to probe, the call is passed straight on like the others.
        if (VSmartPtr<VSocket> socket = m_probed) {
            // Shared with the asking thread, since the wait below gives up after 5 seconds and the
            // thread may set the flag after this call has returned.
            auto answered = std::make_shared<std::atomic<bool>>(false);
            // Assigning to a std::thread that has not been joined ends the process, so just one
            // source may be added while m_probed is set, until the test has joined this thread.
            m_asker = std::thread([socket, answered] {
                (void)socket->totalRead();
                *answered = true;
            });
            m_answeredAtOnce = waitUntil([&] { return answered->load(); }, 5.0);
        }
        // Registration goes ahead whatever the probe found, so the connect can still complete and
        // the test can report the result.
        return m_loop->addSource(source, handler, event, name);
    }
    VResult removeSource(MObject* source, int32_t event) override { return m_loop->removeSource(source, event); }
    int64_t timerCount() override { return m_loop->timerCount(); }
    VRunLoopTimer addTimer(const VSmartPtr<VRunLoopTimerHandler>& handler, double interval, bool repeats,
        const char* name) override
    {
        return m_loop->addTimer(handler, interval, repeats, name);
    }
    void removeTimer(int64_t timerId) override { m_loop->removeTimer(timerId); }
    int64_t resolveHost(const VSmartPtr<VString>& host, const VSmartPtr<VRunLoopResolveHandler>& handler,
        const char* name) override
    {
        return m_loop->resolveHost(host, handler, name);
    }
    void cancelResolve(int64_t resolutionId) override { m_loop->cancelResolve(resolutionId); }
    void dumpDebugInfo() override { m_loop->dumpDebugInfo(); }

    VSmartPtr<VRunLoop> m_loop = VRunLoop::create();
    VSmartPtr<VSocket> m_probed;
    // Has to be joined by the test before the loop is destroyed.
    std::thread m_asker;
    bool m_answeredAtOnce = false;
};

// The socket registers its connect with the loop without its own lock: the
// loop takes its own, and elsewhere a socket's lock is taken while the
// loop's is held.
TEST_F(VSocketTest, AnAsynchronousConnectCallsTheLoopWithoutTheSocketsLock)
{
    VSmartPtr<VServerSocket> listener = makeLoopbackListener();
    ASSERT_TRUE(listener);
    VSmartPtr<SocketProbingLoop> loop = newObject<SocketProbingLoop>();
    VSmartPtr<VSocket> socket = VSocket::createStream(VSocketAddress::kKindIPv4);
    loop->m_probed = socket;
    std::atomic<int> connected { 1 };
    VResult started = socket->connectAsync(loop, listener->localEndpoint(),
        vTestHandler<VSmartPtr<VSocket>, int32_t>([&](VSmartPtr<VSocket>, int32_t result) { connected = result; }),
        "probed connect");
    // Joined after connectAsync has returned, when a lock held during the registration would be
    // free again, so this ends even if the probe had been blocked.
    if (loop->m_asker.joinable())
        loop->m_asker.join();
    // A connect that finished at once would not have registered a source, and the probe would have
    // said nothing about the lock.
    ASSERT_EQ(started, kVResultSocketInProgress);
    EXPECT_TRUE(loop->m_answeredAtOnce);
    // No thread runs this loop, so the wait itself turns it, 0.05 seconds at a time, until the
    // connect handler has stored its result.
    EXPECT_TRUE(waitUntil([&] { return connected.load() != 1; }, 10.0, [&] { (void)loop->runWithTimeout(0.05); }));
    EXPECT_EQ(connected.load(), 0);
    loop->m_probed = nullptr;
    socket->cancel();
    listener->cancel();
    loop->stop();
}

}
