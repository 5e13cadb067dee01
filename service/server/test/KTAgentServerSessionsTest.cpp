/*
 * Drives the agent server's choice of a login session and an agent for each viewer, with fakes for
 * the session directory, the screen locker and the kick-starter. A test puts a viewer in with
 * onStartUserAgentRequest, changes the world around it (a check-in, a new session, a later clock)
 * and reads the code that the server sends through authAnswered. Waiting viewers move on when
 * agents check in, when processAgentAuthQueue runs or when expireAgentWaits runs. Time is a plain
 * number that the tests advance, so a wait of sixty seconds costs no real time; the tests on
 * locking use real threads and real limits.
 */
#include "service/server/KTAgentServer.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/base/VNotification.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketEndpoint.h"
#include "service/server/test/KTTestAgentSocket.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

VSmartPtr<VString> str(const std::string& value)
{
    return VString::stringWithUTF8String(value.c_str());
}

// A failed cast or a null character pointer becomes "(null)", so a std::string is never built from
// a null pointer and a failed comparison still prints something readable.
std::string text(const VObject* object)
{
    const VString* string = vCast<VString>(object);
    return string && string->UTF8String() ? string->UTF8String() : "(null)";
}

// A slow directory: the first call that passes through it waits until the
// test lets it go (at most five seconds, so a fault fails the test, not hangs
// it); later calls pass.
struct Gate {
    // Entered is set before the wait and is not reset, so a gate holds one caller in its life. A
    // second caller returns at once even while the first is still held, which is what lets another
    // viewer go through the same directory call during a hold. To hold a call again, a new Gate
    // has to be put in place.
    void pass()
    {
        std::unique_lock<std::mutex> guard(lock);
        if (entered)
            return;
        entered = true;
        changed.notify_all();
        // The wait gives the mutex back while it sleeps, so wasEntered and release can run from
        // the test's thread meanwhile. With the predicate, a release that came before the first
        // pass is not lost: the caller finds released already true and does not sleep.
        changed.wait_for(guard, std::chrono::seconds(5), [this] { return released; });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    bool wasEntered()
    {
        std::lock_guard<std::mutex> guard(lock);
        return entered;
    }
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

// One login session with fixed answers. A null user makes a session without a name, which nobody
// owns; loginWindow is what isRoot reports, independently of the user's name and of console.
class FakeSession : public VSystemSession {
    V_OBJECT(FakeSession, VSystemSession)
public:
    FakeSession(const char* id, const char* user, bool console, bool loginWindow)
        : m_id(str(id))
        , m_user(user ? str(user) : nullptr)
        , m_console(console)
        , m_root(loginWindow)
    {
    }
    VSmartPtr<VString> sessionID() const override { return m_id; }
    VSmartPtr<VString> username() const override { return m_user; }
    VSmartPtr<VString> domain() const override { return nullptr; }
    VSmartPtr<VString> longUsername() const override { return m_user; }
    bool isConsole() const override { return m_console; }
    bool isRoot() const override { return m_root; }
    VSmartPtr<VString> protocol() const override { return nullptr; }
    bool isValid() const override { return true; }
    bool isLoggingOut() const override { return false; }
    bool isOwnedByUser(const VSmartPtr<VString>& user, const VSmartPtr<VString>&, bool) override
    {
        if (gate)
            gate->pass();
        // The comparison ignores case, so a viewer that logs in as "Alice" owns the session of
        // "alice". The domain and the flag take no part in it.
        return m_user && user && strcasecmp(m_user->UTF8String(), user->UTF8String()) == 0;
    }
    int32_t sessionFlags() const override { return 0; }
    std::shared_ptr<Gate> gate;

private:
    VSmartPtr<VString> m_id;
    VSmartPtr<VString> m_user;
    bool m_console;
    bool m_root;
};

// The directory is the plain vector list, which tests edit directly to make sessions appear,
// change or vanish. It has two gates: gate holds createLoginSession, readGate holds sessions,
// userSessions, consoleSession and currentSession. A look-up by ID passes neither of them.
class FakeSessions : public VSystemSessionsManager {
    V_OBJECT(FakeSessions, VSystemSessionsManager)
public:
    void startTracking() override { }
    void stopTracking() override { }
    VResult createLoginSession(const VSmartPtr<VString>& user, const VSmartPtr<VString>&,
        const VSmartPtr<VString>& password, VSmartPtr<VString>* sessionID) override
    {
        // Counted before the gate and before the outcome is known, so creations is the number of
        // attempts, failed ones included. It is atomic because the creation can run on another
        // thread than the one that reads the count.
        ++creations;
        if (gate)
            gate->pass();
        // A creation without a user or a password fails like one with createFails set, and
        // sessionID is then left untouched.
        if (createFails || !user || !password)
            return -1;
        *sessionID = str("cgssid_300");
        return 0;
    }
    VSmartPtr<VSystemSession> sessionWithID(const VSmartPtr<VString>& id) override
    {
        for (auto& session : list)
            if (session->sessionID()->isEqual(id.get()))
                return session;
        return nullptr;
    }
    VSmartPtr<VSystemSession> currentSession() override { return consoleSession(); }
    VSmartPtr<VArray> sessions() override
    {
        // The local copy keeps the gate alive for the whole hold, whatever happens to the member
        // meanwhile. The list is read after the hold, so a held reading sees the sessions as they
        // are at its release.
        if (std::shared_ptr<Gate> held = readGate)
            held->pass();
        VSmartPtr<VMutableArray> array = VMutableArray::array();
        for (auto& session : list)
            array->addObject(session.get());
        return array;
    }
    VSmartPtr<VArray> userSessions() override { return sessions(); }
    VSmartPtr<VSystemSession> consoleSession() override
    {
        if (std::shared_ptr<Gate> held = readGate)
            held->pass();
        // The first console session in list order wins; with none marked as console the answer is
        // null.
        for (auto& session : list)
            if (session->isConsole())
                return session;
        return nullptr;
    }
    bool isSessionLoggingOut(const VSmartPtr<VString>&) override { return false; }

    std::vector<VSmartPtr<VSystemSession>> list;
    bool createFails = false;
    std::atomic<int> creations { 0 };
    std::shared_ptr<Gate> gate;
    // Held on the readings of the sessions.
    std::shared_ptr<Gate> readGate;
};

class FakeLocker : public VScreenLocker {
    V_OBJECT(FakeLocker, VScreenLocker)
public:
    VResult lockScreen(const VSmartPtr<VString>&, VSystemSession*) override { return 0; }
    VResult unlockScreen() override { return 0; }
    bool isScreenLocked() override { return locked; }
    int32_t lockState() override { return locked ? 1 : 0; }
    VSmartPtr<VString> lockedSessionID() override { return lockedSession; }
    bool locked = false;
    VSmartPtr<VString> lockedSession;
};

// Notes each start and stop as "sessionID role" and starts nothing. An agent appears when a test
// calls checkIn.
class FakeKickstarter : public KTAgentKickstarter {
    V_OBJECT(FakeKickstarter, KTAgentKickstarter)
public:
    VResult startAgent(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& role, double delay) override
    {
        // The start is noted before callOut and before a refusal, so starts holds the refused
        // requests as well.
        starts.push_back({ text(sessionID.get()) + " " + text(role.get()), delay });
        if (callOut)
            callOut();
        return refuse ? -1 : 0;
    }
    void stopStarting(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& role) override
    {
        stops.push_back(text(sessionID.get()) + " " + text(role.get()));
        if (callOut)
            callOut();
    }
    bool isStartAllowed(const VSmartPtr<VString>&, const VSmartPtr<VString>&, const VSmartPtr<VString>&) override
    {
        return true;
    }
    VResult banRole(const VSmartPtr<VString>&, const VSmartPtr<VString>&, double) override { return 0; }
    void setBundleID(const VSmartPtr<VString>&) override { }
    std::vector<std::pair<std::string, double>> starts;
    std::vector<std::string> stops;
    bool refuse = false;
    // Made in every start and stop, as a kick-starter that takes its own
    // lock and reads the sessions may meet another thread that holds them
    // while it waits for the agent server.
    std::function<void()> callOut;
};

// Collects the answers of authAnswered in their order. The viewers are kept as bare pointers and
// serve for comparison alone; the fixture's servers vector holds the objects, so an address is not
// reused by a later viewer within a test.
class AnswerLog : public VObject {
    V_OBJECT(AnswerLog, VObject)
public:
    void answered(VSmartPtr<KTPServer> protocolServer, int32_t code) { entries.emplace_back(protocolServer.get(), code); }
    std::vector<std::pair<KTPServer*, int32_t>> entries;
};

// Each test begins with three sessions: alice on the console (cgssid_256), bob off it (cgssid_257)
// and the login window, owned by root and off the console (cgssid_258). No agent is checked in.
// Tests that need the login window on the console replace entries 0 and 2, so the order of the
// list matters to them.
class KTAgentServerSessionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Static, so all the tests of the process share one defaults object, while the settings on
        // top of it are made anew for each test.
        static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
        settings = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(defaults.get()));
        sessions = newObject<FakeSessions>();
        sessions->list = { newObject<FakeSession>("cgssid_256", "alice", true, false),
            newObject<FakeSession>("cgssid_257", "bob", false, false),
            newObject<FakeSession>("cgssid_258", "root", false, true) };
        locker = newObject<FakeLocker>();
        starter = newObject<FakeKickstarter>();
        server = newObject<KTAgentServer>();
        // The clock reads the fixture's now at each call, so adding to now moves the server's time
        // at once.
        server->setClockForTesting([this] { return now; });
        server->setSessionsForTesting(sessions);
        server->setScreenLockerForTesting(locker);
        server->setKickstarterForTesting(starter);
        applySettings();
        // Every answer from here on lands in log; TearDown takes the listener away again while
        // both the server and the log still exist.
        server->authAnswered.addMemberListener(log.get(), &AnswerLog::answered);
    }

    void TearDown() override { server->authAnswered.removeTarget(log.get()); }

    // Changing a value in settings is followed by this call, which hands the settings to the
    // server again.
    void applySettings() { server->setSettings(settings, true, false); }

    VSmartPtr<KTPServer> viewer(int32_t intent = 'r')
    {
        VSmartPtr<KTPServer> protocolServer = newObject<KTPServer>(nullptr, nullptr, nullptr, nullptr,
            newObject<KTPServerParams>(), KTPServer::kModeService);
        protocolServer->setIntentForTesting(intent);
        // Kept for the whole test: AnswerLog compares addresses, and the last test finds a viewer
        // by its place in this vector.
        servers.push_back(protocolServer);
        return protocolServer;
    }

    // A login or secret that is not given is left unset rather than set to an empty string. The
    // intent is 'r' unless stated; the file transfer cases use 'f'.
    static VSmartPtr<KTPServerAuthCredentials> credentials(int32_t type, int32_t intent = 'r', const char* user = nullptr,
        const char* password = nullptr)
    {
        VSmartPtr<KTPServerAuthCredentials> made = newObject<KTPServerAuthCredentials>(type, intent);
        if (user)
            made->setLogin(str(user));
        if (password)
            made->setSecret(str(password));
        return made;
    }

    // The checked-in agents as the RPC server hands them over.
    void checkIn(std::vector<std::vector<const char*>> records)
    {
        // A record is session ID, role, user and, if there is one, the agent's endpoint; a missing
        // or null fourth item leaves "ep1" out. Each call passes the complete set of agents, so an
        // agent that is not named again has checked out, and checkIn({}) checks all of them out.
        // The keys merely number the records from 1.
        VSmartPtr<VMutableDictionary> agents = VMutableDictionary::dictionary();
        int key = 0;
        for (auto& record : records) {
            VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
            entry->setObjectForKey(str(record[0]), VSTR("systemSessionID"));
            entry->setObjectForKey(str(record[1]), VSTR("role"));
            entry->setObjectForKey(str(record[2]), VSTR("user"));
            if (record.size() > 3 && record[3])
                entry->setObjectForKey(str(record[3]), VSTR("ep1"));
            entry->setObjectForKey(VNumber::numberWithInt(0), VSTR("uid"));
            agents->setObjectForKey(entry, VNumber::numberWithInt(++key));
        }
        server->setSessionAgents(agents);
    }

    std::vector<std::string> offeredIDs(const VSmartPtr<KTPServerAuthCredentials>& made)
    {
        std::vector<std::string> ids;
        // A null list and an empty one both give an empty vector here. A test that must tell them
        // apart asks sessionsForUser itself.
        VSmartPtr<VArray> list = server->sessionsForUser(made);
        for (int64_t i = 0; list && i < list->count(); ++i)
            ids.push_back(text(vCast<VDictionary>(list->rawObjectAtIndex(i))->objectForKey(VSTR("sessionID")).get()));
        return ids;
    }

    // The kick-starts asked for the viewer (not those of the informer).
    std::vector<std::pair<std::string, double>> viewerStarts()
    {
        // The two kinds are told apart by their delay: the viewer's start comes with 3.0, the
        // informer's with 0. A change of either delay in the server would mix them up here.
        std::vector<std::pair<std::string, double>> kept;
        for (auto& start : starter->starts)
            if (start.second != 0)
                kept.push_back(start);
        return kept;
    }

    std::vector<int32_t> answersFor(KTPServer* protocolServer)
    {
        // All the codes for one viewer, in order. Comparing with a vector of one element therefore
        // checks the code and also that the viewer was answered exactly once.
        std::vector<int32_t> codes;
        for (auto& entry : log->entries)
            if (entry.first == protocolServer)
                codes.push_back(entry.second);
        return codes;
    }

    // In microseconds: 59000000 more is 59 seconds, still within the wait, and 60000000 more ends
    // it. It starts above zero, so the first moment of a test is not time zero.
    int64_t now = 1000000000;
    // Sockets that stand for running agents; their URLs go into the check-in records as endpoints.
    KTTestAgentSocket aliceAgent { "agent_rc.sock" };
    KTTestAgentSocket carolAgent { "carol_rc.sock" };
    VSmartPtr<KTAgentSettings> settings;
    VSmartPtr<FakeSessions> sessions;
    VSmartPtr<FakeLocker> locker;
    VSmartPtr<FakeKickstarter> starter;
    VSmartPtr<KTAgentServer> server;
    std::vector<VSmartPtr<KTPServer>> servers;
    VSmartPtr<AnswerLog> log = newObject<AnswerLog>();
};

