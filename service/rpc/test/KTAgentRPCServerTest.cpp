/*
 * Drives the agent RPC server in memory. The fixture hands it an environment of fakes, tests push
 * messages straight into its handler as if a client had sent them, and assertions read the
 * recorded replies, agent calls, printer calls and log lines. A test usually connects a client
 * under some uid, checks it in against the session table on disk, delivers requests or fires agent
 * events, and runs the main loop until the effect shows. Permissions depend on the uid of the
 * connection and on which session holds the console, so tests rewrite the table to move it. Two
 * clocks are moved by hand: one for wake-ups, one for waiting tasks.
 */
#include "service/rpc/KTAgentRPCServer.h"

#include "Engine/KTP/Modules/Printer/KTVirtualPrinterManager.h"
#include "agent/KTASettingsAuthController.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentRPCMessages.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/base/VNotification.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/threads/VThread.h"
#include "host/notify/fake/VHostNotifyPostRecorder.h"
#include "platform/mac/Location/VLocation.h"
#include "service/rpc/KTAgentKickstarterMac.h"
#include "service/rpc/KTServicePrinterAgent.h"
#include "foundation/net/VNetListener.h"
#include "service/rpc/test/KTRPCTestSupport.h"
#include "testing/agent/VTestRecordingAgent.h"
#include "testing/main/VTestCommand.h"
#include "testing/net/VTestMainLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr uid_t kAlice = 1234;   // the console session's user
constexpr uid_t kBob = 1235;     // a session off the console
constexpr uid_t kNobody = 65534; // a session off the console
constexpr uid_t kAdmin = 1240;   // an administrator with a session off the console

// Stands in for the printing system: it notes each request as text and reports success with 0. The
// tests compare that text, so the order and spacing of the words are part of what they check.
class FakePrinterManager final : public KTVirtualPrinterManager {
    V_OBJECT(FakePrinterManager, KTVirtualPrinterManager)
public:
    // The system name goes first, then the human one, so adding "Kantoro_Printer" with the human
    // name "Kantoro Virtual Printer" is noted as "add Kantoro_Printer Kantoro Virtual Printer".
    VResult addPrinter(const VSmartPtr<VString>& systemName, const VSmartPtr<VString>& humanName) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::string("add ") + systemName->UTF8String() + " " + humanName->UTF8String());
        return 0;
    }
    VResult removePrinter(const VSmartPtr<VString>& systemName) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::string("remove ") + systemName->UTF8String());
        return 0;
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

// One message the server handed to its sender, with the connection it was meant for. The client is
// kept as a pointer because the lookups tell connections apart by identity, not by uid.
struct Sent {
    VSmartPtr<VRPCServerClient> client;
    VSmartPtr<VDictionary> message;
};

// Counts how often the server raises its settings-changed signal. sawAgent describes the latest
// raise, not whether an agent was ever passed.
class SettingsListener : public VObject {
    V_OBJECT(SettingsListener, VObject)
public:
    void changed(VSmartPtr<KTAgentRPCServer>, VSmartPtr<MKTAgent> agent)
    {
        ++count;
        sawAgent = agent != nullptr;
    }
    int count = 0;
    bool sawAgent = false;
};

// Builds a fresh server with its fakes for each test. The server talks to the outside through the
// Environment filled in SetUp, so replacing one of its functions there changes what the server
// sees of time, users, printers or the network.
class KTAgentRPCServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Alice's session 256 alone is marked as on the console. Messages name these sessions as
        // "cgssid_" plus the number, for example "cgssid_257" for Bob. Session 258 belongs to uid
        // 0 and plays the login window.
        ASSERT_TRUE(VHostCGSessionTable::write({
            testSession(256, "alice", int32_t(kAlice), true),
            testSession(257, "bob", int32_t(kBob), false),
            testSession(258, "root", 0, false),
            testSession(259, "nobody", int32_t(kNobody), false),
            testSession(260, "admin", int32_t(kAdmin), false),
        }));
        // The clock has to exist before the recorder and the kickstarter, since the recorder's
        // callback reads it and the kickstarter is given it just below.
        clock = newObject<KTTestManualClock>();
        recorder = std::make_unique<VHostNotifyPostRecorder>([this] { return clock->now(); });
        starter = newObject<KTAgentKickstarterMac>();
        starter->setClockForTesting(clock);
        printers = newObject<FakePrinterManager>();
        agent = newObject<VTestRecordingAgent>();
        KTAgentRPCServer::Environment environment;
        VSmartPtr<VTestRecordingAgent> made = agent;
        // The factory ignores its four arguments and hands out the recording agent made above, so
        // that a test can look at, or fire events on, the very object the server works with. The
        // lambda captures its own reference to it.
        environment.agentFactory = [made](const VSmartPtr<VString>&, const VSmartPtr<VString>&,
                                       const VSmartPtr<VString>&, const VSmartPtr<MKTAgentDefaults>&) {
            return VSmartPtr<MKTAgent>(made.get());
        };
        environment.kickstarter = starter;
        environment.printerManager = printers;
        // Answers false for uid 0 as well. Whatever root is allowed in these tests therefore comes
        // from the server's own rule for root, not from being counted as an administrator.
        environment.isAdministrator = [](uid_t uid) { return uid == kAdmin; };
        // Replaces the network: a message is appended to one list shared by the connections, so
        // the order between different clients is kept too.
        environment.sender = [this](const VSmartPtr<VRPCServerClient>& client, const VSmartPtr<VDictionary>& message) {
            std::lock_guard<std::mutex> lock(sentMutex);
            sent.push_back({ client, message });
        };
        // Returns at once instead of sleeping, and notes how many messages had gone out by then.
        // That lets a test prove that a pause came after the shutdown messages and not before
        // them.
        environment.sleep = [this](double seconds) {
            std::lock_guard<std::mutex> lock(sentMutex);
            sleeps.push_back({ seconds, sent.size() });
        };
        // The server's wall clock, which is separate from the manual clock of the kickstarter.
        // Moving one does not move the other.
        environment.clock = [this] { return wallTime.load(); };
        // The server comes last because its constructor already asks the factory for the agent and
        // starts the agent's session. The product ID and version given here turn up again in the
        // state pushes.
        server = newObject<KTAgentRPCServer>(nullptr, str("com.velmor.ktagentmac"), str("kta-m"),
            str("1.5.15.22960/D"), VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>()), environment);
        listener = newObject<SettingsListener>();
        server->settingsChangedSignal().addMemberListener(listener.get(), &SettingsListener::changed);
        // Tests count log lines exactly, so lines written while the fixture was being built must
        // not be among them.
        clearLogLines();
    }

    void TearDown() override
    {
        // Gives work still queued for the main thread a chance to run while the server, the
        // listener and the fakes are alive.
        settle();
        if (server) {
            // The listener was added by raw pointer, so it is taken off the signal before the
            // server stops and the fixture lets go of it.
            server->settingsChangedSignal().removeTarget(listener.get());
            // Some tests have already stopped the server themselves, so stop must bear being
            // called a second time.
            server->stop(false);
        }
        server = nullptr;
        starter->close();
        recorder.reset();
        // The session table is a file outside the fixture. Removing it keeps one test's console
        // layout from reaching the next.
        unlink(VHostCGSessionTable::path().c_str());
    }

    // Lets the main-thread work of the server run.
    void settle() { runMainLoopUntil([] { return false; }, 0.05); }

    // Makes a connection without a transport: just the peer's uid and pid, which the server takes
    // as the peer's identity. The client is connected but not checked in. The default pid 4242 is
    // the one the expected log lines name.
    VSmartPtr<VRPCServerClient> connect(uid_t uid, pid_t pid = 4242)
    {
        VSmartPtr<VRPCServerClient> client = newObject<VRPCServerClient>(nullptr, nullptr, 0.0, uid, pid);
        server->clientConnected(nullptr, client);
        return client;
    }

    // Every named request in the tests starts here, with its name under the "msg" key. The result
    // is mutable so that the caller can add the parameters, and a bare one serves to test a
    // request without them.
    static VSmartPtr<VMutableDictionary> message(VString* name)
    {
        VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
        dictionary->setObjectForKey(name, kKTAgentRPC_msg);
        return dictionary;
    }

    // A null argument leaves its key out altogether, which is how a check-in without a session ID
    // or without a role is made. The managed-launch flag is written in either case. None of this
    // proves who the sender is: the uid is given to connect instead.
    static VSmartPtr<VMutableDictionary> checkInMessage(const char* sessionID, const char* user, const char* role,
        bool managed = false)
    {
        VSmartPtr<VMutableDictionary> dictionary = message(kKTAgentRPC_updateState);
        if (sessionID)
            dictionary->setObjectForKey(str(sessionID), kKTAgentRPC_systemSessionID);
        if (user)
            dictionary->setObjectForKey(str(user), kKTAgentRPC_user);
        if (role)
            dictionary->setObjectForKey(str(role), kKTAgentRPC_role);
        dictionary->setObjectForKey(VNumber::numberWithBool(managed), kKTAgentRPC_isManagedLaunch);
        return dictionary;
    }

    // Enters the server where a received message would, without a socket. The effect may come
    // later on the main thread, so callers either wait for a condition or settle before they
    // check.
    void deliver(const VSmartPtr<VRPCServerClient>& client, const VSmartPtr<VDictionary>& dictionary)
    {
        server->handleMessage(nullptr, client, dictionary);
    }

    // Checks in and waits for the answer; answers its name.
    std::string checkIn(const VSmartPtr<VRPCServerClient>& client, const VSmartPtr<VDictionary>& dictionary)
    {
        // The count taken beforehand is also the index of the answer. A connection that has had
        // one message gives 1, so names[1] is the first new one, even if more pushes follow it. If
        // nothing arrives in time the result is an empty string, which matches no expected name.
        size_t before = sentTo(client).size();
        deliver(client, dictionary);
        EXPECT_TRUE(runMainLoopUntil([&] { return sentTo(client).size() > before; }));
        std::vector<std::string> names = sentTo(client);
        return names.size() > before ? names[before] : "";
    }

    // Gives the message names in sending order for this one connection. Two connections of the
    // same user are kept apart, which the tests with several agents of Alice rely on.
    std::vector<std::string> sentTo(const VSmartPtr<VRPCServerClient>& client)
    {
        std::lock_guard<std::mutex> lock(sentMutex);
        std::vector<std::string> names;
        for (const Sent& entry : sent) {
            if (entry.client.get() == client.get())
                names.push_back(entry.message->objectForKeyAsString(kKTAgentRPC_msg)->UTF8String());
        }
        return names;
    }

    // Searches from the end and answers null if the client was never sent anything. The latest
    // message need not be the answer to the latest request, since state pushes land in the same
    // list.
    VSmartPtr<VDictionary> lastSentTo(const VSmartPtr<VRPCServerClient>& client)
    {
        std::lock_guard<std::mutex> lock(sentMutex);
        for (auto entry = sent.rbegin(); entry != sent.rend(); ++entry) {
            if (entry->client.get() == client.get())
                return entry->message;
        }
        return nullptr;
    }

    // The count is the total since the agent's calls were last cleared, not the number of new
    // ones. To wait for a second call after a first, pass 2. It keeps the main loop running
    // meanwhile, because the server makes its agent calls there.
    bool waitForCall(const char* name, size_t count = 1)
    {
        return runMainLoopUntil([&] { return agent->countOf(name) >= count; });
    }

    // Time for the kickstarter and the post recorder. The five-second hold after a disconnect is
    // measured on it.
    VSmartPtr<KTTestManualClock> clock;
    std::unique_ptr<VHostNotifyPostRecorder> recorder;
    VSmartPtr<KTAgentKickstarterMac> starter;
    VSmartPtr<FakePrinterManager> printers;
    VSmartPtr<VTestRecordingAgent> agent;
    VSmartPtr<KTAgentRPCServer> server;
    VSmartPtr<SettingsListener> listener;
    // Guards both sent and sleeps, so that a recorded pause and the message count stored with it
    // belong together.
    std::mutex sentMutex;
    std::vector<Sent> sent;
    // For each pause the server asked for: its length in seconds, and the size of sent at that
    // moment.
    std::vector<std::pair<double, size_t>> sleeps;
    // Seconds as the server sees them. Tests add to it and then call onTimer themselves, so thirty
    // seconds of waiting take no real time.
    std::atomic<double> wallTime { 1000.0 };
};

