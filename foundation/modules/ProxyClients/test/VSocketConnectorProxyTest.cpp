/*
 * Exercises VSocketConnector through SOCKS and HTTP proxies, first against scripted fakes on
 * loopback and then against real proxy programs with a TLS server behind them. A fake plays its
 * script on a thread of its own, and what it read is compared with the exact bytes the handshake
 * should send. Asynchronous connects run on a VTestLoopThread and leave their code in a shared
 * atomic that the test polls. The TLS peers are static to their fixture: they are set up once,
 * before its first test, and the tests only start the proxy in between.
 */
#include "foundation/net/VSocketConnector.h"

#include "VProxyTestSupport.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSLStream.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "host/Security/VHostTrust.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/peers/VTestPeerProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

// A missing user or password is passed on as null, not as an empty string, so "no credentials"
// stays distinct from blank ones.
VSmartPtr<VProxyInfo> proxyInfo(const char* type, int64_t port, const char* user = nullptr,
    const char* password = nullptr)
{
    return VProxyInfo::create(VString::stringWithCString(type), VSTR("127.0.0.1"), port,
        user ? VString::stringWithCString(user) : nullptr, password ? VString::stringWithCString(password) : nullptr);
}

// Shared between the test and the handler, which may run on the loop's thread while the test
// polls; hence the atomic.
struct AsyncOutcome {
    // 1 means "no answer yet". The tests wait for any other value: 0 for success or a negative
    // failure code.
    std::atomic<int32_t> result { 1 };
};

// The handler holds the outcome by shared_ptr, so a late answer still has somewhere to write after
// a failed ASSERT has left the test's scope.
VSmartPtr<VSocketConnectorHandler> recordTo(const std::shared_ptr<AsyncOutcome>& outcome)
{
    return vTestHandler<VSmartPtr<VSocketConnector>, int32_t>(
        [outcome](VSmartPtr<VSocketConnector>, int32_t result) { outcome->result = result; });
}

// A fake proxy behind a listener: it accepts one connection and plays its
// script there.
class VFakeProxyServer {
public:
    explicit VFakeProxyServer(std::vector<VFakeProxyStep> steps)
        : m_listener(makeLoopbackListener())
        , m_steps(std::move(steps))
    {
        // The thread starts in the constructor's body, after the initializers have filled
        // m_listener and m_steps, which it uses at once.
        m_thread = std::thread([this] {
            VSmartPtr<VSocket> accepted;
            // Without a connection the thread ends here and m_proxy stays null, which received()
            // reports as "(no connection)".
            if (m_listener->acceptWithTimeout(&accepted, 10.0) < 0)
                return;
            // Stored before the script plays, so that a test can see the connection while the
            // handshake is still open.
            m_accepted = accepted;
            m_proxy = std::make_unique<VFakeProxy>(accepted, m_steps);
            m_proxy->join();
            // Set only after the script has been joined, so a reader that sees it gets the
            // complete record.
            m_ready = true;
        });
    }
    ~VFakeProxyServer()
    {
        // The order matters: the accept is cancelled first because the thread may still be waiting
        // in it, and the proxy is released only after the join because the thread creates and uses
        // it.
        m_listener->cancel();
        m_thread.join();
        m_proxy.reset();
    }
    int64_t port() const { return m_listener->localEndpoint()->port(); }
    // Waits until the script has run and answers what the proxy read.
    std::string received()
    {
        waitUntil([&] { return m_ready.load(); });
        return m_proxy ? m_proxy->received() : std::string("(no connection)");
    }
    VSmartPtr<VSocket> accepted() { return m_accepted; }

private:
    VSmartPtr<VServerSocket> m_listener;
    std::vector<VFakeProxyStep> m_steps;
    std::thread m_thread;
    std::unique_ptr<VFakeProxy> m_proxy;
    VSmartPtr<VSocket> m_accepted;
    std::atomic<bool> m_ready { false };
};

// The SOCKS5 connect request: version 5, command 1 (connect), a reserved 0, address type 3 (host
// name), the name behind a length byte, then the port with its high byte first. For "target.test"
// and 7000 the length is 11 and the port bytes are 27 and 88, as 27 * 256 + 88 = 7000. The length
// byte limits the host to 255 characters.
std::string socks5Connect(const std::string& host, int port)
{
    return bytes({ 5, 1, 0, 3, int(host.size()) }) + host + bytes({ port >> 8, port & 255 });
}