TEST_F(KTAgentServerSessionsTest, OfferedSessionsFollowTheUser)
{
    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_allow_zira_session_creation);
    applySettings();
    // Alice leaves the console and the login window takes it, so "the console session" now means
    // cgssid_258 in the access code cases.
    sessions->list[2] = newObject<FakeSession>("cgssid_258", "root", true, true);
    sessions->list[0] = newObject<FakeSession>("cgssid_256", "alice", false, false);
    struct Case {
        const char* what;
        VSmartPtr<KTPServerAuthCredentials> credentials;
        std::vector<std::string> offered;
    } cases[] = {
        // Alice has a session: no login window, no new session.
        { "own session", credentials(6, 'r', "Alice", "pw"), { "cgssid_256" } },
        { "no session", credentials(6, 'r', "carol", "pw"), { "cgssid_258", "__newSession__" } },
        { "file transfer", credentials(6, 'f', "carol", "pw"), { "__newSession__" } },
        { "access code", credentials(5), { "cgssid_258" } },
        { "access code, file transfer", credentials(5, 'f'), {} },
    };
    // Carol owns nothing, so with 'r' she is offered the login window and a new session; with 'f'
    // the login window drops out and "__newSession__" remains. The same rule leaves an access code
    // with 'f' nothing at all, as the console shows the login window.
    for (const Case& item : cases)
        EXPECT_EQ(offeredIDs(item.credentials), item.offered) << item.what;
    // This removes cgssid_258, the sole console session. With no console to offer, an access code
    // gets a null list, not an empty one.
    sessions->list.pop_back();
    EXPECT_FALSE(server->sessionsForUser(credentials(5)));
}

