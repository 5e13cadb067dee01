// Many brokered sessions end at once, by the disconnect record and by a
// closed socket, while other threads walk the agent server's lists: the
// session servers' and the agent server's locks meet on every road at once,
// and the service must go on serving the next viewer and stop in time.
#include "service/server/KTAgentServer.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestSockets.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/viewer/VTestRemoteViewer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ktptest;

namespace {

VSmartPtr<VString> str(const std::string& value)
{
    return VString::stringWithUTF8String(value.c_str());
}

// Measured on the steady clock, so a change of the system's time during a run cannot upset the
// limits.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The console session of "alice", the only login session there is.
class ConsoleSession : public VSystemSession {
    V_OBJECT(ConsoleSession, VSystemSession)
public:
    VSmartPtr<VString> sessionID() const override { return str("cgssid_256"); }
    VSmartPtr<VString> username() const override { return str("alice"); }
    VSmartPtr<VString> domain() const override { return nullptr; }
    VSmartPtr<VString> longUsername() const override { return str("alice"); }
    bool isConsole() const override { return true; }
    bool isRoot() const override { return false; }
    VSmartPtr<VString> protocol() const override { return nullptr; }
    bool isValid() const override { return true; }
    bool isLoggingOut() const override { return false; }
    // Any account owns the session, so ownership never turns a viewer away here and admission
    // rests on the access code.
    bool isOwnedByUser(const VSmartPtr<VString>&, const VSmartPtr<VString>&, bool) override { return true; }
    int32_t sessionFlags() const override { return 0; }
};

// A directory that never changes: its one session is made with it and is the current and the
// console session alike. Nothing in it is written after construction, so the server's threads may
// read it at the same time without a lock.
class OneSession : public VSystemSessionsManager {
    V_OBJECT(OneSession, VSystemSessionsManager)
public:
    void startTracking() override { }
    void stopTracking() override { }
    VResult createLoginSession(const VSmartPtr<VString>&, const VSmartPtr<VString>&, const VSmartPtr<VString>&,
        VSmartPtr<VString>*) override
    {
        // Creating a session fails and leaves the ID untouched; the viewers here are meant to
        // share alice's console.
        return -1;
    }
    VSmartPtr<VSystemSession> sessionWithID(const VSmartPtr<VString>& id) override
    {
        return id && id->isEqual(m_console->sessionID().get()) ? m_console : nullptr;
    }
    VSmartPtr<VSystemSession> currentSession() override { return m_console; }
    VSmartPtr<VArray> sessions() override
    {
        VSmartPtr<VMutableArray> array = VMutableArray::array();
        array->addObject(m_console.get());
        return array;
    }
    VSmartPtr<VArray> userSessions() override { return sessions(); }
    VSmartPtr<VSystemSession> consoleSession() override { return m_console; }
    bool isSessionLoggingOut(const VSmartPtr<VString>&) override { return false; }

private:
    VSmartPtr<VSystemSession> m_console = newObject<ConsoleSession>();
};

// Reports each start as successful and starts nothing, so the one agent the server knows is the
// record that SetUp hands over.
class QuietKickstarter : public KTAgentKickstarter {
    V_OBJECT(QuietKickstarter, KTAgentKickstarter)
public:
    VResult startAgent(const VSmartPtr<VString>&, const VSmartPtr<VString>&, double) override { return 0; }
    void stopStarting(const VSmartPtr<VString>&, const VSmartPtr<VString>&) override { }
    bool isStartAllowed(const VSmartPtr<VString>&, const VSmartPtr<VString>&, const VSmartPtr<VString>&) override
    {
        return true;
    }
    VResult banRole(const VSmartPtr<VString>&, const VSmartPtr<VString>&, double) override { return 0; }
    void setBundleID(const VSmartPtr<VString>&) override { }
};

// Runs a started server behind a real loopback listener. The acceptor thread turns each connection
// into a brokered session, the test's own threads play the viewers, and the server works on its
// side of each stream. The sessions, the kick-starter, the settings and the agent's record are set
// before start, so the running server does not see them change.
class KTAgentServerStressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
        settings = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(defaults.get()));
        settings->setIntForKey(1, kKTAgentAccessCodeMode);
        // The same constant that admit sends, so a viewer turned away points to a fault in the
        // server and not to a wrong code.
        settings->setValueForKey(str(kCode), kKTAgentAccessCode);
        server = newObject<KTAgentServer>();
        server->setSessionsForTesting(newObject<OneSession>());
        server->setKickstarterForTesting(newObject<QuietKickstarter>());
        server->setSettings(settings, true, true);
        // The checked-in agent's socket has no listener: every link to it
        // fails at once, after the session's record was made.
        VSmartPtr<VMutableDictionary> agent = VMutableDictionary::dictionary();
        agent->setObjectForKey(str("cgssid_256"), VSTR("systemSessionID"));
        agent->setObjectForKey(str("remoteControl"), VSTR("role"));
        agent->setObjectForKey(str("alice"), VSTR("user"));
        agent->setObjectForKey(str("unix://" + VHostSettings::root() + "/no-agent.sock"), VSTR("ep1"));
        agent->setObjectForKey(VNumber::numberWithInt(0), VSTR("uid"));
        VSmartPtr<VMutableDictionary> agents = VMutableDictionary::dictionary();
        agents->setObjectForKey(agent, VNumber::numberWithInt(1));
        server->setSessionAgents(agents);
        server->start();
        listener = makeLoopbackListener();
        ASSERT_TRUE(listener);
        // Read back from the listener, so the viewers connect to whatever port it was bound to.
        port = int(listener->localEndpoint()->port());
        // Every accepted stream becomes a brokered session of its own party.
        acceptor = std::thread([this] {
            // The index also grows on a round without a connection, so the machine IDs have gaps
            // but never repeat. Two sessions under one ID could be taken for the same party.
            for (int index = 0; !stopping; ++index) {
                VSmartPtr<VSocket> socket;
                // The short timeout brings the loop back to its test of stopping; a wait without a
                // limit would keep TearDown's join from returning when no viewer comes.
                if (listener->acceptWithTimeout(&socket, 0.2) < 0 || !socket)
                    continue;
                VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
                params->setTargetMachineID(str("uid-" + std::to_string(index)));
                (void)server->onHyperEstablished(params, "TCP", VSocketInputStream::create(socket),
                    VSocketOutputStream::create(socket), nullptr);
            }
        });
    }

    void TearDown() override
    {
        // The order matters: the acceptor ends first, so no session is established while the
        // server stops, and the listener is cancelled once nobody waits on it. TearDown also runs
        // when SetUp failed half-way, hence the tests for a thread, a listener and a server. The
        // test may have stopped the server already, which makes this a second stop.
        stopping = true;
        if (acceptor.joinable())
            acceptor.join();
        if (listener)
            listener->cancel();
        if (server)
            server->stop();
    }

    // A viewer let in with the access code, or the reason it was not.
    std::string admit(RemoteViewer& viewer, double seconds)
    {
        // Authentication is tried only after a successful connection. Each of the two steps gets
        // the full time, so admit can take up to twice the given seconds. An empty string means
        // success, which lets an assertion print the reason of a failure.
        if (!viewer.connect("127.0.0.1", port, seconds) || !viewer.authenticate(kCode, seconds))
            return viewer.failure();
        return "";
    }

    static constexpr const char* kCode = "right-code";
    VSmartPtr<KTAgentSettings> settings;
    VSmartPtr<KTAgentServer> server;
    VSmartPtr<VServerSocket> listener;
    int port = 0;
    // Atomic, as it is set by the test's thread and read by the acceptor.
    std::atomic<bool> stopping { false };
    std::thread acceptor;
};

