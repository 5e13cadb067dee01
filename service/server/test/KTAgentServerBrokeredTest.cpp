// A hub-brokered viewer end to end on loopback: the agent server's set-up
// meets the viewer on the stand-in tunnel service, the relayed stream
// becomes a protocol server that the test viewer authenticates with, and the
// stand-in hub (python3 plistlib) reads the "connection_state" reports.
#include "service/server/KTAgentServer.h"
#include "service/server/test/KTTestAgentSocket.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentServiceDesc.h"
#include "agent/KTAgentSettingsKeys.h"
#include "service/server/KTAgentConnNotifier.h"
#include "service/server/KTAgentServerSessionInfo.h"
#include "foundation/base/VNotification.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/runtime/appnap/VAppNap.h"
#include "foundation/system/VLogger.h"
#include "service/hub/test/KTGSTestSupport.h"
#include "service/hyper/test/KTHyperTestSupport.h"
#include "testing/ktp/VTestKTPCrypt.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestMainLoop.h"
#include "testing/tunnel/VTestTunnelService.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace ktptest;

// A failed cast or a string without text gives "(null)", so a comparison against an expected text
// fails readably instead of crashing. readUntil() relies on this as well: a message without a name
// simply does not match.
std::string textOf(const VObject* object)
{
    const VString* string = vCast<VString>(object);
    return string && string->UTF8String() ? string->UTF8String() : "(null)";
}

// Two lowercase digits per byte, high half first and without separators: the bytes 0x0a, 0x06 give
// "0a06". The expected lists and result codes in the tests are written in this form.
std::string hexOf(const Bytes& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

// The viewer's computer on the stand-in tunnel service: tunnel messages
// (a little-endian length and a property list), then the relayed bytes.
class TunnelViewer {
public:
    // A failed connect leaves m_socket at -1 rather than throwing. The later calls on it then just
    // fail, and a test can tell early by checking descriptor().
    explicit TunnelViewer(int port)
    {
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(m_socket);
            m_socket = -1;
        }
        // A read that gets nothing for 20 s returns an error, so a peer that stays silent makes
        // readAll() fail instead of hanging the whole test run.
        timeval timeout { 20, 0 };
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~TunnelViewer()
    {
        if (m_socket >= 0)
            close(m_socket);
    }
    // Lent to the test viewer, which goes on with the same socket once the relay has started. This
    // object still closes it, so it is declared before the viewer and outlives it.
    int descriptor() const { return m_socket; }
    // The length counts the body alone, not its own four bytes, and goes lowest byte first: a body
    // of 300 bytes (0x12c) is preceded by 2c 01 00 00.
    bool sendMessage(const VDictionary* message)
    {
        VSmartPtr<VMutableData> body = VPropertyListWriter::dataWithPropertyList(message);
        uint32_t length = uint32_t(body->length());
        uint8_t head[4] = { uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24) };
        return writeAll(head, 4) && writeAll(body->bytes(), body->length());
    }
    // Skips messages with other names until the wanted one comes. Null means that the peer closed,
    // the read timed out, the length was too large or the body was no dictionary. It takes exactly
    // the announced bytes and never reads ahead: whatever follows the last tunnel message already
    // belongs to the relayed protocol and must stay in the socket for the viewer.
    VSmartPtr<VDictionary> readUntil(const char* name)
    {
        for (;;) {
            uint8_t head[4];
            if (!readAll(head, 4))
                return nullptr;
            uint32_t length
                = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
            // Checked before the buffer is made, so that a stream out of step, whose next four
            // bytes are no length at all, cannot ask for gigabytes. Exactly 1 MiB (1048576 bytes)
            // still passes.
            if (length > (1u << 20))
                return nullptr;
            std::string body(length, '\0');
            if (!readAll(body.data(), length))
                return nullptr;
            VSmartPtr<VDictionary> message(
                vCast<VDictionary>(VPropertyList::propertyListWithBytes(body.data(), length).get()));
            // A body that does not parse to a dictionary ends the wait too: the null message goes
            // back to the caller, whose ASSERT_TRUE then stops the test.
            if (!message || textOf(message->objectForKey(VSTR("message")).get()) == name)
                return message;
        }
    }

private:
    // send() may take only a part, so the loop moves on by what was accepted until nothing is
    // left.
    bool writeAll(const void* bytes, size_t length)
    {
        const char* at = static_cast<const char*>(bytes);
        while (length > 0) {
            // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise
            // SIGPIPE and end the test process; this way it is an ordinary false.
            ssize_t n = ::send(m_socket, at, length, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += n;
            length -= size_t(n);
        }
        return true;
    }
    // TCP keeps no message borders, so one recv() may bring less than was asked for and the loop
    // collects the rest. Zero (closed by the peer) and a negative result (an error or the timeout)
    // both fail, even when some bytes have arrived. A length of 0 succeeds at once, without
    // reading.
    bool readAll(void* bytes, size_t length)
    {
        char* at = static_cast<char*>(bytes);
        while (length > 0) {
            ssize_t n = recv(m_socket, at, length, 0);
            if (n <= 0)
                return false;
            at += n;
            length -= size_t(n);
        }
        return true;
    }
    int m_socket = -1;
};

// Both keys go into every message sent here; "message" is also the key that readUntil() compares
// in the answers. The result is mutable so that a test can add the token and the machine
// identifiers.
VSmartPtr<VMutableDictionary> tunnelMessage(const char* type, const char* name)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(str(type), VSTR("type"));
    dictionary->setObjectForKey(str(name), VSTR("message"));
    return dictionary;
}

