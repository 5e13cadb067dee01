#include "service/agent/KTAgent.h"

#include "agent/KTAgentSettingsKeys.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"
#include "host/ServiceManagement/VHostServiceManagement.h"
#include "host/ServiceManagement/fake/VHostServiceManagementFake.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/test/KTGSTestSupport.h"
#include "testing/main/VTestCommand.h"
#include "testing/net/VTestMainLoop.h"
#include "testing/peers/VTestAvahi.h"

#include <unistd.h>

namespace {

// avahi-browse's resolved lines of the type
// ("=;lo;IPv4;NAME;TYPE;local;HOST;ADDRESS;PORT;TXT").
std::vector<std::string> browse(const std::string& type)
{
    std::string output;
    // With -t the tool exits after dumping what it knows, so each call is a snapshot and a caller
    // waiting for a change has to poll.
    runTestCommand({ "avahi-browse", "-rpt", type }, &output);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Lines starting with "+;" report a service that is not resolved yet and carry no port or
        // TXT, so they are dropped.
        if (line.rfind("=;", 0) == 0)
            lines.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

class KTAgentAnnounceTest : public KTGSHubSuite {
public:
    static void SetUpTestSuite()
    {
        // Everything this process starts from here on, the stand-in hub
        // among it, lives in a network of its own with only lo.
        s_private = VTestAvahi::enterPrivateNetwork();
        KTGSHubSuite::SetUpTestSuite();
    }

protected:
    void SetUp() override
    {
        // The skip returns from SetUp() with agent still null, which TearDown() checks for.
        if (geteuid() != 0)
            GTEST_SKIP() << "a network of the test's own needs root";
        ASSERT_TRUE(s_private);
        KTGSHubSuite::SetUp();
        avahi = std::make_unique<VTestAvahi>(makeTestFolder("avahi"));
        ASSERT_TRUE(avahi->ready()) << avahi->log();
        // The cookie manager is shared by the whole process, so cookies of an earlier test could
        // otherwise reach this one.
        VHTTPCookieManager::sharedManager()->cookies()->removeAllObjects();
        sharing = std::make_shared<VHostServiceManagementFake>();
        VHostServiceManagement::setForTesting(sharing);
        agent = newObject<KTAgent>();
        agent->setActionPollTimeoutForTesting(20);
        VSmartPtr<KTAgentSettings> settings = agent->settings();
        settings->setValueForKey(str(hub().url("/gw")), kKTAgentSettingGSURL1New);
        settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_enable_cloud_connections);
        // Starts switched off, so that the test can watch the announcement appear.
        settings->setValueForKey(VNumber::numberWithBool(false), kKTAgentKey_publish_bonjour);
    }
    void TearDown() override
    {
        if (!agent)
            return;
        agent->stop();
        hub().release();
        if (VSmartPtr<KTGSConnection> connection = KTGSConnection::sharedInstance())
            connection->disconnect();
        // The condition is never true, so the loop runs for the full 0.05 and pending work can
        // finish while the agent still exists.
        runMainLoopUntil([] { return false; }, 0.05);
        agent = nullptr;
        VHostServiceManagement::setForTesting(nullptr);
        avahi.reset();
    }

    static inline bool s_private = false;
    std::unique_ptr<VTestAvahi> avahi;
    std::shared_ptr<VHostServiceManagementFake> sharing;
    VSmartPtr<KTAgent> agent;
};

TEST_F(KTAgentAnnounceTest, AnnouncedWithTheHubsUIDWhileConnectedAndAllowed)
{
    agent->start();
    // Waiting for an "agentaction" request as well shows that the session is in use before the
    // absence of an announcement is checked.
    ASSERT_TRUE(runMainLoopUntil([&] { return agent->isConnected() && hub().countFor("agentaction") >= 1; }, 20));
    // "publish_bonjour" off: nothing, even while connected.
    EXPECT_FALSE(agent->bonjourService());
    EXPECT_TRUE(browse("_kantoroagent._tcp").empty());

    // Turned on and applied: announced as soon as the new settings are
    // registered.
    VSmartPtr<KTAgentSettings> settings = agent->settings()->copySettings();
    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_publish_bonjour);
    agent->setSettings(settings);
    ASSERT_TRUE(runMainLoopUntil([&] { return agent->isConnected() && agent->bonjourService(); }, 20));
    std::vector<std::string> lines;
    // The service object can exist before Avahi shows it, hence the polling; the assertion also
    // guarantees that lines.front() below has an element.
    ASSERT_TRUE(runMainLoopUntil([&] {
        lines = browse("_kantoroagent._tcp");
        return !lines.empty();
    }, 20)) << avahi->log();
    const std::string& line = lines.front();
    EXPECT_NE(line.find(";hub-mac;_kantoroagent._tcp;"), std::string::npos) << line;
    EXPECT_NE(line.find(";5850;"), std::string::npos) << line;
    EXPECT_NE(line.find("\"uid=HUB-UID-1\""), std::string::npos) << line;
    EXPECT_NE(line.find("ktp=1"), std::string::npos) << line;

    // Disconnecting from the hub withdraws it.
    agent->stop();
    // The agent's own object is gone as soon as stop() returns, while the withdrawal seen from
    // outside is polled for.
    EXPECT_FALSE(agent->bonjourService());
    ASSERT_TRUE(runMainLoopUntil([&] { return browse("_kantoroagent._tcp").empty(); }, 20));
}

}
