/*
 * Drives a KTAgentServer through access-code logins, reconnects by token, screen locks and tunnel
 * set-ups, with fakes for the system sessions, the screen locker and the agent starter. The
 * fixture builds the server on a hand-moved clock in microseconds, which its protocol servers
 * share, so expiry is tested by adding to one field instead of waiting. Answers and lock requests
 * come back as events that a listener object stores, and other effects are read from session
 * records, dictionaries, fake counters or the logger's in-memory lines. A test makes a viewer, has
 * it authenticated and its record created, then ends it with a result code and looks at what
 * remains. One further test needs no server and checks how settings become port lists and flags.
 */
#include "service/server/KTAgentServer.h"
#include "service/server/test/KTTestAgentSocket.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentServiceDesc.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/base/VNotification.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VLogger.h"
#include "host/CoreGraphics/fake/VHostCGDisplayCaptureFake.h"
#include "service/hyper/KTHyperSettings.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <string>
#include <vector>

namespace {

VSmartPtr<VString> str(const std::string& value)
{
    return VString::stringWithUTF8String(value.c_str());
}

// Turns a null, a non-string object or a string without UTF-8 text into "(null)", so a missing
// dictionary entry shows up as a failed comparison and not as a crash.
std::string text(const VObject* object)
{
    const VString* string = vCast<VString>(object);
    return string && string->UTF8String() ? string->UTF8String() : "(null)";
}

// Counts lines, not occurrences: a line that holds the wanted text twice adds one. The match is a
// plain substring of whatever the shared logger still holds, so a wanted text must be specific
// enough not to hit unrelated lines.
int64_t logLines(const char* wanted)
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

// A session whose answers are fixed at construction. The loginWindow argument comes back as
// isRoot(), which is how a test puts the login window on the console.
class RecordSession : public VSystemSession {
    V_OBJECT(RecordSession, VSystemSession)
public:
    RecordSession(const char* id, const char* user, bool console, bool loginWindow)
        : m_id(str(id))
        , m_user(str(user))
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
    // Ignores case, so "Alice" owns the session of "alice"; the domain and the flag play no part,
    // and a null user owns nothing.
    bool isOwnedByUser(const VSmartPtr<VString>& user, const VSmartPtr<VString>&, bool) override
    {
        return user && strcasecmp(m_user->UTF8String(), user->UTF8String()) == 0;
    }
    int32_t sessionFlags() const override { return 0; }

private:
    VSmartPtr<VString> m_id;
    VSmartPtr<VString> m_user;
    bool m_console;
    bool m_root;
};

// Serves sessions from a public list. Tests replace the list's contents in place, and the server
// sees the change because it keeps using this same object.
class RecordSessions : public VSystemSessionsManager {
    V_OBJECT(RecordSessions, VSystemSessionsManager)
public:
    void startTracking() override { }
    void stopTracking() override { }
    // Creating a login session fails with -1 and leaves the output pointer untouched.
    VResult createLoginSession(const VSmartPtr<VString>&, const VSmartPtr<VString>&, const VSmartPtr<VString>&,
        VSmartPtr<VString>*) override
    {
        return -1;
    }
    VSmartPtr<VSystemSession> sessionWithID(const VSmartPtr<VString>& id) override
    {
        for (auto& session : list)
            if (session->sessionID()->isEqual(id.get()))
                return session;
        return nullptr;
    }
    VSmartPtr<VSystemSession> currentSession() override { return consoleSession(); }
    // Builds a new array on each call, so an array handed out earlier does not follow later
    // changes to the list.
    VSmartPtr<VArray> sessions() override
    {
        VSmartPtr<VMutableArray> array = VMutableArray::array();
        for (auto& session : list)
            array->addObject(session.get());
        return array;
    }
    VSmartPtr<VArray> userSessions() override { return sessions(); }
    // The first console session in list order wins; with none the result is null, and
    // currentSession() is then null too.
    VSmartPtr<VSystemSession> consoleSession() override
    {
        for (auto& session : list)
            if (session->isConsole())
                return session;
        return nullptr;
    }
    bool isSessionLoggingOut(const VSmartPtr<VString>&) override { return false; }
    std::vector<VSmartPtr<VSystemSession>> list;
};

// Keeps the lock state in plain fields, so a test can count calls, read the last message, or set
// shown directly to pretend that a lock is already up.
class RecordLocker : public VScreenLocker {
    V_OBJECT(RecordLocker, VScreenLocker)
public:
    VResult lockScreen(const VSmartPtr<VString>& message, VSystemSession* session) override
    {
        ++locks;
        lastMessage = text(message.get());
        // A null session clears the remembered identifier, while unlockScreen() leaves it and the
        // message as they were.
        lockedSession = session ? session->sessionID() : nullptr;
        // The screen counts as locked whatever lockResult says; the result affects only the return
        // value.
        shown = true;
        return lockResult;
    }
    VResult unlockScreen() override
    {
        ++unlocks;
        shown = false;
        return 0;
    }
    bool isScreenLocked() override { return shown; }
    int32_t lockState() override { return shown ? 1 : 0; }
    VSmartPtr<VString> lockedSessionID() override { return lockedSession; }
    int locks = 0;
    int unlocks = 0;
    bool shown = false;
    int32_t lockResult = 0;
    std::string lastMessage;
    VSmartPtr<VString> lockedSession;
};

// Reports success without launching anything, so the agent available to the tests is the one that
// SetUp registers by hand.
class RecordStarter : public KTAgentKickstarter {
    V_OBJECT(RecordStarter, KTAgentKickstarter)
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

// Receives the server's events and stores them for later checks. Verdicts are kept in order of
// arrival, which lastVerdict() depends on.
class Verdicts : public VObject {
    V_OBJECT(Verdicts, VObject)
public:
    // The raw pointer serves as an identity and holds no reference. It stays unambiguous because
    // the fixture keeps its viewers alive, so no later viewer can reuse an address.
    void answered(VSmartPtr<KTPServer> server, int32_t code) { entries.emplace_back(server.get(), code); }
    void clients(VSmartPtr<KTAgentServer>, VSmartPtr<VArray> list) { lastClients = list; }
    void lockRequested(VSmartPtr<KTAgentServer>, VSmartPtr<VString> sessionID)
    {
        lockedSessions.push_back(text(sessionID.get()));
    }
    std::vector<std::pair<KTPServer*, int32_t>> entries;
    VSmartPtr<VArray> lastClients;
    std::vector<std::string> lockedSessions;
};

class KTAgentServerRecordsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // logLines() reads these in-memory lines, so this has to come before anything whose
        // logging a test counts.
        VLogger::sharedLogger()->setMemoryLogLines(4000);
        // One defaults agent is shared by the tests of this fixture, while the settings object on
        // top of it is new for each test.
        static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
        settings = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(defaults.get()));
        settings->setIntForKey(1, kKTAgentAccessCodeMode);
        settings->setValueForKey(str("right-code"), kKTAgentAccessCode);
        // Seconds, against a clock in microseconds: a dropped session may come back until 60000000
        // ticks after its disconnect.
        settings->setIntForKey(60, kKTAgentKey_zira_session_reconnect_timeout);
        sessions = newObject<RecordSessions>();
        sessions->list = { newObject<RecordSession>("cgssid_256", "alice", true, false) };
        locker = newObject<RecordLocker>();
        server = newObject<KTAgentServer>();
        // The lambda reads the field on each call, so adding to now moves the server's time at
        // once.
        server->setClockForTesting([this] { return now; });
        server->setSessionsForTesting(sessions);
        server->setScreenLockerForTesting(locker);
        server->setKickstarterForTesting(newObject<RecordStarter>());
        // Applied after the clock, the sessions, the locker and the starter are set, so anything
        // the settings lead the server to consult is already the test's own.
        apply();
        server->authAnswered.addMemberListener(verdicts.get(), &Verdicts::answered);
        server->remoteClientsChanged.addMemberListener(verdicts.get(), &Verdicts::clients);
        server->lockWorkstationRequested.addMemberListener(verdicts.get(), &Verdicts::lockRequested);
        // The console's agent has checked in.
        VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
        // The identifier and the user must agree with the session put in the list above, since
        // this entry is what ties the test socket to the console session.
        entry->setObjectForKey(str("cgssid_256"), VSTR("systemSessionID"));
        entry->setObjectForKey(str("alice"), VSTR("user"));
        entry->setObjectForKey(str(m_agentSocket.url()), VSTR("ep1"));
        entry->setObjectForKey(VNumber::numberWithInt(0), VSTR("uid"));
        server->setSessionAgents(VMutableDictionary::dictionaryWithObject(entry, VNumber::numberWithInt(1)));
    }

    // The listeners go first because verdicts is declared after server and is therefore destroyed
    // before it; the events must not be left pointing at a dead target.
    void TearDown() override
    {
        server->authAnswered.removeTarget(verdicts.get());
        server->remoteClientsChanged.removeTarget(verdicts.get());
        server->lockWorkstationRequested.removeTarget(verdicts.get());
        // Captures are set through static calls and outlast the fixture, so they are released here
        // as well, in case a failed ASSERT left a test before its own release.
        VHostCGDisplayCaptureFake::releaseAll();
    }

    // Hands the settings over again; tests call this after changing a key so that the running
    // server takes up the new value.
    void apply() { server->setSettings(settings, true, false); }

    // A protocol server on the test's clock, with its party and user info.
    VSmartPtr<KTPServer> viewer(const char* email = "a@example.invalid", int32_t intent = 'e')
    {
        // The party identifier is given twice, as the target machine and as "machineuid" in the
        // user info. A null email leaves that key out altogether.
        VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
        params->setTargetMachineID(str("VIEWER-UID"));
        VSmartPtr<VMutableDictionary> info = VMutableDictionary::dictionary();
        info->setObjectForKey(str("VIEWER-UID"), VSTR("machineuid"));
        if (email)
            info->setObjectForKey(str(email), VSTR("email"));
        params->setUserInfo(info);
        // Must come before the protocol server is constructed, because the parameters carrying the
        // access code are passed to its constructor.
        server->applyAccessCode(params);
        VSmartPtr<KTPServer> made = newObject<KTPServer>(nullptr, nullptr, nullptr, nullptr, params,
            KTPServer::kModeService);
        made->setClockForTesting([this] { return now; });
        made->setIntentForTesting(intent);
        // Puts the viewer on the console session of the fixture; a test that wants it elsewhere
        // calls this again with false.
        made->setSessionInfo(str("cgssid_256"), nullptr, true);
        // Holds a reference until the fixture ends, so the raw pointers stored with the verdicts
        // stay valid and unique.
        kept.push_back(made);
        return made;
    }

    // Type 5 carries the access code as its secret, and it must equal the code stored in SetUp.
    // The tests use type 9 for a session token and type 6 for a login name.
    static VSmartPtr<KTPServerAuthCredentials> codeCredentials()
    {
        VSmartPtr<KTPServerAuthCredentials> made = newObject<KTPServerAuthCredentials>(5, 'e');
        made->setSecret(str("right-code"));
        return made;
    }

    // The viewer presents the code and its agent is found: the record is made.
    void connect(const VSmartPtr<KTPServer>& made, const VSmartPtr<KTPServerAuthCredentials>& credentials)
    {
        // The verdict is read right after this call, so the helper depends on the answer event
        // being raised before onAuthRequest returns.
        server->onAuthRequest(made, credentials);
        // What the protocol server records when it grants the viewer.
        if (lastVerdict(made.get()) == 0) {
            // Set by hand since no real protocol exchange takes place; without it the viewer has
            // no remote client dictionary.
            made->setAuthenticatedForTesting(true);
            made->setAuthenticationTimeForTesting(now);
        }
        // Runs whatever the verdict was, so a test that relies on the record should check the
        // verdict or the record itself.
        server->onStartUserAgentRequest(made, credentials, nullptr);
    }

    // Scans all answers and keeps the last one for this server. The starting value 1 means no
    // answer came, which differs from 0 for granted and from the -2 the tests expect for a refused
    // token.
    int32_t lastVerdict(KTPServer* made)
    {
        int32_t code = 1;
        for (auto& entry : verdicts->entries)
            if (entry.first == made)
                code = entry.second;
        return code;
    }

    // Builds the request as the server receives it: the asking protocol server under "ktpserver"
    // and the text for the locker under "message".
    VSmartPtr<VNotification> lockNote(const VSmartPtr<KTPServer>& made)
    {
        VSmartPtr<VMutableDictionary> info = VMutableDictionary::dictionary();
        info->setObjectForKey(made, VSTR("ktpserver"));
        info->setObjectForKey(str("Away"), VSTR("message"));
        return VNotification::notificationWithName(VSTR("lockScreen"), nullptr, info);
    }

    // Microseconds, so the tests begin at second 5000. Declared ahead of server and kept, it is
    // destroyed after them, and their clock lambdas refer to it.
    int64_t now = 5000000000;
    VSmartPtr<KTAgentSettings> settings;
    VSmartPtr<RecordSessions> sessions;
    VSmartPtr<RecordLocker> locker;
    KTTestAgentSocket m_agentSocket { "kt-records-agent.sock" };
    VSmartPtr<KTAgentServer> server;
    VSmartPtr<Verdicts> verdicts = newObject<Verdicts>();
    std::vector<VSmartPtr<KTPServer>> kept;
};

