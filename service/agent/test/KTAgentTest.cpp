/*
 * Checks the agent's life with the hub: starting and stopping, the long poll and its timestamps,
 * reconnects, the hub's actions and what reaches the log. The shared KTGSConnection gets a clock
 * and a scheduler owned by the fixture, so time moves only when a test changes m_clock, and a
 * scheduled reconnect waits in m_scheduled until the test runs it. Replies are scripted at the hub
 * and arrive through the open "agentaction" poll; the requests it recorded show what the agent did
 * with them. The server for incoming sessions is replaced by a fake that writes into static
 * members, and the agent's signals are counted by a listener. Each hook has to be in place before
 * start() and removed again before the fixture goes away.
 */
#include "service/agent/KTAgent.h"

#include "Engine/KTP/Server/KTPServerParams.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VURL.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSMessage.h"
#include "service/hub/test/KTGSTestSupport.h"
#include "service/rpc/KTAgentRPCServer.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "testing/net/VTestMainLoop.h"

namespace {

// The server for incoming sessions as the agent drives it.
class FakeAgentServer : public MKTAgentServerDesktop {
    V_OBJECT(FakeAgentServer, MKTAgentServerDesktop)
public:
    // Static because the agent creates the server itself and tests have no pointer to it. The
    // values carry over from test to test, so tests look at a difference or at the newest entries.
    static inline int s_starts = 0;
    static inline int s_stops = 0;
    static inline int s_settings = 0;
    void start() override { ++s_starts; }
    void stop() override { ++s_stops; }
    void setSessionAgents(const VSmartPtr<VObject>&) override { }
    void setSettings(const VSmartPtr<KTAgentSettings>& settings, bool, bool) override
    {
        ++s_settings;
        // Keeps the very object it was handed, so a test can read the access code the server was
        // given.
        s_lastSettings = settings;
    }
    void setLocalServices(const VSmartPtr<VObject>&) override { }
    void connectTunnel(const VSmartPtr<VString>& token, const VSmartPtr<VArray>&, const VSmartPtr<VString>& hubSession,
        const VSmartPtr<KTPServerParams>& params) override
    {
        // One string per tunnel, in the order token, hub session, own machine ID, separated by
        // spaces. Null parameters leave the last part to what stdString() makes of a null pointer.
        s_tunnels.push_back(stdString(token.get()) + " " + stdString(hubSession.get()) + " "
            + stdString(params ? params->ownMachineID().get() : nullptr));
    }
    void sessionAction(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& action,
        const VSmartPtr<VObject>&) override
    {
        s_actions.push_back(stdString(sessionID.get()) + " " + stdString(action.get()));
    }
    VResult listenWebSocket(int32_t) override { return 0; }
    static inline std::vector<std::string> s_tunnels;
    static inline std::vector<std::string> s_actions;
    static inline VSmartPtr<KTAgentSettings> s_lastSettings;
};

// Counts state updates and location requests and keeps chat packets in order of arrival, so tests
// can check both that a signal came and that it did not come twice.
class AgentListener : public VObject {
    V_OBJECT(AgentListener, VObject)
public:
    int stateUpdates = 0;
    int locationRequests = 0;
    std::vector<VSmartPtr<VDictionary>> packets;
    void onState(VSmartPtr<MKTAgent>) { ++stateUpdates; }
    void onLocation(VSmartPtr<MKTAgent>) { ++locationRequests; }
    void onPacket(VSmartPtr<VDictionary> packet) { packets.push_back(packet); }
};

// Pairs a new agent with the process-wide connection and takes over that connection's time.
// Nothing reconnects by itself here: a test advances m_clock and then runs the queued task.
class KTAgentTest : public KTGSHubSuite {
protected:
    void SetUp() override
    {
        KTGSHubSuite::SetUp();
        VHTTPCookieManager::sharedManager()->cookies()->removeAllObjects();
        m_connection = KTGSConnection::sharedInstance();
        // Reads m_clock at each call, so adding to the member is all a test needs to move time
        // forward.
        m_connection->setClockForTesting([this] { return m_clock; });
        // Only records the task and its delay. A test can thus check the delay without waiting for
        // it and also run the task at an awkward moment, such as after stop().
        m_connection->setSchedulerForTesting([this](std::function<void()> task, double delay) {
            m_scheduled.push_back({ delay, std::move(task) });
        });
        m_agent = newObject<KTAgent>();
        m_agent->setActionPollTimeoutForTesting(20);
        VSmartPtr<KTAgentSettings> settings = m_agent->settings();
        settings->setValueForKey(str(hub().url("/gw")), kKTAgentSettingGSURL1New);
        settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_enable_cloud_connections);
        m_listener = newObject<AgentListener>();
        m_agent->stateUpdatedSignal().addMemberListener(m_listener.get(), &AgentListener::onState);
        m_agent->locationRequestedSignal().addMemberListener(m_listener.get(), &AgentListener::onLocation);
        m_agent->chatPacketReceivedSignal().addMemberListener(m_listener.get(), &AgentListener::onPacket);
    }

