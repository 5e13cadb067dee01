/*
 * Runs the service's RPC server on a real Unix socket against Python agents and a headless agent
 * application. The fixture gives the server a recording agent, a printer manager that does nothing
 * and a kick-starter on a manual clock. A test writes JSON steps, runAgent has a child carry them
 * out while the main loop serves it, and the test compares the child's output, the recorded calls
 * and the log. The later tests are tables of senders, locks and outcomes that settle who may read
 * secrets and change settings. The tests need root, mostly because children change their user ID.
 */
#include "service/rpc/KTAgentRPCServer.h"

#include "Engine/KTP/Modules/Printer/KTVirtualPrinterManager.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentServiceDesc.h"
#include "agent/KTAgentRPCMessages.h"
#include "agent/KTASettingsAuthController.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/threads/VMainThread.h"
#include "host/OpenDirectory/VHostOpenDirectory.h"
#include "host/base/VHostSettings.h"
#include "host/notify/fake/VHostNotifyPostRecorder.h"
#include "service/rpc/KTAgentKickstarterMac.h"
#include "service/rpc/test/KTRPCTestSupport.h"
#include "testing/agent/VTestRecordingAgent.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestUser.h"
#include "testing/net/VTestMainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Owner of session 259, neither an administrator nor on the console: the peer with the fewest
// rights in the tables below.
constexpr uid_t kNobody = 65534;
// An administrator without a login of root's.
constexpr uid_t kDaemon = 1;
constexpr uid_t kAlice = 1234;

// Answers 0 to both requests without touching a print queue, so the printer messages get their
// replies on a machine that has none.
class NullPrinterManager final : public KTVirtualPrinterManager {
    V_OBJECT(NullPrinterManager, KTVirtualPrinterManager)
public:
    VResult addPrinter(const VSmartPtr<VString>&, const VSmartPtr<VString>&) override { return 0; }
    VResult removePrinter(const VSmartPtr<VString>&) override { return 0; }
};

// The text goes to python3 with -c, so a child under another user ID needs no right to read the
// script file.
std::string readScript()
{
    std::ifstream file(KT_RPC_AGENT_SCRIPT);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The python3 agent of testing/agent over the server's real socket.
class KTAgentRPCServerPythonTest : public ::testing::Test {
protected:
    // The order counts: the table is written before the recorder takes the posts, the socket is
    // bound before the server is made on it, and the log is cleared last, so the counts in the
    // tests leave the start-up out.
    void SetUp() override
    {
        ASSERT_TRUE(VHostCGSessionTable::write({
            testSession(256, "alice", 1234, true),
            testSession(258, "root", 0, false),
            testSession(259, "nobody", int32_t(kNobody), false),
            testSession(260, "daemon", int32_t(kDaemon), false),
        }));
        // Other users reach the socket and their own folder.
        chmod(VHostSettings::root().c_str(), 0711);
        // chmod follows mkdir because the umask cuts mkdir's mode and a folder that exists keeps
        // its old one. With 0711 another user can pass through to a path it knows, but cannot list
        // the folder.
        for (const char* folder : { "/var", "/var/run", "/tmp" }) {
            mkdir(hostPath(folder).c_str(), 0711);
            chmod(hostPath(folder).c_str(), 0711);
        }
        socketPath = hostPath("/var/run/ktagentservice.sock");
        // Binding fails on a path that exists, so a socket left by an earlier run has to go.
        unlink(socketPath.c_str());
        VSmartPtr<VServerSocket> listener
            = VServerSocket::createBound(VSocketEndpoint::createUnix(str(socketPath)), true);
        ASSERT_TRUE(listener);
        // Connecting to a Unix socket needs write permission on its file. With 0666 any user's
        // child gets a connection, and it is left to the server to tell them apart by user ID.
        chmod(socketPath.c_str(), 0666);

        clock = newObject<KTTestManualClock>();
        recorder = std::make_unique<VHostNotifyPostRecorder>([this] { return clock->now(); });
        starter = newObject<KTAgentKickstarterMac>();
        starter->setClockForTesting(clock);
        agent = newObject<VTestRecordingAgent>();
        agent->setState(kKTAgentStateConnected, true);
        agent->setIdentity(str("machine-1"), str("Test Mac"));
        KTAgentRPCServer::Environment environment;
        // The factory holds a reference of its own and ignores its arguments, so the server works
        // with the very agent whose calls the test reads.
        VSmartPtr<VTestRecordingAgent> made = agent;
        environment.agentFactory = [made](const VSmartPtr<VString>&, const VSmartPtr<VString>&,
                                       const VSmartPtr<VString>&, const VSmartPtr<MKTAgentDefaults>&) {
            return VSmartPtr<MKTAgent>(made.get());
        };
        environment.kickstarter = starter;
        environment.printerManager = newObject<NullPrinterManager>();
        // Root is no administrator by this answer, yet the lock test expects root's changes to be
        // applied; root's rights must therefore come from the user ID itself.
        environment.isAdministrator = [](uid_t uid) { return uid == kDaemon; };
        server = newObject<KTAgentRPCServer>(listener, str("com.velmor.ktagentmac"), str("kta-m"),
            str("1.5.15.22960/D"), VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>()), environment);
        clearLogLines();
    }

    void TearDown() override
    {
        // The observer captures the test, so it goes before anything that it uses is torn down.
        agent->setObserver(nullptr);
        if (server)
            server->stop(false);
        server = nullptr;
        // The condition is false on purpose: the loop turns for 0.05 s, so that work queued on the
        // main thread can run before the kick-starter and the recorder go.
        runMainLoopUntil([] { return false; }, 0.05);
        starter->close();
        recorder.reset();
        unlink(VHostCGSessionTable::path().c_str());
        unlink(socketPath.c_str());
    }

    // Runs the python agent on a thread while the main loop serves it;
    // answers its exit status and output.
    int runAgent(const std::string& steps, std::string* output, uid_t uid = 0)
    {
        std::vector<std::string> arguments = { testPython(), "-c", readScript(), socketPath, steps };
        // The script gets the user ID as a last argument and changes to it itself; for root the
        // argument is left out.
        if (uid != 0)
            arguments.push_back(std::to_string(uid));
        std::atomic<bool> done { false };
        int status = -1;
        std::thread runner([&] {
            status = runTestCommand(arguments, output);
            done = true;
        });
        // The server needs the main loop, which is why the child is waited for on another thread.
        // status and output are written there and read after the join, which puts them in order.
        // After 60 s the expectation fails, but the join still waits for the child to end.
        EXPECT_TRUE(runMainLoopUntil([&] { return done.load(); }, 60.0));
        runner.join();
        return status;
    }

    std::string socketPath;
    VSmartPtr<KTTestManualClock> clock;
    std::unique_ptr<VHostNotifyPostRecorder> recorder;
    VSmartPtr<KTAgentKickstarterMac> starter;
    VSmartPtr<VTestRecordingAgent> agent;
    VSmartPtr<KTAgentRPCServer> server;
};