TEST_F(KTAgentServerSessionsTest, TargetSessionsByCredentials)
{
    int32_t code = 0;
    // An access code always gets the console, whatever was chosen.
    VSmartPtr<VSystemSession> session = server->matchSessionForUser(sessions, credentials(5), &code, str("cgssid_257"));
    ASSERT_TRUE(session);
    EXPECT_EQ(text(session->sessionID().get()), "cgssid_256");
    // With a login the chosen session counts, provided that the user owns it: bob asks for
    // cgssid_257 and gets it although alice holds the console.
    session = server->matchSessionForUser(sessions, credentials(6, 'r', "bob", "pw"), &code, str("cgssid_257"));
    ASSERT_TRUE(session);
    EXPECT_EQ(text(session->sessionID().get()), "cgssid_257");
    // Carol owns none of the three sessions and chose none, which is reported as -9 beside the
    // null session.
    EXPECT_FALSE(server->matchSessionForUser(sessions, credentials(6, 'r', "carol", "pw"), &code, nullptr));
    EXPECT_EQ(code, -9);
    // Asking with only the login window on the console; under the locker.
    sessions->list[0] = newObject<FakeSession>("cgssid_256", "alice", false, false);
    sessions->list[2] = newObject<FakeSession>("cgssid_258", "root", true, true);
    EXPECT_FALSE(server->matchSessionForUser(sessions, credentials(3), &code, nullptr));
    EXPECT_EQ(code, -6);
    // The locked session is looked up by its ID. "cgssid_999" is not in the directory, so there is
    // no session to give and the code is -7, where the unlocked case above gave -6.
    locker->locked = true;
    locker->lockedSession = str("cgssid_999");
    EXPECT_FALSE(server->matchSessionForUser(sessions, credentials(2), &code, nullptr));
    EXPECT_EQ(code, -7);
    // The locker's own session is the virtual console.
    locker->lockedSession = str("cgssid_257");
    session = server->matchSessionForUser(sessions, credentials(2), &code, nullptr);
    ASSERT_TRUE(session);
    EXPECT_EQ(text(session->sessionID().get()), "cgssid_257");
    // The locker's session does not help credentials of type 4: with the same locker state that
    // served type 2 just above, they get none.
    EXPECT_FALSE(server->matchSessionForUser(sessions, credentials(4), &code, nullptr));
}