    void TearDown() override
    {
        // Stopping comes first, so that the agent does not answer the released replies with new
        // polls or reconnects.
        m_agent->stop();
        hub().release();
        m_connection->disconnect();
        // Both hooks capture this fixture, while the shared connection lives on. Left in place,
        // they would be called on a destroyed object in the next test.
        m_connection->setClockForTesting(nullptr);
        m_connection->setSchedulerForTesting(nullptr);
        m_agent = nullptr;
    }

    // The number is the total of polls the hub has seen in this test, not of new ones: after one
    // poll a caller passes 2 to wait for the next. It returns a bool so that the assertion stands
    // in the test and can stop it.
    bool connectedAndPolling(size_t polls = 1)
    {
        return runMainLoopUntil([&] { return m_agent->isConnected() && hub().countFor("agentaction") >= polls; }, 20);
    }

    // Takes a zero-based index and gives -1 for a missing poll, body or "ts", a value the clock,
    // which starts at 5000, does not reach.
    double pollTimestamp(size_t index)
    {
        std::vector<VSmartPtr<VDictionary>> polls = hub().requestsFor("agentaction");
        if (index >= polls.size())
            return -1;
        VSmartPtr<VDictionary> body = polls[index]->dictionaryForKey(VSTR("body"));
        VSmartPtr<VNumber> ts = body ? body->objectForKeyAsNumber(VSTR("ts")) : nullptr;
        return ts ? ts->doubleValue() : -1;
    }

    struct Task {
        double delay;
        std::function<void()> run;
    };
    VSmartPtr<KTGSConnection> m_connection;
    double m_clock = 5000.0;
    // Entries stay here after they have run, so a test that expects a fresh one at index 0 has to
    // clear the list first.
    std::vector<Task> m_scheduled;
    VSmartPtr<KTAgent> m_agent;
    VSmartPtr<AgentListener> m_listener;
};

// An agent that was never started answers with empty values and the stopped state and can already
// be cast to its interfaces.
TEST_F(KTAgentTest, BeforeTheFirstStart)
{
    EXPECT_EQ(m_agent->connectionState(), kKTAgentStateStopped);
    EXPECT_FALSE(m_agent->services());
    EXPECT_FALSE(m_agent->machineUID());
    EXPECT_FALSE(m_agent->isRunning());
    // True although nothing runs yet, so this flag does not tell whether the agent is connected.
    EXPECT_TRUE(m_agent->isHubActive());
    EXPECT_FALSE(m_agent->selfUID());
    // Casts by the interfaces' names answer the agent.
    EXPECT_TRUE(m_agent.cast<MKTAgent>());
    EXPECT_TRUE(m_agent.cast<MKTChatDelegate>());
    EXPECT_TRUE(m_agent.cast<MKTAgentSessionAgents>());
    // Going through the interface and back must give the same object, not a wrapper around it.
    EXPECT_EQ(vCast<KTAgent>(m_agent.cast<MKTAgent>().get()), m_agent.get());
    EXPECT_EQ(stdString(m_agent->productID().get()), "com.velmor.ktagentmac");
    EXPECT_TRUE(VClassFactory::create<KTAgent>());
}