TEST(KTAgentServerHyperSettings, PortListsAndFlagsFromTheSettings)
{
    static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
    // Whole values become integer numbers and the rest doubles, so 1.5 reaches the settings as a
    // real fraction and is not cut to 1 beforehand.
    auto numbers = [](std::vector<double> values) {
        VSmartPtr<VMutableArray> list = VMutableArray::array();
        for (double value : values)
            list->addObject(value == int64_t(value) ? VNumber::numberWithLongLong(int64_t(value))
                                                    : VNumber::numberWithDouble(value));
        return list;
    };
    // The default range includes both ends: 10019 - 9997 + 1 = 23 ports.
    std::vector<int64_t> range;
    for (int64_t port = 9997; port <= 10019; ++port)
        range.push_back(port);
    struct Case {
        const char* what;
        VSmartPtr<VArray> udp;
        std::vector<int64_t> udpPorts;
        bool udpFromSettings;
    } cases[] = {
        { "none", nullptr, range, false },
        { "two", numbers({ 5000, 5001 }), { 5000, 5001 }, true },
        // No element is cut to 16 bits: 70000 would bind 4464.
        { "out of range", numbers({ 70000, 0, -1, 1.5, 65535, 1 }), { 65535, 1 }, true },
        { "empty", VArray::array(), {}, true },
    };
    for (const Case& item : cases) {
        VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(defaults.get()));
        if (item.udp)
            settings->setValueForKey(item.udp, kKTAgentKey_listen_udp_ports);
        // The parameters may be null here. An unset key gives the default range, whereas an empty
        // list is a choice of its own: no ports, with the flag saying they came from the settings.
        VSmartPtr<KTHyperSettings> options = KTAgentServer::hyperSettings(settings.get(), nullptr);
        // Whole numbers from 1 to 65535 survive in their given order. The out-of-range case holds
        // both ends, 65535 and 1, and loses 70000, 0, -1 and 1.5.
        EXPECT_EQ(options->udpPorts, item.udpPorts) << item.what;
        EXPECT_EQ(options->udpPortsFromSettings, item.udpFromSettings) << item.what;
        // The TCP list keeps its default: 23 ports, 10020 not among them.
        EXPECT_EQ(options->tcpPorts, range) << item.what;
        EXPECT_FALSE(options->tcpPortsFromSettings) << item.what;
        EXPECT_TRUE(options->udpEnabled && options->localTCPEnabled) << item.what;
        EXPECT_TRUE(options->tcpTunnelsAllowed && options->webSocketTunnelsAllowed) << item.what;
    }
    EXPECT_EQ(range.size(), 23u);

    VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(defaults.get()));
    // The second half turns every switch the other way: both transports off, a TCP list of one
    // port that replaces the whole default range, an extra candidate, and a key with its method
    // taken from the parameters.
    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_disable_udp);
    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_disable_local_tcp);
    settings->setValueForKey(numbers({ 5000 }), kKTAgentKey_listen_tcp_ports);
    VSmartPtr<VMutableArray> extra = VMutableArray::arrayWithObject(str("tcp://192.0.2.4:7000").get());
    settings->setValueForKey(extra, kKTAgentKey_additional_candidates);
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    params->setKey(VData::dataWithBytes("0123456789abcdef", 16));
    params->setCryptMethod(str("aes"));
    VSmartPtr<KTHyperSettings> options = KTAgentServer::hyperSettings(settings.get(), params.get());
    EXPECT_FALSE(options->udpEnabled);
    EXPECT_FALSE(options->localTCPEnabled);
    EXPECT_EQ(options->tcpPorts, std::vector<int64_t> { 5000 });
    EXPECT_TRUE(options->tcpPortsFromSettings);
    ASSERT_TRUE(options->additionalCandidates);
    EXPECT_EQ(text(options->additionalCandidates->rawObjectAtIndex(0)), "tcp://192.0.2.4:7000");
    EXPECT_EQ(options->cryptKey->length(), 16u);
    EXPECT_EQ(text(options->cryptMethod.get()), "aes");
}