// Building the server starts the agent's session but not the agent itself: that takes startAgent,
// which must pass on a single start.
TEST_F(KTAgentRPCServerTest, ConstructionStartsTheAgentsSession)
{
    EXPECT_EQ(agent->countOf("startSession"), 1u);
    // The cast brings both sides to the same base type, so this compares object identity and not
    // equal content.
    EXPECT_EQ(server->agent().get(), static_cast<MKTAgent*>(agent.get()));
    server->startAgent();
    EXPECT_EQ(agent->countOf("start"), 1u);
}

// Each case breaks one rule of the check-in and must be answered with "shutdown". The log counts
// at the end tell which rule did the refusing, since the answer is the same for them all.
TEST_F(KTAgentRPCServerTest, RefusedCheckInsGetShutdown)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a socket owned by another user is made with chown, which needs root";
    // A socket of the agent's user server owned by someone else.
    std::string foreign = writeTestFile("foreign.sock", "");
    // Only the path is wanted from the helper. Binding a Unix socket fails when the path already
    // exists, so the file is removed first.
    unlink(foreign.c_str());
    int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", foreign.c_str());
    ASSERT_EQ(bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Bob owns the socket while Alice's check-in below names it, which makes it foreign to her.
    ASSERT_EQ(chown(foreign.c_str(), kBob, 0), 0);

    struct Case {
        const char* what;
        uid_t uid;
        VSmartPtr<VMutableDictionary> checkIn;
    };
    VSmartPtr<VMutableDictionary> foreignEndpoint = checkInMessage("cgssid_256", "alice", "task");
    foreignEndpoint->setObjectForKey(str("unix:" + foreign), kKTAgentRPC_endpoint1);
    VSmartPtr<VMutableDictionary> linkEndpoint = checkInMessage("cgssid_257", "bob", "task");
    // The link leads to a socket that Bob does own, and Bob is the one who sends it. A check that
    // followed links would accept it, so the refusal shows that the link itself is looked at.
    std::string link = foreign + ".link";
    ASSERT_EQ(symlink(foreign.c_str(), link.c_str()), 0);
    linkEndpoint->setObjectForKey(str("unix:" + link), kKTAgentRPC_endpoint1);
    VSmartPtr<VMutableDictionary> tcpEndpoint = checkInMessage("cgssid_257", "bob", "task");
    tcpEndpoint->setObjectForKey(str("ip://127.0.0.1:5900"), kKTAgentRPC_endpoint1);
    // The uid is what the connection reports; the message holds what the client claims. Several
    // cases differ from a valid check-in just by a mismatch between the two, or between the named
    // user and the session's owner in the table.
    const Case cases[] = {
        { "no session id", kAlice, checkInMessage(nullptr, "alice", "task") },
        { "managed remote control of root off the console", 0, checkInMessage("cgssid_258", "root", "remoteControl", true) },
        { "uid 65534 claiming another's session", kNobody, checkInMessage("cgssid_256", "alice", "task") },
        { "uid 65534 naming another user", kNobody, checkInMessage("cgssid_259", "alice", "task") },
        { "a user for the login window", kAlice, checkInMessage("cgssid_258", "root", "task") },
        { "root for a user's session", 0, checkInMessage("cgssid_256", "alice", "task") },
        { "an unknown session", kAlice, checkInMessage("cgssid_999", "alice", "task") },
        { "a foreign ep1", kAlice, foreignEndpoint },
        { "a linked ep1", kBob, linkEndpoint },
        { "an ep1 that is no local socket", kBob, tcpEndpoint },
    };
    for (const Case& entry : cases) {
        // A new connection for each case, so that no refusal can be explained by what an earlier
        // case left behind.
        VSmartPtr<VRPCServerClient> client = connect(entry.uid);
        EXPECT_EQ(checkIn(client, entry.checkIn), "shutdown") << entry.what;
        // A refusal must leave no record, or the role would stay taken for the agent that has a
        // right to it.
        EXPECT_EQ(server->checkedInAgents()->count(), 0) << entry.what;
    }
    EXPECT_EQ(logLinesHolding("no system session ID, telling agent to shutdown."), 1);
    EXPECT_EQ(logLinesHolding("RC agent in virt session under root, rejecting"), 1);
    EXPECT_EQ(logLinesHolding("(uid 65534, pid 4242) for session [cgssid_256] refused: the session is another user's."), 1);
    // Three cases carry an ep1, but this line is expected twice, so one of them is turned down
    // without it.
    EXPECT_EQ(logLinesHolding("refused: the user server's socket is not the agent's."), 2);
    // Ten check-ins are refused and nine log this line. A new case in the table above has to be
    // added to this count as well, if its refusal goes this way.
    EXPECT_EQ(logLinesHolding("checkin is not allowed, sending shutdown request."), 9);
    close(descriptor);
    unlink(link.c_str());
    unlink(foreign.c_str());
}

// The agent application's socket lies under "Application Support": its URL
// text carries the space escaped, and the check reads it as the URL it is.
TEST_F(KTAgentRPCServerTest, AnEscapedEndpointNamesTheAgentsOwnSocket)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the agent's socket is given to its user with chown, which needs root";
    // The space in the folder name is the point of the test: it has to be escaped in the URL but
    // not in the path given to bind.
    std::string folder = VHostSettings::root() + "/Application Support";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string own = folder + "/agent_gui.sock";
    int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", own.c_str());
    ASSERT_EQ(bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(chown(own.c_str(), kAlice, 0), 0);
    std::string escaped = "unix://" + VHostSettings::root() + "/Application%20Support/agent_gui.sock";
    VSmartPtr<VMutableDictionary> message = checkInMessage("cgssid_256", "alice", "task");
    message->setObjectForKey(str(escaped), kKTAgentRPC_endpoint1);
    VSmartPtr<VRPCServerClient> client = connect(kAlice);
    EXPECT_EQ(checkIn(client, message), "updateState");
    close(descriptor);
    unlink(own.c_str());
}

// A session may have one agent for each role. Alice opens three connections: "task" and
// "remoteControl" can live side by side, and a second "task" is sent away.
TEST_F(KTAgentRPCServerTest, OneAgentPerRoleAndSession)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the agent's socket is given to its user with chown, which needs root";
    VSmartPtr<VRPCServerClient> task = connect(kAlice);
    VSmartPtr<VRPCServerClient> remote = connect(kAlice);
    VSmartPtr<VRPCServerClient> second = connect(kAlice);
    // The agent's own user-server socket passes.
    std::string own = writeTestFile("own.sock", "");
    unlink(own.c_str());
    int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", own.c_str());
    ASSERT_EQ(bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(chown(own.c_str(), kAlice, 0), 0);
    VSmartPtr<VMutableDictionary> withEndpoint = checkInMessage("cgssid_256", "alice", "task");
    withEndpoint->setObjectForKey(str("unix:" + own), kKTAgentRPC_endpoint1);
    // Only the first check-in carries a token and an endpoint. The repeated one further down has
    // neither, so finding both in the record proves that the repeat did not overwrite it.
    withEndpoint->setObjectForKey(str("token-1"), kKTAgentRPC_agentToken);

    EXPECT_EQ(checkIn(task, withEndpoint), "updateState");
    EXPECT_EQ(checkIn(remote, checkInMessage("cgssid_256", "alice", "remoteControl")), "updateState");
    // A different connection with the same session and role. The connection that came first keeps
    // its place.
    EXPECT_EQ(checkIn(second, checkInMessage("cgssid_256", "alice", "task")), "shutdown");
    EXPECT_EQ(logLinesHolding("agent with role [task] is already running in session [cgssid_256]."), 1);
    // The same connection again: refused, and its record stays.
    EXPECT_EQ(checkIn(task, checkInMessage("cgssid_256", "alice", "task")), "shutdown");
    VSmartPtr<VDictionary> agents = server->checkedInAgents();
    // The two accepted agents. The refused third connection is still open but has no record.
    ASSERT_EQ(agents->count(), 2);
    // The table is keyed by the client object itself, so a record is looked up with the connection
    // and not with a session or role name.
    const VDictionary* record = vCast<VDictionary>(agents->objectForKey(task.get()).get());
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->objectForKey(VSTR("ep1"))->isEqual(str("unix:" + own).get()));
    EXPECT_TRUE(record->objectForKey(VSTR("token"))->isEqual(VSTR("token-1")));
    EXPECT_TRUE(record->objectForKey(VSTR("user"))->isEqual(VSTR("alice")));
    // The check-in message has no uid in it, so this value can only come from the connection.
    EXPECT_EQ(record->objectForKeyAsNumber(VSTR("uid"))->longLongValue(), int64_t(kAlice));
    // Finds the connection by session and role together. Both agents share the session, so the
    // role decides which one is meant.
    EXPECT_EQ(server->findClient(str("cgssid_256"), str("remoteControl")).get(), remote.get());
    EXPECT_TRUE(server->findAgentInSession(str("cgssid_256")));
    // The agent's server was given the table after each check-in.
    ASSERT_TRUE(runMainLoopUntil([&] { return agent->countOf("setSessionAgents") >= 2; }));
    // The recorded number is the size of the table handed over: 2 once both roles have checked in.
    EXPECT_EQ(agent->callsNamed("setSessionAgents").back().number, 2);
    close(descriptor);
    unlink(own.c_str());
}