TEST_F(KTAgentRPCServerPythonTest, EveryMessageOfTheCatalogueAsRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the service's peers are checked by uid";
    // The agent answers the checks at once, and the last request makes the
    // service stop with a shutdown to its agents.
    VSmartPtr<KTAgentRPCServer> stopping = server;
    // Plays the agent's part in the exchanges below. The captured reference keeps the server alive
    // until TearDown clears the observer. The stop is queued on the main thread instead of being
    // called here, because the observer runs inside the server's own call to the agent.
    agent->setObserver([this, stopping](const VTestRecordingAgent::Call& call) {
        if (call.name == "checkGatewayRequest")
            agent->fireGatewayReply(call.second, kKTAgentStateSSLError);
        else if (call.name == "checkLoginPassRequest")
            agent->fireLoginPassReply(call.third, -1);
        else if (call.name == "setLocations")
            agent->fireServicesUpdated();
        else if (call.name == "crashDaemon")
            performOnMainThread(VSelectorWithTarget::create(stopping.get(), &KTAgentRPCServer::stop, true), false);
    });
    // The child binds this path in its first step, so the endpoint exists by the time the check-in
    // names it.
    std::string userServer = hostPath("/tmp/agent_gui.sock");
    // One JSON array, with the path spliced in between raw strings. "__crash__" has to be the last
    // message, since the observer turns it into a stop and the server then answers with the
    // shutdown.
    std::string steps = R"([
        {"bind": ")" + userServer + R"("},
        {"send": {"msg": "updateState", "systemSessionID": "cgssid_258", "user": "root", "isManagedLaunch": false,
                  "agentToken": "tok", "endpoint1": "unix:)" + userServer + R"(", "role": "task"}},
        {"expect": "updateState"},
        {"send": {"msg": "start"}},
        {"send": {"msg": "stop"}},
        {"send": {"msg": "kKTAgentRPCMessageSetSettings",
                  "kKTAgentRPCMessageSetSettingsParamSettings": {"kKTAgentLocationReporting": true}}},
        {"expect": "updateState"},
        {"send": {"msg": "setLocations", "status": 0,
                  "locations": [{"lat": 52.5, "lng": 13.4, "alt": 0.0, "speed": 0.0, "course": 0.0,
                                 "horizAcc": 5.0, "vertAcc": 5.0, "ts": 1000.0}]}},
        {"expect": "servicesUpdate"},
        {"send": {"msg": "chatMessage", "message": {"tag": "t", "chatuid": "c", "content": []}}},
        {"expect": "ack"},
        {"send": {"msg": "taskResults", "results": {"token": "x", "status": 0}}},
        {"expect": "ack"},
        {"send": {"msg": "kKTAgentRPCMessageMachineRename", "name": "New Name"}},
        {"send": {"msg": "changeComputerID"}},
        {"send": {"msg": "sessionAction", "sessionID": "abcd", "action": "disconnect", "actionParam": 1}},
        {"send": {"msg": "addPrinter", "humanName": "Kantoro Virtual Printer", "systemName": "Kantoro_Printer"}},
        {"expect": "addPrinter"},
        {"send": {"msg": "removePrinter", "systemName": "Kantoro_Printer"}},
        {"expect": "removePrinter"},
        {"send": {"msg": "checkGatewayRequest", "url": "https://gateway.example.invalid/"}},
        {"expect": "checkGatewayReply"},
        {"send": {"msg": "checkLoginPassRequest", "username": "root", "password": "secret"}},
        {"expect": "checkLoginPassReply"},
        {"send": {"msg": "launchGUIAgent", "launchGUIAgentParamSessionID": "cgssid_258",
                  "launchGUIAgentParamParams": []}},
        {"send": {"msg": "__crash__"}},
        {"expect": "shutdown"}
    ])";
    std::string output;
    EXPECT_EQ(runAgent(steps, &output), 0) << output;
    // 5 is kKTAgentStateSSLError as it goes over the socket, and -1 is the outcome of the login
    // check; the observer above fired both.
    EXPECT_NE(output.find("\"checkGatewayReply\", \"result\": 5"), std::string::npos) << output;
    EXPECT_NE(output.find("\"checkLoginPassReply\", \"result\": -1"), std::string::npos) << output;
    EXPECT_NE(output.find("\"machineName\": \"Test Mac\""), std::string::npos) << output;
    // Each of these messages must reach the agent exactly once. The printer requests are not
    // listed, as they go to the printer manager.
    for (const char* call : { "start", "stop", "setSettings", "setLocations", "sendChatPacket", "sendTaskResults",
             "renameMachine", "changeComputerID", "sessionAction", "checkGatewayRequest", "checkLoginPassRequest",
             "launchGUIAgent", "crashDaemon" })
        EXPECT_EQ(agent->countOf(call), 1u) << call;
    auto renamed = agent->callsNamed("renameMachine");
    ASSERT_FALSE(renamed.empty());
    EXPECT_TRUE(renamed[0].first->isEqual(VSTR("New Name")));
    auto located = agent->callsNamed("setLocations");
    ASSERT_FALSE(located.empty());
    EXPECT_EQ(vCast<VArray>(located[0].first.get())->count(), 1);
    // The password of checkLoginPassRequest, which must not show up in the log.
    EXPECT_EQ(logLinesHolding("secret"), 0);
}