TEST_F(KTAgentServerSessionsTest, AnAgentThatChecksInWithinSixtySecondsGetsTheViewer)
{
    VSmartPtr<KTPServer> protocolServer = viewer();
    server->onStartUserAgentRequest(protocolServer, credentials(5), nullptr);
    // No agent is checked in, so the viewer is queued and the console session's agent is asked
    // for. An access code needs no chosen session, hence the null ID.
    ASSERT_EQ(viewerStarts().size(), 1u);
    EXPECT_EQ(viewerStarts()[0].first, "cgssid_256 remoteControl");
    EXPECT_EQ(viewerStarts()[0].second, 3.0);
    // The GUI agent is woken to show the connections informer.
    EXPECT_EQ(starter->starts.back(), (std::pair<std::string, double> { "cgssid_256 task", 0 }));
    // Later passes do not kick-start again.
    server->processAgentAuthQueue();
    // An agent of bob's session does not serve a viewer who waits for cgssid_256, even though its
    // endpoint is a live socket.
    checkIn({ { "cgssid_257", "remoteControl", "bob", aliceAgent.url().c_str() } });
    EXPECT_FALSE(viewerStarts().empty());
    // One second short of the limit: the pass over the waits must leave this viewer in the queue
    // without an answer.
    now += 59000000;
    server->expireAgentWaits();
    EXPECT_TRUE(answersFor(protocolServer.get()).empty());
    // A record of another scheme, or without an endpoint, is passed over.
    checkIn({ { "cgssid_256", "remoteControl", "alice", "tcp://127.0.0.1:5900" } });
    checkIn({ { "cgssid_256", "remoteControl", "alice", nullptr } });
    EXPECT_TRUE(answersFor(protocolServer.get()).empty());
    // Session, role and a reachable endpoint now all fit, still at 59 seconds. The check-in itself
    // hands the viewer over, without a further pass over the queue, and 0 is the answer for
    // success.
    checkIn({ { "cgssid_256", "remoteControl", "alice", aliceAgent.url().c_str() } });
    EXPECT_EQ(answersFor(protocolServer.get()), std::vector<int32_t> { 0 });
    EXPECT_EQ(server->agentAuthQueueCount(), 0u);
}