// A check-in that names no role takes the whole session, so a later agent is refused whichever
// role it asks for. The hold ends at the session's border.
TEST_F(KTAgentRPCServerTest, ARolelessRecordHoldsEveryRoleOfItsSession)
{
    VSmartPtr<VRPCServerClient> roleless = connect(kBob);
    EXPECT_EQ(checkIn(roleless, checkInMessage("cgssid_257", "bob", nullptr)), "updateState");
    for (const char* role : { "task", "remoteControl" }) {
        VSmartPtr<VRPCServerClient> client = connect(kBob);
        EXPECT_EQ(checkIn(client, checkInMessage("cgssid_257", "bob", role)), "shutdown") << role;
    }
    // Another session is not affected.
    VSmartPtr<VRPCServerClient> other = connect(kNobody);
    EXPECT_EQ(checkIn(other, checkInMessage("cgssid_259", "nobody", "task")), "updateState");
    // A managed remote-control agent of the login window on the console is allowed.
    ASSERT_TRUE(VHostCGSessionTable::write({ testSession(258, "root", 0, true) }));
    VSmartPtr<VRPCServerClient> root = connect(0);
    // The same check-in is refused in RefusedCheckInsGetShutdown, where session 258 is off the
    // console. Here the rewritten table puts it on the console, which is what makes it acceptable.
    EXPECT_EQ(checkIn(root, checkInMessage("cgssid_258", "root", "remoteControl", true)), "updateState");
}

TEST_F(KTAgentRPCServerTest, CheckInStopsTheWakeUpsAndBothRolesGetTheirPush)
{
    (void)starter->startAgent(str("cgssid_256"), str("task"), 0);
    (void)starter->startAgent(str("cgssid_256"), str("remoteControl"), 0);
    // Gives the agent a state before anyone checks in, so that the values in the push can be told
    // from defaults.
    agent->setState(kKTAgentStateConnected, true);
    agent->setIdentity(str("machine-1"), nullptr);
    VSmartPtr<VMutableArray> endpoints = VMutableArray::array();
    endpoints->addObject(VSocketEndpoint::createWithIPString(str("192.168.1.5"), 5900).get());
    agent->setLocalUDPEndpoints(endpoints);
    VSmartPtr<VRPCServerClient> task = connect(kAlice);
    VSmartPtr<VRPCServerClient> remote = connect(kAlice);
    EXPECT_EQ(checkIn(task, checkInMessage("cgssid_256", "alice", "task")), "updateState");
    EXPECT_EQ(checkIn(remote, checkInMessage("cgssid_256", "alice", "remoteControl")), "updateState");
    // Two wake-ups were pending for the session, one for each role, and each check-in ends its
    // own. A wake-up left behind would go on calling for an agent that is already there.
    EXPECT_EQ(starter->pendingStarts()->count(), 0);

    VSmartPtr<VDictionary> push = lastSentTo(remote);
    ASSERT_TRUE(push);
    // Checks the push against the message catalogue as a whole. The lines below then check single
    // values, which the catalogue would not notice if they were wrong.
    EXPECT_TRUE(KTAgentRPCCatalogue::conforms(push.get(), KTAgentRPCDirection::ToAgent));
    EXPECT_EQ(push->objectForKeyAsNumber(kKTAgentRPC_connectionState)->intValue(), 2);
    EXPECT_EQ(push->objectForKeyAsNumber(kKTAgentRPC_isRunning)->intValue(), 1);
    EXPECT_TRUE(push->objectForKey(kKTAgentRPC_machineUID)->isEqual(VSTR("machine-1")));
    // Values the agent does not have are left out instead of being sent empty. The identity was
    // set with a null second part, and nothing here sets remote clients or services.
    EXPECT_FALSE(push->objectForKey(kKTAgentRPC_machineName));
    EXPECT_FALSE(push->objectForKey(kKTAgentRPC_remoteClients));
    EXPECT_FALSE(push->objectForKey(kKTAgentRPC_services));
    EXPECT_TRUE(push->objectForKey(kKTAgentRPC_productID)->isEqual(VSTR("com.velmor.ktagentmac")));
    EXPECT_TRUE(push->objectForKey(kKTAgentRPC_productVersion)->isEqual(VSTR("1.5.15.22960/D")));
    VSmartPtr<VArray> pairs = push->objectForKeyAsArray(kKTAgentRPC_localUDPEndpoints);
    ASSERT_TRUE(pairs && pairs->count() == 1);
    const VArray* pair = vCast<VArray>(pairs->rawObjectAtIndex(0));
    ASSERT_TRUE(pair && pair->count() == 2);
    EXPECT_TRUE(pair->rawObjectAtIndex(0)->isEqual(VSTR("192.168.1.5")));
    EXPECT_EQ(vCast<VNumber>(pair->rawObjectAtIndex(1))->intValue(), 5900);
}

// The access code is put into a state push depending on the uid it is made for. Being an
// administrator is not enough to see it, although an administrator may change settings. So
// settings that come back without the code must not erase it.
TEST_F(KTAgentRPCServerTest, TheAccessCodeReachesOnlyRootAndTheConsoleUser)
{
    VSmartPtr<KTAgentSettings> settings = agent->settings();
    settings->setValueForKey(VSTR("Xk7pQ2mR9vTw4sLb"), kKTAgentAccessCode);
    agent->setSettings(settings);
    // Asks for the push that a uid would get, without connecting anyone. The settings are part of
    // the push either way; just the code in them is looked for.
    auto hasCode = [&](uid_t uid) {
        VSmartPtr<VDictionary> push = server->statePush(uid);
        const VDictionary* props = push->objectForKeyAs<VDictionary>(kKTAgentRPC_agentSettings).get();
        return props && props->objectForKey(kKTAgentAccessCode) != nullptr;
    };
    EXPECT_TRUE(hasCode(0));
    EXPECT_TRUE(hasCode(kAlice));
    EXPECT_FALSE(hasCode(kBob));
    EXPECT_FALSE(hasCode(kAdmin));

    // An agent that never saw the code keeps it when it sends settings back.
    VSmartPtr<VRPCServerClient> admin = connect(kAdmin);
    EXPECT_EQ(checkIn(admin, checkInMessage("cgssid_260", "admin", "task")), "updateState");
    VSmartPtr<VMutableDictionary> change = message(kKTAgentRPCMessageSetSettings);
    // Builds what an administrator's agent would send back: the settings as it received them,
    // without the code, plus one change.
    VSmartPtr<VMutableDictionary> values = settings->propsWithoutAccessCode();
    values->setObjectForKey(VNumber::numberWithBool(true), kKTAgentLocationReporting);
    change->setObjectForKey(values, kKTAgentRPCMessageSetSettingsParamSettings);
    // Makes sure that the first setSettings found below is one that came after the delivery.
    agent->clearCalls();
    deliver(admin, change);
    ASSERT_TRUE(waitForCall("setSettings"));
    auto* applied = vCast<KTAgentSettings>(agent->callsNamed("setSettings").front().first.get());
    ASSERT_TRUE(applied);
    // The message had no code, yet the applied settings do: the server puts the current one back
    // before it hands them to the agent. The next line shows that the requested change got through
    // in the same call.
    EXPECT_TRUE(VObject::isEqualObjects(applied->accessCode().get(), VSTR("Xk7pQ2mR9vTw4sLb")));
    EXPECT_TRUE(applied->boolForKey(kKTAgentLocationReporting));
}

// An open connection counts for nothing until its check-in is accepted: its requests are dropped
// and pushes pass it by. The checked-in neighbour shows that the pushes did go out.
TEST_F(KTAgentRPCServerTest, BeforeCheckInOnlyTheCheckInIsHeard)
{
    VSmartPtr<VRPCServerClient> unchecked = connect(kAlice);
    VSmartPtr<VRPCServerClient> checked = connect(kAlice);
    EXPECT_EQ(checkIn(checked, checkInMessage("cgssid_256", "alice", "task")), "updateState");
    VSmartPtr<VMutableDictionary> settingsChange = message(kKTAgentRPCMessageSetSettings);
    settingsChange->setObjectForKey(VMutableDictionary::dictionary(), kKTAgentRPCMessageSetSettingsParamSettings);
    for (VString* name : { kKTAgentRPC_start, kKTAgentRPC_chatMessage, kKTAgentRPC_addPrinter })
        deliver(unchecked, message(name));
    deliver(unchecked, settingsChange);
    agent->fireStateUpdated();
    agent->fireServicesUpdated();
    // Nothing is expected to happen, so there is no condition to wait for. The loop just runs for
    // a short while, to give an unwanted effect time to show.
    settle();
    EXPECT_TRUE(sentTo(unchecked).empty());
    EXPECT_EQ(agent->countOf("start"), 0u);
    EXPECT_EQ(agent->countOf("setSettings"), 0u);
    EXPECT_EQ(printers->calls.size(), 0u);
    // Three bare messages and the settings change make four drops, each with its own line.
    EXPECT_EQ(logLinesHolding("(uid 1234, pid 4242) before check-in, dropped."), 4);
    // The checked-in agent had its check-in push, the state push and the services.
    EXPECT_EQ(sentTo(checked), std::vector<std::string>({ "updateState", "updateState", "servicesUpdate" }));
    // The debug dump counts both.
    VNotificationCenter::defaultCenter()->postNotificationName(str("printDebugInfo"));
    EXPECT_EQ(logLinesHolding("agents connected: 2, checked in: 1"), 1);
    // A message that is no dictionary or has no name is dropped.
    server->handleMessage(nullptr, checked, VSTR("updateState"));
    server->handleMessage(nullptr, checked, VMutableDictionary::dictionary());
    settle();
    // Still the three messages from before: malformed input gets no reply, not even from a
    // checked-in client.
    EXPECT_EQ(sentTo(checked).size(), 3u);
}