// Failure comes back as the text "(failed)", so that the caller's comparison fails and shows it.
std::string readSome(const VSmartPtr<VInputStream>& input, size_t length)
{
    std::string text(length, '\0');
    uint64_t count = 0;
    if (input->readFully(text.data(), length, &count) < 0)
        return "(failed)";
    return text;
}

}

TEST(VSocketConnectorProxy, FakeProxiesCarryTheConnection)
{
    VTestLoopThread loop;
    std::string granted = bytes({ 5, 0, 0, 1, 127, 0, 0, 1, 0, 80 });
    {
        // The greeting offers one method, 0 for no authentication, and the proxy picks it. "hello"
        // follows the ten reply bytes in the same answer, so the handshake must consume exactly
        // the reply and leave the rest for the connection's reader.
        VFakeProxyServer proxy({ { bytes({ 5, 1, 0 }), bytes({ 5, 0 }) },
            { socks5Connect("target.test", 7000), granted + "hello" } });
        VSmartPtr<VSocketConnector> connector = VSocketConnector::create();
        connector->setProxy(proxyInfo("socks5", proxy.port()));
        ASSERT_EQ(connector->connect(VHostEndpoint::create(VSTR("target.test"), 7000), nullptr, 10.0), 0);
        EXPECT_EQ(readSome(connector->inputStream(), 5), "hello");
        // Shows that the host name went to the proxy unresolved and that nothing else was sent.
        EXPECT_EQ(proxy.received(), bytes({ 5, 1, 0 }) + socks5Connect("target.test", 7000));
    }
    {
        std::string request = "CONNECT target.test:443 HTTP/1.1\r\nHost: target.test:443\r\n\r\n";
        // The answer is HTTP/1.0 to an HTTP/1.1 request and must be accepted all the same.
        VFakeProxyServer proxy({ { request, "HTTP/1.0 200 OK\r\n\r\nserver speaks first" } });
        VSmartPtr<VSocketConnector> connector = VSocketConnector::create();
        connector->setProxy(proxyInfo("https", proxy.port()));
        auto outcome = std::make_shared<AsyncOutcome>();
        // The 0 says only that the attempt has begun; whether it connected comes through the
        // handler.
        ASSERT_EQ(connector->connectAsync(loop.loop(), VSTR("target.test"), 443, recordTo(outcome), nullptr), 0);
        ASSERT_TRUE(waitUntil([&] { return outcome->result != 1; }));
        EXPECT_EQ(outcome->result, 0);
        // What came with the proxy's answer is the tunnel's first bytes.
        EXPECT_EQ(readSome(connector->inputStream(), 19), "server speaks first");
        EXPECT_EQ(proxy.received(), request);
        // Cancelled on the loop, where the connector's asynchronous work belongs, before the
        // connector goes out of scope.
        loop.runAndWait([&] { connector->cancelAsync(); });
    }
    {
        // A refusing proxy fails the connection with the handshake's code.
        VFakeProxyServer proxy({ { bytes({ 5, 1, 0 }), bytes({ 5, 255 }) } });
        VSmartPtr<VSocketConnector> connector = VSocketConnector::create();
        // "socks" is expected to open with the same greeting as "socks5".
        connector->setProxy(proxyInfo("socks", proxy.port()));
        auto outcome = std::make_shared<AsyncOutcome>();
        ASSERT_EQ(connector->connectAsync(loop.loop(), VSTR("target.test"), 1, recordTo(outcome), nullptr), 0);
        ASSERT_TRUE(waitUntil([&] { return outcome->result != 1; }));
        EXPECT_EQ(outcome->result, -702);
    }
    // A proxy whose host does not resolve.
    {
        VSmartPtr<VSocketConnector> unresolved = VSocketConnector::create();
        // The top-level domain "invalid" is reserved and not delegated in DNS. The lookup failure
        // has its own code, -700, apart from the handshake's.
        unresolved->setProxy(VProxyInfo::create(VSTR("socks5"), VSTR("nonexistent.invalid"), 1080, nullptr, nullptr));
        EXPECT_EQ(unresolved->connect(VHostEndpoint::create(VSTR("target.test"), 1), nullptr, 5.0), -700);
    }
    (void)loop.stop();
    // Counted after the scopes have closed and the loop has stopped, so an object still held by a
    // handler or a handshake shows up here.
    EXPECT_EQ(VObject::liveObjectCount("VSocketConnector"), 0);
    EXPECT_EQ(VObject::liveObjectCount("VSocksProxyClient"), 0);
    EXPECT_EQ(VObject::liveObjectCount("VHTTPProxyClient"), 0);
}

