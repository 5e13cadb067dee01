/*
 * Tests what the agent reports to the hub: its service endpoints, the login sessions and the
 * locations, and how a proxy setting changes the way there. The fixture puts a fake in place of
 * screen sharing, writes the session table itself and points the agent at the test hub. A test
 * changes one of these inputs, runs the main loop until the hub has recorded a request, and
 * compares its body, often as flat text. To show that nothing was sent, a test sends a location
 * report as a marker and counts what arrived before it.
 */
#include "service/agent/KTAgent.h"

#include "agent/KTAgentSettingsKeys.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/net/VProxySettings.h"
#include "foundation/system/VLogger.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/ServiceManagement/VHostServiceManagement.h"
#include "host/ServiceManagement/fake/VHostServiceManagementFake.h"
#include "host/notify/VHostNotify.h"
#include "platform/mac/Location/VLocation.h"
#include "service/discovery/KTAgentServiceUpdater.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/test/KTGSTestSupport.h"
#include "testing/net/VTestMainLoop.h"
#include "testing/peers/VTestPeerProcess.h"

#include <thread>
#include <unistd.h>

namespace {

std::string loggedText()
{
    std::string text;
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    for (int64_t i = 0; lines && i < lines->count(); ++i)
        text += stdString(vCast<VString>(lines->rawObjectAtIndex(i))) + "\n";
    return text;
}

VHostCGSessionInfo session(int32_t id, const std::string& name, int32_t uid, bool console)
{
    VHostCGSessionInfo info;
    info.sessionID = id;
    info.userName = name;
    info.uid = uid;
    info.longUserName = name + " Long";
    info.onConsole = console;
    return info;
}

// "type:port" of each endpoint of a recorded "svcupdate", as the stand-in's
// plistlib read them.
std::string endpointsOf(const VDictionary* request)
{
    // A null request, body or list ends as "(none)", so the result of last() can be passed in
    // unchecked.
    VSmartPtr<VDictionary> body = request ? request->dictionaryForKey(VSTR("body")) : nullptr;
    VSmartPtr<VArray> services = body ? body->objectForKeyAsArray(VSTR("services")) : nullptr;
    if (!services)
        return "(none)";
    std::string text;
    for (int64_t i = 0; i < services->count(); ++i) {
        VDictionary* entry = vCast<VDictionary>(services->rawObjectAtIndex(i));
        if (!entry)
            return "(bad)";
        VSmartPtr<VNumber> port = entry->objectForKeyAsNumber(VSTR("port"));
        // A trailing "+" marks an entry that does not have exactly two keys, and -1 a missing
        // port, so either one breaks the comparison: "vnc:5900" turns into "vnc:5900+" when a
        // third key is sent.
        text += std::string(i ? "," : "") + stdString(entry->objectForKeyAsString(VSTR("type")).get()) + ":"
            + std::to_string(port ? port->longLongValue() : -1) + (entry->count() == 2 ? "" : "+");
    }
    return text;
}

// The users of a recorded "systemsessionschange", with the console flag.
std::string sessionsOf(const VDictionary* request)
{
    VSmartPtr<VDictionary> body = request ? request->dictionaryForKey(VSTR("body")) : nullptr;
    VSmartPtr<VArray> sessions = body ? body->objectForKeyAsArray(VSTR("systemSessions")) : nullptr;
    if (!sessions)
        return "(none)";
    std::string text;
    for (int64_t i = 0; i < sessions->count(); ++i) {
        VDictionary* entry = vCast<VDictionary>(sessions->rawObjectAtIndex(i));
        VSmartPtr<VNumber> console = entry->objectForKeyAsNumber(VSTR("isOnConsole"));
        // Session 300 of alice on the console reads "cgssid_300/alice/alice Long/console"; a
        // missing console flag counts as "off".
        text += std::string(i ? "," : "") + stdString(entry->objectForKeyAsString(VSTR("systemSessionID")).get())
            + "/" + stdString(entry->objectForKeyAsString(VSTR("username")).get()) + "/"
            + stdString(entry->objectForKeyAsString(VSTR("longUsername")).get()) + "/"
            + (console && console->boolValue() ? "console" : "off");
    }
    return text;
}

class KTAgentReportsTest : public KTGSHubSuite {
protected:
    void SetUp() override
    {
        KTGSHubSuite::SetUp();
        // The cookie manager is shared by the whole process, so cookies of an earlier test would
        // otherwise still be there.
        VHTTPCookieManager::sharedManager()->cookies()->removeAllObjects();
        // The fake has to be in place before the agent starts, so that the first pass over the
        // services already finds screen sharing on.
        m_sharing = std::make_shared<VHostServiceManagementFake>();
        m_sharing->setEnabled(true);
        VHostServiceManagement::setForTesting(m_sharing);
        ASSERT_TRUE(VHostCGSessionTable::write({ session(300, "alice", 1001, true) }));
        m_agent = newObject<KTAgent>();
        m_agent->setActionPollTimeoutForTesting(20);
        VSmartPtr<KTAgentSettings> settings = m_agent->settings();
        settings->setValueForKey(str(hub().url("/gw")), kKTAgentSettingGSURL1New);
        settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_enable_cloud_connections);
        settings->setValueForKey(VNumber::numberWithBool(false), kKTAgentKey_publish_bonjour);
    }