// A viewer that comes while the session's agent ends (its socket closed, its
// check-out not yet there) is not handed to it: it waits for the check-out,
// then for a fresh agent.
TEST_F(KTAgentServerSessionsTest, AViewerWaitsOutAnEndingAgentAndGetsAFreshOne)
{
    std::string ended = KTTestAgentSocket::endedURL("ended_rc.sock");
    // The record still names the agent, but its socket has ended. A record alone is thus not
    // enough; the server has to find the socket alive before it hands a viewer over.
    checkIn({ { "cgssid_256", "remoteControl", "alice", ended.c_str() } });
    VSmartPtr<KTPServer> protocolServer = viewer();
    server->onStartUserAgentRequest(protocolServer, credentials(5), nullptr);
    EXPECT_TRUE(answersFor(protocolServer.get()).empty());
    // No start is asked for yet either: while the old record stands, the viewer waits for the
    // check-out.
    EXPECT_TRUE(viewerStarts().empty());
    // The ending agent has checked out: a fresh one is started and taken.
    checkIn({});
    ASSERT_EQ(viewerStarts().size(), 1u);
    EXPECT_EQ(viewerStarts()[0].first, "cgssid_256 remoteControl");
    EXPECT_TRUE(answersFor(protocolServer.get()).empty());
    // Two records for one session and role, the ended one among them. The server has to pass over
    // the dead endpoint and take the live one, not give up at the first match.
    checkIn({ { "cgssid_256", "remoteControl", "alice", ended.c_str() },
        { "cgssid_256", "remoteControl", "alice", aliceAgent.url().c_str() } });
    EXPECT_EQ(answersFor(protocolServer.get()), std::vector<int32_t> { 0 });
    // Without its check-out the wait is bounded as any other.
    VSmartPtr<KTPServer> late = viewer();
    // The set now holds the ended agent alone, so the second viewer meets a record that neither
    // works nor goes away. At 61 seconds the usual limit ends its wait with -3.
    checkIn({ { "cgssid_256", "remoteControl", "alice", ended.c_str() } });
    server->onStartUserAgentRequest(late, credentials(5), nullptr);
    now += 61000000;
    server->expireAgentWaits();
    EXPECT_EQ(answersFor(late.get()), std::vector<int32_t> { -3 });
}