// The one console session of these tests. Its identifier must stay the same as the
// "systemSessionID" of the agent entry in SetUp(), and the first test expects it again in the
// hub's report.
class BrokeredSession : public VSystemSession {
    V_OBJECT(BrokeredSession, VSystemSession)
public:
    VSmartPtr<VString> sessionID() const override { return VSTR("cgssid_256"); }
    VSmartPtr<VString> username() const override { return VSTR("alice"); }
    VSmartPtr<VString> domain() const override { return nullptr; }
    VSmartPtr<VString> longUsername() const override { return VSTR("alice"); }
    bool isConsole() const override { return true; }
    bool isRoot() const override { return false; }
    VSmartPtr<VString> protocol() const override { return nullptr; }
    bool isValid() const override { return true; }
    bool isLoggingOut() const override { return false; }
    bool isOwnedByUser(const VSmartPtr<VString>&, const VSmartPtr<VString>&, bool) override { return true; }
    int32_t sessionFlags() const override { return 0; }
};

// Answers every lookup with the same console session, whatever identifier is asked for, so no real
// system session is touched. Making a login session returns -1 and leaves the out-parameter alone.
class BrokeredSessions : public VSystemSessionsManager {
    V_OBJECT(BrokeredSessions, VSystemSessionsManager)
public:
    void startTracking() override { }
    void stopTracking() override { }
    VResult createLoginSession(const VSmartPtr<VString>&, const VSmartPtr<VString>&, const VSmartPtr<VString>&,
        VSmartPtr<VString>*) override
    {
        return -1;
    }
    VSmartPtr<VSystemSession> sessionWithID(const VSmartPtr<VString>&) override { return console; }
    VSmartPtr<VSystemSession> currentSession() override { return console; }
    VSmartPtr<VArray> sessions() override { return VArray::arrayWithObject(console.get()); }
    VSmartPtr<VArray> userSessions() override { return sessions(); }
    VSmartPtr<VSystemSession> consoleSession() override { return console; }
    bool isSessionLoggingOut(const VSmartPtr<VString>&) override { return false; }
    VSmartPtr<VSystemSession> console = newObject<BrokeredSession>();
};

// Allows every start and reports success (0) without starting anything, so the server goes on as
// if an agent were on its way while no process appears.
class BrokeredStarter : public KTAgentKickstarter {
    V_OBJECT(BrokeredStarter, KTAgentKickstarter)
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

// Only counts the calls, so that a test can check that each begun activity is ended again. The
// counters are atomic because the server's work runs on a loop of its own while the test reads
// them.
class CountedAppNap : public VAppNap {
    V_OBJECT(CountedAppNap, VAppNap)
public:
    void beginActivity(const VSmartPtr<VString>&) override { ++begun; }
    void endActivity() override { ++ended; }
    std::atomic<int> begun { 0 };
    std::atomic<int> ended { 0 };
};

// Counts the lines that contain the text, not its occurrences: a line that has it twice counts
// once. The tests compare exact numbers, so the wanted text should be specific enough to match no
// other line.
int64_t loggedLines(const char* wanted)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    int64_t count = 0;
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        if (line && line->UTF8String() && strstr(line->UTF8String(), wanted))
            ++count;
    }
    return count;
}

// The tunnel service is shared by the whole suite, while the hub connection, clock, App Nap
// counter, settings and agent server are made anew for each test. Most of the work here is getting
// the server registered and supplied with test objects before it starts.
class KTAgentServerBrokeredTest : public KTGSHubSuite {
protected:
    static void SetUpTestSuite()
    {
        KTGSHubSuite::SetUpTestSuite();
        s_tunnelFolder = std::make_unique<std::string>(makeTestFolder("brokered-tunnel"));
        s_tunnel = std::make_unique<VTestTunnelService>(*s_tunnelFolder, VTestTunnelService::Options());
        // Only remembered here and asserted in SetUp(), so that each test fails with the service's
        // own log as the reason.
        s_tunnelReady = s_tunnel->waitReady();
    }
    static void TearDownTestSuite()
    {
        // Taken down in the reverse order of the set-up: the tunnel service first, then the hub.
        s_tunnel.reset();
        KTGSHubSuite::TearDownTestSuite();
    }