    void TearDown() override
    {
        // The agent stops before the connection is closed, and the main loop then runs briefly so
        // that work already queued can finish while the agent still exists. The proxy settings,
        // the sharing override and the session table outlive the test object and have to be put
        // back by hand.
        m_agent->stop();
        hub().release();
        if (VSmartPtr<KTGSConnection> connection = KTGSConnection::sharedInstance())
            connection->disconnect();
        runMainLoopUntil([] { return false; }, 0.05);
        m_agent = nullptr;
        VProxySettings::setCurrentSettings(nullptr);
        VHostServiceManagement::setForTesting(nullptr);
        unlink(VHostCGSessionTable::path().c_str());
    }

    // Looks at the requests recorded since the last hub().clear(). More than count also passes, so
    // a test that needs an exact number checks countFor() afterwards.
    bool waitFor(const std::string& method, size_t count, double seconds = 20)
    {
        return runMainLoopUntil([&] { return hub().countFor(method) >= count; }, seconds);
    }

    VSmartPtr<VDictionary> last(const std::string& method)
    {
        std::vector<VSmartPtr<VDictionary>> list = hub().requestsFor(method);
        return list.empty() ? nullptr : list.back();
    }

    double timeOf(const VDictionary* request)
    {
        VSmartPtr<VNumber> time = request ? request->objectForKeyAsNumber(VSTR("time")) : nullptr;
        return time ? time->doubleValue() : -1;
    }

    // Changes the login sessions the way the window server does: a new
    // table and its notification, which the session tracker follows.
    void changeSessions(const std::vector<VHostCGSessionInfo>& sessions)
    {
        // The table must be written before the notification is posted, or a listener woken by it
        // could still read the old list.
        ASSERT_TRUE(VHostCGSessionTable::write(sessions));
        VHostNotifyPost(kVHostCGSUserChangedNotification);
    }

    std::shared_ptr<VHostServiceManagementFake> m_sharing;
    VSmartPtr<KTAgent> m_agent;
};