// Checks the same six requests for three users: Bob, off the console, may make none of them, while
// Alice on the console and the administrator may make them all. Crashing the service is kept for
// root.
TEST_F(KTAgentRPCServerTest, ControlMessagesNeedRootTheConsoleUserOrAnAdministrator)
{
    VSmartPtr<VRPCServerClient> bob = connect(kBob);
    VSmartPtr<VRPCServerClient> alice = connect(kAlice);
    VSmartPtr<VRPCServerClient> admin = connect(kAdmin);
    EXPECT_EQ(checkIn(bob, checkInMessage("cgssid_257", "bob", "task")), "updateState");
    EXPECT_EQ(checkIn(alice, checkInMessage("cgssid_256", "alice", "task")), "updateState");
    EXPECT_EQ(checkIn(admin, checkInMessage("cgssid_260", "admin", "task")), "updateState");

    VSmartPtr<VMutableDictionary> rename = message(kKTAgentRPCMessageMachineRename);
    rename->setObjectForKey(VSTR("new name"), kKTAgentRPC_name);
    VSmartPtr<VMutableDictionary> action = message(kKTAgentRPC_sessionAction);
    action->setObjectForKey(VSTR("abcd"), kKTAgentRPC_sessionID);
    action->setObjectForKey(VSTR("disconnect"), kKTAgentRPC_action);
    VSmartPtr<VMutableDictionary> settingsChange = message(kKTAgentRPCMessageSetSettings);
    // Sends the agent's current settings back unchanged. Alice is no administrator, so a real
    // change to a protected key would be refused and she could not pass the list below.
    settingsChange->setObjectForKey(agent->settings()->propsForSending(), kKTAgentRPCMessageSetSettingsParamSettings);
    // Pairs each request with the agent call it should cause. The order matters: the names
    // expected further down follow it, and sessionAction has to stay last because the test waits
    // for it.
    const std::pair<VSmartPtr<VDictionary>, const char*> controls[] = {
        { message(kKTAgentRPC_start), "start" },
        { message(kKTAgentRPC_stop), "stop" },
        { settingsChange, "setSettings" },
        { message(kKTAgentRPC_changeComputerID), "changeComputerID" },
        { rename, "renameMachine" },
        { action, "sessionAction" },
    };
    for (const auto& [request, call] : controls)
        deliver(bob, request);
    deliver(bob, message(kKTAgentRPC___crash__));
    settle();
    EXPECT_TRUE(agent->callsNamed("start").empty());
    for (const auto& [request, call] : controls)
        EXPECT_EQ(agent->countOf(call), 0u) << call;
    // Five of the six requests fall under this rule. The sixth, the session action, has a wider
    // one and so its own text in the next line: the agent of the viewed session may make it too.
    EXPECT_EQ(logLinesHolding("(uid 1235, pid 4242) ignored: only root, the console user or an administrator may."), 5);
    EXPECT_EQ(logLinesHolding("ignored: only root, the console user, an administrator or the viewed session's agent may."), 1);
    EXPECT_EQ(logLinesHolding("[__crash__] from client"), 1);
    EXPECT_EQ(agent->countOf("crashDaemon"), 0u);

    // The console user and an administrator may; their calls keep their order.
    for (const VSmartPtr<VRPCServerClient>& client : { alice, admin }) {
        // The names collected below have to belong to this client alone, so the previous client's
        // calls are cleared away.
        agent->clearCalls();
        for (const auto& [request, call] : controls)
            deliver(client, request);
        // This is the last request delivered. With the order kept, its arrival means the other
        // five have been made as well.
        ASSERT_TRUE(waitForCall("sessionAction"));
        std::vector<std::string> names;
        for (const auto& entry : agent->calls()) {
            // Starting also hands the table of checked-in agents to the agent, which would put an
            // extra name between the expected ones.
            if (entry.name != "setSessionAgents")
                names.push_back(entry.name);
        }
        EXPECT_EQ(names, std::vector<std::string>({ "start", "stop", "setSettings", "changeComputerID",
                             "renameMachine", "sessionAction" }));
        for (bool onMain : agent->callsOnMainThread())
            EXPECT_TRUE(onMain);
    }
    // Only root may crash the service.
    deliver(admin, message(kKTAgentRPC___crash__));
    VSmartPtr<VRPCServerClient> root = connect(0);
    // Root may check in to the login window's session off the console with this role and an
    // unmanaged launch. What is refused there is the managed remote-control agent.
    EXPECT_EQ(checkIn(root, checkInMessage("cgssid_258", "root", "task")), "updateState");
    deliver(root, message(kKTAgentRPC___crash__));
    ASSERT_TRUE(waitForCall("crashDaemon"));
    settle();
    // The administrator's request went in before root's and has had its time by now, so one call
    // in total means that his was ignored.
    EXPECT_EQ(agent->countOf("crashDaemon"), 1u);
}

// Tells the user's own settings from the protected ones. A client sends the complete settings and
// not just a change, so the decision has to rest on what differs from the current values.
TEST_F(KTAgentRPCServerTest, ProtectedSettingsNeedRootOrAnAdministrator)
{
    VSmartPtr<VRPCServerClient> alice = connect(kAlice);
    VSmartPtr<VRPCServerClient> admin = connect(kAdmin);
    VSmartPtr<VRPCServerClient> unchecked = connect(kAlice);
    EXPECT_EQ(checkIn(alice, checkInMessage("cgssid_256", "alice", "task")), "updateState");
    EXPECT_EQ(checkIn(admin, checkInMessage("cgssid_260", "admin", "task")), "updateState");
    // Takes the agent's settings of the moment and replaces a single key. A refusal can then be
    // put down to that key alone.
    auto changeOf = [&](VString* key, const VSmartPtr<VObject>& value) {
        VSmartPtr<VMutableDictionary> values = agent->settings()->propsForSending();
        values->setValueForKey(value, key);
        VSmartPtr<VMutableDictionary> change = message(kKTAgentRPCMessageSetSettings);
        change->setObjectForKey(values, kKTAgentRPCMessageSetSettingsParamSettings);
        return change;
    };
    // Any key but the user's own from a console user who is no
    // administrator: refused, and answered with the settings that stay.
    const std::pair<VString*, VSmartPtr<VObject>> protectedChanges[] = {
        { kKTAgentSettingGSURL1New, str("https://hub.example.invalid/") },
        { kKTAgentSettingRemoteConsole, VNumber::numberWithBool(true) },
        { kKTAgentACL, VArray::array() },
        { kKTAgentKey_settings_password_hash, str("hash") },
        { kKTAgentLocationReporting, VNumber::numberWithBool(true) },
        { kKTAgentKey_enable_direct_connections, VNumber::numberWithBool(true) },
    };
    for (const auto& [key, value] : protectedChanges) {
        size_t before = sentTo(alice).size();
        deliver(alice, changeOf(key, value));
        // Exactly one more message is expected for each refusal. It carries the settings in force,
        // so that the client does not go on showing a change that was not made.
        ASSERT_TRUE(runMainLoopUntil([&] { return sentTo(alice).size() == before + 1; })) << key->UTF8String();
        EXPECT_EQ(sentTo(alice).back(), "updateState");
    }
    EXPECT_EQ(agent->countOf("setSettings"), 0u);
    // One line for each of the six protected changes above. Adding a key to that list raises this
    // number.
    EXPECT_EQ(logLinesHolding("refused: only root or an administrator may change these settings."), 6);
    EXPECT_EQ(listener->count, 0);

    // The user's own keys from the console user apply and reach every
    // checked-in agent.
    size_t adminBefore = sentTo(admin).size();
    // One of the user's own keys, so Alice may set it without being an administrator. Her accepted
    // change raises the signal once and is pushed to the administrator's agent, but not to the
    // connection that never checked in.
    deliver(alice, changeOf(kKTAgentKey_hide_tray_icon_if_not_controlled, VNumber::numberWithBool(true)));
    ASSERT_TRUE(waitForCall("setSettings"));
    ASSERT_TRUE(runMainLoopUntil([&] { return sentTo(admin).size() == adminBefore + 1; }));
    EXPECT_EQ(listener->count, 1);
    EXPECT_TRUE(sentTo(unchecked).empty());

    // An administrator may point the service at another hub.
    deliver(admin, changeOf(kKTAgentSettingGSURL1New, str("https://hub.example.invalid/")));
    // Waits for 2 because Alice's accepted change is still in the count. The administrator's is
    // the last one, hence back() below.
    ASSERT_TRUE(waitForCall("setSettings", 2));
    auto* applied = vCast<KTAgentSettings>(agent->callsNamed("setSettings").back().first.get());
    ASSERT_TRUE(applied);
    EXPECT_TRUE(VObject::isEqualObjects(applied->stringForKey(kKTAgentSettingGSURL1New).get(),
        VSTR("https://hub.example.invalid/")));

    // Settings without their dictionary would reset everything: dropped.
    deliver(admin, message(kKTAgentRPCMessageSetSettings));
    settle();
    EXPECT_EQ(agent->countOf("setSettings"), 2u);
}

