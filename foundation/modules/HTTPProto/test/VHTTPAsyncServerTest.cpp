/*
 * Runs an HTTP and WebSocket server on a loop thread of its own and drives it from the test thread
 * over real loopback sockets, with curl, openssl, a Python client or a raw socket. The fixture
 * builds the server around one listening socket. A test installs its handler or listener, calls
 * start(), talks to the port and then checks the answers, the recorded log formats and the
 * connection count. Calls into the running server go through the loop thread, while the clock, the
 * handler counter and the accept failures are atomics shared by both threads. Time moves only when
 * a test advances the clock.
 */
#include "foundation/modules/HTTPProto/VHTTPAsyncServer.h"

#include "foundation/modules/HTTPProto/VHTTPRequest.h"
#include "foundation/modules/HTTPProto/VHTTPResponse.h"
#include "foundation/modules/HTTPProto/VWebSocketClientGeneric.h"
#include "foundation/modules/HTTPProto/VWebSocketInputStream.h"
#include "foundation/modules/HTTPProto/VWebSocketOutputStream.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Accepts that fail as if the process had no descriptor left: the test's
// accept4 stands in front of the system's for the whole binary.
std::atomic<int> g_acceptFailures { 0 };

// Each call uses up one pending failure, if there is one, and reports EMFILE without touching the
// listening socket, so the waiting connection stays in the kernel's queue for a later attempt.
// With the counter at zero the call goes on to the system.
extern "C" int accept4(int listening, sockaddr* address, socklen_t* length, int flags)
{
    using Accept = int (*)(int, sockaddr*, socklen_t*, int);
    // RTLD_NEXT looks past this binary's own definition; a plain lookup could find this function
    // again and recurse without end.
    static Accept next = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept4"));
    int left = g_acceptFailures.load();
    while (left > 0) {
        // A failed exchange reloads left, so the loop either takes one failure or sees zero and
        // leaves. The counter cannot drop below zero, even with several threads accepting.
        if (g_acceptFailures.compare_exchange_weak(left, left - 1)) {
            errno = EMFILE;
            return -1;
        }
    }
    return next(listening, address, length, flags);
}