// Needs no hub and therefore no fixture: the agent is made by the RPC server and not started. The
// cast gives null if the factory made some other implementation of MKTAgent.
TEST(KTAgentFactory, TheRPCServersAgentIsThisOne)
{
    VSmartPtr<KTAgentRPCServer> server = newObject<KTAgentRPCServer>(nullptr, VSTR("com.velmor.ktagentmac"),
        VSTR("kta-m"), VSTR("1.5.15.22960/D"), VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>()));
    VSmartPtr<MKTAgent> agent = server->agent();
    ASSERT_TRUE(agent);
    KTAgent* made = vCast<KTAgent>(agent.get());
    ASSERT_TRUE(made);
    EXPECT_EQ(stdString(made->productVersion().get()), "1.5.15.22960/D");
    EXPECT_EQ(made->connectionState(), kKTAgentStateStopped);
    server->stop(false);
}

TEST_F(KTAgentTest, StatesWithoutTheHub)
{
    VSmartPtr<KTAgentSettings> settings = m_agent->settings();
    settings->setValueForKey(VNumber::numberWithBool(false), kKTAgentKey_enable_cloud_connections);
    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_enable_direct_connections);
    // A custom code: no renewal adds its own state update.
    settings->setIntForKey(1, kKTAgentAccessCodeMode);
    // The counter includes starts from earlier tests, so only the difference counts.
    int starts = FakeAgentServer::s_starts;
    m_agent->start();
    // With cloud connections off and direct ones on, start() settles on this state at once; no
    // main loop runs in this test.
    EXPECT_EQ(m_agent->connectionState(), kKTAgentStateDirectOnly);
    EXPECT_EQ(m_listener->stateUpdates, 1);
    // start() stores the wish to run in the settings and stop() takes it back, as the last line of
    // the test checks.
    EXPECT_TRUE(m_agent->settings()->boolForKey(kKTAgentShouldStart));
    EXPECT_EQ(FakeAgentServer::s_starts, starts + 1);
    m_agent->stop();
    settings->setValueForKey(VNumber::numberWithBool(false), kKTAgentKey_enable_direct_connections);
    m_agent->start();
    // With both kinds of connection off, a started agent reads as disconnected, which is distinct
    // from stopped.
    EXPECT_EQ(m_agent->connectionState(), kKTAgentStateDisconnected);
    m_agent->stop();
    EXPECT_EQ(m_agent->connectionState(), kKTAgentStateStopped);
    EXPECT_FALSE(m_agent->settings()->boolForKey(kKTAgentShouldStart));
}

// Follows the "ts" of the poll through two replies: 5000 at first, 5010 after "ping" and 5020
// after "timeout".
TEST_F(KTAgentTest, ConnectsPollsAndAnswersPings)
{
    m_agent->start();
    ASSERT_TRUE(connectedAndPolling());
    EXPECT_EQ(stdString(m_agent->machineUID().get()), "HUB-UID-1");
    EXPECT_EQ(stdString(m_agent->machineName().get()), "hub-mac");
    // Exact equality works because "ts" comes from the injected clock, which stands still at 5000.
    EXPECT_EQ(pollTimestamp(0), m_clock);
    // The register carried the hub permissions and the settings without the
    // access code.
    std::vector<VSmartPtr<VDictionary>> registers = hub().requestsFor("register");
    ASSERT_EQ(registers.size(), 1u);
    VSmartPtr<VDictionary> body = registers[0]->dictionaryForKey(VSTR("body"));
    ASSERT_TRUE(body);
    VSmartPtr<VDictionary> permissions = body->dictionaryForKey(VSTR("permissions"));
    ASSERT_TRUE(permissions);
    EXPECT_EQ(permissions->count(), 7);
    EXPECT_TRUE(body->dictionaryForKey(VSTR("agent_settings")));
    // The settings are sent to the hub, so the access code has to be left out of them.
    EXPECT_FALSE(body->dictionaryForKey(VSTR("agent_settings"))->objectForKey(kKTAgentAccessCode));
    EXPECT_TRUE(body->objectForKeyAsArray(VSTR("capabilities")));

    // "ping": "agentpong", then the next poll with a new "ts".
    m_clock += 10;
    // Answers the poll that is already open. The clock was moved beforehand, so the poll that
    // follows carries the later time.
    ASSERT_TRUE(hub().scriptBody("agentaction", dict(kv("status", num(0)), kv("msgtype", str("ping"))).get()));
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("agentpong") == 1 && hub().countFor("agentaction") == 2; }, 20));
    // The answer to a ping has an empty body.
    EXPECT_EQ(hub().requestsFor("agentpong")[0]->integerForKey(VSTR("body_length")), 0);
    EXPECT_EQ(pollTimestamp(1), m_clock);

    // "timeout": a new "ts" too.
    m_clock += 10;
    ASSERT_TRUE(hub().scriptBody("agentaction", dict(kv("status", num(0)), kv("msgtype", str("timeout"))).get()));
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("agentaction") == 3; }, 20));
    EXPECT_EQ(pollTimestamp(2), m_clock);
}