// A session that drops with an error and comes back with its token in time
// keeps its earlier duration and its first credentials; the old record goes
// at the first tick more than 60 s after the disconnect.
TEST_F(KTAgentServerRecordsTest, ADroppedSessionComesBackWithItsToken)
{
    VSmartPtr<KTPServer> first = viewer();
    // Kept in a variable because the test later checks that the resumed record points to this very
    // object.
    VSmartPtr<KTPServerAuthCredentials> original = codeCredentials();
    connect(first, original);
    ASSERT_EQ(lastVerdict(first.get()), 0);
    VSmartPtr<KTAgentServerSessionInfo> record = server->sessionInfoForServer(first.get());
    ASSERT_TRUE(record);
    EXPECT_EQ(text(record->sessionID.get()), "cgssid_256");
    EXPECT_EQ(text(record->email.get()), "a@example.invalid");
    EXPECT_EQ(text(record->partyID.get()), "VIEWER-UID");
    EXPECT_TRUE(record->token->isEqual(first->sessionToken().get()));
    EXPECT_EQ(record->token->length(), 64u);

    // 100 seconds of connection, from second 5000 to 5100; the 60-second window for coming back
    // starts at the latter.
    now += 100000000;
    server->onProtocolServerFinished(first, -103);
    // After an error the record stays but lets go of its server, so from here it is found by its
    // token and no longer through the protocol server.
    EXPECT_FALSE(record->server);
    EXPECT_EQ(record->disconnectTime, now);
    EXPECT_EQ(record->duration, 100000000);
    EXPECT_EQ(logLines("disconnected, duration 100 sec"), 1);
    // The hub still sees it, as inactive.
    VSmartPtr<VDictionary> hub = server->hubSessionDictionary(record.get());
    EXPECT_FALSE(hub->boolForKey(VSTR("isActive")));
    // An inactive session shows no authentication time to the hub.
    EXPECT_FALSE(hub->objectForKey(VSTR("authTS")));
    // The hub sees the session's identifier, not the token that resumes it.
    EXPECT_EQ(text(hub->objectForKey(VSTR("sessionID")).get()),
        text(KTAgentServerSessionInfo::identifierForToken(first->sessionToken().get()).get()));
    EXPECT_EQ(text(hub->objectForKey(VSTR("sessionID")).get()).find(text(first->sessionToken()->hexString().get())),
        std::string::npos);

    // Second 5130, 30 seconds after the disconnect and well inside the window.
    now += 30000000;
    VSmartPtr<KTPServer> second = viewer();
    VSmartPtr<KTPServerAuthCredentials> token = newObject<KTPServerAuthCredentials>(9, 'e');
    token->setToken(first->sessionToken());
    server->onAuthRequest(second, token);
    EXPECT_EQ(lastVerdict(second.get()), 0);
    second->setAuthenticatedForTesting(true);
    second->setAuthenticationTimeForTesting(now);
    // onStartUserAgentRequest was not called for this server, so the token login alone must have
    // created the record.
    VSmartPtr<KTAgentServerSessionInfo> back = server->sessionInfoForServer(second.get());
    ASSERT_TRUE(back);
    // Compares pointers: the record carries the first login's credentials, not the token
    // credentials that resumed it.
    EXPECT_EQ(back->credentials.get(), original.get());
    EXPECT_EQ(back->duration, 100000000);
    EXPECT_EQ(text(back->sessionID.get()), "cgssid_256");
    VSmartPtr<VDictionary> client = server->sessionDictionary(second.get());
    ASSERT_TRUE(client);
    // The record counts microseconds and the client dictionary seconds: 100000000 becomes 100.
    EXPECT_EQ(client->integerForKey(VSTR("oldSessionsDuration")), 100);
    // Resuming adds a record and leaves the old one in place, which is why the old token still has
    // to expire separately.
    EXPECT_EQ(server->sessionInfos()->count(), 2);

    // The first record expires 60 s after its disconnect, not at 60 s.
    now += 30000000;
    // Now exactly 60 seconds after the disconnect, 5100 + 60 = 5160; the limit itself still counts
    // as in time.
    server->onSessionExpireTimer(nullptr, 0);
    EXPECT_EQ(server->sessionInfos()->count(), 2);
    // One microsecond more passes the limit, and only the first record goes, because the second
    // session is still connected.
    now += 1;
    server->onSessionExpireTimer(nullptr, 0);
    EXPECT_EQ(server->sessionInfos()->count(), 1);
    EXPECT_EQ(logLines("expired session info for token"), 1);
    EXPECT_FALSE(server->sessionInfoForToken(first->sessionToken().get()));

    // Expired: the token is unknown.
    server->onProtocolServerFinished(second, -103);
    // More than 60 seconds after the second disconnect. The expiry timer is not run here, so the
    // login itself has to turn the late token down.
    now += 61000001;
    VSmartPtr<KTPServer> late = viewer();
    VSmartPtr<KTPServerAuthCredentials> lateToken = newObject<KTPServerAuthCredentials>(9, 'e');
    lateToken->setToken(second->sessionToken());
    server->onAuthRequest(late, lateToken);
    EXPECT_EQ(lastVerdict(late.get()), -2);
    // Logs show no part of a token, only the first characters of the
    // identifier.
    EXPECT_EQ(logLines(text(first->sessionToken()->hexString().get()).substr(0, 8).c_str()), 0);
    // The whole identifier must not appear either; a shortened form of it in a line does not match
    // this search.
    EXPECT_EQ(logLines(text(KTAgentServerSessionInfo::identifierForToken(first->sessionToken().get()).get()).c_str()), 0);
}