TEST(VSocketConnectorProxy, CancelDuringTheHandshake)
{
    // The empty answer leaves the connector waiting for the method choice, and the second step
    // waits for text that no handshake sends. The attempt is therefore still open when cancel
    // comes.
    VFakeProxyServer proxy({ { bytes({ 5, 1, 0 }), "" }, { "never", "" } });
    VSmartPtr<VSocketConnector> connector = VSocketConnector::create();
    connector->setProxy(proxyInfo("socks5", proxy.port()));
    std::atomic<int32_t> result { 1 };
    // The blocking connect needs its own thread, because this one has to cancel it.
    std::thread connecting(
        [&] { result = connector->connect(VHostEndpoint::create(VSTR("target.test"), 1), nullptr, 10.0); });
    ASSERT_TRUE(waitUntil([&] { return proxy.accepted() != nullptr; }));
    // The greeting is on its way; cancel reaches the client's streams.
    ASSERT_TRUE(waitUntil([&] {
        // The socket may not exist yet. The greeting is the three bytes 5, 1, 0, so a count of 3
        // means it is fully written and the connector has moved on to the answer.
        VSmartPtr<VSocket> socket = connector->socket();
        return socket && socket->totalWritten() >= 3;
    }));
    connector->cancel();
    connecting.join();
    // Distinguishes the cancel from a timeout or a handshake failure.
    EXPECT_EQ(result, -3);
}

namespace {

// A TLS server of the test's own behind the proxies, answering lines
// reversed.
class VProxyPeers : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_folder = new std::string(makeTestFolder("proxy-peers"));
        s_authority = new VTestCertificateAuthority(*s_folder, "Proxy Peers CA");
        VHostTrust::setAnchorFolder(s_authority->writeAnchorFolder(*s_folder + "/anchors"));
        VTestCertificateOptions names;
        names.dnsNames = { "tls.test" };
        VTestIssuedCertificate server = s_authority->issue("server", "tls.test", names);
        s_tlsPort = freeLoopbackPort();
        s_tlsServer = new VTestPeerProcess({ "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(s_tlsPort),
                                               "-cert", server.chainPath, "-key", server.keyPath, "-rev" },
            *s_folder + "/s_server.log");
        // Only recorded here; talkThrough asserts it, where the server's log can be printed with
        // the failure.
        s_tlsReady = s_tlsServer->waitForPort(s_tlsPort, 20.0);
    }
    static void TearDownTestSuite()
    {
        // The server goes first, since it was started with files that the authority issued.
        delete s_tlsServer;
        delete s_authority;
        delete s_folder;
        VHostTrust::setAnchorFolder(std::string());
    }

    // Connects through the proxy (blocking or on a loop) to the TLS server,
    // shakes hands for "tls.test" and exchanges one line.
    void talkThrough(const VSmartPtr<VProxyInfo>& proxy, bool asynchronous)
    {
        // A fatal assertion returns from this helper only; the calling test goes on to its next
        // step.
        ASSERT_TRUE(s_tlsReady) << s_tlsServer->log();
        VSmartPtr<VSocketConnector> connector = VSocketConnector::create();
        connector->setProxy(proxy);
        VTestLoopThread loop;
        if (asynchronous) {
            auto outcome = std::make_shared<AsyncOutcome>();
            ASSERT_EQ(connector->connectAsync(loop.loop(), VSTR("127.0.0.1"), s_tlsPort, recordTo(outcome), nullptr), 0);
            ASSERT_TRUE(waitUntil([&] { return outcome->result != 1; }, 20.0));
            ASSERT_EQ(outcome->result, 0);
        } else {
            ASSERT_EQ(connector->connect(VHostEndpoint::create(VSTR("127.0.0.1"), s_tlsPort), nullptr, 10.0), 0);
        }
        VSmartPtr<VSSLStream> tls = VClassFactory::create<VSSLStream>();
        // TLS runs over the connector's own streams, so a stray or missing byte from the proxy
        // handshake would break it.
        ASSERT_EQ(tls->startClient(connector->inputStream(), connector->outputStream(), VSTR("tls.test"), 0), 0);
        ASSERT_EQ(tls->handshake(), 0);
        ASSERT_EQ(tls->outputStream()->write("through\n", 8), 0);
        // The seven letters come back reversed and the newline keeps its place at the end, eight
        // bytes in all.
        EXPECT_EQ(readSome(tls->inputStream(), 8), "hguorht\n");
        connector->cancel();
        loop.runAndWait([&] { connector->cancelAsync(); });
    }

    static std::string* s_folder;
    static VTestCertificateAuthority* s_authority;
    static VTestPeerProcess* s_tlsServer;
    static int s_tlsPort;
    static bool s_tlsReady;
};