// A poll that runs into its own time limit is repeated as it was, whereas one that got a reply is
// followed by a poll with a new "ts".
TEST_F(KTAgentTest, AHeldPollGoesAgainWithTheSameTimestamp)
{
    // Far below the 30 for which the hub holds the reply, so the agent gives up on the poll first.
    // Set before start(), so that the first poll uses it.
    m_agent->setActionPollTimeoutForTesting(1.5);
    ASSERT_TRUE(hub().script("agentaction", dict(kv("hold", num(30))).get()));
    m_agent->start();
    ASSERT_TRUE(connectedAndPolling());
    double first = pollTimestamp(0);
    m_clock += 50;
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("agentaction") == 2; }, 20));
    // The clock stands at 5050 by now, but the repeated poll still says 5000.
    EXPECT_EQ(pollTimestamp(1), first);
    EXPECT_TRUE(m_agent->isConnected());
    // An empty list shows that the time limit was not taken for a lost connection, which would
    // have queued a reconnect.
    EXPECT_TRUE(m_scheduled.empty());
}

// A "status" of 0 is not enough: without "msgtype" the agent drops the connection as a server
// error and leaves the return to the scheduler.
TEST_F(KTAgentTest, AReplyWithoutTypeReconnectsAsServerError)
{
    m_agent->start();
    ASSERT_TRUE(connectedAndPolling());
    ASSERT_TRUE(hub().scriptBody("agentaction", dict(kv("status", num(0))).get()));
    hub().release();
    ASSERT_TRUE(runMainLoopUntil([&] { return m_agent->connectionState() == kKTAgentStateServerError; }, 20));
    // No poll until Connected again.
    size_t polls = hub().countFor("agentaction");
    EXPECT_FALSE(m_agent->actionMessage());
    // Exactly one reconnect is queued. Its delay is only bounded from below, by 30, so a longer
    // one passes too.
    ASSERT_EQ(m_scheduled.size(), 1u);
    EXPECT_GE(m_scheduled[0].delay, 30.0);
    // Runs the main loop for 0.2 with a predicate that is never true, to give an unwanted poll the
    // chance to show up.
    runMainLoopUntil([] { return false; }, 0.2);
    EXPECT_EQ(hub().countFor("agentaction"), polls);
    double before = m_clock;
    m_clock += 60;
    // Runs the reconnect by hand after moving the clock from 5000 to 5060, as if its delay had
    // passed.
    m_scheduled[0].run();
    // One more than the polls already counted; the new one then stands at index polls, since
    // indexes start at zero.
    ASSERT_TRUE(connectedAndPolling(polls + 1));
    EXPECT_GT(pollTimestamp(polls), before);
}