TEST_F(KTAgentServerRecordsTest, AGracefulCloseRemovesTheRecordAtOnce)
{
    // Results 0 and the requested disconnect drop the record at once, while -103 is an error after
    // which the viewer may return, so its record must remain.
    for (int32_t result : { 0, int32_t(KTPServer::kErrorDisconnectRequested), -103 }) {
        VSmartPtr<KTPServer> made = viewer();
        connect(made, codeCredentials());
        ASSERT_TRUE(server->sessionInfoForServer(made.get())) << result;
        // Fetched before the end, since afterwards the token is the key by which a surviving
        // record can still be looked up.
        VSmartPtr<VData> token = made->sessionToken();
        server->onProtocolServerFinished(made, result);
        EXPECT_EQ(server->sessionInfoForToken(token.get()) != nullptr, result == -103) << result;
    }
}

// The remote client of an accepted viewer, its actions, and the local
// user's "disconnect" and "chat".
TEST_F(KTAgentServerRecordsTest, RemoteClientsAndSessionActions)
{
    VSmartPtr<KTPServer> made = viewer();
    connect(made, codeCredentials());
    now += 5000000;
    VSmartPtr<VDictionary> client = server->sessionDictionary(made.get());
    ASSERT_TRUE(client);
    // What the agents see cannot authenticate: the identifier is a digest
    // of the token, and a type-9 login with it is refused.
    std::string hex = text(client->objectForKey(VSTR("sessionID")).get());
    EXPECT_EQ(hex, text(KTAgentServerSessionInfo::identifierForToken(made->sessionToken().get()).get()));
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hex.find(text(made->sessionToken()->hexString().get()).substr(0, 16)), std::string::npos);
    {
        VSmartPtr<KTPServer> thief = viewer();
        VSmartPtr<KTPServerAuthCredentials> stolen = newObject<KTPServerAuthCredentials>(9, 'e');
        // Decodes the 64 hex digits to the 32 bytes of the digest and offers them as a token,
        // which is what someone who had seen only the identifier could send.
        stolen->setToken(VData::dataWithHexString(VString::stringWithUTF8String(hex.c_str())));
        server->onAuthRequest(thief, stolen);
        EXPECT_EQ(lastVerdict(thief.get()), -2);
    }
    EXPECT_EQ(text(client->objectForKey(VSTR("userID")).get()), "a@example.invalid");
    EXPECT_EQ(text(client->objectForKey(VSTR("name")).get()), "a@example.invalid");
    EXPECT_EQ(text(client->objectForKey(VSTR("machineuid")).get()), "VIEWER-UID");
    EXPECT_FALSE(client->objectForKey(VSTR("address")));
    EXPECT_EQ(text(client->objectForKey(VSTR("systemSessionID")).get()), "cgssid_256");
    // The clock moved on by 5 seconds after the login, so 5000 and not 5005 shows that this is the
    // time of authentication, in seconds.
    EXPECT_EQ(client->integerForKey(VSTR("connectTS")), 5000);
    EXPECT_EQ(text(client->objectForKey(VSTR("serviceType")).get()), "ktp");
    VSmartPtr<VArray> actions = client->objectForKeyAsArray(VSTR("availableActions"));
    ASSERT_TRUE(actions);
    ASSERT_EQ(actions->count(), 1);
    EXPECT_EQ(text(actions->rawObjectAtIndex(0)), "disconnect");
    // A trusted user of the access list may be chatted with.
    settings->setValueForKey(VMutableArray::arrayWithObject(str("a@example.invalid").get()), kKTAgentACL);
    // The changed access list takes effect through this call. "chat" then comes first in the
    // actions, so code that reads them must not expect "disconnect" at index 0.
    apply();
    actions = server->sessionDictionary(made.get())->objectForKeyAsArray(VSTR("availableActions"));
    ASSERT_EQ(actions->count(), 2);
    EXPECT_EQ(text(actions->rawObjectAtIndex(0)), "chat");
    // A file-transfer viewer.
    made->setIntentForTesting('f');
    EXPECT_EQ(text(server->sessionDictionary(made.get())->objectForKey(VSTR("serviceType")).get()), "ktp_ft");
    // Not yet authenticated: no remote client.
    EXPECT_FALSE(server->sessionDictionary(viewer().get()));

    // Actions on servers of the lists only; unknown ones log.
    server->sessionAction(str(hex), str("disconnect"), nullptr);
    // The identifier is right, yet nothing is found: this viewer was built by the fixture and
    // passed to the callbacks, without being put in the server's own lists.
    EXPECT_EQ(logLines("no server for session token."), 1);
    server->sessionAction(str("00"), str("chat"), nullptr);
    EXPECT_EQ(logLines("no server for session token."), 2);
}