// The agents of users who are not root are never sent the lock's hash, so
// they ask the service whether a password is the master password. It says
// so only for a password lock, only to the peers that may change settings
// with it, and never for a password longer than it hashes; no log holds the
// password.
TEST_F(KTAgentRPCServerTest, TheServiceTellsThoseWhoMayChangeSettingsWhetherAPasswordIsTheMasterPassword)
{
    VSmartPtr<VRPCServerClient> alice = connect(kAlice);
    VSmartPtr<VRPCServerClient> bob = connect(kBob);
    EXPECT_EQ(checkIn(alice, checkInMessage("cgssid_256", "alice", "task")), "updateState");
    EXPECT_EQ(checkIn(bob, checkInMessage("cgssid_257", "bob", "task")), "updateState");
    // Well above the length the service is willing to hash, so this must be answered with -1 and
    // not tried.
    const std::string tooLong(2000, 'x');
    // The result is 0 for a match and -1 for everything else. Bob's right password and Alice's
    // wrong one bring the same answer, so the number does not tell why a request failed. A null
    // password stands for a request without that key.
    struct Case {
        const char* name;
        const VSmartPtr<VRPCServerClient>& peer;
        const char* lock;
        const char* password;
        int32_t result;
    } cases[] = {
        { "the console user's right password", alice, "password", "Open-Sesame", 0 },
        { "a wrong password", alice, "password", "open-sesame", -1 },
        { "no password", alice, "password", nullptr, -1 },
        { "a password too long to hash", alice, "password", tooLong.c_str(), -1 },
        { "the right password under the administrator lock", alice, "admin", "Open-Sesame", -1 },
        { "the right password of a user off the console", bob, "password", "Open-Sesame", -1 },
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // The stored hash is the same in each round. Only the lock type, the peer and the password
        // sent vary, so each -1 has a single cause. The pair "Open-Sesame" and "open-sesame" also
        // shows that case counts.
        VSmartPtr<KTAgentSettings> settings = agent->settings();
        settings->setValueForKey(str(item.lock), kKTAgentKey_settings_password_type);
        settings->setValueForKey(KTASettingsAuthController::passwordHash(VSTR("Open-Sesame")),
            kKTAgentKey_settings_password_hash);
        agent->setSettings(settings);
        VSmartPtr<VMutableDictionary> request = message(kKTAgentRPC_checkSettingsPasswordRequest);
        if (item.password)
            request->setObjectForKey(str(item.password), kKTAgentRPC_password);
        // Taken after the settings are in place, right before the request, so that the one new
        // message is the reply.
        size_t before = sentTo(item.peer).size();
        deliver(item.peer, request);
        ASSERT_TRUE(runMainLoopUntil([&] { return sentTo(item.peer).size() == before + 1; }));
        VSmartPtr<VDictionary> reply = lastSentTo(item.peer);
        EXPECT_EQ(sentTo(item.peer).back(), "checkSettingsPasswordReply");
        VSmartPtr<VNumber> result = reply->objectForKeyAsNumber(kKTAgentRPC_result);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->intValue(), item.result);
    }
    // Covers the log of all six rounds, the accepted password as well as the refused ones.
    EXPECT_EQ(logLinesHolding("Open-Sesame"), 0);
    EXPECT_EQ(logLinesHolding("open-sesame"), 0);
}

TEST_F(KTAgentRPCServerTest, StartAndStopRaiseSettingsChanged)
{
    VSmartPtr<VRPCServerClient> alice = connect(kAlice);
    EXPECT_EQ(checkIn(alice, checkInMessage("cgssid_256", "alice", "task")), "updateState");
    // Drops the table handover that came with the check-in, so that the single setSessionAgents
    // counted below belongs to the start.
    agent->clearCalls();
    deliver(alice, message(kKTAgentRPC_start));
    ASSERT_TRUE(waitForCall("start"));
    // The signal is waited for separately, as it need not have been raised by the time the agent's
    // call is seen.
    ASSERT_TRUE(runMainLoopUntil([&] { return listener->count == 1; }));
    EXPECT_TRUE(listener->sawAgent);
    // Start hands the checked-in agents to the agent's server.
    EXPECT_EQ(agent->countOf("setSessionAgents"), 1u);
    deliver(alice, message(kKTAgentRPC_stop));
    ASSERT_TRUE(waitForCall("stop"));
    ASSERT_TRUE(runMainLoopUntil([&] { return listener->count == 2; }));
    // A state update raises it too.
    agent->fireStateUpdated();
    // Needs no waiting: the signal is raised inside the agent's own callback. The three raises are
    // start, stop and this update.
    EXPECT_EQ(listener->count, 3);
    EXPECT_EQ(logLinesHolding("agent did update state 10"), 1);
}

// When a checked-in agent goes, its record goes at once, but wake-ups are held for five seconds of
// the manual clock. The hold concerns starting agents, not accepting them.
TEST_F(KTAgentRPCServerTest, ADisconnectHoldsWakeUpsFiveSecondsAndDropsTheRecord)
{
    VSmartPtr<VRPCServerClient> alice = connect(kAlice);
    EXPECT_EQ(checkIn(alice, checkInMessage("cgssid_256", "alice", "task")), "updateState");
    server->clientDisconnected(nullptr, alice);
    EXPECT_EQ(server->checkedInAgents()->count(), 0);
    EXPECT_EQ(server->connectedClientCount(), 0);
    EXPECT_EQ(logLinesHolding("banning agent for 5 sec"), 1);
    EXPECT_EQ(logLinesHolding("banning 'task' agent in session cgssid_256 for 5.000000 seconds"), 1);
    EXPECT_TRUE(starter->isHolding());
    // Waits for the handover of the empty table. The earlier handover after the check-in had the
    // number 1, so the last call has to be looked at and not just any.
    ASSERT_TRUE(runMainLoopUntil([&] { return !agent->callsNamed("setSessionAgents").empty()
                                          && agent->callsNamed("setSessionAgents").back().number == 0; }));
    // A new agent of that role may check in at once, but no wake-up goes out
    // for 5 s.
    VSmartPtr<VRPCServerClient> again = connect(kAlice);
    EXPECT_EQ(checkIn(again, checkInMessage("cgssid_256", "alice", "task")), "updateState");
    (void)starter->startAgent(str("cgssid_257"), str("task"), 0);
    // The agent that left was Alice's in session 256, yet a wake-up for session 257 waits too: the
    // hold applies to the kickstarter as a whole.
    EXPECT_TRUE(recorder->posts().empty());
    // Brings the hold to its end exactly. The wake-up asked for meanwhile is not lost but goes out
    // now, as one post.
    clock->advance(5.0);
    EXPECT_FALSE(starter->isHolding());
    EXPECT_EQ(recorder->posts().size(), 1u);
    // An unchecked connection's disconnect bans nothing.
    VSmartPtr<VRPCServerClient> unchecked = connect(kBob);
    server->clientDisconnected(nullptr, unchecked);
    EXPECT_FALSE(starter->isHolding());
}

// A stop with notice tells the checked-in agents to shut down and then pauses once, to give them
// time. The test checks the order as well as the messages.
TEST_F(KTAgentRPCServerTest, StopSendsShutdownThenPauses)
{
    VSmartPtr<VRPCServerClient> alice = connect(kAlice);
    VSmartPtr<VRPCServerClient> bob = connect(kBob);
    VSmartPtr<VRPCServerClient> unchecked = connect(kNobody);
    EXPECT_EQ(checkIn(alice, checkInMessage("cgssid_256", "alice", "task")), "updateState");
    EXPECT_EQ(checkIn(bob, checkInMessage("cgssid_257", "bob", "task")), "updateState");
    size_t before;
    {
        // Remembers how much had been sent so far, to find the place of the pause among the
        // messages.
        std::lock_guard<std::mutex> lock(sentMutex);
        before = sent.size();
    }
    server->stop(true);
    EXPECT_EQ(sentTo(alice).back(), "shutdown");
    EXPECT_EQ(sentTo(bob).back(), "shutdown");
    EXPECT_TRUE(sentTo(unchecked).empty());
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0].first, 1.0);
    // Both shutdown messages must be out before the pause begins. If 2 messages had been sent
    // before the stop, the pause is noted at 4.
    EXPECT_EQ(sleeps[0].second, before + 2);
    EXPECT_EQ(agent->countOf("stopSession"), 1u);
    EXPECT_EQ(logLinesHolding("stopping all connected agents"), 1);
    EXPECT_EQ(logLinesHolding("stopped all connected agents"), 1);
    // Stopped: the agent hears nothing more.
    agent->clearCalls();
    // Alice's connection object still exists and she could start the agent a moment ago, so just
    // the stop explains why nothing happens now.
    deliver(alice, message(kKTAgentRPC_start));
    settle();
    EXPECT_EQ(agent->countOf("start"), 0u);
}

// Both checks are answered later, by the agent. The connection that asked is handed along with the
// request and comes back with the reply, which is how the server knows whom to answer.
TEST_F(KTAgentRPCServerTest, GatewayAndLoginChecks)
{
    VSmartPtr<VRPCServerClient> bob = connect(kBob);
    EXPECT_EQ(checkIn(bob, checkInMessage("cgssid_257", "bob", "task")), "updateState");
    VSmartPtr<VMutableDictionary> bad = message(kKTAgentRPC_checkGatewayRequest);
    bad->setObjectForKey(VSTR(""), kKTAgentRPC_url);
    deliver(bob, bad);
    // Three requests in a row: an empty URL, no URL at all, and a proper one. All of them have to
    // reach the agent.
    deliver(bob, message(kKTAgentRPC_checkGatewayRequest));
    VSmartPtr<VMutableDictionary> good = message(kKTAgentRPC_checkGatewayRequest);
    good->setObjectForKey(VSTR("https://gateway.example.invalid/"), kKTAgentRPC_url);
    deliver(bob, good);
    ASSERT_TRUE(waitForCall("checkGatewayRequest"));
    settle();
    // The requests whose URL does not parse reach the agent without one, so
    // that their requester is answered too.
    EXPECT_EQ(agent->countOf("checkGatewayRequest"), 3u);
    VTestRecordingAgent::Call call = agent->callsNamed("checkGatewayRequest").front();
    EXPECT_EQ(call.second.get(), static_cast<VObject*>(bob.get()));
    // Just the check-in's answer so far: the server does not answer for the agent, not even when
    // the URL is unusable.
    EXPECT_EQ(sentTo(bob).size(), 1u);
    agent->fireGatewayReply(call.second, kKTAgentStateSSLError);
    // A reply without a requester goes to nobody. Bob's count rises by one for the two replies,
    // from 1 to 2.
    agent->fireGatewayReply(nullptr, kKTAgentStateConnected);
    ASSERT_EQ(sentTo(bob).size(), 2u);
    EXPECT_EQ(sentTo(bob).back(), "checkGatewayReply");
    EXPECT_EQ(lastSentTo(bob)->objectForKeyAsNumber(kKTAgentRPC_result)->intValue(), 5);

    // A second login check of the connection waits for the first.
    auto loginCheck = [](const char* user, const char* password) {
        VSmartPtr<VMutableDictionary> request = message(kKTAgentRPC_checkLoginPassRequest);
        request->setObjectForKey(str(user), kKTAgentRPC_username);
        request->setObjectForKey(str(password), kKTAgentRPC_password);
        return request;
    };
    deliver(bob, loginCheck("bob", "first"));
    deliver(bob, loginCheck("bob", "second"));
    ASSERT_TRUE(waitForCall("checkLoginPassRequest"));
    // Gives the second check time to slip through, so that the count of 1 below means it is being
    // held and not merely late.
    settle();
    ASSERT_EQ(agent->countOf("checkLoginPassRequest"), 1u);
    VTestRecordingAgent::Call first = agent->callsNamed("checkLoginPassRequest").front();
    EXPECT_TRUE(first.second->isEqual(VSTR("first")));
    // The requester is passed as the third value here, after the password. In the gateway check it
    // is the second.
    EXPECT_EQ(first.third.get(), static_cast<VObject*>(bob.get()));
    // Does two things: it answers Bob with -1 and frees his connection for the check that was
    // waiting.
    agent->fireLoginPassReply(first.third, -1);
    EXPECT_EQ(sentTo(bob).back(), "checkLoginPassReply");
    EXPECT_EQ(lastSentTo(bob)->objectForKeyAsNumber(kKTAgentRPC_result)->intValue(), -1);
    ASSERT_TRUE(waitForCall("checkLoginPassRequest", 2));
    EXPECT_TRUE(agent->callsNamed("checkLoginPassRequest").back().second->isEqual(VSTR("second")));
    // Answers the second check. The requester is the connection and not the single request, so the
    // object from the first call serves again.
    agent->fireLoginPassReply(first.third, 0);
    // Idle again: the next check goes through at once.
    deliver(bob, loginCheck("bob", "third"));
    ASSERT_TRUE(waitForCall("checkLoginPassRequest", 3));
    // The passwords are never logged.
    EXPECT_EQ(logLinesHolding("second"), 0);
}