TEST_F(KTAgentRPCServerPythonTest, AnUnprivilegedChildIsHeardOnlyForItsOwnSession)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "children change their uid";
    // The child binds its user server here under its own user ID. The /tmp folder above it is
    // root's with mode 0711, where it could not create a file.
    std::string folder = hostPath("/tmp/kt-agent-nobody");
    mkdir(folder.c_str(), 0700);
    ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
    std::string userServer = folder + "/agent_rc.sock";
    // The check-in names the child's own session and is accepted. The later messages are read but
    // not carried out: chatMessage still gets its "ack", and the last step asks for 0.3 s without
    // a message.
    std::string own = R"([
        {"bind": ")" + userServer + R"("},
        {"send": {"msg": "updateState", "systemSessionID": "cgssid_259", "user": "nobody", "isManagedLaunch": true,
                  "endpoint1": "unix:)" + userServer + R"(", "role": "remoteControl"}},
        {"expect": "updateState"},
        {"send": {"msg": "start"}},
        {"send": {"msg": "__crash__"}},
        {"send": {"msg": "kKTAgentRPCMessageSetSettings", "kKTAgentRPCMessageSetSettingsParamSettings": {}}},
        {"send": {"msg": "chatMessage"}},
        {"expect": "ack"},
        {"quiet": 0.3}
    ])";
    std::string output;
    EXPECT_EQ(runAgent(own, &output, kNobody), 0) << output;
    // Having checked in is not enough to control the service: this session is off the console and
    // its user is no administrator, so none of the four calls gets through to the agent.
    for (const char* call : { "start", "crashDaemon", "setSettings", "sendChatPacket" })
        EXPECT_EQ(agent->countOf(call), 0u) << call;
    EXPECT_EQ(logLinesHolding("[start] from client"), 1);
    EXPECT_EQ(logLinesHolding("[__crash__] from client"), 1);
    // Its access code view has none.
    EXPECT_EQ(output.find("kKTAgentAccessCode\""), std::string::npos);

    // Another's session: shutdown.
    std::string foreign = R"([
        {"send": {"msg": "updateState", "systemSessionID": "cgssid_256", "user": "alice", "isManagedLaunch": false,
                  "role": "task"}},
        {"expect": "shutdown"}
    ])";
    output.clear();
    EXPECT_EQ(runAgent(foreign, &output, kNobody), 0) << output;
    // Counted over both runs, since the log is not cleared between them.
    EXPECT_EQ(logLinesHolding("(uid 65534, pid"), 4);
    EXPECT_EQ(logLinesHolding("for session [cgssid_256] refused: the session is another user's."), 1);
}