    // The order matters. The hub's answer is scripted before connecting, because the report
    // interval arrives with the registration; the test objects and settings go in before start();
    // the agent list follows once the server runs.
    void SetUp() override
    {
        KTGSHubSuite::SetUp();
        ASSERT_TRUE(s_tunnelReady) << s_tunnel->log();
        ASSERT_TRUE(s_tunnel->setPairing(true));
        VLogger::sharedLogger()->setMemoryLogLines(20000);
        // The hub asks for connection reports every 30 s.
        ASSERT_TRUE(hub().script("register",
            dict(kv("body", dict(kv("status", num(0)), kv("machineuid", str("M-SRV")), kv("conninfo_timeout", num(30)))),
                kv("cookie", str("SESSION-B")))
                .get()));
        ASSERT_EQ(harness.configure(hub().url("/gw")), 0);
        harness.connection->connect();
        ASSERT_TRUE(runMainLoopUntil([&] { return harness.connection->isConnected(); }, 20));
        // Without the interval from the scripted answer the notifier would send nothing, and the
        // tests that wait for reports would only run into their time limits.
        ASSERT_TRUE(harness.connection->hasConninfoTimeout());

        // Made once and kept for the whole process, while the settings object on top of it is new
        // for each test. The two values below are therefore set again every time.
        static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
        settings = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(defaults.get()));
        settings->setIntForKey(1, kKTAgentAccessCodeMode);
        // The viewers below must answer with this very code.
        settings->setValueForKey(str("right-code"), kKTAgentAccessCode);
        server = newObject<KTAgentServer>();
        server->setSessionsForTesting(newObject<BrokeredSessions>());
        server->setKickstarterForTesting(newObject<BrokeredStarter>());
        server->setAppNapForTesting(appNap);
        // Time limits and the report timer follow this clock, which moves only when a test calls
        // advance(). Long waits such as 30 s or 120 s thus cost no real time.
        server->setHyperClockForTesting(clock);
        server->setHubConnectionForTesting(harness.connection);
        server->setSettings(settings, true, true);
        server->start();
        VSmartPtr<VMutableDictionary> agent = VMutableDictionary::dictionary();
        // Ties the agent to the session that BrokeredSession describes; both identifiers have to
        // be changed together.
        agent->setObjectForKey(str("cgssid_256"), VSTR("systemSessionID"));
        agent->setObjectForKey(str("alice"), VSTR("user"));
        agent->setObjectForKey(str(m_agentSocket.url()), VSTR("ep1"));
        agent->setObjectForKey(VNumber::numberWithInt(0), VSTR("uid"));
        server->setSessionAgents(VMutableDictionary::dictionaryWithObject(agent, VNumber::numberWithInt(1)));
    }

    void TearDown() override
    {
        // An ASSERT in SetUp() may have returned before the server was made, and TearDown() still
        // runs then.
        if (server)
            server->stop();
        EXPECT_TRUE(s_tunnel->close(-1));
        // The condition is never true, so this simply runs the main loop for 0.05 s and lets work
        // already posted there finish before the server is released.
        runMainLoopUntil([] { return false; }, 0.05);
        // The fixture's reference has to go before the live objects are counted. The test's own
        // local references are gone by now, as its body has returned.
        server = nullptr;
        // Nothing of the set-ups or the reports outlives the server.
        EXPECT_TRUE(runMainLoopUntil([] {
            return VObject::liveObjectCount("KTHyperConnection") == 0
                && VObject::liveObjectCount("KTAgentConnNotifier") == 0
                && VObject::liveObjectCount("KTAgentServer") == 0;
        }));
    }

    // Runs the code on the agent server's loop and waits for it.
    void onServerLoop(std::function<void()> function)
    {
        VSmartPtr<VRunLoop> loop = server->runLoop();
        // A failed assertion leaves only this helper, not the test. The closure is then not run
        // and the caller goes on with its initial values, such as "done" still false.
        ASSERT_TRUE(loop);
        // Waiting for the closure is what lets callers capture their local variables by reference
        // and read the results right after the call.
        loop->performSelector(VTestTask::closure(std::move(function)), true);
    }

    std::vector<VSmartPtr<VDictionary>> reports() { return hub().requestsFor("connection_state"); }

    // Seen from the server: the target is the viewer and "M-SRV" is the machine identifier the hub
    // gave at registration. The "email" comes back as "userID" in the connection report.
    static VSmartPtr<KTPServerParams> brokeredParams()
    {
        VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
        params->setTargetMachineID(str("VIEWER-1"));
        params->setOwnMachineID(str("M-SRV"));
        params->setUserInfo(dict(kv("machineuid", str("VIEWER-1")), kv("email", str("v@example.invalid"))));
        return params;
    }

    KTGSHarness harness;
    VSmartPtr<KTManualClock> clock = newObject<KTManualClock>();
    VSmartPtr<CountedAppNap> appNap = newObject<CountedAppNap>();
    VSmartPtr<KTAgentSettings> settings;
    KTTestAgentSocket m_agentSocket { "kt-brokered-agent.sock" };
    VSmartPtr<KTAgentServer> server;

    static inline std::unique_ptr<std::string> s_tunnelFolder;
    static inline std::unique_ptr<VTestTunnelService> s_tunnel;
    static inline bool s_tunnelReady = false;
};