// Agents share one printer queue. The server counts the uses and goes to the printer manager just
// for the first add and the last remove; the requests in between are answered from the count.
TEST_F(KTAgentRPCServerTest, PrintersAreCountedAcrossAgents)
{
    VSmartPtr<VRPCServerClient> alice = connect(kAlice);
    VSmartPtr<VRPCServerClient> bob = connect(kBob);
    EXPECT_EQ(checkIn(alice, checkInMessage("cgssid_256", "alice", "task")), "updateState");
    EXPECT_EQ(checkIn(bob, checkInMessage("cgssid_257", "bob", "task")), "updateState");
    auto printer = [](VString* name) {
        VSmartPtr<VMutableDictionary> request = message(name);
        request->setObjectForKey(VSTR("Kantoro_Printer"), kKTAgentRPC_systemName);
        request->setObjectForKey(VSTR("Kantoro Virtual Printer"), kKTAgentRPC_humanName);
        return request;
    };
    deliver(alice, printer(kKTAgentRPC_addPrinter));
    deliver(bob, printer(kKTAgentRPC_addPrinter));
    deliver(alice, printer(kKTAgentRPC_removePrinter));
    // Alice has her check-in answer and two printer replies, Bob his check-in answer and one. The
    // uses went 1, 2, 1, so the queue was added once and not yet removed.
    ASSERT_TRUE(runMainLoopUntil([&] { return sentTo(alice).size() == 3 && sentTo(bob).size() == 2; }));
    EXPECT_EQ(printers->calls, std::vector<std::string>({ "add Kantoro_Printer Kantoro Virtual Printer" }));
    EXPECT_EQ(server->printerUseCount(), 1);
    deliver(bob, printer(kKTAgentRPC_removePrinter));
    // The second remove finds the count at 0. It is answered with a failure and must neither reach
    // the manager nor bring the count below zero.
    deliver(bob, printer(kKTAgentRPC_removePrinter));
    ASSERT_TRUE(runMainLoopUntil([&] { return sentTo(bob).size() == 4; }));
    EXPECT_EQ(printers->calls.size(), 2u);
    EXPECT_EQ(printers->calls.back(), "remove Kantoro_Printer");
    EXPECT_EQ(server->printerUseCount(), 0);
    std::vector<int32_t> results;
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(sentMutex);
        for (const Sent& entry : sent) {
            // Messages without a printer result, such as the state pushes, are passed over. The
            // results stand in sending order across both clients.
            VSmartPtr<VNumber> result = entry.message->objectForKeyAsNumber(kKTAgentRPC_printerResult);
            if (result) {
                results.push_back(result->intValue());
                names.push_back(entry.message->objectForKeyAsString(kKTAgentRPC_msg)->UTF8String());
            }
        }
    }
    // For agents 1 means done and 0 means failed. The 0 is Bob's remove without a use left.
    EXPECT_EQ(results, std::vector<int32_t>({ 1, 1, 1, 1, 0 }));
    EXPECT_EQ(names, std::vector<std::string>({ "addPrinter", "addPrinter", "removePrinter", "removePrinter",
                         "removePrinter" }));
    EXPECT_EQ(logLinesHolding("adding printer [Kantoro_Printer]."), 1);
    EXPECT_EQ(logLinesHolding("removing printer [Kantoro_Printer]."), 1);

    // An agent that leaves without "removePrinter" gives its uses back: the
    // last one removes the printer.
    deliver(alice, printer(kKTAgentRPC_addPrinter));
    deliver(alice, printer(kKTAgentRPC_addPrinter));
    ASSERT_TRUE(runMainLoopUntil([&] { return sentTo(alice).size() == 5; }));
    EXPECT_EQ(server->printerUseCount(), 2);
    // The calls so far are add, remove and add again. Two adds from one agent count as two uses
    // but still make one queue.
    EXPECT_EQ(printers->calls.size(), 3u);
    server->clientDisconnected(nullptr, alice);
    // Both of Alice's uses are given back in one go. The count is right at once, while the removal
    // of the queue itself may follow later and is waited for.
    EXPECT_EQ(server->printerUseCount(), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return printers->calls.size() == 4; }));
    EXPECT_EQ(printers->calls.back(), "remove Kantoro_Printer");

    // The service's stop removes the queue it added, still in use or not.
    deliver(bob, printer(kKTAgentRPC_addPrinter));
    ASSERT_TRUE(runMainLoopUntil([&] { return printers->calls.size() == 5; }));
    server->stop(false);
    // There is no waiting here: the queue has to be gone when stop returns, although Bob never
    // gave up his use.
    EXPECT_EQ(printers->calls.size(), 6u);
    EXPECT_EQ(printers->calls.back(), "remove Kantoro_Printer");
    EXPECT_EQ(server->printerUseCount(), 0);
}

// What a printer channel of the service's own sessions hears.
class PrinterResults : public VObject {
    V_OBJECT(PrinterResults, VObject)
public:
    // Has the signature the printer agent's listener calls for. It stores each result in the order
    // heard, so a test can tell the requests apart by position.
    void result(int32_t value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(value);
    }
    // Takes the lock because it is polled from the main loop while results may still be coming in.
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return values.size();
    }
    std::mutex mutex;
    std::vector<int32_t> values;
};

// The service's own sessions use the printer without an RPC connection, through a shared agent
// bound to the server. Their uses go into the same count as the agents', so neither side can take
// the queue away from the other.
TEST_F(KTAgentRPCServerTest, TheServicesOwnSessionsCountTheirPrinterWithTheAgents)
{
    VSmartPtr<KTServicePrinterAgent> own = KTServicePrinterAgent::shared();
    auto results = newObject<PrinterResults>();
    own->addResultListener(vNetListener<int32_t>(results.get(), &PrinterResults::result));
    // The process's agent forgets this test's server and listener whatever
    // the test's end.
    std::shared_ptr<void> unbind(nullptr, [&](void*) {
        // A shared_ptr runs its deleter even when it holds null, so this happens on every way out
        // of the test, including a failed ASSERT that returns early. The shared agent outlives the
        // test and must not keep pointers to its objects.
        own->removeResultListenersOfTarget(vSelectorTargetIdentity(results.get()));
        own->setServer(nullptr);
    });
    // Unbound, every request fails, and never inside the call.
    own->addPrinter(VSTR("Kantoro Virtual Printer"), VSTR("Kantoro_Printer"));
    // The failure is already certain here, but it must not be reported from inside the call: a
    // caller could otherwise be called back before its own request has returned.
    EXPECT_EQ(results->count(), 0u);
    ASSERT_TRUE(runMainLoopUntil([&] { return results->count() == 1; }));
    EXPECT_EQ(results->values.back(), -1);
    EXPECT_TRUE(printers->calls.empty());

    own->setServer(server);
    VSmartPtr<VRPCServerClient> alice = connect(kAlice);
    EXPECT_EQ(checkIn(alice, checkInMessage("cgssid_256", "alice", "task")), "updateState");
    VSmartPtr<VMutableDictionary> add = message(kKTAgentRPC_addPrinter);
    add->setObjectForKey(VSTR("Kantoro_Printer"), kKTAgentRPC_systemName);
    add->setObjectForKey(VSTR("Kantoro Virtual Printer"), kKTAgentRPC_humanName);
    deliver(alice, add);
    // The human name comes first here and the system name second, the reverse of the printer
    // manager's order. Both are strings, so swapping them would still compile.
    own->addPrinter(VSTR("Kantoro Virtual Printer"), VSTR("Kantoro_Printer"));
    ASSERT_TRUE(runMainLoopUntil([&] { return results->count() == 2; }));
    // One use is Alice's and one the service's, for a single queue.
    EXPECT_EQ(server->printerUseCount(), 2);
    // The agent goes first; the queue stays for the service's session.
    VSmartPtr<VMutableDictionary> remove = message(kKTAgentRPC_removePrinter);
    remove->setObjectForKey(VSTR("Kantoro_Printer"), kKTAgentRPC_systemName);
    deliver(alice, remove);
    ASSERT_TRUE(runMainLoopUntil([&] { return sentTo(alice).size() == 3; }));
    // Alice's remove succeeded for her, but it only lowered the count from 2 to 1, so the manager
    // still has nothing but the add.
    EXPECT_EQ(printers->calls, std::vector<std::string>({ "add Kantoro_Printer Kantoro Virtual Printer" }));
    own->removePrinter(VSTR("Kantoro_Printer"));
    ASSERT_TRUE(runMainLoopUntil([&] { return results->count() == 3; }));
    EXPECT_EQ(printers->calls.size(), 2u);
    EXPECT_EQ(printers->calls.back(), "remove Kantoro_Printer");
    EXPECT_EQ(server->printerUseCount(), 0);
    // A remove that no add went before fails.
    own->removePrinter(VSTR("Kantoro_Printer"));
    ASSERT_TRUE(runMainLoopUntil([&] { return results->count() == 4; }));
    // These results use another scale than the agents' replies: 0 is success and -1 failure. In
    // order they are the unbound add, the bound add, the remove, and the remove that had no use to
    // give back.
    EXPECT_EQ(results->values, std::vector<int32_t>({ -1, 0, 0, -1 }));
}