// Each of the 20 rounds admits 200 viewers, ends them together, demands prompt service for one
// more and waits until the server is empty again. That is 4020 sessions in one server, so an entry
// that is not cleaned up shows in the round that left it.
TEST_F(KTAgentServerStressTest, TwoHundredSessionsEndAtOnceAndTheNextViewerIsServed)
{
    constexpr int kSessions = 200;
    constexpr int kRounds = 20;
    constexpr int kThreads = 8;
    // The lists are walked all along, as the agent applications' and the
    // hub's reports do.
    std::atomic<bool> walking { true };
    std::thread walker([&] {
        while (walking) {
            server->updateConnInfo();
            (void)server->hubServers();
            (void)server->sessionInfos();
            (void)server->agentAuthQueueCount();
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Both vectors have their full size before the threads start and do not grow, so each
        // thread writes its own elements without a lock.
        std::vector<std::unique_ptr<RemoteViewer>> viewers(kSessions);
        std::vector<std::string> failures(kSessions);
        // A few at a time, as unauthenticated connections are bounded per
        // address.
        std::vector<std::thread> admitting;
        for (int thread = 0; thread < kThreads; ++thread) {
            admitting.emplace_back([&, thread] {
                // The threads share the viewers by stride: thread 3 takes 3, 11, 19 and so on up
                // to 195, which is 25 for each of the eight. At most eight viewers are thus being
                // admitted at any time.
                for (int index = thread; index < kSessions; index += kThreads) {
                    viewers[size_t(index)] = std::make_unique<RemoteViewer>();
                    RemoteViewer& viewer = *viewers[size_t(index)];
                    failures[size_t(index)] = admit(viewer, 20);
                    // A tenth asks for the screen, which waits for the agent.
                    if (failures[size_t(index)].empty() && index % 10 == 0)
                        (void)viewer.session()->sendRecord(
                            50, concat({ varint(3), varint(5), text("VIDEO") }));
                }
            });
        }
        for (std::thread& thread : admitting)
            thread.join();
        // Checked on the test's own thread after the joins, because a fatal assertion leaves just
        // the function it stands in.
        for (int index = 0; index < kSessions; ++index)
            ASSERT_EQ(failures[size_t(index)], "") << "viewer " << index;

        // All end at once: half with the disconnect record, half by closing.
        std::atomic<int> ready { 0 };
        std::vector<std::thread> ending;
        for (int thread = 0; thread < kThreads; ++thread) {
            ending.emplace_back([&, thread] {
                // Each thread reports itself and spins until all eight have, so the endings begin
                // together and not in the order in which the threads were created.
                ++ready;
                while (ready < kThreads) {
                    std::this_thread::yield();
                }
                for (int index = thread; index < kSessions; index += kThreads) {
                    RemoteViewer& viewer = *viewers[size_t(index)];
                    // The stride of eight keeps the parity of the first index, so the four even
                    // threads send records and the four odd ones close sockets, both kinds side by
                    // side. The viewers that asked for the screen have indexes divisible by ten
                    // and so all end by the record.
                    if (index % 2 == 0)
                        (void)viewer.session()->sendRecord(53, varint(0));
                    else
                        viewer.close();
                }
            });
        }
        for (std::thread& thread : ending)
            thread.join();

        // One clock runs over connecting, authenticating and the round trip. The single steps may
        // each take up to five seconds, but together they have to stay under five as well.
        auto start = std::chrono::steady_clock::now();
        RemoteViewer next;
        ASSERT_EQ(admit(next, 5), "");
        EXPECT_TRUE(next.roundTrip(5)) << next.failure();
        EXPECT_LT(secondsSince(start), 5.0);
        // This viewer is a session too and has to go, or the count below would not reach zero.
        // Clearing the vector also drops the viewers that sent the record but were not closed
        // here.
        next.close();
        viewers.clear();
        // The server removes ended sessions in its own time, so the count is polled for up to ten
        // seconds. The next round then starts from an empty list.
        EXPECT_TRUE(waitUntil([&] { return server->hubServers()->count() == 0; }, 10))
            << server->hubServers()->count() << " sessions left";
    }
    // The walker is joined before the stop is timed, so the time below is that of the stop alone.
    walking = false;
    walker.join();

    auto start = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_FALSE(server->isRunning());
}

}