TEST_F(KTAgentReportsTest, EndpointsFollowScreenSharingAndGoFirst)
{
    m_agent->start();
    ASSERT_TRUE(waitFor("svcupdate", 1));
    EXPECT_EQ(endpointsOf(last("svcupdate").get()), "vnc:5900,ktp:0,ktp_ft:0");
    ASSERT_TRUE(m_agent->serviceUpdater());
    EXPECT_EQ(m_agent->serviceUpdater()->pendingRescanDelay(), 180);
    // The agent applications' list is the updater's.
    ASSERT_TRUE(m_agent->services());
    EXPECT_EQ(m_agent->services()->count(), 1);

    // On arrival at Connected the sessions follow the services' reply.
    ASSERT_TRUE(waitFor("systemsessionschange", 1));
    EXPECT_EQ(sessionsOf(last("systemsessionschange").get()), "cgssid_300/alice/alice Long/console");
    // That both requests arrived does not show their order, so the recorded times are compared.
    EXPECT_LT(timeOf(last("svcupdate").get()), timeOf(last("systemsessionschange").get()));

    // Screen sharing off: the next pass reports only the product's own
    // endpoints and the one after follows in 30 s.
    m_sharing->setEnabled(false);
    m_agent->serviceUpdater()->fireRescanForTesting();
    ASSERT_TRUE(waitFor("svcupdate", 2));
    EXPECT_EQ(endpointsOf(last("svcupdate").get()), "ktp:0,ktp_ft:0");
    EXPECT_EQ(m_agent->serviceUpdater()->pendingRescanDelay(), 30);

    // An unchanged pass sends nothing: a location report sent after it
    // arrives with no "svcupdate" before it.
    m_agent->serviceUpdater()->fireRescanForTesting();
    // A pending delay means that the pass has ended and planned the next one; a marker sent
    // earlier would prove nothing about this pass.
    ASSERT_TRUE(runMainLoopUntil([&] { return m_agent->serviceUpdater()->pendingRescanDelay() > 0; }));
    m_agent->setLocations(-8, nullptr);
    ASSERT_TRUE(waitFor("locationupdate", 1));
    EXPECT_EQ(hub().countFor("svcupdate"), 2u);

    // Every reconnection repeats the services, then the sessions.
    hub().clear();
    KTGSConnection::sharedInstance()->reconnect();
    ASSERT_TRUE(waitFor("systemsessionschange", 1));
    ASSERT_EQ(hub().countFor("svcupdate"), 1u);
    EXPECT_EQ(endpointsOf(last("svcupdate").get()), "ktp:0,ktp_ft:0");
    EXPECT_LT(timeOf(last("svcupdate").get()), timeOf(last("systemsessionschange").get()));
}

TEST_F(KTAgentReportsTest, AVNCPortOtherThan5900StaysOfflineYetWaitsTheLongInterval)
{
    m_agent->settings()->setIntForKey(5901, kKTAgentKey_vncPort);
    m_agent->settings()->setValueForKey(VNumber::numberWithBool(false), kKTAgentSettingKTPFT);
    m_agent->start();
    ASSERT_TRUE(waitFor("svcupdate", 1));
    EXPECT_EQ(endpointsOf(last("svcupdate").get()), "ktp:0");
    // Screen sharing itself is on, as SetUp left it, and the delay follows that: 180 and not the
    // 30 seconds seen with sharing off, although no "vnc" endpoint is listed.
    EXPECT_EQ(m_agent->serviceUpdater()->pendingRescanDelay(), 180);
}

TEST_F(KTAgentReportsTest, SessionChangesInFlightLeaveOneRequestWithTheNewestList)
{
    // The first report of the sessions stays unanswered.
    ASSERT_TRUE(hub().script("systemsessionschange", dict(kv("hold", num(30))).get()));
    m_agent->start();
    ASSERT_TRUE(waitFor("systemsessionschange", 1));
    EXPECT_EQ(sessionsOf(last("systemsessionschange").get()), "cgssid_300/alice/alice Long/console");

    // Two changes while it is in flight; root's session is never reported.
    ASSERT_TRUE(VHostCGSessionTable::write({ session(300, "alice", 1001, true), session(301, "bob", 1002, false) }));
    // The first change is announced by a direct call and the second through the notification, so
    // both ways in are used.
    m_agent->onSystemSessionsChanged();
    changeSessions({ session(300, "alice", 1001, false), session(301, "bob", 1002, true),
        session(302, "root", 0, false) });
    // Waits for the content and not for a count, because the request of the first change may or
    // may not reach the hub before it is cancelled.
    ASSERT_TRUE(runMainLoopUntil([&] {
        return sessionsOf(last("systemsessionschange").get())
            == "cgssid_300/alice/alice Long/off,cgssid_301/bob/bob Long/console";
    }, 20));
    // The request of the first change was cancelled for the newest list,
    // which is the one that stays.
    m_agent->setLocations(-1, nullptr);
    ASSERT_TRUE(waitFor("locationupdate", 1));
    size_t sent = hub().countFor("systemsessionschange");
    // At most three: the held request, the one of the first change if it got out in time, and the
    // newest.
    EXPECT_LE(sent, 3u);
    EXPECT_EQ(sessionsOf(last("systemsessionschange").get()),
        "cgssid_300/alice/alice Long/off,cgssid_301/bob/bob Long/console");
    // The same list again sends nothing.
    m_agent->onSystemSessionsChanged();
    // The status must differ from the -1 sent before, since an unchanged status without locations
    // is not sent and the marker would never arrive.
    m_agent->setLocations(-8, nullptr);
    ASSERT_TRUE(waitFor("locationupdate", 2));
    EXPECT_EQ(hub().countFor("systemsessionschange"), sent);
}