// A viewer relayed to the local VNC service shows that service's type and
// offers no "disconnect".
TEST_F(KTAgentServerRecordsTest, ServiceTypeOfARelayByPort)
{
    // The service listens on 5900 while the party below ends in port 4000, and the record has no
    // server, so no service type is expected.
    VSmartPtr<VMutableArray> services = VMutableArray::array();
    services->addObject(newObject<KTAgentServiceDesc>(str("vnc"), 5900, true));
    server->setLocalServices(services);
    VSmartPtr<KTAgentServerSessionInfo> record = newObject<KTAgentServerSessionInfo>();
    // A fixed two-byte token makes the digest a constant, so the identifier can be compared with a
    // value computed outside this code.
    record->token = VData::dataWithBytes("\x01\x02", 2);
    record->partyID = str("tcp://192.0.2.9:4000");
    VSmartPtr<VDictionary> hub = server->hubSessionDictionary(record.get());
    // SHA-256 of "session identifier:" and the token, as openssl dgst
    // -sha256 gives it.
    EXPECT_EQ(text(hub->objectForKey(VSTR("sessionID")).get()),
        "bcb932c77de6f8bd16cf9ea2941c3a9b71d7823d5e688e81fe6451c81e9acc13");
    // Active although no server is attached: this record has never been through a disconnect,
    // unlike the dropped one in the earlier test.
    EXPECT_TRUE(hub->boolForKey(VSTR("isActive")));
    EXPECT_EQ(text(hub->objectForKey(VSTR("machineuid")).get()), "tcp://192.0.2.9:4000");
    EXPECT_FALSE(hub->objectForKey(VSTR("serviceType")));
}