// What the service delivers, read by the python3 agent key by key: the
// state push, a task, a chat packet, a location request and the services.
TEST_F(KTAgentRPCServerPythonTest, DeliveriesReachAPythonAgent)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the login window's agent runs as root";
    VSmartPtr<KTAgentServiceDesc> vnc = newObject<KTAgentServiceDesc>(str("vnc"), 5900, true);
    // Set before the child checks in, so that the services update has something to carry.
    agent->setServices(VMutableArray::arrayWithObject(vnc.get()));
    bool fired = false;
    // A number other than 0 is taken as the sign that an agent has checked in and can receive. The
    // flag limits this to one round, as the call may come again, and the script expects the four
    // deliveries once, in the order in which they are fired here.
    agent->setObserver([this, &fired](const VTestRecordingAgent::Call& call) {
        if (call.name != "setSessionAgents" || call.number == 0 || fired)
            return;
        fired = true;
        VSmartPtr<VMutableDictionary> task = VMutableDictionary::dictionary();
        // The same session as in the check-in below; the task is meant for the agent there.
        task->setObjectForKey(str("cgssid_258"), kKTAgentRPC_systemSessionID);
        task->setObjectForKey(str("tok-1"), VSTR("token"));
        task->setObjectForKey(str("screenshot"), kKTAgentRPC_action);
        agent->fireSessionAgentTask(task);
        VSmartPtr<VMutableDictionary> packet = VMutableDictionary::dictionary();
        packet->setObjectForKey(str("c1"), VSTR("chatuid"));
        packet->setObjectForKey(VArray::array(), VSTR("content"));
        agent->fireChatPacket(packet);
        agent->fireLocationRequested();
        agent->fireServicesUpdated();
    });
    std::string userServer = hostPath("/tmp/agent_gui.sock");
    std::string steps = R"([
        {"bind": ")" + userServer + R"("},
        {"send": {"msg": "updateState", "systemSessionID": "cgssid_258", "user": "root", "isManagedLaunch": false,
                  "endpoint1": "unix:)" + userServer + R"(", "role": "task"}},
        {"expect": "updateState"},
        {"expect": "executeTask"},
        {"expect": "chatMessage"},
        {"expect": "requestLocation"},
        {"expect": "servicesUpdate"}
    ])";
    std::string output;
    EXPECT_EQ(runAgent(steps, &output), 0) << output;
    // The keys stand in alphabetical order here, not in the order in which they were set above.
    // The search is for exact text, so it depends on how the script prints a dictionary.
    EXPECT_NE(output.find("\"params\": {\"action\": \"screenshot\", \"systemSessionID\": \"cgssid_258\", \"token\": \"tok-1\"}"),
        std::string::npos) << output;
    EXPECT_NE(output.find("\"chatuid\": \"c1\""), std::string::npos) << output;
    EXPECT_NE(output.find("\"serviceType\": \"vnc\""), std::string::npos) << output;
    // The observer refers to the local "fired", so it must go before this function returns;
    // TearDown would be too late.
    agent->setObserver(nullptr);
}

// The headless agent application checks in over the real socket with its
// user server's endpoint and ends on the service's shutdown.
TEST_F(KTAgentRPCServerPythonTest, TheHeadlessAgentChecksInAndEndsOnShutdown)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the login window's agent runs as root";
    std::string endpoint = hostPath("/tmp/agent_rc.sock");
    // The environment puts the child in session 258, root's row in the table, under the same host
    // root as the test.
    VTestChildProcess child({ KT_HEADLESS_AGENT, "--rc", "--service", socketPath, "--endpoint", endpoint },
        { "KT_HOST_SESSION_ID=258", "KT_HOST_ROOT=" + VHostSettings::root() }, VHostSettings::root() + "/agent.log");
    ASSERT_TRUE(child.started());
    // Both sides must be done with the check-in. If the server's record alone were awaited, the
    // stop below could come before the child has read its answer.
    ASSERT_TRUE(runMainLoopUntil([&] {
        return server->checkedInAgents()->count() == 1 && child.output().find("checked in") != std::string::npos;
    }, 60.0)) << child.output();
    VSmartPtr<VMutableArray> records = server->checkedInAgents()->allValues();
    const VDictionary* record = vCast<VDictionary>(records->rawObjectAtIndex(0));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->objectForKey(VSTR("ep1"))->isEqual(str("unix://" + endpoint).get()));
    EXPECT_TRUE(record->objectForKey(kKTAgentRPC_role)->isEqual(VSTR("remoteControl")));
    EXPECT_TRUE(record->objectForKey(kKTAgentRPC_systemSessionID)->isEqual(VSTR("cgssid_258")));
    // With true the agents are told to shut down, as in the catalogue test. TearDown then calls
    // stop a second time, with false.
    server->stop(true);
    int status = -1;
    ASSERT_TRUE(child.waitForExit(30.0, &status)) << child.output();
    // A rejected agent ends by itself with status 3, together with the line checked below.
    EXPECT_EQ(status, 3);
    EXPECT_NE(child.output().find("server rejects us, terminating."), std::string::npos) << child.output();
}