// Follows one viewer through its whole life: the set-up over the tunnel, authentication, the first
// report, the repeat after 30 s, the local disconnect and the final empty list. Each stage needs
// the state left by the one before, so most checks are ASSERTs that stop the test.
TEST_F(KTAgentServerBrokeredTest, ATunnelViewerIsReportedToTheHubUntilItLeaves)
{
    VSmartPtr<VArray> tunnels = tunnelList({ { "tcp://127.0.0.1:" + std::to_string(s_tunnel->tcpPort()) } });
    server->connectTunnel(str("tok-brokered"), tunnels, harness.connection->sessionID(), brokeredParams());
    EXPECT_EQ(appNap->begun.load(), 1);

    // The viewer's computer meets the set-up and asks for the relay.
    TunnelViewer relay(s_tunnel->tcpPort());
    ASSERT_GE(relay.descriptor(), 0);
    VSmartPtr<VMutableDictionary> info = tunnelMessage("request", "clientinfo");
    // The token must equal the one given to connectTunnel(). The two machine identifiers are the
    // mirror image of brokeredParams(): here the viewer is the own machine and the server the
    // target.
    info->setObjectForKey(str("tok-brokered"), VSTR("token"));
    info->setObjectForKey(str("VIEWER-1"), VSTR("machineuid"));
    info->setObjectForKey(str("M-SRV"), VSTR("targetmachineuid"));
    info->setObjectForKey(str("1.1"), VSTR("hyperversion"));
    ASSERT_TRUE(relay.sendMessage(info.get()));
    ASSERT_TRUE(relay.readUntil("peerinfo"));
    ASSERT_TRUE(relay.sendMessage(tunnelMessage("request", "starttunnel").get()));
    // The last tunnel message on this socket. From here on it carries relayed bytes, so
    // readUntil() must not be called again.
    ASSERT_TRUE(relay.readUntil("starttunnel"));
    // Both conditions together show the handover: the set-up has left its list and a protocol
    // server has taken its place.
    ASSERT_TRUE(waitUntil([&] { return server->hubServers()->count() == 1 && server->hyperConnectionCount() == 0; }));
    EXPECT_EQ(loggedLines("hyper established Tunnel"), 1);
    VSmartPtr<KTPServer> protocolServer(vCast<KTPServer>(server->hubServers()->rawObjectAtIndex(0)));

    // The test viewer authenticates with the access code over the relay.
    Viewer viewer(relay.descriptor());
    ASSERT_TRUE(viewer.hello(1, 4, 0));
    // The record types alternate: 11 is answered by 12, 13 by 14 with the challenge, and 17 by 16
    // with the result. The viewer has to keep this order, since each answer is read before the
    // next record is sent.
    ASSERT_TRUE(viewer.sendRecord(11, Bytes { 1, 'e' }));
    Record record;
    ASSERT_TRUE(viewer.receiveRecord(&record));
    ASSERT_EQ(record.type, 12);
    ASSERT_TRUE(viewer.sendRecord(13, Bytes { 5 }));
    ASSERT_TRUE(viewer.receiveRecord(&record));
    ASSERT_EQ(record.type, 14);
    ViewerDH dh;
    ASSERT_TRUE(dh.readChallenge(record.body));
    const std::string code = "right-code";
    ASSERT_TRUE(viewer.sendRecord(17, dh.secondAnswer({}, Bytes(code.begin(), code.end()))));
    ASSERT_TRUE(viewer.receiveRecord(&record));
    ASSERT_EQ(record.type, 16);
    // The 70 bytes are split as 5 bytes of head, 64 bytes of token (offsets 5 to 68) and one last
    // byte that is not looked at.
    ASSERT_EQ(record.body.size(), 70u);
    ASSERT_EQ(hexOf(Bytes(record.body.begin(), record.body.begin() + 5)), "0000000001");
    // Kept as 128 hex digits, because the identifier is computed below from the data these digits
    // decode to.
    std::string token = hexOf(Bytes(record.body.begin() + 5, record.body.begin() + 69));

    // Its first channel wants the console's agent (which the test leaves
    // unreached): the session record is made and reported at once.
    server->onStartUserAgentRequest(protocolServer, protocolServer->credentials(), nullptr);
    ASSERT_TRUE(runMainLoopUntil([&] { return reports().size() >= 1; }, 20));
    VSmartPtr<VDictionary> body = reports().back()->dictionaryForKey(VSTR("body"));
    ASSERT_TRUE(body);
    VSmartPtr<VArray> connections = body->objectForKeyAsArray(VSTR("connections"));
    ASSERT_TRUE(connections);
    ASSERT_EQ(connections->count(), 1);
    VDictionary* entry = vCast<VDictionary>(connections->rawObjectAtIndex(0));
    ASSERT_TRUE(entry);
    // The hub sees the session's identifier, never the token itself.
    EXPECT_EQ(textOf(entry->objectForKey(VSTR("sessionID")).get()),
        textOf(KTAgentServerSessionInfo::identifierForToken(
            VData::dataWithHexString(VString::stringWithUTF8String(token.c_str())).get()).get()));
    EXPECT_TRUE(entry->boolForKey(VSTR("isActive")));
    // The report carries the elapsed time in place of the moment of authentication.
    EXPECT_FALSE(entry->objectForKey(VSTR("authTS")));
    VSmartPtr<VNumber> duration = entry->objectForKeyAsNumber(VSTR("durationNew"));
    ASSERT_TRUE(duration);
    EXPECT_TRUE(duration->isInteger());
    // Only the sign is checked here; ReportsCarryTheCurrentConnectionsDuration checks an exact
    // value on a fixed time.
    EXPECT_GE(duration->longLongValue(), 0);
    EXPECT_EQ(textOf(entry->objectForKey(VSTR("userID")).get()), "v@example.invalid");
    EXPECT_EQ(textOf(entry->objectForKey(VSTR("machineuid")).get()), "VIEWER-1");
    EXPECT_EQ(textOf(entry->objectForKey(VSTR("systemSessionID")).get()), "cgssid_256");

    // Acknowledged: the same list again sends nothing; every 30 s the list
    // goes again.
    VSmartPtr<KTAgentConnNotifier> notifier = server->connNotifier();
    ASSERT_TRUE(notifier);
    // The hub having received the request does not mean that the server has handled the reply.
    // lastSent() is polled on the server's loop, and only when it holds the one entry can the
    // sends be counted reliably.
    auto acknowledged = [&] {
        bool done = false;
        onServerLoop([&] { done = notifier->lastSent()->count() == 1; });
        return done;
    };
    ASSERT_TRUE(runMainLoopUntil(acknowledged, 20));
    uint64_t sent = 0;
    // All of this runs in one closure on the server's loop, so no other work of that loop can
    // change the count between two readings. The checks rely on advance() firing due timers before
    // it returns.
    onServerLoop([&] {
        sent = notifier->sendCount();
        server->updateConnInfo();
        EXPECT_EQ(notifier->sendCount(), sent);
        EXPECT_TRUE(notifier->isTimerRunning());
        // 29.9 s is just short of the 30 s interval and must send nothing. Another 0.2 s makes
        // 30.1 s, which passes the interval once: exactly one more report, with the next not due
        // before 60 s.
        clock->advance(29.9);
        EXPECT_EQ(notifier->sendCount(), sent);
        clock->advance(0.2);
        EXPECT_EQ(notifier->sendCount(), sent + 1);
    });
    ASSERT_TRUE(runMainLoopUntil([&] { return reports().size() >= 2; }, 20));

    // The local user's "disconnect": the viewer hears -10135, the session
    // closes, the hub gets the empty list once more and the timer stops.
    protocolServer->setDelayedStopSecondsForTesting(0.01);
    // The action names the session by its identifier; the token does not.
    VSmartPtr<VString> identifier = entry->objectForKeyAsString(VSTR("sessionID"));
    // "chat" serves as a probe, since an unknown action is logged only after the session has been
    // found. The token finds no session and logs nothing; the identifier finds it and adds the one
    // line, without ending the session.
    server->sessionAction(str(token), str("chat"), nullptr);
    EXPECT_EQ(loggedLines("unknown session action: chat."), 0);
    server->sessionAction(identifier, str("chat"), nullptr);
    EXPECT_EQ(loggedLines("unknown session action: chat."), 1);
    server->sessionAction(identifier, str("disconnect"), nullptr);
    bool sawError = false;
    // Other records may come before the error, so everything but type 101 is skipped. sawError
    // keeps the two failures apart: a wrong code fails inside the loop, no error record at all
    // fails after it.
    while (viewer.receiveRecord(&record, 10)) {
        if (record.type != 101)
            continue;
        int64_t error = 0;
        std::string text;
        ASSERT_TRUE(Viewer::parseError(record.body, &error, &text));
        EXPECT_EQ(error, -10135);
        sawError = true;
        break;
    }
    EXPECT_TRUE(sawError);
    ASSERT_TRUE(runMainLoopUntil([&] { return server->hubServers()->count() == 0; }, 20));
    // Waits for a newest report whose "connections" is present and empty. A report without the
    // list does not count, which is why each step is checked for null.
    ASSERT_TRUE(runMainLoopUntil([&] {
        std::vector<VSmartPtr<VDictionary>> all = reports();
        VSmartPtr<VDictionary> last = all.empty() ? nullptr : all.back()->dictionaryForKey(VSTR("body"));
        VSmartPtr<VArray> list = last ? last->objectForKeyAsArray(VSTR("connections")) : nullptr;
        return list && list->count() == 0;
    }, 20));
    onServerLoop([&] { EXPECT_FALSE(notifier->isTimerRunning()); });
    EXPECT_EQ(server->sessionInfos()->count(), 0);
    // Pairs with the single begun activity checked at the start of the test.
    EXPECT_EQ(appNap->ended.load(), 1);
}