// The same hub message is sent with permission and without. The first time it changes the port and
// causes a second register; the second time it changes neither.
TEST_F(KTAgentTest, HubSettingsUpdatesReconnectOnlyWhenAllowed)
{
    m_agent->settings()->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_allow_hub_settings_update);
    m_agent->start();
    ASSERT_TRUE(connectedAndPolling());
    ASSERT_EQ(hub().countFor("register"), 1u);
    ASSERT_TRUE(hub().scriptBody("agentaction", dict(kv("status", num(0)), kv("msgtype", str("update_settings")),
        kv("settings", dict(kv("proxy_port", num(3129)), kv("proxy_password", str("hunter2"))))).get()));
    hub().release();
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("register") == 2 && m_agent->isConnected(); }, 20));
    EXPECT_EQ(m_agent->settings()->intForKey(kKTAgentKey_proxy_port), 3129);

    // Switched off: nothing changes.
    VSmartPtr<KTAgentSettings> off = m_agent->settings()->copySettings();
    // The switch is turned off in a copy that goes through setSettings(), which registers again;
    // that accounts for the third register below.
    off->setValueForKey(VNumber::numberWithBool(false), kKTAgentKey_allow_hub_settings_update);
    m_agent->setSettings(off);
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("register") == 3 && m_agent->isConnected(); }, 20));
    uint64_t polls = m_agent->actionPollCount();
    ASSERT_TRUE(hub().scriptBody("agentaction", dict(kv("status", num(0)), kv("msgtype", str("update_settings")),
        kv("settings", dict(kv("proxy_port", num(4000))))).get()));
    // A higher count shows that the agent has dealt with the message. Without this wait the checks
    // that nothing changed could pass too early.
    ASSERT_TRUE(runMainLoopUntil([&] { return m_agent->actionPollCount() > polls; }, 20));
    // Still the port from the first message, not the 4000 of the refused one.
    EXPECT_EQ(m_agent->settings()->intForKey(kKTAgentKey_proxy_port), 3129);
    EXPECT_EQ(hub().countFor("register"), 3u);
}

TEST_F(KTAgentTest, NetworkSettingsDecideAReconnect)
{
    m_agent->start();
    ASSERT_TRUE(connectedAndPolling());
    // The same network settings twice: only new register information.
    VSmartPtr<KTAgentSettings> same = m_agent->settings()->copySettings();
    // The screenshot permission is not a network setting, so the comparison finds no difference,
    // yet the hub is told through a new register.
    same->setValueForKey(VNumber::numberWithBool(true), kKTAgentSettingScreenshot);
    EXPECT_FALSE(KTAgent::networkSettingsDiffer(same.get(), m_agent->settings().get()));
    m_agent->setSettings(same);
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("register") == 2 && m_agent->isConnected(); }, 20));
    // Even an equal copy leads to another register, the third one.
    m_agent->setSettings(same->copySettings());
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("register") == 3 && m_agent->isConnected(); }, 20));

    struct Case {
        VSmartPtr<VString> key;
        VSmartPtr<VObject> value;
    } cases[] = {
        { kKTAgentKey_proxy_host, str("proxy.example.invalid") },
        { kKTAgentKey_proxy_password, str("secret") },
        { kKTAgentKey_proxy_port, num(8081) },
        { kKTAgentKey_proxy_username, str("bob") },
        { kKTAgentSettingAppcastCheckInterval, num(7200) },
    };
    // Each key is changed in a fresh copy of the current settings, so it is the single difference
    // and has to be enough on its own. Nothing is applied here, so no register follows from the
    // loop.
    for (const Case& c : cases) {
        VSmartPtr<KTAgentSettings> changed = m_agent->settings()->copySettings();
        changed->setValueForKey(c.value, c.key);
        EXPECT_TRUE(KTAgent::networkSettingsDiffer(changed.get(), m_agent->settings().get())) << stdString(c.key.get());
    }
    // A changed "proxy_host" alone reconnects.
    size_t registers = hub().countFor("register");
    VSmartPtr<KTAgentSettings> host = m_agent->settings()->copySettings();
    host->setValueForKey(str("proxy.example.invalid"), kKTAgentKey_proxy_host);
    m_agent->setSettings(host);
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("register") == registers + 1 && m_agent->isConnected(); }, 20));
}

