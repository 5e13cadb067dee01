/*
 * Runs the SOCKS and HTTP proxy handshakes against a scripted proxy on a loopback socket pair and
 * checks the result code, the bytes sent and the first byte left for the tunnel. One table of
 * cases feeds both the blocking and the asynchronous test, so both modes must put the same bytes
 * on the wire. For a table case, the fake proxy starts on the accepted end in its own thread, the
 * client shakes hands on the connected end, and the proxy is joined before its record is compared.
 * The other tests cover the choice of client by type, fields longer than 255 bytes and a cancel
 * from another thread.
 */
#include "foundation/modules/ProxyClients/VHTTPProxyClient.h"
#include "foundation/modules/ProxyClients/VSocksProxyClient.h"

#include "VProxyTestSupport.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VProxyInfo.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

// One scripted conversation and its expected outcome; the name labels failures and also selects
// the one case whose asynchronous result differs.
struct Case {
    const char* name;
    const char* type;
    std::string host;
    int64_t port;
    // An empty user or password reaches the client as null, by way of optional().
    std::string user;
    std::string password;
    // The script ends at the step where the handshake is expected to succeed or fail. It is empty
    // when the client must send nothing, and then no tunnel byte is checked.
    std::vector<VFakeProxyStep> steps;
    // The code of the blocking handshake: 0 for success, negative for failure.
    int32_t result;
    // What the proxy must have read, when the script stops early.
    std::string received;
};

// The SOCKS 5 connect request by host name: version 5, command 1, a zero byte, address type 3,
// then the name behind its length byte and the port.
std::string socks5Connect(const std::string& host, int port)
{
    // The port goes out high byte first: 443 becomes 1, 187. The host length has a single byte, so
    // a name passed here may have at most 255 bytes.
    return bytes({ 5, 1, 0, 3, int(host.size()) }) + host + bytes({ port >> 8, port & 255 });
}

// The user name and password request, each field behind its own length byte: "alice" and "secret"
// give 1, 5, alice, 6, secret.
std::string auth(const std::string& user, const std::string& password)
{
    return bytes({ 1, int(user.size()) }) + user + bytes({ int(password.size()) }) + password;
}

// Appended to the last reply of a successful script, as if the target had spoken at once. A client
// that reads past the reply swallows this byte, and one that stops short leaves reply bytes in
// front of it.
const std::string kTunnel = "T";