namespace {

// Keeps the formats of the server's log lines.
class LineRecorder : public VLoggerOutput {
    V_OBJECT(LineRecorder, VLoggerOutput)
public:
    LineRecorder() : VLoggerOutput(3) { }
    void write(const VLogEntry*, const char* format, va_list) override
    {
        // Lines can arrive from the loop thread while the test thread is counting.
        std::lock_guard<std::mutex> guard(m_mutex);
        // The format is kept with its placeholders unfilled, so a test has to look for the literal
        // text, "%N" included.
        m_lines.emplace_back(format);
    }
    int count(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return int(std::count(m_lines.begin(), m_lines.end(), line));
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

VSmartPtr<VString> str(const std::string& text)
{
    return VString::stringWithUTF8String(text.c_str());
}

// Port 0 lets the kernel pick a free port, so parallel runs do not collide; portOf() tells which
// one it became. Gives null if binding or listening fails, which callers have to check.
VSmartPtr<VServerSocket> listeningSocket()
{
    VSmartPtr<VServerSocket> socket
        = VServerSocket::createBound(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0), true);
    if (socket && socket->listen(100) < 0)
        return nullptr;
    return socket;
}

int portOf(const VSmartPtr<VServerSocket>& socket)
{
    return int(socket->localEndpoint()->port());
}

// A blocking loopback client of the test's own.
class RawClient {
public:
    // A failed connect leaves m_fd at -1, which connected() reports. The receive timeout of 20
    // seconds ends a read on a server that never closes, so the test fails instead of hanging.
    explicit RawClient(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
        }
        timeval timeout { 20, 0 };
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool connected() const { return m_fd >= 0; }
    // Loops because the kernel may take only part of a large buffer. MSG_NOSIGNAL turns a write to
    // a closed connection into an error return; otherwise SIGPIPE would end the whole test
    // process.
    bool send(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }
    // Everything until the peer closes (or the receive times out).
    std::string readAll()
    {
        std::string text;
        char buffer[65536];
        ssize_t n;
        while ((n = recv(m_fd, buffer, sizeof buffer, 0)) > 0)
            text.append(buffer, size_t(n));
        // recv() gives 0 only for an orderly close. A timeout or a reset gives -1 and leaves
        // closedByPeer() false, so tests can tell a close from mere silence.
        m_closed = n == 0;
        return text;
    }
    // Reads until the text holds the marker.
    std::string readUntil(const std::string& marker)
    {
        std::string text;
        char buffer[4096];
        // The text may run past the marker, since whatever arrived in the same recv() is kept. If
        // the peer closes first, the text so far is returned without the marker.
        while (text.find(marker) == std::string::npos) {
            ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                m_closed = n == 0;
                break;
            }
            text.append(buffer, size_t(n));
        }
        return text;
    }
    bool closedByPeer() const { return m_closed; }

private:
    int m_fd = -1;
    bool m_closed = false;
};

// Owns the loop thread, the server and its plain listener. Handlers and extra listeners are set
// between SetUp() and start(), before the loop begins to serve.
class VHTTPAsyncServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        recorder = newObject<LineRecorder>();
        ASSERT_EQ(VLogger::sharedLogger()->addOutput(recorder), 0);
        listener = listeningSocket();
        ASSERT_TRUE(listener);
        port = portOf(listener);
        server = newObject<VHTTPAsyncServer>(VMutableArray::arrayWithObject(listener.get()));
        // The server asks this function for the time, on the loop thread, while the test thread
        // moves the value forward; hence the atomic.
        server->setClockForTesting([this] { return now.load(); });
    }
    void TearDown() override
    {
        // The server is stopped and released on the loop thread, where its connections are
        // handled. This has to come before loop.stop(), after which no loop would be left to run
        // the lambda.
        loop.runAndWait([this] {
            server->stop();
            server = nullptr;
        });
        (void)loop.stop();
    }
    void start()
    {
        ASSERT_TRUE(loop.runAndWait([this] { server->start(loop.loop()); }));
    }
    int64_t connections()
    {
        // Read on the loop thread, which also changes the count. If the lambda cannot run, -1
        // remains and matches none of the expected counts.
        int64_t count = -1;
        loop.runAndWait([&] { count = server->connectionCount(); });
        return count;
    }
    // Answers with the method and the body length, so a POST of five bytes gives "got POST 5" and
    // a request without a body counts as 0. The counter shows whether a request reached the
    // handler at all.
    void echoHandler()
    {
        server->setRequestHandler([this](VHTTPAsyncServer*, const VSmartPtr<VHTTPRequest>& request) {
            ++handled;
            VSmartPtr<VData> body = request->body();
            std::string text = "got " + std::string(request->method()->UTF8String()) + " "
                + std::to_string(body ? body->length() : 0);
            return VHTTPResponse::responseWithText(str(text));
        });
    }

    // Declared first and therefore destroyed last, after the members that may still be tied to the
    // loop.
    VTestLoopThread loop;
    VSmartPtr<LineRecorder> recorder;
    VSmartPtr<VServerSocket> listener;
    VSmartPtr<VHTTPAsyncServer> server;
    int port = 0;
    std::atomic<int64_t> now { 1000000000 };
    std::atomic<int> handled { 0 };
};