// Who checks in where in the tables below.
struct Peer {
    const char* name;
    uid_t uid;
    const char* session;
    const char* user;
};
// The user ID, session and user of a peer agree with one row of the fixture's table, because a
// check-in for another user's session is answered with a shutdown. The administrator and the other
// user are both off the console and differ in what isAdministrator answers.
const Peer kRootPeer { "root", 0, "cgssid_258", "root" };
const Peer kAdminPeer { "administrator", kDaemon, "cgssid_260", "daemon" };
const Peer kConsolePeer { "console user", kAlice, "cgssid_256", "alice" };
const Peer kOtherPeer { "other user", kNobody, "cgssid_259", "nobody" };

// Gives two steps, the check-in and the wait for its state push, without the array's brackets, so
// that callers can append more before closing it. The push must come within the given seconds;
// to_string writes 1.0 as 1.000000, which is still a JSON number.
std::string checkInStep(const Peer& peer, double within = 20.0)
{
    return std::string(R"({"send": {"msg": "updateState", "systemSessionID": ")") + peer.session + R"(", "user": ")"
        + peer.user + R"(", "isManagedLaunch": false, "role": "task"}}, {"expect": "updateState", "within": )"
        + std::to_string(within) + "}";
}

// The "updateState" messages of an agent's output, in order.
std::vector<std::string> pushesIn(const std::string& output)
{
    std::vector<std::string> pushes;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // The check-in that an agent sends has the same "msg", so a line counts only if it begins
        // with "recv ".
        if (line.rfind("recv ", 0) == 0 && line.find("\"msg\": \"updateState\"") != std::string::npos)
            pushes.push_back(line);
    }
    return pushes;
}

// Each secret of the settings, and which agents are sent it: root's and the
// console user's (what its windows show), no other user's, and nothing to a
// connection that has not checked in.
TEST_F(KTAgentRPCServerPythonTest, SecretsReachOnlyRootAndTheConsoleUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "children change their uid, which needs root";
    VSmartPtr<KTAgentSettings> settings = agent->settings();
    settings->setValueForKey(str("password"), kKTAgentKey_settings_password_type);
    settings->setValueForKey(KTASettingsAuthController::passwordHash(VSTR("master-Secret-1")),
        kKTAgentKey_settings_password_hash);
    settings->setValueForKey(str("Code-Secret-2"), kKTAgentAccessCode);
    settings->setValueForKey(str("custom"), kKTAgentKey_proxy_mode);
    settings->setValueForKey(str("proxy.example.invalid"), kKTAgentKey_proxy_host);
    settings->setValueForKey(VNumber::numberWithInt(3128), kKTAgentKey_proxy_port);
    settings->setValueForKey(str("proxy-User-3"), kKTAgentKey_proxy_username);
    settings->setValueForKey(str("proxy-Secret-4"), kKTAgentKey_proxy_password);
    agent->setSettings(settings);
    // Computed a second time for the search. This relies on passwordHash giving the same text for
    // the same password.
    std::string hash = KTASettingsAuthController::passwordHash(VSTR("master-Secret-1"))->UTF8String();

    struct Case {
        const char* key;
        std::string value;
        bool root, console, other;
    };
    // The console user gets the access code and the proxy login, but not the hash of the settings
    // password. The proxy host is the counter-check: it shows that the other user does receive
    // settings, so a secret missing there was held back and not lost with the whole push.
    const Case cases[] = {
        { "settings_password_hash", hash, true, false, false },
        { "kKTAgentAccessCode", "Code-Secret-2", true, true, false },
        { "proxy_username", "proxy-User-3", true, true, false },
        { "proxy_password", "proxy-Secret-4", true, true, false },
        // No secret: everyone sees it.
        { "proxy_host", "proxy.example.invalid", true, true, true },
    };
    std::map<std::string, std::string> outputs;
    for (const Peer* peer : { &kRootPeer, &kConsolePeer, &kOtherPeer }) {
        std::string output;
        EXPECT_EQ(runAgent("[" + checkInStep(*peer) + "]", &output, peer->uid), 0) << output;
        outputs[peer->name] = output;
        // The record goes once the server has noticed that the child is gone. Waiting for that
        // keeps one peer's run out of the next.
        ASSERT_TRUE(runMainLoopUntil([&] { return server->checkedInAgents()->count() == 0; }, 20.0));
    }
    // Not checked in: no push at all, whatever it asks.
    std::string unchecked;
    // The console user's ID, but no check-in: the ID alone must not bring any settings.
    EXPECT_EQ(runAgent(R"([{"send": {"msg": "start"}}, {"quiet": 0.3}])", &unchecked, kAlice), 0) << unchecked;
    for (const Case& entry : cases) {
        // Checked-in peers are searched for key and value together. For the connection without a
        // check-in the value alone is searched, so it would be found under any key, and even the
        // proxy host must be missing.
        std::string pair = std::string("\"") + entry.key + "\": \"" + entry.value + "\"";
        EXPECT_EQ(outputs["root"].find(pair) != std::string::npos, entry.root) << entry.key;
        EXPECT_EQ(outputs["console user"].find(pair) != std::string::npos, entry.console) << entry.key;
        EXPECT_EQ(outputs["other user"].find(pair) != std::string::npos, entry.other) << entry.key;
        EXPECT_EQ(unchecked.find(entry.value), std::string::npos) << entry.key;
        // Nor does a log line carry it.
        if (entry.other)
            continue;
        EXPECT_EQ(logLinesHolding(entry.value.c_str()), 0) << entry.key;
    }
}