// Sends one checked-in client's remaining kinds of message in a row and then looks at what reached
// the agent. Bob is off the console and no administrator, so none of these needs the rights that
// the control messages do.
TEST_F(KTAgentRPCServerTest, ChatTasksLocationsAndSessionActionsReachTheAgent)
{
    VSmartPtr<VRPCServerClient> bob = connect(kBob);
    EXPECT_EQ(checkIn(bob, checkInMessage("cgssid_257", "bob", "task")), "updateState");
    deliver(bob, message(kKTAgentRPC_chatMessage));
    VSmartPtr<VMutableDictionary> chat = message(kKTAgentRPC_chatMessage);
    chat->setObjectForKey(VDictionary::dictionaryWithObject(VSTR("t1"), VSTR("tag")), kKTAgentRPC_message);
    deliver(bob, chat);
    VSmartPtr<VMutableDictionary> results = message(kKTAgentRPC_taskResults);
    results->setObjectForKey(VDictionary::dictionaryWithObject(VSTR("tok"), VSTR("token")), kKTAgentRPC_results);
    deliver(bob, results);
    VSmartPtr<VMutableDictionary> locations = message(kKTAgentRPC_setLocations);
    locations->setObjectForKey(VNumber::numberWithInt(3), kKTAgentRPC_status);
    VSmartPtr<VMutableArray> fixes = VMutableArray::array();
    VSmartPtr<VMutableDictionary> fix = VMutableDictionary::dictionary();
    fix->setObjectForKey(VNumber::numberWithDouble(52.5), VSTR("lat"));
    fix->setObjectForKey(VNumber::numberWithDouble(13.4), VSTR("lng"));
    fixes->addObject(fix.get());
    // Not a dictionary, so it cannot become a location. It has to be left out without spoiling the
    // valid entry beside it: of the two entries one arrives.
    fixes->addObject(VSTR("no location"));
    locations->setObjectForKey(fixes, kKTAgentRPC_locations);
    deliver(bob, locations);
    // Without status or list the call is still passed on to the agent, with no list instead of an
    // empty one.
    deliver(bob, message(kKTAgentRPC_setLocations));
    VSmartPtr<VMutableDictionary> launch = message(kKTAgentRPC_launchGUIAgent);
    launch->setObjectForKey(VSTR("cgssid_257"), kKTAgentRPC_launchGUIAgentParamSessionID);
    launch->setObjectForKey(VArray::array(), kKTAgentRPC_launchGUIAgentParamParams);
    deliver(bob, launch);
    for (VString* ignored : { kKTAgentRPC_enableSAS, kKTAgentRPC_closeSettingsAgents, VSTR("sasResult") })
        deliver(bob, message(ignored));
    // The informer of the viewed session may act on its remote session.
    VSmartPtr<VMutableArray> remotes = VMutableArray::array();
    VSmartPtr<VMutableDictionary> remote = VMutableDictionary::dictionary();
    remote->setObjectForKey(VSTR("abcd"), kKTAgentRPC_sessionID);
    remote->setObjectForKey(VSTR("cgssid_257"), kKTAgentRPC_systemSessionID);
    remotes->addObject(remote.get());
    // Ties the remote session "abcd" to Bob's own session 257. That link is what allows his
    // action; in the control-message test he sends the same action without it and is ignored.
    agent->setRemoteClients(remotes);
    VSmartPtr<VMutableDictionary> action = message(kKTAgentRPC_sessionAction);
    action->setObjectForKey(VSTR("abcd"), kKTAgentRPC_sessionID);
    action->setObjectForKey(VSTR("disconnect"), kKTAgentRPC_action);
    deliver(bob, action);
    ASSERT_TRUE(waitForCall("sessionAction"));
    settle();

    // Both chat messages are acknowledged; only the one with a packet is sent on.
    EXPECT_EQ(sentTo(bob), std::vector<std::string>({ "updateState", "ack", "ack", "ack" }));
    ASSERT_EQ(agent->countOf("sendChatPacket"), 1u);
    EXPECT_EQ(agent->countOf("sendTaskResults"), 1u);
    std::vector<VTestRecordingAgent::Call> located = agent->callsNamed("setLocations");
    ASSERT_EQ(located.size(), 2u);
    EXPECT_EQ(located[0].number, 3);
    ASSERT_TRUE(vCast<VArray>(located[0].first.get()));
    EXPECT_EQ(vCast<VArray>(located[0].first.get())->count(), 1);
    // The dictionary with "lat" and "lng" has been turned into a location object by the time the
    // agent gets it.
    EXPECT_TRUE(vCast<VLocation>(vCast<VArray>(located[0].first.get())->rawObjectAtIndex(0)));
    EXPECT_FALSE(located[1].first);
    EXPECT_EQ(agent->countOf("launchGUIAgent"), 1u);
    EXPECT_TRUE(agent->callsNamed("sessionAction").front().second->isEqual(VSTR("disconnect")));
    EXPECT_EQ(logLinesHolding("RPC: unknown message [sasResult], dropped."), 1);
}


// MARK: - Delivery to agents

VSmartPtr<VMutableDictionary> hubTask(const char* sessionID, const char* token)
{
    VSmartPtr<VMutableDictionary> task = VMutableDictionary::dictionary();
    // Leaving the session out makes a task for whoever is on the console.
    if (sessionID)
        task->setObjectForKey(str(sessionID), kKTAgentRPC_systemSessionID);
    task->setObjectForKey(str(token), VSTR("token"));
    task->setObjectForKey(str("screenshot"), kKTAgentRPC_action);
    return task;
}

// Builds a packet whose content holds a single element of the given type. The type decides whether
// the packet is worth keeping when no agent is there, and the id lets a test follow its order.
VSmartPtr<VMutableDictionary> chatPacket(const char* id, const char* type)
{
    VSmartPtr<VMutableDictionary> packet = VMutableDictionary::dictionary();
    packet->setObjectForKey(str(id), VSTR("chatuid"));
    VSmartPtr<VMutableDictionary> element = VMutableDictionary::dictionary();
    element->setObjectForKey(str(type), VSTR("type"));
    packet->setObjectForKey(VMutableArray::arrayWithObject(element.get()), VSTR("content"));
    return packet;
}

// Follows a task that arrives too early. A remote-control agent does not count as the one to run
// it, so the task is stored, the wanted agent is woken, and the task is delivered when an agent
// checks in.
TEST_F(KTAgentRPCServerTest, TasksWaitForTheGUIAgentOfTheirSession)
{
    VSmartPtr<VRPCServerClient> rc = connect(kAlice);
    EXPECT_EQ(checkIn(rc, checkInMessage("cgssid_256", "alice", "remoteControl")), "updateState");
    // Only a remote-control agent: the task waits and the GUI agent is woken.
    agent->fireSessionAgentTask(hubTask("cgssid_256", "t1"));
    EXPECT_EQ(server->delayedTasks()->count(), 1);
    VSmartPtr<VDictionary> starts = starter->pendingStarts();
    // Pending wake-ups are filed under the session ID, so this shows that the right session's
    // agent is being called.
    ASSERT_TRUE(starts->objectForKey(str("cgssid_256").get()));
    EXPECT_EQ(sentTo(rc), std::vector<std::string> { "updateState" });
    // At 29 s it is still there; the next agent of the session, whatever its
    // role, gets it.
    wallTime = wallTime + 29;
    server->onTimer();
    EXPECT_EQ(server->delayedTasks()->count(), 1);
    VSmartPtr<VRPCServerClient> gui = connect(kAlice);
    EXPECT_EQ(checkIn(gui, checkInMessage("cgssid_256", "alice", "task")), "updateState");
    ASSERT_TRUE(runMainLoopUntil([&] { return sentTo(gui).size() >= 2; }));
    // The state push of the check-in comes first and the stored task after it, so an agent knows
    // the service's state before it is given work.
    EXPECT_EQ(sentTo(gui)[1], "executeTask");
    EXPECT_TRUE(lastSentTo(gui)->objectForKeyAs<VDictionary>(kKTAgentRPC_params)->isEqual(hubTask("cgssid_256", "t1").get()));
    EXPECT_EQ(server->delayedTasks()->count(), 0);
    // With the GUI agent there, a task goes straight to it; one that names
    // no session goes to the console's.
    agent->fireSessionAgentTask(hubTask("cgssid_256", "t2"));
    agent->fireSessionAgentTask(hubTask(nullptr, "t3"));
    std::vector<std::string> names = sentTo(gui);
    // The stored t1 and the two direct ones. The t3 task names no session and reaches Alice
    // because her session is on the console.
    EXPECT_EQ(std::count(names.begin(), names.end(), "executeTask"), 3);
    EXPECT_EQ(agent->countOf("sendTaskResults"), 0u);
}

// A task must not wait for ever, or the hub would never hear of it. After the limit the server
// itself sends a failed result in the agent's place.
TEST_F(KTAgentRPCServerTest, ATaskWithoutAgentFailsAfterThirtySeconds)
{
    agent->fireSessionAgentTask(hubTask("cgssid_257", "late"));
    wallTime = wallTime + 30;
    server->onTimer();
    // The task was stored at 1000.0 and the clock shows 1030.0. Exactly thirty seconds is still
    // within the limit; at 1030.5 the task is given up.
    EXPECT_EQ(agent->countOf("sendTaskResults"), 0u);
    wallTime = wallTime + 0.5;
    server->onTimer();
    ASSERT_EQ(agent->countOf("sendTaskResults"), 1u);
    auto* result = vCast<VDictionary>(agent->callsNamed("sendTaskResults").front().first.get());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->objectForKeyAsNumber(kKTAgentRPC_status)->intValue(), -15000);
    EXPECT_TRUE(result->objectForKeyAsNumber(VSTR("finished"))->boolValue());
    // The token and the action are copied from the task, so that the hub can match the failure to
    // what it asked for.
    EXPECT_TRUE(result->objectForKey(VSTR("token"))->isEqual(VSTR("late")));
    EXPECT_TRUE(result->objectForKey(kKTAgentRPC_action)->isEqual(VSTR("screenshot")));
    EXPECT_EQ(server->delayedTasks()->count(), 0);
    EXPECT_EQ(logLinesHolding("cleaning task for systemSessionID cgssid_257."), 1);
}