TEST_F(KTAgentServerRecordsTest, ScreenLocksBelongToOneViewer)
{
    VSmartPtr<KTPServer> holder = viewer();
    VSmartPtr<KTPServer> other = viewer("b@example.invalid");
    // The viewer has not logged in and has no record; the lock request depends only on the
    // protocol server named in the notification.
    server->onLockScreenRequest(lockNote(holder).get());
    EXPECT_EQ(locker->locks, 1);
    EXPECT_EQ(locker->lastMessage, "Away");
    EXPECT_EQ(text(locker->lockedSession.get()), "cgssid_256");
    EXPECT_EQ(server->screenLockHolder().get(), holder.get());
    // A second lock: already locked, nothing more.
    server->onLockScreenRequest(lockNote(other).get());
    // The second request neither reaches the locker nor takes over the hold, so the unlock from
    // the other viewer below is a foreign one.
    EXPECT_EQ(locker->locks, 1);
    EXPECT_EQ(logLines("screen is already locked"), 1);
    // A foreign unlock changes nothing.
    VSmartPtr<VMutableDictionary> info = VMutableDictionary::dictionary();
    info->setObjectForKey(other, VSTR("ktpserver"));
    server->onUnlockScreenRequest(VNotification::notificationWithName(VSTR("unlockScreen"), nullptr, info).get());
    EXPECT_EQ(locker->unlocks, 0);
    EXPECT_EQ(logLines("an attempt to unlock screen from different KTP, ignoring"), 1);
    // The holder's end unlocks.
    server->onProtocolServerFinished(holder, -103);
    // The lock goes even when the holder ends with an error; otherwise the screen would stay
    // locked with no viewer left to release it.
    EXPECT_EQ(locker->unlocks, 1);
    EXPECT_FALSE(server->screenLockHolder());
    EXPECT_EQ(logLines("this KTP holds screen lock, unlocking"), 1);
    // Malformed requests are dropped.
    server->onLockScreenRequest(VNotification::notificationWithName(VSTR("lockScreen"), nullptr, nullptr).get());
    // The first request has no info at all and this one has a string where a dictionary belongs;
    // neither may reach the locker.
    server->onLockScreenRequest(VNotification::notificationWithName(VSTR("lockScreen"), nullptr, str("x")).get());
    EXPECT_EQ(locker->locks, 1);

    // A captured main display: no lock, -10125.
    VHostCGDisplayCaptureFake::setCaptured(VHostCGMainDisplayID(), true);
    // Starts as true so that the false checked below proves the call wrote it.
    bool locked = true;
    EXPECT_EQ(server->lockScreen(str("m"), &locked), KTAgentServer::kErrorDisplayCaptured);
    EXPECT_FALSE(locked);
    EXPECT_EQ(logLines("is captured."), 1);
    // Released before the next case, so that the -1 there comes from the login window and not from
    // the captured display.
    VHostCGDisplayCaptureFake::releaseAll();
    // The login window on the console: -1.
    sessions->list = { newObject<RecordSession>("cgssid_1", "root", true, true) };
    EXPECT_EQ(server->lockScreen(str("m"), &locked), -1);
    EXPECT_FALSE(locked);
    // The locker's lock already shown.
    locker->shown = true;
    // The login window is still on the console, so the 0 shows that an existing lock is reported
    // before the console session can cause a failure.
    EXPECT_EQ(server->lockScreen(str("m"), &locked), 0);
    EXPECT_TRUE(locked);
}