// A set-up whose every tunnel fails reaches the agent server as -10055; it
// leaves the list and App Nap ends while nothing else runs.
TEST_F(KTAgentServerBrokeredTest, AFailedSetUpLeavesTheList)
{
    // Finds a port on which nobody listens: binding to port 0 lets the system pick one,
    // getsockname() reads it back, and closing the socket frees it. A connection attempt there is
    // then refused at once, so the test need not wait for a time limit.
    int closed = 0;
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        closed = ntohs(address.sin_port);
        close(fd);
    }
    VSmartPtr<VArray> tunnels = tunnelList({ { "tcp://127.0.0.1:" + std::to_string(closed) } });
    server->connectTunnel(str("tok-fail"), tunnels, str("hub-session"), brokeredParams());
    // The activity begins with the request itself, before it is known whether the set-up will
    // succeed.
    EXPECT_EQ(appNap->begun.load(), 1);
    ASSERT_TRUE(waitUntil([&] { return server->hyperConnectionCount() == 0; }));
    EXPECT_EQ(loggedLines("hyper result -10055"), 1);
    EXPECT_EQ(appNap->ended.load(), 1);
    EXPECT_EQ(server->hubServers()->count(), 0);
}

} // namespace

namespace {

// The notifier alone on a loop of its own: "authTS" 100 at 160 s on its
// clock goes to the hub as "durationNew" 60 (read back by plistlib); a
// connection whose hub asked for no reports sends nothing and arms nothing.
TEST_F(KTAgentServerBrokeredTest, ReportsCarryTheCurrentConnectionsDuration)
{
    VTestLoopThread loop;
    VSmartPtr<KTManualClock> timers = newObject<KTManualClock>();
    VSmartPtr<KTAgentConnNotifier> notifier;
    VSmartPtr<KTGSConnection> connection = harness.connection;
    // The notifier is made, fed and later stopped on this loop only. runAndWait() returns after
    // the closure is done, so the captured locals are ready for the checks that follow.
    loop.runAndWait([&] {
        notifier = newObject<KTAgentConnNotifier>(loop.loop());
        // The time source counts microseconds, while "authTS" is in seconds: 160 * 1000000 stands
        // for 160 s, and 160 - 100 gives the 60 expected below.
        notifier->setClockForTesting(timers, [] { return int64_t(160) * 1000000; });
        notifier->setConnectionSourceForTesting([connection] { return connection; });
        VSmartPtr<VMutableArray> list = VMutableArray::array();
        list->addObject(dict(kv("sessionID", str("0a0b")), kv("authTS", num(100)),
            kv("isActive", VNumber::numberWithBool(true))));
        // Has no "authTS", so there is nothing to compute a duration from; the report must leave
        // "durationNew" out rather than send 0.
        list->addObject(dict(kv("sessionID", str("0c0d")), kv("isActive", VNumber::numberWithBool(false))));
        notifier->setConnections(list);
        // The timer runs because the harness's connection got an interval from the hub in SetUp().
        EXPECT_TRUE(notifier->isTimerRunning());
        // The time of the change stays in microseconds and is not rounded to seconds.
        EXPECT_EQ(notifier->lastChangeTime(), int64_t(160) * 1000000);
    });
    ASSERT_TRUE(runMainLoopUntil([&] { return reports().size() >= 1; }, 20));
    VSmartPtr<VDictionary> body = reports().back()->dictionaryForKey(VSTR("body"));
    VSmartPtr<VArray> connections = body ? body->objectForKeyAsArray(VSTR("connections")) : nullptr;
    ASSERT_TRUE(connections);
    ASSERT_EQ(connections->count(), 2);
    VDictionary* active = vCast<VDictionary>(connections->rawObjectAtIndex(0));
    VDictionary* gone = vCast<VDictionary>(connections->rawObjectAtIndex(1));
    ASSERT_TRUE(active && gone);
    EXPECT_EQ(active->integerForKey(VSTR("durationNew")), 60);
    EXPECT_FALSE(active->objectForKey(VSTR("authTS")));
    EXPECT_FALSE(gone->objectForKey(VSTR("durationNew")));
    EXPECT_EQ(textOf(gone->objectForKey(VSTR("sessionID")).get()), "0c0d");
    // Stopped on its own loop before the variable is given a second notifier below.
    loop.runAndWait([&] { notifier->stop(); });

    // This connection has never registered, so it holds no report interval. That is the one
    // difference that matters to the first half of the test.
    VSmartPtr<KTGSConnection> silent = newObject<KTGSConnection>();
    loop.runAndWait([&] {
        notifier = newObject<KTAgentConnNotifier>(loop.loop());
        notifier->setClockForTesting(timers, nullptr);
        notifier->setConnectionSourceForTesting([silent] { return silent; });
        notifier->setConnections(VArray::arrayWithObject(dict(kv("sessionID", str("0a"))).get()));
        EXPECT_FALSE(notifier->isTimerRunning());
        EXPECT_EQ(notifier->sendCount(), 0u);
        // Remembered all the same.
        EXPECT_EQ(notifier->connections()->count(), 1);
        // Stopped and released on the loop it belongs to. TearDown() also expects that no notifier
        // is left alive.
        notifier->stop();
        notifier = nullptr;
    });
}

// The set-up's own 120 s limit, on the test clock, reaches the agent server
// as -2.
TEST_F(KTAgentServerBrokeredTest, TheSetUpsTimeLimitFailsIt)
{
    // The tunnel service can be reached, but no viewer ever comes, so the set-up stays pending
    // until its time limit ends it.
    VSmartPtr<VArray> tunnels = tunnelList({ { "tcp://127.0.0.1:" + std::to_string(s_tunnel->tcpPort()) } });
    server->connectTunnel(str("tok-limit"), tunnels, str("hub-session"), brokeredParams());
    // The start was posted before this: the limits are armed.
    onServerLoop([&] { EXPECT_GT(clock->activeTimers(), 0); });
    // Still waiting at this point, which proves that the clock, and not an early failure, ends it.
    EXPECT_EQ(server->hyperConnectionCount(), 1u);
    // One jump of 121 s passes the 120 s limit. It is made on the server's loop, where the limits
    // were armed.
    onServerLoop([&] { clock->advance(121.0); });
    ASSERT_TRUE(waitUntil([&] { return server->hyperConnectionCount() == 0; }));
    EXPECT_EQ(loggedLines("hyper result -2"), 1);
}

// The protocol servers' lock requests reach the running server through the
// notification center.
TEST_F(KTAgentServerBrokeredTest, LockRequestsArriveAsNotifications)
{
    // Never started and without a connection; it is only the sender named under "ktpserver" in the
    // notification.
    VSmartPtr<KTPServer> asking = newObject<KTPServer>(nullptr, nullptr, nullptr, nullptr,
        newObject<KTPServerParams>(), KTPServer::kModeService);
    VSmartPtr<VMutableDictionary> info = VMutableDictionary::dictionary();
    info->setObjectForKey(asking, VSTR("ktpserver"));
    // Once its thread has started, the server observes.
    ASSERT_TRUE(waitUntil([&] {
        // Posted again on each try, because a notification sent before the server observes is
        // lost. Several may therefore be answered, hence "at least 1" and not an exact count.
        VNotificationCenter::defaultCenter()->postNotificationName(VSTR("unlockScreen"), nullptr, info);
        return loggedLines("screen is not locked") >= 1;
    }));
    server->stop();
    // Counted only after stop(), so that every earlier post is included; the one below must then
    // add nothing. TearDown() calls stop() again, so the server has to bear a second call.
    int64_t seen = loggedLines("screen is not locked");
    VNotificationCenter::defaultCenter()->postNotificationName(VSTR("unlockScreen"), nullptr, info);
    EXPECT_EQ(loggedLines("screen is not locked"), seen);
}

} // namespace