// The hub names each task's session: tasks wait for the agents of at most
// 64 sessions, and one for a 65th fails at once, waking no agent.
TEST_F(KTAgentRPCServerTest, TasksWaitForAtMostSixtyFourSessions)
{
    // Makes 64 different sessions, 1000 to 1063. They need not be in the session table for a task
    // to wait for them.
    for (int i = 0; i < 64; ++i)
        agent->fireSessionAgentTask(hubTask(("cgssid_" + std::to_string(1000 + i)).c_str(), "t"));
    EXPECT_EQ(server->delayedTasks()->count(), 64);
    EXPECT_EQ(agent->countOf("sendTaskResults"), 0u);
    // Kept to show that the refused task adds no wake-up, whatever the number was before.
    size_t starts = starter->pendingStarts()->count();
    agent->fireSessionAgentTask(hubTask("cgssid_2000", "one-too-many"));
    EXPECT_EQ(server->delayedTasks()->count(), 64);
    EXPECT_FALSE(server->delayedTasks()->objectForKey(str("cgssid_2000").get()));
    EXPECT_EQ(size_t(starter->pendingStarts()->count()), starts);
    ASSERT_EQ(agent->countOf("sendTaskResults"), 1u);
    auto* result = vCast<VDictionary>(agent->callsNamed("sendTaskResults").front().first.get());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->objectForKeyAsNumber(kKTAgentRPC_status)->intValue(), -15000);
    EXPECT_TRUE(result->objectForKey(VSTR("token"))->isEqual(VSTR("one-too-many")));
    // A session already waiting still takes more.
    agent->fireSessionAgentTask(hubTask("cgssid_1000", "second"));
    // The limit counts sessions and not tasks, so the session filled first now has two waiting
    // while the number of sessions remains 64.
    EXPECT_EQ(server->delayedTasks()->objectForKeyAsArray(str("cgssid_1000").get())->count(), 2);
    EXPECT_EQ(agent->countOf("sendTaskResults"), 1u);
}

// With nobody on the console a task that names no session has nowhere to wait. It fails within the
// call, with -5, which sets it apart from the -15000 of a task whose agent did not come.
TEST_F(KTAgentRPCServerTest, TasksWithoutSessionAndConsoleFail)
{
    ASSERT_TRUE(VHostCGSessionTable::write({ testSession(257, "bob", int32_t(kBob), false) }));
    agent->fireSessionAgentTask(hubTask(nullptr, "nowhere"));
    ASSERT_EQ(agent->countOf("sendTaskResults"), 1u);
    auto* result = vCast<VDictionary>(agent->callsNamed("sendTaskResults").front().first.get());
    EXPECT_EQ(result->objectForKeyAsNumber(kKTAgentRPC_status)->intValue(), -5);
}

TEST_F(KTAgentRPCServerTest, ChatGoesToGUIAgentsOrWaits)
{
    // Nothing but chat content waits.
    agent->fireChatPacket(chatPacket("c0", "file"));
    EXPECT_EQ(server->delayedChatMessages()->count(), 0);
    // A user session and a console: the packets wait for the console's
    // session, in order, and its GUI agent is woken.
    agent->fireChatPacket(chatPacket("c1", "chat"));
    agent->fireChatPacket(chatPacket("c2", "chat"));
    VSmartPtr<VDictionary> delayed = server->delayedChatMessages();
    ASSERT_EQ(delayed->count(), 1);
    EXPECT_EQ(delayed->objectForKeyAsArray(str("cgssid_256").get())->count(), 2);
    EXPECT_TRUE(starter->pendingStarts()->objectForKey(str("cgssid_256").get()));
    VSmartPtr<VRPCServerClient> gui = connect(kAlice);
    EXPECT_EQ(checkIn(gui, checkInMessage("cgssid_256", "alice", "task")), "updateState");
    ASSERT_TRUE(runMainLoopUntil([&] { return sentTo(gui).size() >= 3; }));
    // Both stored packets follow the answer to the check-in, oldest first.
    EXPECT_EQ(sentTo(gui), (std::vector<std::string> { "updateState", "chatMessage", "chatMessage" }));
    {
        std::lock_guard<std::mutex> lock(sentMutex);
        // Reading the last two entries works because there is a single client in this test;
        // another one's messages would shift them.
        EXPECT_TRUE(sent[sent.size() - 2].message->objectForKey(VSTR("chatuid"))->isEqual(VSTR("c1")));
        EXPECT_TRUE(sent.back().message->objectForKey(VSTR("chatuid"))->isEqual(VSTR("c2")));
        // The packet's keys sit beside "msg".
        EXPECT_TRUE(sent.back().message->objectForKeyAsArray(VSTR("content")));
    }
    // A running GUI agent gets the packet at once.
    agent->fireChatPacket(chatPacket("c3", "chat"));
    // Checked without running the main loop: with the agent there, the packet is sent inside the
    // call.
    EXPECT_EQ(sentTo(gui).size(), 4u);
    EXPECT_EQ(server->delayedChatMessages()->count(), 0);
}

TEST_F(KTAgentRPCServerTest, ChatWithoutUserSessionsWaitsForAnySessionAndIsBounded)
{
    // The login window alone is on the console and no user has a session, so there is no session
    // to store the chat under. It is kept under "anyConsoleSession" instead, and nobody is woken.
    ASSERT_TRUE(VHostCGSessionTable::write({ testSession(258, "root", 0, true) }));
    for (int i = 0; i < 300; ++i)
        agent->fireChatPacket(chatPacket(("p" + std::to_string(i)).c_str(), "chat"));
    VSmartPtr<VArray> waiting = server->delayedChatMessages()->objectForKeyAsArray(str("anyConsoleSession").get());
    ASSERT_TRUE(waiting);
    // The newest 256 stay.
    ASSERT_EQ(waiting->count(), 256);
    // 300 packets came in and 256 are kept, so the 44 oldest, p0 to p43, are gone and p44 is now
    // first.
    EXPECT_TRUE(vCast<VDictionary>(waiting->rawObjectAtIndex(0))->objectForKey(VSTR("chatuid"))->isEqual(VSTR("p44")));
    EXPECT_EQ(starter->pendingStarts()->count(), 0);
    // The login window's agent checks in: any agent takes them.
    VSmartPtr<VRPCServerClient> root = connect(0);
    EXPECT_EQ(checkIn(root, checkInMessage("cgssid_258", "root", "remoteControl")), "updateState");
    // One state push and the 256 stored packets make 257 messages.
    ASSERT_TRUE(runMainLoopUntil([&] { return sentTo(root).size() >= 257; }));
    EXPECT_EQ(server->delayedChatMessages()->count(), 0);
}

// When the console changes hands, the agent of the login window is told to go, and the user who
// arrives gets the access code that he was not allowed to see before.
TEST_F(KTAgentRPCServerTest, ConsoleChangesRetireRootAgentsAndMoveTheAccessCode)
{
    VSmartPtr<KTAgentSettings> settings = agent->settings();
    settings->setValueForKey(VSTR("Xk7pQ2mR9vTw4sLb"), kKTAgentAccessCode);
    agent->setSettings(settings);
    ASSERT_TRUE(VHostCGSessionTable::write({
        testSession(256, "alice", int32_t(kAlice), false),
        testSession(257, "bob", int32_t(kBob), false),
        testSession(258, "root", 0, true),
    }));
    VSmartPtr<VRPCServerClient> root = connect(0);
    EXPECT_EQ(checkIn(root, checkInMessage("cgssid_258", "root", "remoteControl")), "updateState");
    VSmartPtr<VRPCServerClient> bob = connect(kBob);
    EXPECT_EQ(checkIn(bob, checkInMessage("cgssid_257", "bob", "task")), "updateState");
    // Looks into the last message sent to Bob, which therefore has to be a state push; a message
    // of another kind has no settings in it and would read as having no code.
    auto bobHasCode = [&] {
        const VDictionary* props = lastSentTo(bob)->objectForKeyAs<VDictionary>(kKTAgentRPC_agentSettings).get();
        return props && props->objectForKey(kKTAgentAccessCode) != nullptr;
    };
    EXPECT_FALSE(bobHasCode());
    // Bob comes to the console; the login window leaves it.
    ASSERT_TRUE(VHostCGSessionTable::write({
        testSession(256, "alice", int32_t(kAlice), false),
        testSession(257, "bob", int32_t(kBob), true),
        testSession(258, "root", 0, false),
    }));
    // The table on disk is not enough. The server learns of the change through this call, so it
    // has to come after the new table is written.
    server->onConsoleSessionChanged(nullptr);
    settle();
    EXPECT_EQ(sentTo(root).back(), "updateState");
    std::vector<std::string> toRoot = sentTo(root);
    // The shutdown is searched for in the whole list because it is not the last message: a state
    // push to the same connection comes after it.
    EXPECT_NE(std::find(toRoot.begin(), toRoot.end(), "shutdown"), toRoot.end());
    EXPECT_EQ(sentTo(bob).back(), "updateState");
    EXPECT_TRUE(bobHasCode());
}

// A location request goes to the agent with the "task" role and not to the remote-control one.
// Without any such agent the server has to report back by itself.
TEST_F(KTAgentRPCServerTest, LocationRequestsGoToGUIAgents)
{
    agent->fireLocationRequested();
    ASSERT_EQ(agent->callsNamed("setLocations").size(), 2u);
    // The first call, with -8, is made whether or not an agent is there to ask. The second, with
    // -1, appears just when there is none, as the later part of the test shows.
    EXPECT_EQ(agent->callsNamed("setLocations")[0].number, -8);
    EXPECT_EQ(agent->callsNamed("setLocations")[1].number, -1);
    agent->clearCalls();
    VSmartPtr<VRPCServerClient> gui = connect(kAlice);
    EXPECT_EQ(checkIn(gui, checkInMessage("cgssid_256", "alice", "task")), "updateState");
    VSmartPtr<VRPCServerClient> rc = connect(kAlice);
    EXPECT_EQ(checkIn(rc, checkInMessage("cgssid_256", "alice", "remoteControl")), "updateState");
    agent->fireLocationRequested();
    ASSERT_EQ(agent->callsNamed("setLocations").size(), 1u);
    EXPECT_EQ(agent->callsNamed("setLocations")[0].number, -8);
    EXPECT_EQ(sentTo(gui).back(), "requestLocation");
    // Still the answer to its check-in: the remote-control agent was not asked, though it belongs
    // to the same session.
    EXPECT_EQ(sentTo(rc).back(), "updateState");
}

}