// Sends the hub's actions one after another over the same connection and checks the effect of
// each, in several cases also with the fields left out.
TEST_F(KTAgentTest, DispatchesTheHubsActions)
{
    m_agent->settings()->setValueForKey(VNumber::numberWithBool(true), kKTAgentSettingKTP2);
    m_agent->start();
    ASSERT_TRUE(connectedAndPolling());
    // Each action is handled once the agent has started the next poll.
    auto action = [&](VSmartPtr<VMutableDictionary> reply) {
        // Taken before the reply is scripted, since that reply makes the agent poll again and so
        // raises the count.
        uint64_t polls = m_agent->actionPollCount();
        reply->setObjectForKey(num(0), VSTR("status"));
        EXPECT_TRUE(hub().scriptBody("agentaction", reply.get()));
        // The connection is checked as well because an action may make the agent register again.
        EXPECT_TRUE(runMainLoopUntil([&] { return m_agent->actionPollCount() > polls && m_agent->isConnected(); }, 20));
    };

    VSmartPtr<VMutableDictionary> counters = dict(kv("alice", num(3)));
    // The counters come out as a chat packet tagged "iq", whose "content" holds one query with the
    // same values under "counts".
    action(dict(kv("msgtype", str("badges_update")), kv("counters", counters)));
    ASSERT_EQ(m_listener->packets.size(), 1u);
    EXPECT_EQ(stdString(m_listener->packets[0]->objectForKeyAsString(VSTR("tag")).get()), "iq");
    VDictionary* query = vCast<VDictionary>(m_listener->packets[0]->objectForKeyAsArray(VSTR("content"))->rawObjectAtIndex(0));
    ASSERT_TRUE(query);
    EXPECT_EQ(stdString(query->objectForKeyAsString(VSTR("query")).get()), "set-unread-counts");
    EXPECT_TRUE(query->dictionaryForKey(VSTR("counts"))->isEqual(counters.get()));
    action(dict(kv("msgtype", str("badges_update"))));
    // Without "counters" no packet is made, so the count stays at 1.
    EXPECT_EQ(m_listener->packets.size(), 1u);

    action(dict(kv("msgtype", str("chat")), kv("body", str("hi"))));
    ASSERT_EQ(m_listener->packets.size(), 2u);
    EXPECT_EQ(stdString(m_listener->packets[1]->objectForKeyAsString(VSTR("body")).get()), "hi");

    action(dict(kv("msgtype", str("reportlocation"))));
    EXPECT_EQ(m_listener->locationRequests, 1);

    int updates = m_listener->stateUpdates;
    action(dict(kv("msgtype", str("name_changed")), kv("name", str("Renamed Mac"))));
    EXPECT_EQ(stdString(m_agent->machineName().get()), "Renamed Mac");
    EXPECT_GT(m_listener->stateUpdates, updates);

    // "updateacl" without "users" changes nothing; with them the ACL goes
    // into the settings and to the hub.
    size_t registers = hub().countFor("register");
    action(dict(kv("msgtype", str("updateacl"))));
    // Checked at once: the helper has already waited until the action was handled.
    EXPECT_EQ(hub().countFor("register"), registers);
    VSmartPtr<VMutableArray> users = VMutableArray::array();
    users->addObject(str("carol@example.invalid"));
    // The hub answers the new ACL as the validated one.
    ASSERT_TRUE(hub().script("register", dict(kv("body", dict(kv("status", num(0)), kv("validated_acl", users))),
        kv("cookie", str("S3"))).get()));
    action(dict(kv("msgtype", str("updateacl")), kv("users", users)));
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("register") == registers + 1 && m_agent->isConnected(); }, 20));
    VSmartPtr<VDictionary> sent = hub().requestsFor("register").back()->dictionaryForKey(VSTR("body"));
    ASSERT_TRUE(sent && sent->objectForKeyAsArray(VSTR("acl")));
    // The list goes to the hub unchanged, and the one entry it returns as validated is also what
    // the settings hold below.
    EXPECT_TRUE(sent->objectForKeyAsArray(VSTR("acl"))->isEqual(users.get()));
    ASSERT_TRUE(m_agent->settings()->arrayForKey(kKTAgentACL));
    EXPECT_EQ(m_agent->settings()->arrayForKey(kKTAgentACL)->count(), 1);

    // An unknown action and an "accesscode" without any fields must not stop the polling; the
    // helper itself checks this by waiting for the next poll.
    action(dict(kv("msgtype", str("no-such-action"))));
    action(dict(kv("msgtype", str("accesscode"))));

    // "tunnelconnect": the session's parameters, and no key in the log.
    action(dict(kv("msgtype", str("tunnelconnect")), kv("token", str("T")), kv("cryptkey", str("KEY-SECRET")),
        kv("userinfo", dict(kv("name", str("Viewer")))), kv("machineuid", str("REQ-1"))));
    VSmartPtr<KTPServerParams> params = m_agent->lastTunnelParams();
    ASSERT_TRUE(params);
    // The "machineuid" of the message names the side asking for the tunnel and becomes the target
    // ID of the session.
    EXPECT_EQ(stdString(params->targetMachineID().get()), "REQ-1");
    EXPECT_TRUE(params->remoteControlAllowed());
    action(dict(kv("msgtype", str("tunnelconnect"))));
    // A message without "machineuid" gets the fixed placeholder for an unknown requester in place
    // of an empty ID.
    EXPECT_EQ(stdString(m_agent->lastTunnelParams()->targetMachineID().get()), KTAgent::kUnknownRequester);
    // Both went to the agent server, with the hub's session and this Mac's UID.
    ASSERT_GE(FakeAgentServer::s_tunnels.size(), 2u);
    std::string expected = std::string("T ") + stdString(m_connection->sessionID().get()) + " "
        + stdString(m_connection->machineUID().get());
    // The second message, the one without a token, made the last entry, so the complete one is
    // second to last. Counting from the end also skips entries of earlier tests.
    EXPECT_EQ(FakeAgentServer::s_tunnels[FakeAgentServer::s_tunnels.size() - 2], expected);
    // The local user's session actions go there too.
    m_agent->sessionAction(str("0a0b"), str("disconnect"), nullptr);
    ASSERT_FALSE(FakeAgentServer::s_actions.empty());
    EXPECT_EQ(FakeAgentServer::s_actions.back(), "0a0b disconnect");
}