TEST_F(KTAgentReportsTest, LocationsReachTheHub)
{
    m_agent->start();
    ASSERT_TRUE(waitFor("systemsessionschange", 1));
    // The RPC server calls in from its own thread.
    VSmartPtr<VMutableArray> locations = VMutableArray::array();
    locations->addObject(VLocation::locationWithDictionary(dict(kv("lat", VNumber::numberWithDouble(48.1374)),
        kv("lng", VNumber::numberWithDouble(11.5755)), kv("alt", VNumber::numberWithDouble(519)),
        kv("horizAcc", VNumber::numberWithDouble(35)), kv("ts", VNumber::numberWithDouble(1766150000))).get()).get());
    // The main thread is blocked in join(), so setLocations() must be able to return without the
    // main loop running; the report is awaited only afterwards.
    std::thread rpc([&] { m_agent->setLocations(0, locations); });
    rpc.join();
    ASSERT_TRUE(waitFor("locationupdate", 1));
    VSmartPtr<VDictionary> body = last("locationupdate")->dictionaryForKey(VSTR("body"));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->objectForKeyAsNumber(VSTR("status"))->intValue(), 0);
    VSmartPtr<VArray> sent = body->objectForKeyAsArray(VSTR("locations"));
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->count(), 1);
    VDictionary* first = vCast<VDictionary>(sent->rawObjectAtIndex(0));
    ASSERT_TRUE(first);
    EXPECT_DOUBLE_EQ(first->objectForKeyAsNumber(VSTR("lat"))->doubleValue(), 48.1374);
    EXPECT_DOUBLE_EQ(first->objectForKeyAsNumber(VSTR("lng"))->doubleValue(), 11.5755);
    EXPECT_TRUE(first->objectForKeyAsNumber(VSTR("ts")));

    // A status alone goes when it differs from the last one sent.
    m_agent->setLocations(-8, nullptr);
    ASSERT_TRUE(waitFor("locationupdate", 2));
    body = last("locationupdate")->dictionaryForKey(VSTR("body"));
    EXPECT_EQ(body->objectForKeyAsNumber(VSTR("status"))->intValue(), -8);
    EXPECT_FALSE(body->objectForKey(VSTR("locations")));
    // Of these two calls only the second sends: -8 repeats the last status and brings no
    // locations, while 0 comes with a list. The count therefore goes from 2 to 3.
    m_agent->setLocations(-8, nullptr);
    m_agent->setLocations(0, locations);
    ASSERT_TRUE(waitFor("locationupdate", 3));
    // waitFor() stops at the third report, so this extra time lets an unwanted fourth one show up.
    runMainLoopUntil([] { return false; }, 0.2);
    EXPECT_EQ(hub().countFor("locationupdate"), 3u);
    EXPECT_TRUE(last("locationupdate")->dictionaryForKey(VSTR("body"))->objectForKeyAsArray(VSTR("locations")));
}