std::string* VProxyPeers::s_folder;
VTestCertificateAuthority* VProxyPeers::s_authority;
VTestPeerProcess* VProxyPeers::s_tlsServer;
int VProxyPeers::s_tlsPort;
bool VProxyPeers::s_tlsReady;

}

TEST_F(VProxyPeers, TLSThroughMicrosocks)
{
    // A missing program fails the test instead of skipping it.
    ASSERT_TRUE(VTestPeerProcess::programExists("microsocks"));
    int open = freeLoopbackPort();
    VTestPeerProcess anonymous({ "microsocks", "-i", "127.0.0.1", "-p", std::to_string(open) },
        *s_folder + "/microsocks.log");
    ASSERT_TRUE(anonymous.waitForPort(open)) << anonymous.log();
    talkThrough(proxyInfo("socks5", open), false);
    talkThrough(proxyInfo("socks", open), true);

    int guarded = freeLoopbackPort();
    VTestPeerProcess withPassword({ "microsocks", "-i", "127.0.0.1", "-p", std::to_string(guarded), "-u", "alice", "-P",
                                      "s3cret" },
        *s_folder + "/microsocks-auth.log");
    ASSERT_TRUE(withPassword.waitForPort(guarded)) << withPassword.log();
    talkThrough(proxyInfo("socks5", guarded, "alice", "s3cret"), false);
    talkThrough(proxyInfo("socks5", guarded, "alice", "s3cret"), true);
    VSmartPtr<VSocketConnector> refused = VSocketConnector::create();
    refused->setProxy(proxyInfo("socks5", guarded, "alice", "wrong"));
    // A wrong password has a code of its own, -701, because the proxy accepted the method and then
    // refused the login.
    EXPECT_EQ(refused->connect(VHostEndpoint::create(VSTR("127.0.0.1"), s_tlsPort), nullptr, 10.0), -701);
    VSmartPtr<VSocketConnector> without = VSocketConnector::create();
    // Without credentials the proxy finds no method it accepts, which gives the same -702 as the
    // fake's 255 above.
    without->setProxy(proxyInfo("socks5", guarded));
    EXPECT_EQ(without->connect(VHostEndpoint::create(VSTR("127.0.0.1"), s_tlsPort), nullptr, 10.0), -702);
}

TEST_F(VProxyPeers, TLSThroughTinyproxy)
{
    ASSERT_TRUE(VTestPeerProcess::programExists("tinyproxy"));
    int port = freeLoopbackPort();
    std::string config = *s_folder + "/tinyproxy.conf";
    // Loopback is the only address allowed in. No ConnectPort line is given, which lets tinyproxy
    // tunnel to any port; the TLS server's port is chosen at run time.
    ASSERT_TRUE(writeTestFile(config, "User nobody\nGroup nogroup\nPort " + std::to_string(port)
            + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 8\n"));
    // -d keeps tinyproxy in the foreground, so the peer object holds the proxy process itself.
    VTestPeerProcess proxy({ "tinyproxy", "-d", "-c", config }, *s_folder + "/tinyproxy.log");
    ASSERT_TRUE(proxy.waitForPort(port)) << proxy.log();
    talkThrough(proxyInfo("https", port), false);
    talkThrough(proxyInfo("https", port), true);
}