TEST_F(KTAgentServerSessionsTest, NoAgentAfterSixtySecondsIsMinusThree)
{
    VSmartPtr<KTPServer> fileTransfer = viewer('f');
    server->onStartUserAgentRequest(fileTransfer, credentials(5, 'f'), nullptr);
    // A file transfer leads to a single kick-start, for the role "task", where a viewer with 'r'
    // brings two: "remoteControl" first and "task" after it.
    ASSERT_EQ(starter->starts.size(), 1u);
    EXPECT_EQ(starter->starts[0].first, "cgssid_256 task");
    // Exactly sixty seconds: the limit itself already counts as expired, while 59 seconds does
    // not.
    now += 60000000;
    server->expireAgentWaits();
    EXPECT_EQ(answersFor(fileTransfer.get()), std::vector<int32_t> { -3 });
    // Giving up also calls off the kick-start, so that no agent is still being started for a
    // viewer who has left the queue.
    EXPECT_EQ(starter->stops, std::vector<std::string> { "cgssid_256 remoteControl" });
    EXPECT_EQ(server->agentAuthQueueCount(), 0u);
}

TEST_F(KTAgentServerSessionsTest, FailuresEndTheWaitOnce)
{
    starter->refuse = true;
    VSmartPtr<KTPServer> refused = viewer();
    server->onStartUserAgentRequest(refused, credentials(5), nullptr);
    // A refused start ends the wait at once with -4, without waiting for the sixty seconds.
    EXPECT_EQ(answersFor(refused.get()), std::vector<int32_t> { -4 });
    starter->refuse = false;

    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_allow_zira_session_creation);
    applySettings();
    sessions->createFails = true;
    VSmartPtr<KTPServer> creation = viewer();
    server->onStartUserAgentRequest(creation, credentials(6, 'r', "carol", "pw"), str("__newSession__"));
    // Two more passes after the failure must neither try the creation again nor answer again;
    // creations stays at 1 and the single -10 shows both.
    server->processAgentAuthQueue();
    server->processAgentAuthQueue();
    EXPECT_EQ(answersFor(creation.get()), std::vector<int32_t> { -10 });
    EXPECT_EQ(sessions->creations, 1);
    EXPECT_EQ(server->agentAuthQueueCount(), 0u);

    // A token viewer whose session record is gone.
    VSmartPtr<KTPServer> token = viewer();
    // The token names no session record that the server knows, so the request ends with -2 before
    // any agent is looked for.
    VSmartPtr<KTPServerAuthCredentials> tokenCredentials = credentials(9);
    tokenCredentials->setToken(VData::dataWithBytes("tok", 3));
    server->onStartUserAgentRequest(token, tokenCredentials, nullptr);
    EXPECT_EQ(answersFor(token.get()), std::vector<int32_t> { -2 });
    // No allowed session for the account.
    VSmartPtr<KTPServer> stranger = viewer();
    // The same account as in the creation case, and creation is still allowed, but this request
    // does not ask for "__newSession__". It ends with -9 for want of a session and no creation is
    // tried.
    server->onStartUserAgentRequest(stranger, credentials(6, 'r', "carol", "pw"), nullptr);
    EXPECT_EQ(answersFor(stranger.get()), std::vector<int32_t> { -9 });
}

TEST_F(KTAgentServerSessionsTest, TheKickstarterIsAskedWithTheMutexLetGo)
{
    int calls = 0;
    int inTime = 0;
    std::vector<std::thread> others;
    // Runs inside each start and stop. It lets a second thread ask for the queue's length, which
    // takes the server's mutex: if the server still held the mutex around the kick-starter, that
    // thread could not answer within two seconds and inTime would fall behind calls.
    starter->callOut = [&] {
        ++calls;
        // Shared with the thread, as is the server, because the thread may outlast this call when
        // the wait runs out.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        VSmartPtr<KTAgentServer> agentServer = server;
        others.emplace_back([agentServer, answered] {
            (void)agentServer->agentAuthQueueCount();
            *answered = true;
        });
        if (waitUntil([&] { return answered->load(); }, 2))
            ++inTime;
    };
    // The viewer's start and the informer's, then the stop of the expiry.
    VSmartPtr<KTPServer> protocolServer = viewer();
    server->onStartUserAgentRequest(protocolServer, credentials(5), nullptr);
    now += 60000000;
    server->expireAgentWaits();
    EXPECT_EQ(answersFor(protocolServer.get()), std::vector<int32_t> { -3 });
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(inTime, calls);
    // The function refers to locals of this test by reference, so it is taken out before they go.
    starter->callOut = nullptr;
    // Joined here: joined in the call out, a call made under the mutex
    // would never return.
    for (std::thread& other : others)
        other.join();
}