// Each settings key under each kind of lock from each kind of sender:
// applied, or refused with the state push that says so.
TEST_F(KTAgentRPCServerPythonTest, TheServiceHoldsTheSettingsLock)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "children change their uid, which needs root";
    struct Sender {
        const Peer* peer;
        const char* password;
    };
    // The console user appears three times because a password can make a difference for it alone:
    // root and the administrator need none, and the other user is refused even with the right one.
    const Sender senders[] = {
        { &kRootPeer, nullptr },
        { &kAdminPeer, nullptr },
        { &kConsolePeer, nullptr },
        { &kConsolePeer, "master-Secret-1" },
        { &kConsolePeer, "wrong-Secret" },
        { &kOtherPeer, "master-Secret-1" },
    };
    // Every key of the settings with a value it does not have; the lock's
    // own two keys are the unit tests' (a changed hash would change the
    // password that the rest of a run sends).
    struct Change {
        std::string key;
        std::string json;
        bool usersOwn;
    };
    // Taken from the schema, so a setting added there is covered without a change here. Entries of
    // a type that has no sample value below are passed over.
    std::vector<Change> changes;
    VSmartPtr<VArray> schema = KTAgentSettings::schema(false, false);
    for (int64_t i = 0; i < schema->count(); ++i) {
        const VDictionary* entry = vCast<VDictionary>(schema->rawObjectAtIndex(i));
        VSmartPtr<VString> type = entry ? entry->objectForKeyAsString(VSTR("type")) : nullptr;
        VSmartPtr<VString> id = entry ? entry->objectForKeyAsString(VSTR("id")) : nullptr;
        if (!type || !id || id->isEqual(kKTAgentKey_settings_password_type)
            || id->isEqual(kKTAgentKey_settings_password_hash))
            continue;
        std::string kind = type->UTF8String();
        std::string json = kind == "bool" ? "true" : kind == "int" ? "7" : kind == "double" ? "7.5" : "";
        // The encrypted access code is given text in base64 form, the other strings plain text.
        if (kind == "string")
            json = id->isEqual(kKTAgentAccessCodeCrypted) ? "\"Q2hvc2VuLUNvZGUtNQ==\"" : "\"Chosen-Text-6\"";
        if (json.empty())
            continue;
        // The tray icon setting is the one that the console user may change without a password, as
        // long as the lock is not "disabled".
        changes.push_back({ id->UTF8String(), json, id->isEqual(kKTAgentKey_hide_tray_icon_if_not_controlled) });
    }
    // Guards against a schema that yields few or no changes, for instance after its field names
    // changed: with an empty list the checks below would pass without testing anything.
    ASSERT_GE(changes.size(), 50u);
    // Four locks by six senders make 24 runs, each with a child of its own that sends every
    // change.
    for (const char* lock : { "none", "admin", "password", "disabled" }) {
        for (const Sender& sender : senders) {
            // New settings and an empty call list for each run, so that what was applied for one
            // sender neither shows nor counts for the next.
            VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(
                VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>()));
            settings->setValueForKey(str(lock), kKTAgentKey_settings_password_type);
            if (std::string(lock) == "password")
                settings->setValueForKey(KTASettingsAuthController::passwordHash(VSTR("master-Secret-1")),
                    kKTAgentKey_settings_password_hash);
            settings->setValueForKey(str("Code-Secret-2"), kKTAgentAccessCode);
            agent->setSettings(settings);
            agent->clearCalls();
            std::string steps = "[" + checkInStep(*sender.peer);
            for (const Change& change : changes) {
                // What the sender was shown comes back with the change.
                std::string values = std::string(R"({"settings_password_type": ")") + lock + R"(", ")" + change.key
                    + "\": " + change.json;
                // The other user was not shown the code and so cannot return it, and a change of
                // the code itself must not carry the old one. In the remaining messages the code
                // comes back unchanged, which must not count as a change: the console user's tray
                // icon setting is expected to be applied with the code beside it.
                if (sender.peer->uid != kNobody && change.key != "kKTAgentAccessCode"
                    && change.key != "kKTAgentAccessCodeCrypted")
                    values += R"(, "kKTAgentAccessCode": "Code-Secret-2")";
                values += "}";
                steps += std::string(R"(, {"send": {"msg": "kKTAgentRPCMessageSetSettings", )")
                    + R"("kKTAgentRPCMessageSetSettingsParamSettings": )" + values
                    + (sender.password ? std::string(R"(, "kKTAgentRPCMessageSetSettingsParamPassword": ")")
                                + sender.password + "\""
                                       : std::string())
                    + R"(}}, {"expect": "updateState"})";
            }
            steps += "]";
            std::string output;
            std::string label = std::string(lock) + " lock, " + sender.peer->name + " with "
                + (sender.password ? sender.password : "no password");
            ASSERT_EQ(runAgent(steps, &output, sender.peer->uid), 0) << label << "\n" << output;
            ASSERT_TRUE(runMainLoopUntil([&] { return server->checkedInAgents()->count() == 0; }, 20.0)) << label;
            std::vector<std::string> pushes = pushesIn(output);
            // One push answers the check-in and one answers each change, applied or refused, so 50
            // changes give 51 pushes, and push i + 1 belongs to change i.
            ASSERT_EQ(pushes.size(), 1 + changes.size()) << label;
            bool privileged = sender.peer->uid == 0 || sender.peer->uid == kDaemon;
            bool rightPassword = sender.password && std::string(sender.password) == "master-Secret-1";
            bool mayControl = privileged || sender.peer->uid == kAlice;
            size_t applied = 0;
            for (size_t i = 0; i < changes.size(); ++i) {
                // Traced for the console user: without a password the tray icon setting passes
                // under "none", "admin" and "password", and nothing passes under "disabled". The
                // right password opens the other settings under the "password" lock but adds
                // nothing under "none" or "admin". Root and the administrator pass under all four
                // locks.
                bool expected = privileged
                    || (mayControl && std::string(lock) != "disabled"
                        && (changes[i].usersOwn || (std::string(lock) == "password" && rightPassword)));
                bool refused = pushes[i + 1].find("\"settingsRefused\": true") != std::string::npos;
                EXPECT_EQ(!refused, expected) << label << ": " << changes[i].key;
                applied += expected ? 1 : 0;
            }
            // A refused change must stop at the server, so the agent has seen just the applied
            // ones.
            EXPECT_EQ(agent->countOf("setSettings"), applied) << label;
            // A chosen access code never reaches an agent that may not read it.
            if (sender.peer->uid == kNobody) {
                EXPECT_EQ(output.find("Code-Secret-2"), std::string::npos) << label;
            }
        }
    }
    EXPECT_EQ(logLinesHolding("master-Secret-1"), 0);
    EXPECT_EQ(logLinesHolding("wrong-Secret"), 0);
}

