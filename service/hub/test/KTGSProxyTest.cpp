/*
 * Checks that a hub connection registers through a proxy and turns down gateways with bad
 * certificates. Each test sets up its peers, then lets registerState run a fresh connection until
 * it leaves the connecting state. The state alone does not tell which way the traffic went, so the
 * gateway's request counts and the proxy's log are read as well. The system's proxy comes from a
 * settings file and the custom one from the current VProxySettings; both outlast a connection, so
 * the tests that set one take it back at their end.
 */
#include "service/hub/KTGSConnection.h"

#include "foundation/net/VProxyInfo.h"
#include "foundation/net/VProxySettings.h"
#include "foundation/net/VProxySettingsCustom.h"
#include "host/SystemConfiguration/VHostProxySettings.h"
#include "service/hub/test/KTGSTestSupport.h"
#include "testing/net/VTestMainLoop.h"
#include "testing/peers/VTestPeerProcess.h"

#include <unistd.h>

namespace {

class KTGSProxyTest : public KTGSHubSuite {
protected:
    // Registers with the gateway URL and answers the state it settles in.
    int32_t registerState(const std::string& url)
    {
        KTGSHarness harness;
        EXPECT_EQ(harness.configure(url), 0);
        harness.connection->connect();
        // Any state other than connecting ends the wait, failures included, so the callers can
        // expect an error state without waiting out the 20 seconds.
        EXPECT_TRUE(runMainLoopUntil([&] { return harness.connection->state() != KTGSConnection::kStateConnecting; }, 20));
        return harness.connection->state();
    }

    // A second stand-in whose certificate the client must refuse.
    std::unique_ptr<VTestHubGateway> badHub(const std::string& name, bool selfSigned)
    {
        VTestCertificateOptions options;
        options.dnsNames = { "other.invalid" };
        // Each certificate has one defect. The self-signed one names the right address but has no
        // authority behind it; the issued one comes from the suite's anchored authority but names
        // other.invalid, while the client connects to 127.0.0.1.
        VTestIssuedCertificate certificate = selfSigned ? s_authority->selfSigned(name, "127.0.0.1")
                                                        : s_authority->issue(name, "other.invalid", options);
        std::string folder = makeTestFolder(name);
        auto gateway = std::make_unique<VTestHubGateway>(folder, certificate.chainPath, certificate.keyPath);
        EXPECT_TRUE(gateway->waitReady()) << gateway->log();
        return gateway;
    }
};

TEST_F(KTGSProxyTest, TinyproxyAsTheSystemsProxyCarriesTheRegister)
{
    ASSERT_TRUE(VTestPeerProcess::programExists("tinyproxy"));
    int port = freeLoopbackPort();
    std::string config = *s_folder + "/tinyproxy-system.conf";
    std::string log = *s_folder + "/tinyproxy-system.log";
    // ConnectPort limits CONNECT tunnels to the port it lists, so the gateway's port, which
    // differs from run to run, has to be written in.
    ASSERT_TRUE(writeTestFile(config, "User nobody\nGroup nogroup\nPort " + std::to_string(port)
            + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 8\nLogLevel Connect\nConnectPort "
            + std::to_string(hub().port()) + "\n"));
    VTestPeerProcess proxy({ "tinyproxy", "-d", "-c", config }, log);
    ASSERT_TRUE(proxy.waitForPort(port)) << proxy.log();
    std::string settings = VHostProxySettings::settingsFilePath();
    makeTestFolders(settings.substr(0, settings.rfind('/')));
    ASSERT_TRUE(writeTestFile(settings, "HTTPSEnable = 1\nHTTPSProxy = 127.0.0.1\nHTTPSPort = " + std::to_string(port) + "\n"));

    EXPECT_EQ(registerState(hub().url("/gw")), KTGSConnection::kStateConnected);
    // The settings file would send the connections of later tests to a proxy that ends with this
    // test.
    unlink(settings.c_str());
    EXPECT_EQ(hub().countFor("register"), 1u);
    std::string text = proxy.log();
    // A direct connection would also end as connected with one register; the gateway's address in
    // the proxy's log shows that the tunnel was used.
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(hub().port())), std::string::npos) << text;
}

TEST_F(KTGSProxyTest, TheSystemsClientRefusesABadCertificateAsNoConnection)
{
    std::unique_ptr<VTestHubGateway> selfSigned = badHub("self-signed", true);
    EXPECT_EQ(registerState(selfSigned->url("/gw")), KTGSConnection::kStateNoConnection);
    // A count of zero means the client gave up during the TLS handshake, before it sent the
    // request.
    EXPECT_EQ(selfSigned->countFor("register"), 0u);
}

TEST_F(KTGSProxyTest, ACustomProxyGoesThroughTheFoundationsClient)
{
    ASSERT_TRUE(VTestPeerProcess::programExists("microsocks"));
    int open = freeLoopbackPort();
    VTestPeerProcess socks({ "microsocks", "-i", "127.0.0.1", "-p", std::to_string(open) }, *s_folder + "/socks.log");
    int guarded = freeLoopbackPort();
    VTestPeerProcess locked({ "microsocks", "-i", "127.0.0.1", "-p", std::to_string(guarded), "-u", "alice", "-P",
                                "right" },
        *s_folder + "/socks-locked.log");
    ASSERT_TRUE(socks.waitForPort(open) && locked.waitForPort(guarded));
    // Sets the current settings for the whole process, so each call replaces the proxy of the call
    // before. Null for user and password creates a proxy entry without credentials.
    auto useProxy = [](int port, const char* user, const char* password) {
        VSmartPtr<VProxySettingsCustom> settings = VProxySettingsCustom::init();
        settings->addProxy(VProxyInfo::create(VSTR("socks5"), VSTR("127.0.0.1"), port,
            user ? str(user) : nullptr, password ? str(password) : nullptr));
        VProxySettings::setCurrentSettings(settings);
    };

    useProxy(open, nullptr, nullptr);
    EXPECT_EQ(registerState(hub().url("/gw")), KTGSConnection::kStateConnected);
    // The foundation's TLS reports the system trust's verdict alone (-1), so
    // a certificate it refuses counts as no connection, like a wrong name.
    std::unique_ptr<VTestHubGateway> selfSigned = badHub("custom-self-signed", true);
    EXPECT_EQ(registerState(selfSigned->url("/gw")), KTGSConnection::kStateNoConnection);
    EXPECT_EQ(selfSigned->countFor("register"), 0u);
    std::unique_ptr<VTestHubGateway> wrongName = badHub("custom-wrong-name", false);
    EXPECT_EQ(registerState(wrongName->url("/gw")), KTGSConnection::kStateNoConnection);

    // The proxy is reachable and only the password is wrong, so this must show as a proxy error
    // and not as no connection. The right password then connects through the same proxy.
    useProxy(guarded, "alice", "wrong");
    EXPECT_EQ(registerState(hub().url("/gw")), KTGSConnection::kStateProxyError);
    useProxy(guarded, "alice", "right");
    EXPECT_EQ(registerState(hub().url("/gw")), KTGSConnection::kStateConnected);
    VProxySettings::setCurrentSettings(nullptr);
}

}