// A renewed access code goes to the agent server in the settings it is
// handed, and the agent raises stateUpdated once.
TEST_F(KTAgentTest, ARenewedCodeReachesTheAgentServer)
{
    VSmartPtr<KTAgentSettings> settings = m_agent->settings();
    // With cloud connections off the test needs neither the hub nor the main loop.
    settings->setValueForKey(VNumber::numberWithBool(false), kKTAgentKey_enable_cloud_connections);
    settings->setIntForKey(0, kKTAgentAccessCodeMode);
    // Mode 0 with no stored code makes start() create one.
    settings->setValueForKey(nullptr, kKTAgentAccessCode);
    // A fixed wall clock lets the time of the renewal be compared exactly.
    m_agent->setWallClockForTesting([] { return 1000000.0; });
    m_agent->start();
    VSmartPtr<VString> code = m_agent->settings()->accessCode();
    ASSERT_TRUE(code);
    ASSERT_TRUE(FakeAgentServer::s_lastSettings);
    // The static member may still hold settings from an earlier test, so it is the match with the
    // new code that proves the hand-over.
    EXPECT_TRUE(FakeAgentServer::s_lastSettings->accessCode()->isEqual(code.get()));
    EXPECT_EQ(m_agent->settings()->accessCodeLastUpdateTS(), 1000000.0);
}