// The console user, no administrator, sends a change that the lock keeps
// from it together with an administrator's authorization from the agent
// application: the service checks the name and password through the
// directory itself and applies the change only for an administrator's right
// password, and no log line carries a password.
TEST_F(KTAgentRPCServerPythonTest, AnAdministratorsAuthorizationFromTheApplicationReachesTheService)
{
    ASSERT_EQ(geteuid(), 0u) << "children change their uid";
    // The accounts are those of a process of the test's own, under the
    // directory and PAM wrappers: the service checks them as it would the
    // machine's.
    if (!VTestWrappedUsers::active()) {
        // Outside the wrappers the test starts itself again in a process under them and takes over
        // its result; the part below runs in that process.
        EXPECT_TRUE(VTestWrappedUsers::runCurrentTestWrapped(VHostOpenDirectory::pamService()));
        return;
    }
    // The first account is an administrator. The second has a valid password but no such right,
    // which separates a failed login from a login that does not suffice.
    VTestUser admin("rpa", "Admin-Pass", true);
    VTestUser plain("rpu", "Plain-Pass");
    ASSERT_TRUE(admin.made() && plain.made());
    struct Case {
        const char* lock;
        const Peer* peer;
        std::string name;
        std::string password;
        bool applied;
    };
    // The named account and the sender are judged separately. A wrong password, a plain user and
    // an unknown name all fail. A right authorization opens even the "disabled" lock, which the
    // settings password does not, and the "password" lock without that password. The sender must
    // still be on the console: the other user is refused with the same authorization.
    const Case cases[] = {
        { "admin", &kConsolePeer, "", "", false },
        { "admin", &kConsolePeer, admin.name(), admin.password(), true },
        { "admin", &kConsolePeer, admin.name(), "wrong-Secret", false },
        { "admin", &kConsolePeer, plain.name(), plain.password(), false },
        { "admin", &kConsolePeer, "ktnosuchuser", admin.password(), false },
        { "admin", &kOtherPeer, admin.name(), admin.password(), false },
        { "disabled", &kConsolePeer, admin.name(), admin.password(), true },
        { "password", &kConsolePeer, admin.name(), admin.password(), true },
    };
    for (const Case& test : cases) {
        std::string label = std::string(test.lock) + " lock, " + test.peer->name + " as '" + test.name + "'";
        VSmartPtr<KTAgentSettings> settings
            = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>()));
        settings->setValueForKey(str(test.lock), kKTAgentKey_settings_password_type);
        // Starts as false, so that the true sent below is a change in each case; the value read
        // back at the end shows whether it was applied.
        settings->setValueForKey(VNumber::numberWithBool(false), kKTAgentKey_enable_direct_connections);
        agent->setSettings(settings);
        agent->clearCalls();
        // An empty name, as in the first case, leaves both authorization fields out of the
        // message.
        std::string authorization = test.name.empty() ? std::string()
                                                      : R"(, "kKTAgentRPCMessageSetSettingsParamAdminName": ")"
                + test.name + R"(", "kKTAgentRPCMessageSetSettingsParamAdminPassword": ")" + test.password + "\"";
        std::string steps = "[" + checkInStep(*test.peer)
            + R"(, {"send": {"msg": "kKTAgentRPCMessageSetSettings", "kKTAgentRPCMessageSetSettingsParamSettings": )"
            + R"({"settings_password_type": ")" + test.lock + R"(", "enable_direct_connections": true})"
            + authorization + R"(}}, {"expect": "updateState"}])";
        std::string output;
        ASSERT_EQ(runAgent(steps, &output, test.peer->uid), 0) << label << "\n" << output;
        ASSERT_TRUE(runMainLoopUntil([&] { return server->checkedInAgents()->count() == 0; }, 20.0)) << label;
        std::vector<std::string> pushes = pushesIn(output);
        // The first push answers the check-in, the second the change.
        ASSERT_EQ(pushes.size(), 2u) << label;
        EXPECT_EQ(pushes[1].find("\"settingsRefused\": true") == std::string::npos, test.applied) << label;
        EXPECT_EQ(agent->countOf("setSettings"), test.applied ? 1u : 0u) << label;
        EXPECT_EQ(agent->settings()->boolForKey(kKTAgentKey_enable_direct_connections), test.applied) << label;
    }
    // Checked after all cases, so it covers the accepted passwords as well as the refused ones.
    for (const std::string& secret : { admin.password(), plain.password(), std::string("wrong-Secret") })
        EXPECT_EQ(logLinesHolding(secret.c_str()), 0);
}