TEST_F(KTAgentServerSessionsTest, NewSessionsWaitForTheirCreationOrForAnySession)
{
    // Creation off: the request waits for any allowed session.
    VSmartPtr<KTPServer> anySession = viewer();
    // Bob owns cgssid_257, so the request for a new session falls back to that one and its agent
    // is started; the directory is not asked to create anything.
    server->onStartUserAgentRequest(anySession, credentials(6, 'r', "bob", "pw"), str("__newSession__"));
    EXPECT_EQ(sessions->creations, 0);
    ASSERT_EQ(viewerStarts().size(), 1u);
    EXPECT_EQ(viewerStarts()[0].first, "cgssid_257 remoteControl");

    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_allow_zira_session_creation);
    applySettings();
    VSmartPtr<KTPServer> created = viewer();
    server->onStartUserAgentRequest(created, credentials(6, 'r', "carol", "pw"), str("__newSession__"));
    // The creation has succeeded, yet the directory does not list cgssid_300. The viewer stays
    // queued without an answer, neither failed nor given another session.
    EXPECT_EQ(sessions->creations, 1);
    EXPECT_TRUE(answersFor(created.get()).empty());
    // The session appears; its agent is woken, then checks in.
    sessions->list.push_back(newObject<FakeSession>("cgssid_300", "carol", false, false));
    // The directory sends no event in this fake, so a pass over the queue is what finds the new
    // session and asks for its agent.
    server->processAgentAuthQueue();
    EXPECT_EQ(viewerStarts().back().first, "cgssid_300 remoteControl");
    checkIn({ { "cgssid_300", "remoteControl", "carol", carolAgent.url().c_str() } });
    EXPECT_EQ(answersFor(created.get()), std::vector<int32_t> { 0 });
}

TEST_F(KTAgentServerSessionsTest, AnEndedViewerLeavesTheQueue)
{
    VSmartPtr<KTPServer> protocolServer = viewer();
    server->onStartUserAgentRequest(protocolServer, credentials(5), nullptr);
    EXPECT_EQ(server->agentAuthQueueCount(), 1u);
    // A viewer that goes away is dropped from the queue at once, not at the limit, so a later
    // check-in finds nobody to serve.
    server->onProtocolServerFinished(protocolServer, -1);
    EXPECT_EQ(server->agentAuthQueueCount(), 0u);
}

TEST_F(KTAgentServerSessionsTest, AskViewersWaitForTheLocalUsersAnswer)
{
    // The agent is there before the viewer comes, so what holds this viewer back is the open
    // question to the local user and not a missing agent.
    checkIn({ { "cgssid_256", "remoteControl", "alice", aliceAgent.url().c_str() } });
    VSmartPtr<KTPServer> protocolServer = viewer();
    server->onStartUserAgentRequest(protocolServer, credentials(3), nullptr);
    // The proxy is up and the agent asks; the wait goes on.
    EXPECT_TRUE(answersFor(protocolServer.get()).empty());
    EXPECT_EQ(server->agentAuthQueueCount(), 1u);
    server->processAgentAuthQueue();
    EXPECT_TRUE(answersFor(protocolServer.get()).empty());
    // The answer 0 settles the question and takes the viewer out of the queue.
    server->onAskAuthResponse(protocolServer, 0);
    EXPECT_EQ(server->agentAuthQueueCount(), 0u);
}

} // namespace