TEST_F(KTAgentServerRecordsTest, ConsoleDisconnectLocksTheWorkstation)
{
    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_lock_screen_on_console_session_disconnect);
    apply();
    VSmartPtr<KTPServer> made = viewer();
    connect(made, codeCredentials());
    made->setAuthenticatedForTesting(true);
    server->onProtocolServerFinished(made, -103);
    // The event names the session the viewer was on, and it is raised even though the viewer ended
    // with an error and could still return.
    EXPECT_EQ(verdicts->lockedSessions, std::vector<std::string> { "cgssid_256" });
    // Off the console, or a file-transfer viewer: no lock.
    VSmartPtr<KTPServer> elsewhere = viewer();
    connect(elsewhere, codeCredentials());
    // Moved off the console after the login, so the decision rests on where the viewer is when it
    // ends and not on where it started.
    elsewhere->setSessionInfo(str("cgssid_999"), nullptr, false);
    server->onProtocolServerFinished(elsewhere, -103);
    VSmartPtr<KTPServer> files = viewer("a@example.invalid", 'f');
    files->setAuthenticatedForTesting(true);
    server->onProtocolServerFinished(files, -103);
    EXPECT_EQ(verdicts->lockedSessions.size(), 1u);
    // One line for two viewers: the one off the console gives this reason, while the file-transfer
    // viewer sits on the console session and is passed over without it.
    EXPECT_EQ(logLines("not locking workstation, not console session"), 1);
}