// Another user holds a lock on every file of the run folder it can open:
// the service still answers a check-in within a second.
TEST_F(KTAgentRPCServerPythonTest, ACheckInIsAnsweredWhileAnotherUserHoldsWhatItCanOpen)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the holder runs as another user, which needs root";
    std::string table = VHostCGSessionTable::path();
    // The groups go first and the user ID last, as the process could not change its groups any
    // more after setuid. flock grants an exclusive lock on a file opened for reading, so the right
    // to read is enough to hold one. A path that is missing or cannot be opened, such as a socket,
    // ends in the except and is passed over.
    std::string script = "import fcntl,os,sys,time\n"
                         "os.setgroups([]); os.setgid(65534); os.setuid(65534)\n"
                         "held = []\n"
                         "for path in sys.argv[1:]:\n"
                         "    try:\n"
                         "        f = os.open(path, os.O_RDONLY)\n"
                         "        fcntl.flock(f, fcntl.LOCK_EX)\n"
                         "        held.append(f)\n"
                         "    except OSError:\n"
                         "        pass\n"
                         "print('ready %d' % len(held), flush=True)\n"
                         "time.sleep(60)\n";
    VTestChildProcess holder({ testPython(), "-c", script, table, table + ".d", table + ".d/lock", table + ".lock",
                                 socketPath },
        {}, VHostSettings::root() + "/holder.log");
    ASSERT_TRUE(holder.started());
    // The check-in has to wait until the lock is held, or it could be answered before there is
    // anything in its way.
    ASSERT_TRUE(runMainLoopUntil([&] { return holder.output().find("ready") != std::string::npos; }, 30.0))
        << holder.output();
    // The table only: the lock's folder is closed to it.
    EXPECT_NE(holder.output().find("ready 1"), std::string::npos) << holder.output();
    std::string output;
    // The push may take 1 s here instead of the usual 20. The holder keeps its lock for 60 s, so a
    // server that waited for it would miss that limit.
    EXPECT_EQ(runAgent("[" + checkInStep(kRootPeer, 1.0) + "]", &output), 0) << output;
    // Killed, as it would otherwise sleep on and keep its lock.
    holder.signal(SIGKILL);
    int status = 0;
    EXPECT_TRUE(holder.waitForExit(30.0, &status));
}
}