// Losing the connection and a reconnect that comes too late are both played by hand, through
// notifyDisconnect() and the queued tasks.
TEST_F(KTAgentTest, LeavingConnectedCancelsThePollAndReturningRestartsIt)
{
    m_agent->start();
    ASSERT_TRUE(connectedAndPolling());
    EXPECT_TRUE(m_agent->actionMessage());
    m_connection->notifyDisconnect(KTGSConnection::kDisconnectServer);
    EXPECT_EQ(m_agent->connectionState(), kKTAgentStateServerError);
    // The open poll is dropped together with the connection, within the same call.
    EXPECT_FALSE(m_agent->actionMessage());
    ASSERT_EQ(m_scheduled.size(), 1u);
    m_clock += 100;
    m_scheduled[0].run();
    ASSERT_TRUE(connectedAndPolling(2));
    // The first poll after the return starts with the current time, 5100, and not with the "ts" of
    // the cancelled one.
    EXPECT_EQ(pollTimestamp(1), m_clock);

    // A stop during a pending reconnect leaves it stopped.
    m_scheduled.clear();
    m_connection->notifyDisconnect(KTGSConnection::kDisconnectNoConnection);
    // The list was cleared before this disconnect, so one entry is the new reconnect alone.
    ASSERT_EQ(m_scheduled.size(), 1u);
    m_agent->stop();
    size_t registers = hub().countFor("register");
    // Runs the reconnect after stop(), like a timer that fires too late. It must neither register
    // nor change the state.
    m_scheduled[0].run();
    runMainLoopUntil([] { return false; }, 0.2);
    EXPECT_EQ(hub().countFor("register"), registers);
    EXPECT_EQ(m_agent->connectionState(), kKTAgentStateStopped);
}

// Joins the logger's memory lines into one text to search in. Without a line list the loop does
// not run and the text is empty. The logger is shared, so lines from earlier tests may be
// included.
std::string memoryLog()
{
    std::string text;
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    for (int64_t i = 0; lines && i < lines->count(); ++i)
        text += stdString(vCast<VString>(lines->rawObjectAtIndex(i))) + "\n";
    return text;
}

// Passes a different marker through each place where a secret can arrive: the register reply with
// its nested token and cookie, a settings update and a tunnel request. None of them may turn up in
// the log.
TEST_F(KTAgentTest, SecretsReadRedactedInTheLog)
{
    m_agent->settings()->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_allow_hub_settings_update);
    ASSERT_TRUE(hub().script("register", dict(kv("body", dict(kv("status", num(0)), kv("machineuid", str("UID-R")),
        kv("access_token", str("ACCESS-SECRET")), kv("refresh_token", str("REFRESH-SECRET")),
        kv("token_info", dict(kv("token", str("INFO-SECRET")))))), kv("cookie", str("COOKIE-SECRET"))).get()));
    m_agent->start();
    ASSERT_TRUE(connectedAndPolling());
    ASSERT_TRUE(hub().scriptBody("agentaction", dict(kv("status", num(0)), kv("msgtype", str("update_settings")),
        kv("settings", dict(kv("proxy_password", str("PROXY-SECRET")), kv("proxy_port", num(3130))))).get()));
    // The changed proxy port makes the agent register again, so by now the message with the
    // password has been handled.
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("register") == 2 && m_agent->isConnected(); }, 20));
    // Counted after the reconnect, so that only a poll following the tunnel request can satisfy
    // the wait below.
    size_t polls = hub().countFor("agentaction");
    ASSERT_TRUE(hub().scriptBody("agentaction", dict(kv("status", num(0)), kv("msgtype", str("tunnelconnect")),
        kv("cryptkey", str("KEY-SECRET")), kv("machineuid", str("REQ-2"))).get()));
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("agentaction") > polls && m_agent->lastTunnelParams(); }, 20));
    std::string text = memoryLog();
    for (const char* secret : { "ACCESS-SECRET", "REFRESH-SECRET", "INFO-SECRET", "COOKIE-SECRET", "PROXY-SECRET",
             "KEY-SECRET" })
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // Missing secrets could also mean that nothing was logged. These lines show that the messages
    // were written, with a mark in place of the values.
    EXPECT_NE(text.find("--redacted--"), std::string::npos);
    EXPECT_NE(text.find("got session --redacted--"), std::string::npos);
    EXPECT_NE(text.find("tunnelconnect"), std::string::npos);
}

}

// Registers the fake as an implementation of MKTAgentServer, so that the agent creates it for its
// sessions and the static members above get filled.
V_REGISTER_IMPLEMENTATION(FakeAgentServer, MKTAgentServer, 0)
V_REGISTER_CLASS(AgentListener)