// The table for both handshake tests. Failing scripts stop at the decisive reply: "connect
// refused" sends just 5, 5, 0, 1, so the client has to give up on the second byte without waiting
// for an address. The SOCKS 4 cases use a numeric host, and their port 8080 travels as 0x1f, 0x90.
std::vector<Case> cases()
{
    std::string connect = socks5Connect("target.test", 443);
    // The three granted replies differ in the length of the bound address, which the client must
    // work out from the fourth byte: 10 bytes in all for IPv4, 17 for this ten-character name, 22
    // for IPv6.
    std::string granted4 = bytes({ 5, 0, 0, 1, 10, 0, 0, 1, 1, 187 });
    std::string name = "0123456789";
    std::string grantedName = bytes({ 5, 0, 0, 3, 10 }) + name + bytes({ 1, 187 });
    std::string granted6 = bytes({ 5, 0, 0, 4 }) + std::string(16, '\1') + bytes({ 1, 187 });
    // The longest user name that one length byte can describe.
    std::string longUser(255, 'u');
    std::string tooLongUser(256, 'u');
    std::string connectRequest = "CONNECT target.test:443 HTTP/1.1\r\nHost: target.test:443\r\n\r\n";
    return {
        { "socks5 without credentials", "socks5", "target.test", 443, "", "",
            { { bytes({ 5, 1, 0 }), bytes({ 5, 0 }) }, { connect, grantedName + kTunnel } }, 0, "" },
        { "socks with credentials", "socks", "target.test", 443, "alice", "secret",
            { { bytes({ 5, 2, 0, 2 }), bytes({ 5, 2 }) }, { auth("alice", "secret"), bytes({ 1, 0 }) },
                { connect, granted4 + kTunnel } },
            0, "" },
        { "empty password offers no credentials", "socks5", "target.test", 443, "alice", "",
            { { bytes({ 5, 1, 0 }), bytes({ 5, 0 }) }, { connect, granted6 + kTunnel } }, 0, "" },
        { "255-byte user", "socks5", "target.test", 443, longUser, "p",
            { { bytes({ 5, 2, 0, 2 }), bytes({ 5, 2 }) }, { auth(longUser, "p"), bytes({ 1, 0 }) },
                { connect, granted4 + kTunnel } },
            0, "" },
        { "credentials refused", "socks5", "target.test", 443, "alice", "wrong",
            { { bytes({ 5, 2, 0, 2 }), bytes({ 5, 2 }) }, { auth("alice", "wrong"), bytes({ 1, 1 }) } }, -701, "" },
        { "no acceptable method", "socks5", "target.test", 443, "", "", { { bytes({ 5, 1, 0 }), bytes({ 5, 255 }) } },
            -702, "" },
        { "method not offered", "socks5", "target.test", 443, "", "", { { bytes({ 5, 1, 0 }), bytes({ 5, 2 }) } }, -701,
            "" },
        { "wrong version", "socks5", "target.test", 443, "", "", { { bytes({ 5, 1, 0 }), bytes({ 4, 0 }) } }, -700, "" },
        { "connect refused", "socks5", "target.test", 443, "", "",
            { { bytes({ 5, 1, 0 }), bytes({ 5, 0 }) }, { connect, bytes({ 5, 5, 0, 1 }) } }, -700, "" },
        { "unknown address type", "socks5", "target.test", 443, "", "",
            { { bytes({ 5, 1, 0 }), bytes({ 5, 0 }) }, { connect, bytes({ 5, 0, 0, 9, 0, 0 }) } }, -700, "" },
        { "socks4 to an address", "socks4", "127.0.0.2", 8080, "", "",
            { { bytes({ 4, 1, 0x1f, 0x90, 127, 0, 0, 2, 0 }), bytes({ 0, 90, 0, 0, 0, 0, 0, 0 }) + kTunnel } }, 0, "" },
        { "socks4 refused", "socks4", "127.0.0.2", 8080, "", "",
            { { bytes({ 4, 1, 0x1f, 0x90, 127, 0, 0, 2, 0 }), bytes({ 0, 91, 0, 0, 0, 0, 0, 0 }) } }, -1, "" },
        { "socks4 wrong version", "socks4", "127.0.0.2", 8080, "", "",
            { { bytes({ 4, 1, 0x1f, 0x90, 127, 0, 0, 2, 0 }), bytes({ 4, 90, 0, 0, 0, 0, 0, 0 }) } }, -700, "" },
        { "https connect", "https", "target.test", 443, "", "",
            { { connectRequest, "HTTP/1.1 200 Connection established\r\nVia: fake\r\n\r\n" + kTunnel } }, 0, "" },
        { "https refused", "https", "target.test", 443, "", "",
            { { connectRequest, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n" } }, -700,
            "" },
        { "https malformed answer", "https", "target.test", 443, "", "",
            { { connectRequest, "HTTP/1.1 200\r\n\r\n" } }, -1, "" },
        { "http sends nothing", "http", "target.test", 80, "", "", {}, 0, "" },
    };
}

// Goes through the factory rather than a constructor, so the tests also depend on the registration
// of the clients. An unsupported type gives null.
VSmartPtr<VProxyClient> clientFor(const char* type)
{
    // The proxy's host and port play no part in the handshakes here, because the tests pass in
    // streams that are already connected.
    VSmartPtr<VProxyInfo> proxy = VProxyInfo::create(VString::stringWithCString(type), VSTR("proxy.test"), 1, nullptr,
        nullptr);
    return VProxyClient::createForProxy(proxy);
}

VSmartPtr<VString> optional(const std::string& text)
{
    return text.empty() ? nullptr : VString::stringWithCString(text.c_str());
}

// The concatenation of what all steps expect. The fake proxy stops recording at the first step
// that differs, so a wrong or missing request shows up as a difference from this string.
std::string expectedBytes(const Case& c)
{
    std::string all;
    for (const VFakeProxyStep& step : c.steps)
        all += step.expect;
    return all;
}

// Blocks for one byte. A failed read gives a text that cannot equal kTunnel, so the caller's
// comparison fails and shows the reason.
std::string readTunnel(const VSmartPtr<VInputStream>& input)
{
    char byte = 0;
    uint64_t count = 0;
    if (input->readFully(&byte, 1, &count) < 0)
        return "(none)";
    return std::string(1, byte);
}

}

TEST(VProxyClient, RegisteredClientsByType)
{
    EXPECT_STREQ(clientFor("http")->className(), "VHTTPProxyClient");
    EXPECT_STREQ(clientFor("https")->className(), "VHTTPProxyClient");
    EXPECT_STREQ(clientFor("socks")->className(), "VSocksProxyClient");
    EXPECT_STREQ(clientFor("socks4")->className(), "VSocksProxyClient");
    EXPECT_STREQ(clientFor("socks5")->className(), "VSocksProxyClient");
    EXPECT_EQ(clientFor("ftp"), nullptr);
    EXPECT_EQ(VProxyClient::createForProxy(nullptr), nullptr);
    // A lower bound, so that further registered clients do not break the test.
    EXPECT_GE(VClassFactory::count<VProxyClient>(), 2);
}

TEST(VProxyClient, BlockingHandshakesByteForByte)
{
    for (const Case& c : cases()) {
        VTestSocketPair pair = makeLoopbackTCPPair();
        ASSERT_TRUE(pair);
        VFakeProxy proxy(pair.accepted, c.steps);
        VSmartPtr<VProxyClient> client = clientFor(c.type);
        VSmartPtr<VInputStream> input = VSocketInputStream::create(pair.connected);
        VSmartPtr<VOutputStream> output = VSocketOutputStream::create(pair.connected);
        // Bounds the wait for a reply, so a client that expects more bytes than the script sends
        // ends with a failed read.
        input->setReadTimeout(10);
        VResult result = client->handshake(VString::stringWithCString(c.type), input, output,
            VHostEndpoint::create(VString::stringWithCString(c.host.c_str()), c.port), optional(c.user),
            optional(c.password));
        EXPECT_EQ(result.m_code, c.result) << c.name;
        // The byte is read from the stream the client hands back, which is where a caller
        // continues after the handshake.
        if (c.result == 0 && !c.steps.empty()) {
            EXPECT_EQ(readTunnel(client->inputStream()), kTunnel) << c.name;
        }
        // The script has to be finished before its record is compared.
        proxy.join();
        EXPECT_EQ(proxy.received(), expectedBytes(c)) << c.name;
        pair.connected->cancel();
    }
}

TEST(VProxyClient, AsynchronousHandshakesByteForByte)
{
    VTestLoopThread loop;
    for (const Case& c : cases()) {
        VTestSocketPair pair = makeLoopbackTCPPair();
        ASSERT_TRUE(pair);
        VFakeProxy proxy(pair.accepted, c.steps);
        VSmartPtr<VProxyClient> client = clientFor(c.type);
        VSmartPtr<VInputStream> input = VSocketInputStream::create(pair.connected);
        VSmartPtr<VOutputStream> output = VSocketOutputStream::create(pair.connected);
        // Starts at 1, which no case expects, to mean "not completed yet". The handler stores it
        // last, so once the wait below sees another value, the two flags are set as well. Shared
        // ownership keeps all three valid for a handler that runs late.
        auto outcome = std::make_shared<std::atomic<int32_t>>(1);
        auto inside = std::make_shared<std::atomic<bool>>(false);
        auto onLoop = std::make_shared<std::atomic<bool>>(false);
        VResult started = -99;
        // The handshake is started on the loop's thread, and the wait makes the start result
        // readable here afterwards.
        ASSERT_TRUE(loop.runAndWait([&] {
            // True just while handshakeAsync is on the stack; a handler that runs within the call
            // copies true into the inside flag. It is shared because the handler usually runs
            // after this block has returned.
            auto calling = std::make_shared<bool>(true);
            started = client->handshakeAsync(loop.loop(), VString::stringWithCString(c.type), input, output,
                VHostEndpoint::create(VString::stringWithCString(c.host.c_str()), c.port), optional(c.user),
                optional(c.password), vTestHandler<int32_t>([&, outcome, inside, onLoop, calling](int32_t result) {
                    *inside = *calling;
                    *onLoop = loop.isLoopThread();
                    *outcome = result;
                }));
            *calling = false;
        }));
        // A SOCKS 4 refusal leaves no address to try: the completion says so.
        int32_t expected = std::string(c.name) == "socks4 refused" ? -700 : c.result;
        // Starting succeeds even for the cases that fail later; their error arrives through the
        // completion.
        ASSERT_EQ(started.m_code, 0) << c.name;
        ASSERT_TRUE(waitUntil([&] { return *outcome != 1; }, 10.0)) << c.name;
        EXPECT_EQ(int32_t(*outcome), expected) << c.name;
        EXPECT_TRUE(*onLoop) << c.name;
        // Only a plain HTTP proxy completes inside the call.
        EXPECT_EQ(bool(*inside), std::string(c.type) == "http") << c.name;
        if (expected == 0 && !c.steps.empty()) {
            EXPECT_EQ(readTunnel(client->inputStream()), kTunnel) << c.name;
        }
        proxy.join();
        EXPECT_EQ(proxy.received(), expectedBytes(c)) << c.name;
        // Runs on the loop's thread, like the handshake itself, and is waited for before the
        // socket is cancelled and the next case begins.
        loop.runAndWait([&] { client->cancelHandshake(); });
        pair.connected->cancel();
    }
}

// A length byte cannot describe 256 bytes, so each row makes exactly one field too long and
// expects -1 together with the matching log line.
TEST(VProxyClient, RefusesFieldsTooLongForSocks)
{
    std::string tooLong(256, 'u');
    VTestLoopThread loop;
    struct Limit {
        std::string user;
        std::string password;
        std::string host;
        const char* log;
    } limits[] = {
        { tooLong, "p", "target.test", "username too long" },
        { "u", tooLong, "target.test", "password too long" },
        { "", "", std::string(256, 'h'), "address too long" },
    };
    for (const Limit& limit : limits) {
        VTestSocketPair pair = makeLoopbackTCPPair();
        // Decides the greeting and its answer: 5, 2, 0, 2 answered by method 2 with credentials,
        // or 5, 1, 0 answered by method 0 without. The blocking handshake can thus get past the
        // greeting to the field that is too long.
        bool withCredentials = !limit.user.empty();
        std::vector<VFakeProxyStep> steps { { bytes({ 5, withCredentials ? 2 : 1, 0 }) + (withCredentials ? bytes({ 2 }) : ""),
            bytes({ 5, withCredentials ? 2 : 0 }) } };
        VFakeProxy proxy(pair.accepted, steps);
        VSmartPtr<VProxyClient> client = clientFor("socks5");
        // The log is shared by the whole process, so the test looks for growth and not for a fixed
        // count.
        int64_t before = logLinesHolding(limit.log);
        VSmartPtr<VHostEndpoint> target = VHostEndpoint::create(VString::stringWithCString(limit.host.c_str()), 443);
        EXPECT_EQ(client->handshake(VSTR("socks5"), VSocketInputStream::create(pair.connected),
                      VSocketOutputStream::create(pair.connected), target, optional(limit.user),
                      optional(limit.password)),
            -1)
            << limit.log;
        EXPECT_GT(logLinesHolding(limit.log), before);

        // The asynchronous handshake refuses before it sends anything.
        VSmartPtr<VProxyClient> asyncClient = clientFor("socks5");
        // Starts as success, so the check below passes only if the call really returned -1.
        VResult started = 0;
        loop.runAndWait([&] {
            started = asyncClient->handshakeAsync(loop.loop(), VSTR("socks5"), VSocketInputStream::create(pair.connected),
                VSocketOutputStream::create(pair.connected), target, optional(limit.user), optional(limit.password),
                vTestHandler<int32_t>([](int32_t) { ADD_FAILURE() << "no completion expected"; }));
        });
        EXPECT_EQ(started.m_code, -1) << limit.log;
        pair.connected->cancel();
    }
}

TEST(VProxyClient, CancelEndsABlockingHandshake)
{
    VTestSocketPair pair = makeLoopbackTCPPair();
    // The proxy reads the greeting and never answers.
    VFakeProxy proxy(pair.accepted, { { bytes({ 5, 1, 0 }), "" }, { "never", "" } });
    VSmartPtr<VProxyClient> client = clientFor("socks5");
    // 1 is neither of the two accepted results.
    std::atomic<int32_t> result { 1 };
    std::thread handshake([&] {
        result = client->handshake(VSTR("socks5"), VSocketInputStream::create(pair.connected),
            VSocketOutputStream::create(pair.connected), VHostEndpoint::create(VSTR("t.test"), 1), nullptr, nullptr);
    });
    // Three received bytes mean the whole greeting has arrived, so the cancel comes after the
    // client's write and not before the handshake has begun.
    ASSERT_TRUE(waitUntil([&] { return proxy.received().size() == 3; }));
    client->cancel();
    // No read timeout is set in this test, so it is the cancel that has to bring the thread back.
    // The join also comes before the result is checked.
    handshake.join();
    // A cancel that finds the client waiting for the reply ends the wait with
    // -3; one that lands between the greeting and the read leaves the input
    // stream without its socket, and the read answers -1.
    EXPECT_TRUE(result == kVResultCancelled || result == kVResultFail) << result;
}