TEST_F(VHTTPAsyncServerTest, OneResponsePerConnectionWithoutKeepAlive)
{
    echoHandler();
    start();
    std::string output;
    // An empty "Connection:" makes curl leave that field out, so the request does not ask for
    // keep-alive.
    ASSERT_EQ(runTestCommand({ "curl", "--http1.1", "-s", "-i", "-H", "Connection:",
                  "http://127.0.0.1:" + std::to_string(port) + "/a?b=c" },
                  &output),
        0);
    EXPECT_NE(output.find("HTTP/1.1 200"), std::string::npos) << output;
    EXPECT_NE(output.find("Server: VHTTPAsyncServer/1.0\r\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("Connection: keep-alive"), std::string::npos) << output;
    EXPECT_NE(output.find("got GET 0"), std::string::npos) << output;
    size_t date = output.find("Date: ");
    ASSERT_NE(date, std::string::npos);
    // Cuts out the value between "Date: ", six characters long, and the end of its line. With the
    // field at 40 and the line end at 75 that is 75 - 40 - 6 = 29 characters.
    std::string dateText = output.substr(date + 6, output.find("\r\n", date) - date - 6);
    std::string parsed;
    // Python parses the date and compares it with the real time, allowing 300 seconds. The
    // fixture's clock stands at 1000 seconds, so the match also shows that the field does not
    // follow that clock.
    ASSERT_EQ(runTestCommand({ testPython(), "-c",
                  "import sys, email.utils, time; d = email.utils.parsedate_to_datetime(sys.argv[1]); "
                  "print(d.tzname(), abs(d.timestamp() - time.time()) < 300)",
                  dateText },
                  &parsed),
        0);
    EXPECT_EQ(parsed, "UTC True\n") << dateText;
    // Polled, because curl may exit before the loop thread has dropped its side of the connection.
    EXPECT_TRUE(waitUntil([&] { return connections() == 0; }));

    // A raw client sees the server close after the one answer.
    RawClient client(port);
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer = client.readAll();
    EXPECT_TRUE(client.closedByPeer());
    // rfind() with position 0 can only match at the very start, which makes this a prefix test.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

TEST_F(VHTTPAsyncServerTest, KeepAliveServesManyRequestsOnOneConnection)
{
    echoHandler();
    start();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::string output;
    // curl pairs each "-o" with one URL, so three are needed to keep the bodies out of the output.
    // num_connects counts the new connections per transfer: 1 for the first, then 0 when the
    // connection is reused.
    ASSERT_EQ(runTestCommand({ "curl", "--http1.1", "-s", "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null", "-H", "Connection: keep-alive", "-w",
                  "%{http_code} %{num_connects}\\n", url + "1", url + "2", url + "3" },
                  &output),
        0);
    EXPECT_EQ(output, "200 1\n200 0\n200 0\n");
    EXPECT_EQ(handled.load(), 3);

    // A POST body is read and handed over; "Connection: keep-alive" comes back.
    RawClient client(port);
    // The length promises five bytes but only "hel" goes out here. The server has to hold the
    // request until "lo" arrives, and the mixed case of "Keep-Alive" must still be understood.
    ASSERT_TRUE(client.send("POST /p HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n\r\nhel"));
    ASSERT_TRUE(client.send("lo"));
    // The connection stays open after this answer, so readAll() would sit until the receive
    // timeout; reading up to the known body text returns at once.
    std::string answer = client.readUntil("got POST 5");
    EXPECT_NE(answer.find("Connection: keep-alive\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("got POST 5"), std::string::npos) << answer;
}

// Sends a POST with one length or encoding field at a time. A body of exactly the limit is
// answered; one byte more, a malformed number or a chunked body gets the connection closed without
// a single byte of answer.
TEST_F(VHTTPAsyncServerTest, BodyLimitsAndUndelimitedBodies)
{
    echoHandler();
    start();
    struct Case {
        std::string head;
        bool answered;
    };
    const std::string limit = std::to_string(VHTTPAsyncServer::kMaxContentLength);
    const std::string over = std::to_string(VHTTPAsyncServer::kMaxContentLength + 1);
    // The large numbers also probe overflow: twenty nines do not fit into 64 bits, and 4294967296
    // is 2^32, which would become 0 if cut to 32 bits and then pass as an empty body.
    const std::vector<Case> cases = {
        { "Content-Length: " + limit + "\r\n", true },
        { "Content-Length: " + over + "\r\n", false },
        { "Content-Length: -1\r\n", false },
        { "Content-Length: 12abc\r\n", false },
        { "Content-Length: 99999999999999999999\r\n", false },
        { "Content-Length: 4294967296\r\n", false },
        { "Transfer-Encoding: chunked\r\n", false },
    };
    for (const Case& c : cases) {
        // Reset for each case, so that the zero expected below speaks for this request alone.
        handled = 0;
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n"));
        if (c.answered) {
            // Only the accepted case sends its body. The refused ones are dropped on the strength
            // of the head.
            ASSERT_TRUE(client.send(std::string(size_t(VHTTPAsyncServer::kMaxContentLength), 'x')));
        }
        std::string answer = client.readAll();
        EXPECT_TRUE(client.closedByPeer()) << c.head;
        if (c.answered) {
            EXPECT_NE(answer.find("got POST " + limit), std::string::npos) << c.head;
        } else {
            EXPECT_EQ(answer, "") << c.head;
            EXPECT_EQ(handled.load(), 0) << c.head;
        }
    }
    // The six refused cases split evenly between the two log lines.
    EXPECT_EQ(recorder->count("content length is too big, dropping"), 3);
    EXPECT_EQ(recorder->count("read fail, dropping"), 3);
}

// Without a handler the request is read and logged, and the connection then closes with no answer,
// not even an error status.
TEST_F(VHTTPAsyncServerTest, WithoutHandlerTheConnectionCloses)
{
    start();
    RawClient client(port);
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(client.readAll(), "");
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_EQ(recorder->count("no http handler set, ignoring"), 1);
}

// A null response from the handler still gives the client an answer: status 500 with a fixed text.
TEST_F(VHTTPAsyncServerTest, HandlerWithoutResponseGives500)
{
    server->setRequestHandler([](VHTTPAsyncServer*, const VSmartPtr<VHTTPRequest>&) {
        return VSmartPtr<VHTTPResponse>();
    });
    start();
    RawClient client(port);
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer = client.readAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\nInternal server error"), std::string::npos) << answer;
}

// Moves the clock by hand and calls sweep() directly, so a minute of idling takes no real time.
// The clock counts microseconds: after 59 seconds the connection stays, after 59 + 2 = 61 it is
// dropped.
TEST_F(VHTTPAsyncServerTest, SilentConnectionIsSweptAfterSixtySeconds)
{
    start();
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    // connect() succeeds as soon as the kernel has queued the connection. Without this wait the
    // clock could move before the server has accepted it, and its idle time would start too late.
    ASSERT_TRUE(waitUntil([&] { return connections() == 1; }));
    now += 59000000;
    loop.runAndWait([&] { server->sweep(); });
    EXPECT_EQ(connections(), 1);
    now += 2000000;
    loop.runAndWait([&] { server->sweep(); });
    EXPECT_EQ(connections(), 0);
    EXPECT_EQ(client.readAll(), "");
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_EQ(recorder->count("dropping old connection"), 1);
}

TEST_F(VHTTPAsyncServerTest, BasicAuthorization)
{
    VSmartPtr<VString> user = str("anna");
    // The colon in the password checks that the user name ends at the first colon and the rest is
    // kept whole.
    VSmartPtr<VString> password = str("s3cret:x");
    // A null argument leaves the field out altogether, which is a different case from an empty or
    // broken value.
    auto request = [](const char* authorization) {
        VSmartPtr<VMutableHTTPRequest> built = VMutableHTTPRequest::requestWithURL(VURL::URLWithString(str("http://h/")));
        if (authorization)
            built->header()->setValue(VSTR("Authorization"), str(authorization));
        return VSmartPtr<VHTTPRequest>(built);
    };
    // "anna:s3cret:x" in Base64.
    const std::string good = "YW5uYTpzM2NyZXQ6eA==";
    struct Case {
        const char* authorization;
        bool configured;
        bool expected;
    };
    // Without a configured user and password everything passes, even a malformed field. Once
    // configured, the check is strict: the scheme is case-sensitive, exactly one space follows it,
    // and a missing field or value is refused.
    const std::vector<Case> cases = {
        { nullptr, false, true },
        { "Basic xxx", false, true },
        { nullptr, true, false },
        { "Basic YW5uYTpzM2NyZXQ6eA==", true, true },
        { "basic YW5uYTpzM2NyZXQ6eA==", true, false },
        { "Basic  YW5uYTpzM2NyZXQ6eA==", true, false },
        { "Basic YW5uYTpvdGhlcg==", true, false },
        { "Basic", true, false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VHTTPAsyncServer::checkBasicAuth(request(c.authorization), c.configured ? user : nullptr,
                      c.configured ? password : nullptr),
            c.expected)
            << (c.authorization ? c.authorization : "(none)");
    }

    // curl's -u header passes; a wrong password does not.
    server->setRequestHandler([user, password](VHTTPAsyncServer*, const VSmartPtr<VHTTPRequest>& incoming) {
        // The server does not apply the check by itself; a handler has to call it and choose the
        // refusal, here a 401.
        if (!VHTTPAsyncServer::checkBasicAuth(incoming, user, password))
            return VHTTPResponse::responseWithTextAndStatus(str("no"), 401);
        return VHTTPResponse::responseWithText(str("yes"));
    });
    start();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::string output;
    ASSERT_EQ(runTestCommand({ "curl", "--http1.1", "-s", "-u", "anna:s3cret:x", url }, &output), 0);
    EXPECT_EQ(output, "yes");
    output.clear();
    // "-w" appends the status after the body, which gives "no 401" in one string.
    ASSERT_EQ(runTestCommand({ "curl", "--http1.1", "-s", "-u", "anna:wrong", "-w", " %{http_code}", url }, &output), 0);
    EXPECT_EQ(output, "no 401");
}

// Checks the handshake hash against the sample pair of the WebSocket standard, then against
// Python's hashlib for eight made-up keys.
TEST_F(VHTTPAsyncServerTest, AcceptValues)
{
    EXPECT_STREQ(VWebSocketClientGeneric::acceptValueForKey(str("dGhlIHNhbXBsZSBub25jZQ=="))->UTF8String(),
        "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    std::vector<std::string> keys;
    for (int i = 0; i < 8; ++i) {
        std::string key;
        // Since j * 13 % 26 is only ever 0 or 13, each key alternates two letters: i = 0 gives
        // "ANAN...", i = 1 gives "HUHU...". The eight keys all differ.
        for (int j = 0; j < 16; ++j)
            key.push_back(char('A' + (i * 7 + j * 13) % 26));
        keys.push_back(key);
    }
    std::vector<std::string> arguments = { testPython(), "-c",
        "import sys, hashlib, base64\n"
        "for k in sys.argv[1:]: print(base64.b64encode(hashlib.sha1(k.encode() + "
        "b'258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest()).decode())" };
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    std::string output;
    ASSERT_EQ(runTestCommand(arguments, &output), 0);
    std::string ours;
    // Python's print ends each line with a newline, so one is added here to make the two texts
    // comparable as a whole.
    for (const std::string& key : keys)
        ours += std::string(VWebSocketClientGeneric::acceptValueForKey(str(key))->UTF8String()) + "\n";
    EXPECT_EQ(ours, output);
}

// Echoes every data frame of upgraded connections, each on a thread of its own.
class EchoOwner : public VObject {
    V_OBJECT(EchoOwner, VObject)
public:
    // Destroying a std::thread that is still joinable ends the process, so the threads are joined
    // first.
    ~EchoOwner() override { join(); }
    // Notes the path and the peer for the test, then starts a thread that echoes until a close
    // frame or an error. The thread holds its own references to both streams, so they outlive this
    // call.
    void opened(VSmartPtr<VHTTPAsyncServer>, VSmartPtr<VHTTPRequest> request, VSmartPtr<VWebSocketInputStream> input,
        VSmartPtr<VWebSocketOutputStream> output)
    {
        ++count;
        VSmartPtr<VSocketEndpoint> peer = request->peerEndpoint();
        std::lock_guard<std::mutex> guard(mutex);
        // Under the mutex: the test reads them on its own thread.
        path = request->url()->path()->UTF8String();
        peerAddress = peer && peer->address() ? peer->address()->stringValue()->UTF8String() : "";
        threads.emplace_back([input, output] {
            uint8_t buffer[65536];
            std::string message;
            while (true) {
                uint64_t got = 0;
                VResult result = input->read(buffer, sizeof buffer, &got);
                // No data yet is not an error: wait up to a second and read again. This comes
                // first, ahead of the test that takes negative codes as the end.
                if (result.m_code == kVResultSocketEmpty) {
                    (void)input->waitReadable(1.0);
                    continue;
                }
                int32_t opcode = 0;
                int64_t remaining = 0;
                (void)input->frameInfo(&opcode, &remaining);
                // A close frame is answered with a close and ends the thread. Other control frames
                // are skipped and must not get into the message.
                if (result.m_code == kVResultWebSocketControl) {
                    if (opcode == VWebSocketInputStream::kOpcodeClose) {
                        output->close();
                        return;
                    }
                    continue;
                }
                // The code for text frames marks data, not a failure, so it is exempt from the
                // error test.
                if (result.m_code < 0 && result.m_code != kVResultWebSocketText)
                    return;
                message.append(reinterpret_cast<const char*>(buffer), size_t(got));
                // A frame larger than the buffer arrives in pieces and goes back only once nothing
                // of it remains. The client's 76800 bytes need at least two reads, 65536 and
                // 11264. An empty frame gets no echo.
                if (remaining == 0 && !message.empty()) {
                    if (output->write(message.data(), message.size()) < 0)
                        return;
                    message.clear();
                }
            }
        });
    }
    // Takes the field by reference so that the copy is made under the lock; by value it would be
    // read before the lock is held.
    std::string seen(const std::string& field)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return field;
    }
    // Blocks until every echo thread has ended, so the clients must be gone by then. The threads
    // never take the mutex, so holding it here cannot deadlock with them. Clearing the list makes
    // a second call, as from the destructor, harmless.
    void join()
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (std::thread& thread : threads)
            thread.join();
        threads.clear();
    }
    std::atomic<int> count { 0 };
    std::string peerAddress;
    std::string path;
    std::mutex mutex;
    std::vector<std::thread> threads;
};

// Sends three binary messages, of 8, 76800 and 1 bytes, and compares each echo, so success prints
// "True 3". Compression and pings are off to keep the frames plain. A second argument names the CA
// file and turns on TLS.
const char* kWebSocketClient = R"(
import asyncio, ssl, sys, websockets
async def main(url, ca):
    context = None
    if ca:
        context = ssl.create_default_context(cafile=ca)
    async with websockets.connect(url, ssl=context, compression=None, ping_interval=None,
                                  close_timeout=2) as ws:
        replies = []
        for message in [b"\x00\x01binary", bytes(range(256)) * 300, b"z"]:
            await ws.send(message)
            replies.append(await ws.recv() == message)
        print(all(replies), len(replies))
asyncio.run(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
)";

TEST_F(VHTTPAsyncServerTest, WebSocketUpgradeWithPythonClient)
{
    VSmartPtr<EchoOwner> owner = newObject<EchoOwner>();
    server->webSocketOpened.addMemberListener(owner.get(), &EchoOwner::opened);
    std::string folder = makeTestFolder("wss");
    VTestCertificateAuthority authority(folder, "Test CA");
    VTestCertificateOptions options;
    // The clients connect to an IP address and verify it, so the certificate has to list that
    // address.
    options.ipAddresses = { "127.0.0.1" };
    VTestIssuedCertificate issued = authority.issue("server", "127.0.0.1", options);
    VSmartPtr<VServerSocket> tlsListener = listeningSocket();
    ASSERT_TRUE(tlsListener);
    // Added before start(), so the one server serves the plain and the TLS port together.
    server->addHTTPSSocket(tlsListener, VData::dataWithBytes(issued.chainPEM.data(), issued.chainPEM.size()),
        VData::dataWithBytes(issued.keyPEM.data(), issued.keyPEM.size()));
    start();
    std::string script = folder + "/ws-client.py";
    ASSERT_TRUE(writeTestFile(script, std::string(kWebSocketClient), 0644));
    std::string output;
    ASSERT_EQ(runTestCommand({ testPython(), script, "ws://127.0.0.1:" + std::to_string(port) + "/echo" }, &output), 0);
    EXPECT_EQ(output, "True 3\n");
    EXPECT_EQ(owner->seen(owner->path), "/echo");
    EXPECT_EQ(owner->seen(owner->peerAddress), "127.0.0.1");
    output.clear();
    ASSERT_EQ(runTestCommand({ testPython(), script, "wss://127.0.0.1:" + std::to_string(portOf(tlsListener)) + "/s",
                  authority.certificatePath() },
                  &output),
        0);
    EXPECT_EQ(output, "True 3\n");
    EXPECT_EQ(owner->count.load(), 2);
    // Upgraded connections must not linger in the server's count once their clients have left.
    EXPECT_TRUE(waitUntil([&] { return connections() == 0; }));

    // The TLS socket answers ordinary requests to a verifying TLS client.
    output.clear();
    std::vector<std::string> sClient = { "openssl", "s_client", "-connect",
        "127.0.0.1:" + std::to_string(portOf(tlsListener)), "-CAfile", authority.certificatePath(),
        "-verify_return_error" };
    EXPECT_EQ(runTestCommand(sClient, &output), 0);
    EXPECT_NE(output.find("Verify return code: 0 (ok)"), std::string::npos) << output;
    loop.runAndWait([&] { server->stop(); });
    owner->join();
}

// A request that fails one of the upgrade conditions is not an error; it goes to the ordinary
// handler and gets a 200.
TEST_F(VHTTPAsyncServerTest, UpgradeNeedsWebSocketVersionAboveTwelveAndAKey)
{
    VSmartPtr<EchoOwner> owner = newObject<EchoOwner>();
    server->webSocketOpened.addMemberListener(owner.get(), &EchoOwner::opened);
    echoHandler();
    start();
    struct Case {
        std::string fields;
        bool upgraded;
    };
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // Field names and the "websocket" value match in any case, and version 14 is as good as 13.
    // Version 12, "13x", a missing key and another protocol each prevent the upgrade.
    const std::vector<Case> cases = {
        { "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + key, true },
        { "upgrade: WebSocket\r\nsec-websocket-version: 13\r\n" + key, true },
        { "UPGRADE: WEBSOCKET\r\nSEC-WEBSOCKET-VERSION: 14\r\n" + key, true },
        { "Upgrade: websocket\r\nSec-WebSocket-Version: 12\r\n" + key, false },
        { "Upgrade: websocket\r\nSec-WebSocket-Version: 13x\r\n" + key, false },
        { "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", false },
        { "Upgrade: h2c\r\nSec-WebSocket-Version: 13\r\n" + key, false },
    };
    for (const Case& c : cases) {
        RawClient client(port);
        ASSERT_TRUE(client.send("GET /chat HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n"));
        std::string answer = client.readUntil("\r\n\r\n");
        if (c.upgraded) {
            // The head must hold five newlines in all: the status line, three fields and the
            // closing empty line.
            EXPECT_EQ(answer.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << answer;
            EXPECT_NE(answer.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << answer;
            EXPECT_NE(answer.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << answer;
            EXPECT_NE(answer.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
            // Exactly the three fields: no "Date", "Server" or length.
            EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 5) << answer;
            // A masked binary frame "hi" comes back unmasked.
            ASSERT_TRUE(client.send(std::string("\x82\x82\x01\x02\x03\x04", 6) + char('h' ^ 1) + char('i' ^ 2)));
            // In the bytes sent, the second 0x82 is the mask bit plus length 2, and the four mask
            // bytes follow; 'h' ^ 1 and 'i' ^ 2 undo to "hi". The echo has the plain length 2 and
            // no mask.
            EXPECT_EQ(client.readUntil("hi"), std::string("\x82\x02hi", 4));
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << c.fields << answer;
        }
    }
    EXPECT_EQ(owner->count.load(), 3);
    loop.runAndWait([&] { server->stop(); });
    // The raw clients went away at the end of their rounds without a close frame, so these echo
    // threads have to end through a failed read.
    owner->join();
}

TEST_F(VHTTPAsyncServerTest, AcceptFailuresKeepTheListener)
{
    echoHandler();
    start();
    // Out of descriptors five times over: the listener logs once, pauses
    // between attempts and then takes the connection.
    g_acceptFailures = 5;
    // Taken before connecting, so the measured time covers all the failed attempts. The client
    // connects regardless, because the kernel completes the handshake before anyone accepts.
    auto began = std::chrono::steady_clock::now();
    RawClient client(port);
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(client.readAll().find("got GET 0"), std::string::npos);
    EXPECT_EQ(g_acceptFailures.load(), 0);
    // Five failures in at least 400 milliseconds means 80 or more each on average, which rules out
    // a busy loop around accept.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(400));
    EXPECT_EQ(recorder->count("failed wait accept on http socket %N"), 1);
}

}