// A second set-up request makes a second set-up; a stopped server starts
// neither, and an unreachable tunnel list fails without leaving them listed.
TEST_F(KTAgentServerRecordsTest, EachTunnelRequestIsItsOwnSetUp)
{
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    // Both requests name the same hub and share one parameter object, so neither may serve to
    // merge them; the pointer comparison below shows two separate set-ups.
    server->connectTunnel(str("t1"), VArray::array(), str("hub-1"), params);
    server->connectTunnel(str("t2"), VArray::array(), str("hub-1"), params);
    EXPECT_EQ(server->hyperConnectionCount(), 2u);
    VSmartPtr<VArray> listed = server->hyperConnections();
    EXPECT_NE(listed->rawObjectAtIndex(0), listed->rawObjectAtIndex(1));
    server->start();
    server->stop();
    // Stopping empties the list, including set-ups that were requested before the server was
    // started.
    EXPECT_EQ(server->hyperConnectionCount(), 0u);
}

} // namespace

namespace {

// A connected viewer of another account on the console session is dropped
// at the next pass of the agent queue once the console is no longer its.
TEST_F(KTAgentServerRecordsTest, AConsoleViewerOfAnotherUserIsDropped)
{
    VSmartPtr<KTPServer> mine = viewer();
    VSmartPtr<KTPServerAuthCredentials> alice = newObject<KTPServerAuthCredentials>(6, 'e');
    alice->setLogin(str("alice"));
    // Creates the link between viewer, session and login directly, without an authentication
    // request, so the queue pass below is what judges whether the login fits the console.
    server->updateSessionInfo(mine, str("cgssid_256"), alice, 0);
    VSmartPtr<KTPServer> other = viewer("b@example.invalid");
    VSmartPtr<KTPServerAuthCredentials> bob = newObject<KTPServerAuthCredentials>(6, 'e');
    bob->setLogin(str("bob"));
    server->updateSessionInfo(other, str("cgssid_256"), bob, 0);
    // A single pass is enough. The console belongs to alice, so bob's viewer goes to the closing
    // state, while hers is left alone and produces no log line.
    server->processAgentAuthQueue();
    EXPECT_EQ(logLines("user bob is not permitted to connect to current console session, dropping"), 1);
    EXPECT_EQ(logLines("user alice is not permitted"), 0);
    EXPECT_EQ(other->sessionState(), KTPServer::kSessionClosing);
    EXPECT_NE(mine->sessionState(), KTPServer::kSessionClosing);
}

} // namespace