TEST_F(KTAgentReportsTest, CustomProxyIsASocksProxyWhosePasswordIsNeverLogged)
{
    m_agent->start();
    ASSERT_TRUE(waitFor("register", 1));
    // The changes are made to a copy, so the agent's own settings stay as they are until the copy
    // is handed over.
    VSmartPtr<KTAgentSettings> settings = m_agent->settings()->copySettings();
    settings->setValueForKey(VSTR("custom"), kKTAgentKey_proxy_mode);
    settings->setValueForKey(VSTR("proxy.example.invalid"), kKTAgentKey_proxy_host);
    settings->setIntForKey(1080, kKTAgentKey_proxy_port);
    settings->setValueForKey(VSTR("proxyuser"), kKTAgentKey_proxy_username);
    settings->setValueForKey(VSTR("PROXY-PASSWORD-SECRET"), kKTAgentKey_proxy_password);
    m_agent->applyProxySettings(settings.get());
    VSmartPtr<VProxySettings> current = VProxySettings::currentSettings();
    ASSERT_TRUE(current);
    EXPECT_FALSE(current->usesSystemSettings());
    VSmartPtr<VProxyInfo> proxy = current->proxyForScheme(VSTR("https"));
    ASSERT_TRUE(proxy);
    EXPECT_EQ(stdString(proxy->type().get()), "socks");
    EXPECT_EQ(stdString(proxy->host().get()), "proxy.example.invalid");
    EXPECT_EQ(proxy->port(), 1080);
    EXPECT_EQ(stdString(proxy->user().get()), "proxyuser");
    EXPECT_EQ(stdString(proxy->password().get()), "PROXY-PASSWORD-SECRET");
    std::string text = loggedText();
    // The message is looked for first: only when it is known to be in the log does the absence of
    // the password, checked next, mean anything.
    EXPECT_NE(text.find("Setting global proxy settings to proxy.example.invalid:1080 proxyuser"), std::string::npos);
    EXPECT_EQ(text.find("PROXY-PASSWORD-SECRET"), std::string::npos);
    EXPECT_EQ(stdString(proxy->description().get()).find("PROXY-PASSWORD-SECRET"), std::string::npos);

    settings->setValueForKey(VSTR("none"), kKTAgentKey_proxy_mode);
    m_agent->applyProxySettings(settings.get());
    ASSERT_TRUE(VProxySettings::currentSettings());
    EXPECT_TRUE(VProxySettings::currentSettings()->usesSystemSettings());
    // A mode that is not set is expected to act like "none" and fall back to the system settings.
    settings->setValueForKey(nullptr, kKTAgentKey_proxy_mode);
    m_agent->applyProxySettings(settings.get());
    EXPECT_TRUE(loggedText().find("use system settings") != std::string::npos);
}

// dante's SOCKS 5 server as the custom proxy: the hub connection is made
// again at once and its requests pass through it.
TEST_F(KTAgentReportsTest, TheNextHubRequestGoesThroughDante)
{
    ASSERT_TRUE(VTestPeerProcess::programExists("danted"));
    int port = freeLoopbackPort();
    std::string config = *s_folder + "/danted.conf";
    // The "socks pass" rule lets loopback clients reach loopback addresses only, which is enough
    // for the test hub. Its "log: connect" puts the connections into the output that is searched
    // at the end.
    ASSERT_TRUE(writeTestFile(config, "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port)
            + "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
              "user.unprivileged: nobody\nclient pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n log: connect\n}\n"
              "socks pass {\n from: 127.0.0.0/8 to: 127.0.0.0/8\n log: connect disconnect\n}\n",
        0644));
    VTestPeerProcess dante({ "danted", "-f", config, "-N", "1" }, *s_folder + "/danted.out");
    // The port was merely found free above; the agent must not be sent there before dante is
    // listening.
    ASSERT_TRUE(dante.waitForPort(port, 20)) << dante.log();

    m_agent->start();
    ASSERT_TRUE(waitFor("register", 1));
    // The first connection must be complete before the counts are cleared, or its late requests
    // could pass for those of the new connection.
    ASSERT_TRUE(runMainLoopUntil([&] { return m_agent->isConnected(); }, 20));
    hub().clear();
    VSmartPtr<KTAgentSettings> settings = m_agent->settings()->copySettings();
    settings->setValueForKey(VSTR("custom"), kKTAgentKey_proxy_mode);
    settings->setValueForKey(VSTR("127.0.0.1"), kKTAgentKey_proxy_host);
    settings->setIntForKey(port, kKTAgentKey_proxy_port);
    // Hands over the settings as a whole, where the test before called applyProxySettings(); the
    // new "register" shows that this also makes the connection again.
    m_agent->setSettings(settings);
    ASSERT_TRUE(waitFor("register", 1));
    ASSERT_TRUE(runMainLoopUntil([&] {
        // Dante writes an address with the port after one more dot, as in "127.0.0.1.8080", so "."
        // and the hub's port find the connection to the hub. The "register" alone would not show
        // which way it came.
        return dante.log().find("." + std::to_string(hub().port())) != std::string::npos;
    }, 20)) << dante.log();
}

}