// The directory's look-ups, the readings of the sessions, the creation of a
// login session and the probe of an agent's socket are slow calls: while one
// is held, the agent server decides for another viewer at once and its queue
// is readable.
TEST_F(KTAgentServerSessionsTest, AHeldLookUpLeavesOtherViewersServed)
{
    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_allow_zira_session_creation);
    applySettings();
    // The fake itself is needed for its gate, which VSystemSession does not have. Entry 1 of the
    // list is bob's session.
    auto* bob = vCast<FakeSession>(sessions->list[1].get());
    std::shared_ptr<Gate> probeGate;
    // Replaces the real probe: each endpoint counts as alive, and the first probe is held when a
    // gate is in place. The gate is read anew at each call, so the loop below can set and clear
    // it.
    server->setAgentProbeForTesting([&probeGate](const VSmartPtr<VSocketEndpoint>&) {
        if (std::shared_ptr<Gate> held = probeGate)
            held->pass();
        return true;
    });
    KTTestAgentSocket bobAgent { "bob_rc.sock" };
    auto startFor = [&](const char* wanted) {
        // The wanted ID is copied, since the parameter of the outer function is gone by the time
        // the inner one runs; the rest is reached by reference.
        return [&, wanted](const VSmartPtr<KTPServer>& waiting) {
            server->onStartUserAgentRequest(waiting, credentials(6, 'r', "bob", "pw"), str(wanted));
        };
    };
    auto lockNote = [](const VSmartPtr<KTPServer>& waiting) {
        VSmartPtr<VMutableDictionary> info = VMutableDictionary::dictionary();
        info->setObjectForKey(waiting, VSTR("ktpserver"));
        return VNotification::notificationWithName(VSTR("lockScreen"), nullptr, info);
    };
    // Each road names the slot for its gate, the request that runs into it, by how many entries
    // the queue has grown while the call is held, and the answers the held viewer has after its
    // release. The roads run in this order on one server, and viewers left waiting by one road are
    // still queued in the next.
    const struct {
        const char* road;
        std::shared_ptr<Gate>* where;
        std::function<void(const VSmartPtr<KTPServer>&)> ask;
        size_t queued;
        std::vector<int32_t> answered;
    } roads[] = {
        { "session creation", &sessions->gate, startFor("__newSession__"), 1, {} },
        { "ownership look-up", &bob->gate, startFor("cgssid_257"), 1, {} },
        { "agent probe", &probeGate, startFor("cgssid_257"), 1, { 0 } },
        { "console reading of an access code", &sessions->readGate,
            [&](const VSmartPtr<KTPServer>& waiting) { server->onAuthRequest(waiting, credentials(0)); }, 0, { 0 } },
        { "console reading of a screen lock", &sessions->readGate,
            [&](const VSmartPtr<KTPServer>& waiting) { server->onLockScreenRequest(lockNote(waiting).get()); }, 0,
            {} },
        { "sessions reading of the informer", &sessions->readGate,
            [&](const VSmartPtr<KTPServer>& waiting) { server->onSessionActive(waiting, false); }, 0, {} },
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        // Done before the gate is in place and before the queue is counted. The check-in may probe
        // the agent and serve a viewer left from the road before; with the gate set, this thread
        // itself could be held, and an earlier count would be out of date.
        if (road.where == &probeGate)
            checkIn({ { "cgssid_257", "remoteControl", "bob", bobAgent.url().c_str() } });
        size_t before = server->agentAuthQueueCount();
        auto gate = std::make_shared<Gate>();
        *road.where = gate;
        VSmartPtr<KTPServer> waiting = viewer();
        std::thread asker([&] { road.ask(waiting); });
        // From here on the asker is known to sit inside the slow call. Without this wait the other
        // viewer might be served before the hold began, and the test would prove nothing.
        ASSERT_TRUE(waitUntil([&] { return gate->wasEntered(); }, 5));

        VSmartPtr<KTPServer> other = viewer();
        auto begun = std::chrono::steady_clock::now();
        // This request may read the console through the same gate; it passes because a gate holds
        // its first caller alone. What could delay it is a lock of the server that the held call
        // keeps.
        server->onAuthRequest(other, credentials(0));
        EXPECT_EQ(server->agentAuthQueueCount(), before + road.queued);
        // Covers both the request and the reading of the queue. The bound of 200 ms is far below
        // the five seconds a gate can hold, so waiting for the held call cannot slip through.
        double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
        EXPECT_LT(took, 200.0) << "the other viewer waited for the held call";
        EXPECT_EQ(answersFor(other.get()), std::vector<int32_t> { 0 });
        gate->release();
        // The held request finishes on its own thread, so its answers are read after the join.
        asker.join();
        EXPECT_EQ(answersFor(waiting.get()), road.answered);
        *road.where = nullptr;
    }
    // The created session is waited for, the look-up's match is started, the
    // probed agent got its viewer and the screen was locked.
    EXPECT_EQ(sessions->creations.load(), 1);
    EXPECT_FALSE(viewerStarts().empty());
    // Each of the six roads adds two viewers, the held one and then the other, twelve in all. Size
    // minus 4 is index 8, the held viewer of the fifth road, which is the screen lock. A road
    // added or moved changes this index.
    EXPECT_EQ(server->screenLockHolder().get(), servers[servers.size() - 4].get());
}