namespace {

// Keeps the newest list of remote clients. The signal may arrive on another thread than the
// test's, so both methods take the lock; clients() hands out a counted reference, which keeps a
// list alive even when a newer one replaces it.
class ClientsRecorder : public VObject {
    V_OBJECT(ClientsRecorder, VObject)
public:
    void onClients(VSmartPtr<KTAgentServer>, VSmartPtr<VArray> clients)
    {
        std::lock_guard<std::mutex> locker(mutex);
        last = clients;
    }
    VSmartPtr<VArray> clients()
    {
        std::lock_guard<std::mutex> locker(mutex);
        return last;
    }
    std::mutex mutex;
    VSmartPtr<VArray> last;
};

// A brokered viewer relayed to the local VNC service: its remote client
// names the service's type and offers no "disconnect".
TEST_F(KTAgentServerBrokeredTest, ARelayToTheVNCServiceShowsItsType)
{
    // A listening socket is all the VNC service this test needs. It never calls accept(): the
    // kernel completes connections into the backlog, which is enough for the server's connect to
    // succeed.
    int vnc = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(bind(vnc, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(vnc, 4), 0);
    socklen_t length = sizeof(address);
    getsockname(vnc, reinterpret_cast<sockaddr*>(&address), &length);
    // Port 0 was bound, so the system's choice has to be read back before the service can be
    // described to the server.
    int vncPort = ntohs(address.sin_port);
    VSmartPtr<VMutableArray> services = VMutableArray::array();
    services->addObject(newObject<KTAgentServiceDesc>(str("vnc"), vncPort, true));
    server->setLocalServices(services);
    VSmartPtr<ClientsRecorder> recorder = newObject<ClientsRecorder>();
    // Registered before the tunnel is requested, so that no change of the list is missed. The
    // recorder is passed as a plain pointer, and the test removes it again before it ends.
    server->remoteClientsChanged.addMemberListener(recorder.get(), &ClientsRecorder::onClients);

    VSmartPtr<VArray> tunnels = tunnelList({ { "tcp://127.0.0.1:" + std::to_string(s_tunnel->tcpPort()) } });
    server->connectTunnel(str("tok-vnc"), tunnels, str("hub-session"), brokeredParams());
    TunnelViewer relay(s_tunnel->tcpPort());
    VSmartPtr<VMutableDictionary> info = tunnelMessage("request", "clientinfo");
    info->setObjectForKey(str("tok-vnc"), VSTR("token"));
    info->setObjectForKey(str("VIEWER-1"), VSTR("machineuid"));
    info->setObjectForKey(str("M-SRV"), VSTR("targetmachineuid"));
    info->setObjectForKey(str("1.1"), VSTR("hyperversion"));
    ASSERT_TRUE(relay.sendMessage(info.get()));
    ASSERT_TRUE(relay.readUntil("peerinfo"));
    ASSERT_TRUE(relay.sendMessage(tunnelMessage("request", "starttunnel").get()));
    ASSERT_TRUE(relay.readUntil("starttunnel"));
    ASSERT_TRUE(waitUntil([&] { return server->hubServers()->count() == 1; }));

    Viewer viewer(relay.descriptor());
    ASSERT_TRUE(viewer.hello(1, 4, 0));
    ASSERT_TRUE(viewer.sendRecord(11, Bytes { 1, 'e' }));
    Record record;
    ASSERT_TRUE(viewer.receiveRecord(&record));
    ASSERT_TRUE(viewer.sendRecord(13, Bytes { 5 }));
    ASSERT_TRUE(viewer.receiveRecord(&record));
    ViewerDH dh;
    ASSERT_TRUE(dh.readChallenge(record.body));
    const std::string code = "right-code";
    ASSERT_TRUE(viewer.sendRecord(17, dh.secondAnswer({}, Bytes(code.begin(), code.end()))));
    ASSERT_TRUE(viewer.receiveRecord(&record));
    ASSERT_EQ(record.type, 16);
    // The last two bytes are the port, low byte first: 40000 (0x9c40) goes out as 40 9c. It must
    // be the port of the service announced to the server above.
    ASSERT_TRUE(viewer.sendRecord(2, Bytes { 0, 1, uint8_t(vncPort), uint8_t(vncPort >> 8) }));
    ASSERT_TRUE(viewer.receiveRecord(&record));
    ASSERT_EQ(record.type, 3);
    EXPECT_EQ(hexOf(record.body), "0000000000");
    // The list is published separately from the answer to the viewer, so it may come later than
    // the type 3 record.
    ASSERT_TRUE(waitUntil([&] {
        VSmartPtr<VArray> clients = recorder->clients();
        return clients && clients->count() == 1;
    }));
    VDictionary* client = vCast<VDictionary>(recorder->clients()->rawObjectAtIndex(0));
    ASSERT_TRUE(client);
    EXPECT_EQ(textOf(client->objectForKey(VSTR("serviceType")).get()), "vnc");
    EXPECT_EQ(client->integerForKey(VSTR("oldSessionsDuration")), 0);
    VSmartPtr<VArray> actions = client->objectForKeyAsArray(VSTR("availableActions"));
    ASSERT_TRUE(actions);
    EXPECT_EQ(actions->count(), 0);
    server->remoteClientsChanged.removeTarget(recorder.get());
    close(vnc);
}

} // namespace

namespace {

// The offered lists of the brokered policy, each through a set-up of its own
// on the stand-in tunnel service, read by the test viewer byte for byte.
TEST_F(KTAgentServerBrokeredTest, TheBrokeredPolicyRowsThroughTheTunnel)
{
    // Only the trusted flag varies; the machine identifier is the one that each row also sets as
    // the target.
    auto trusted = [](bool value) {
        return dict(kv("machineuid", str("VIEWER-1")), kv("trusted", VNumber::numberWithBool(value)));
    };
    // Each row gives the inputs of the policy and the offered list as hex. The second and third
    // rows differ in the trusted flag alone, so the difference between their lists comes from that
    // flag. The last row leaves the user info out entirely, which is not the same as "not
    // trusted".
    struct Row {
        const char* what;
        VSmartPtr<VDictionary> userInfo;
        bool withoutAuth;
        int32_t codeMode;
        bool askAllowed;
        const char* list;
    } rows[] = {
        { "trusted, entry without auth", trusted(true), true, 1, true, "06060009" },
        { "trusted, must authenticate", trusted(true), false, 1, true, "0a0605020309" },
        { "not trusted", trusted(false), false, 1, true, "0805020309" },
        { "not trusted, code off, no asking", trusted(false), false, 2, false, "0209" },
        { "no user info", nullptr, false, 1, true, "040509" },
    };
    int index = 0;
    for (const Row& row : rows) {
        // Adds the row's description to any failure inside the loop, where the line number alone
        // would not tell the rows apart.
        SCOPED_TRACE(row.what);
        // Each row starts from a copy of the fixture's settings, so that changes of an earlier row
        // do not carry over.
        VSmartPtr<KTAgentSettings> changed = settings->copySettings();
        changed->setValueForKey(VNumber::numberWithBool(row.withoutAuth), kKTAgentKey_allow_trusted_without_auth);
        changed->setValueForKey(VNumber::numberWithBool(row.askAllowed), kKTAgentKey_allow_ask_for_zira_or_ft);
        changed->setIntForKey(row.codeMode, kKTAgentAccessCodeMode);
        server->setSettings(changed, true, true);
        // "tok-row-0" to "tok-row-4": a token of its own keeps a row's viewer from meeting the
        // set-up of another row.
        std::string token = "tok-row-" + std::to_string(index++);
        VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
        params->setTargetMachineID(str("VIEWER-1"));
        if (row.userInfo)
            params->setUserInfo(row.userInfo);
        VSmartPtr<VArray> tunnels = tunnelList({ { "tcp://127.0.0.1:" + std::to_string(s_tunnel->tcpPort()) } });
        // The viewer of the row before has gone.
        ASSERT_TRUE(waitUntil([&] { return server->hubServers()->count() == 0; }));
        server->connectTunnel(str(token), tunnels, str("hub-session"), params);
        // Closed at the end of each pass by its destructor. That makes the server drop the viewer,
        // which the wait at the start of the next row depends on.
        TunnelViewer relay(s_tunnel->tcpPort());
        VSmartPtr<VMutableDictionary> info = tunnelMessage("request", "clientinfo");
        info->setObjectForKey(str(token), VSTR("token"));
        info->setObjectForKey(str("VIEWER-1"), VSTR("machineuid"));
        info->setObjectForKey(str("M-SRV"), VSTR("targetmachineuid"));
        info->setObjectForKey(str("1.1"), VSTR("hyperversion"));
        ASSERT_TRUE(relay.sendMessage(info.get()));
        ASSERT_TRUE(relay.readUntil("peerinfo"));
        ASSERT_TRUE(relay.sendMessage(tunnelMessage("request", "starttunnel").get()));
        ASSERT_TRUE(relay.readUntil("starttunnel"));
        ASSERT_TRUE(waitUntil([&] { return server->hubServers()->count() == 1; }));
        Viewer viewer(relay.descriptor());
        ASSERT_TRUE(viewer.hello(1, 4, 0));
        ASSERT_TRUE(viewer.sendRecord(11, Bytes { 1, 'e' }));
        Record record;
        ASSERT_TRUE(viewer.receiveRecord(&record));
        ASSERT_EQ(record.type, 12);
        // The row ends with the offered list; the viewer leaves without choosing or
        // authenticating, since only the offer depends on the policy tested here.
        EXPECT_EQ(hexOf(record.body), row.list);
    }
}

} // namespace
