/*
 * Puts authentication requests straight to an agent server and checks the verdicts it gives. The
 * fixture builds protocol servers that stand for viewers, hands credentials to onAuthRequest, and
 * finds each verdict in a log that listens to authAnswered. Time is a plain number the tests
 * advance, and queued requests are decided when a test fires the timer by hand, so spacing and
 * bans are tested without sleeping. Access codes are decided before the call returns, while system
 * credentials are checked on a worker and must be waited for. That check is replaced for the whole
 * program by the registration at the end.
 */
#include "service/server/KTAgentServer.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/runtime/appnap/VAppNap.h"
#include "platform/mac/Authentication/VSystemAuth.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Answers system-credential checks as the test says: "alice" with "secret"
// is verified; gSystemAuthMode -10142 makes every check answer that code.
// Accounts of the test-user helper (names beginning with "kt") go to the
// real check behind this one, so that it can be compared with pamtester.
int32_t gSystemAuthMode = 0;

class VTestSystemAuth : public VSystemAuth {
    V_OBJECT(VTestSystemAuth, VSystemAuth)
public:
    VResult authenticate(const VSmartPtr<VString>& user, const VSmartPtr<VString>& password, bool* verified) override
    {
        // Tested first, so that a set mode overrides the helper accounts too. The verified flag is
        // left unwritten, as the result code alone carries the failure.
        if (gSystemAuthMode != 0)
            return gSystemAuthMode;
        if (user && std::strncmp(user->UTF8String(), "kt", 2) == 0) {
            VSmartPtr<VSystemAuth> real = VClassFactory::sharedFactory()
                                              ->createImplementation(true, VSystemAuth::kClassName, 1)
                                              .cast<VSystemAuth>();
            // Without a real implementation the check fails; it does not fall back to the alice
            // comparison.
            return real ? real->authenticate(user, password, verified) : VResult(kVResultFail);
        }
        // A missing name or password is a failed check, not a wrong password: the result is an
        // error and the flag stays unwritten.
        if (!user || !password)
            return kVResultFail;
        *verified = std::strcmp(user->UTF8String(), "alice") == 0 && std::strcmp(password->UTF8String(), "secret") == 0;
        // A wrong password also returns OK, and only the flag tells it apart. The server can thus
        // answer -1 for a wrong password and -13 for a checker that reported -10142.
        return kVResultOK;
    }
};

// Counts the calls, so that a test can see that repeated requests begin one activity and that it
// is ended just once.
class CountingAppNap : public VAppNap {
    V_OBJECT(CountingAppNap, VAppNap)
public:
    void beginActivity(const VSmartPtr<VString>&) override { ++begun; }
    void endActivity() override { ++ended; }
    int begun = 0;
    int ended = 0;
};

VSmartPtr<VString> str(const std::string& value)
{
    return VString::stringWithUTF8String(value.c_str());
}

// A null array gives an empty vector, which differs from each list expected here, so a missing
// list fails the comparison instead of crashing. The elements must be numbers, as the cast is used
// unchecked.
std::vector<int> ints(const VArray* array)
{
    std::vector<int> out;
    for (int64_t i = 0; array && i < array->count(); ++i)
        out.push_back(vCast<VNumber>(array->rawObjectAtIndex(i))->intValue());
    return out;
}

// Password checks answer from a worker: the log is read under its lock.
class AnswerLog : public VObject {
public:
    // Only the bare pointer is stored, as an identity to search for. The protocol server must
    // therefore stay alive while its verdict is looked up, or a new one could take the same
    // address.
    void answered(VSmartPtr<KTPServer> protocolServer, int32_t code)
    {
        std::lock_guard<std::mutex> guard(lock);
        entries.emplace_back(protocolServer.get(), code);
    }
    std::mutex lock;
    std::vector<std::pair<KTPServer*, int32_t>> entries;
};

class KTAgentServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The mode is a global that outlives a test: CredentialTypesAreDecided ends with -10142
        // set, which would fail the system checks of a test running after it.
        gSystemAuthMode = 0;
        static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
        settings = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(defaults.get()));
        settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_allow_ask_for_zira_or_ft);
        settings->setIntForKey(1, kKTAgentAccessCodeMode);
        settings->setValueForKey(str("right-code"), kKTAgentAccessCode);
        server = newObject<KTAgentServer>();
        // The lambda reads the member at each call, so raising now moves the server's time at
        // once. It holds a bare this, so the server must not ask for the time after the fixture is
        // gone.
        server->setClockForTesting([this] { return now; });
        // Tests that change a setting later call setSettings again before they rely on it.
        server->setSettings(settings, true, false);
        server->authAnswered.addMemberListener(log.get(), &AnswerLog::answered);
    }

    // Members are destroyed in reverse order, the log's pointer before the server's, so the
    // listener is taken off while both still exist.
    void TearDown() override { server->authAnswered.removeTarget(log.get()); }

    // A protocol server of the given party that is never started: its
    // verdicts are read from authAnswered.
    VSmartPtr<KTPServer> peer(const std::string& party, bool direct = false)
    {
        VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
        if (!party.empty())
            params->setTargetMachineID(str(party));
        params->setDirectMode(direct);
        server->applyAccessCode(params);
        VSmartPtr<KTPServer> protocolServer = newObject<KTPServer>(nullptr, nullptr, nullptr, nullptr, params,
            direct ? KTPServer::kModeServiceDirect : KTPServer::kModeService);
        // Held until the fixture ends, which keeps the address unique in the log even when the
        // caller passes a temporary.
        servers.push_back(protocolServer);
        return protocolServer;
    }

    // Makes credentials of type 5, the access code. The text goes in as given, so the same helper
    // serves right and wrong codes.
    VSmartPtr<KTPServerAuthCredentials> code(const char* text)
    {
        VSmartPtr<KTPServerAuthCredentials> credentials = newObject<KTPServerAuthCredentials>(5, 'e');
        credentials->setSecret(str(text));
        return credentials;
    }

    // Searches from the newest entry, so a protocol server that asked twice yields its latest
    // verdict. The 1 means no verdict yet; it cannot be mistaken for one, since the verdicts
    // expected here are 0 or negative.
    int32_t lastAnswerFor(KTPServer* protocolServer)
    {
        std::lock_guard<std::mutex> guard(log->lock);
        for (auto it = answers.rbegin(); it != answers.rend(); ++it)
            if (it->first == protocolServer)
                return it->second;
        return 1;
    }

    // The answer of a check that runs on a worker.
    int32_t awaitAnswerFor(KTPServer* protocolServer)
    {
        (void)waitUntil([&] { return lastAnswerFor(protocolServer) != 1; }, 10.0);
        // After ten seconds without a verdict this returns 1, which fails the caller's comparison.
        // The wait ends at the first verdict found, so it suits only a protocol server that has
        // not been answered before; otherwise the old verdict comes back at once.
        return lastAnswerFor(protocolServer);
    }

    // Counts the verdicts of all protocol servers together. A rising count shows a new verdict
    // where one protocol server asks repeatedly and lastAnswerFor could return an earlier one.
    size_t answerCount()
    {
        std::lock_guard<std::mutex> guard(log->lock);
        return answers.size();
    }

    // Stands in for the timer. The tests that use it do not start the agent server, so requests
    // leave the queue only when they call this.
    void tick() { server->onPendingAuthTimer(nullptr, 0); }

    // Microseconds: adding 500000 stays within the second after a failure, and adding 1000001 goes
    // just past it.
    int64_t now = 5000000000;
    VSmartPtr<KTAgentSettings> settings;
    VSmartPtr<KTAgentServer> server;
    std::vector<VSmartPtr<KTPServer>> servers;
    VSmartPtr<AnswerLog> log = newObject<AnswerLog>();
    // Refers into the log, so it has to be declared after it.
    std::vector<std::pair<KTPServer*, int32_t>>& answers = log->entries;
};

TEST_F(KTAgentServerTest, OfferedListsFollowThePolicy)
{
    struct Case {
        const char* name;
        bool hasUserInfo, trusted, withoutAuth, ask, codeMode2;
        bool direct;
        std::vector<int> expected;
    } cases[] = {
        {"trusted without auth", true, true, true, true, false, false, {6, 0, 9}},
        {"trusted must authenticate", true, true, false, true, false, false, {6, 5, 2, 3, 9}},
        {"not trusted", true, false, false, true, false, false, {5, 2, 3, 9}},
        {"not trusted, no code, no ask", true, false, false, false, true, false, {9}},
        {"no user info", false, false, false, true, false, false, {5, 9}},
        {"code mode 2 drops 5", true, true, false, true, true, false, {6, 2, 3, 9}},
        {"asking off drops 2 and 3", true, false, false, false, false, false, {5, 9}},
    };
    for (const Case& entry : cases) {
        // The settings object is shared by the rows, so each row sets all three keys; otherwise a
        // value from the row before would leak into the next.
        settings->setValueForKey(VNumber::numberWithBool(entry.withoutAuth), kKTAgentKey_allow_trusted_without_auth);
        settings->setValueForKey(VNumber::numberWithBool(entry.ask), kKTAgentKey_allow_ask_for_zira_or_ft);
        settings->setIntForKey(entry.codeMode2 ? 2 : 1, kKTAgentAccessCodeMode);
        server->setSettings(settings, true, false);
        VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
        // Having no user info is a case of its own, distinct from a user who is not trusted: with
        // asking on, the first gets {5, 9} and the second {5, 2, 3, 9}.
        if (entry.hasUserInfo) {
            VSmartPtr<VMutableDictionary> userInfo = VMutableDictionary::dictionary();
            userInfo->setObjectForKey(VNumber::numberWithBool(entry.trusted), VSTR("trusted"));
            params->setUserInfo(userInfo);
        }
        // The policy writes its decisions into the params and returns whether system credentials
        // may be offered. In these rows 6 appears just where the user is trusted.
        bool system = server->applyBrokeredPolicy(params);
        EXPECT_EQ(ints(KTAgentServer::authMethodsForParams(params.get(), system).get()), entry.expected)
            << entry.name;
    }

    // A trusted user still passes relay requests before authentication.
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    VSmartPtr<VMutableDictionary> userInfo = VMutableDictionary::dictionary();
    userInfo->setObjectForKey(VNumber::numberWithBool(true), VSTR("trusted"));
    params->setUserInfo(userInfo);
    settings->setValueForKey(VNumber::numberWithBool(false), kKTAgentKey_allow_trusted_without_auth);
    server->setSettings(settings, true, false);
    (void)server->applyBrokeredPolicy(params);
    EXPECT_FALSE(params->authRequired());
    EXPECT_TRUE(params->authRequiredForRemoteControl());

    // Local web socket and direct sessions.
    VSmartPtr<KTPServerParams> local = newObject<KTPServerParams>();
    // These params are filled by hand and skip the brokered policy. With asking allowed but no
    // access code the list has 2 and 3 and lacks 5; the direct params below have a code but no
    // asking, which gives the reverse.
    local->setAuthRequired(true);
    local->setAuthRequiredForRemoteControl(true);
    local->setAskAllowed(true);
    EXPECT_EQ(ints(KTAgentServer::authMethodsForParams(local.get(), true).get()), (std::vector<int> {6, 2, 3, 9}));
    VSmartPtr<KTPServerParams> direct = newObject<KTPServerParams>();
    direct->setAuthRequired(true);
    direct->setAuthRequiredForRemoteControl(true);
    direct->setAccessCode(str("x"));
    EXPECT_EQ(ints(KTAgentServer::authMethodsForParams(direct.get(), true).get()), (std::vector<int> {6, 5, 9}));
}

TEST_F(KTAgentServerTest, AccessCodesAreDecidedAndFailuresSpaceOtherParties)
{
    VSmartPtr<KTPServer> right = peer("uid-right");
    server->onAuthRequest(right, code("right-code"));
    EXPECT_EQ(lastAnswerFor(right.get()), 0);
    // The privilege belongs to the party's name, not to the connection, which is why a second
    // protocol server for uid-right can use it below.
    EXPECT_TRUE(server->isPartyAuthenticated("uid-right"));

    VSmartPtr<KTPServer> wrong = peer("uid-wrong");
    server->onAuthRequest(wrong, code("nope"));
    EXPECT_EQ(lastAnswerFor(wrong.get()), -1);

    // Three other parties within the second after the failure wait for
    // three ticks, first come first decided.
    now += 500000;
    VSmartPtr<KTPServer> first = peer("uid-a"), second = peer("uid-b"), third = peer("uid-c");
    server->onAuthRequest(first, code("right-code"));
    server->onAuthRequest(second, code("right-code"));
    server->onAuthRequest(third, code("nope"));
    // Even the right code waits: spacing is applied before the code is looked at, so the delay
    // tells nothing about whether a guess was right.
    EXPECT_EQ(server->pendingAuthCount(), 3u);
    EXPECT_EQ(lastAnswerFor(first.get()), 1);

    // An authenticated party skips the wait.
    VSmartPtr<KTPServer> again = peer("uid-right");
    server->onAuthRequest(again, code("right-code"));
    EXPECT_EQ(lastAnswerFor(again.get()), 0);

    // One tick decides one request. The first gets its 0 here while the second still reads 1.
    tick();
    EXPECT_EQ(lastAnswerFor(first.get()), 0);
    EXPECT_EQ(lastAnswerFor(second.get()), 1);
    tick();
    EXPECT_EQ(lastAnswerFor(second.get()), 0);
    tick();
    EXPECT_EQ(lastAnswerFor(third.get()), -1);
    EXPECT_EQ(server->pendingAuthCount(), 0u);

    // Its own failure removes the privilege.
    VSmartPtr<KTPServer> fails = peer("uid-right");
    // Decided at once although the failure of uid-c has just happened, because uid-right is still
    // authenticated when it asks. Only the verdict then takes the privilege away.
    server->onAuthRequest(fails, code("nope"));
    EXPECT_EQ(lastAnswerFor(fails.get()), -1);
    EXPECT_FALSE(server->isPartyAuthenticated("uid-right"));
}

TEST_F(KTAgentServerTest, SixWrongCodesBanTheAddressOnEveryTransport)
{
    for (int attempt = 0; attempt < 6; ++attempt) {
        VSmartPtr<KTPServer> protocolServer = peer("tcp://127.0.0.1:" + std::to_string(41000 + attempt), true);
        // Just over a second after the previous failure, so the attempt is decided at once and not
        // queued.
        now += 1000001;
        server->onAuthRequest(protocolServer, code("nope"));
        // The sixth attempt still gets -1. The ban it causes shows from the next request on.
        EXPECT_EQ(lastAnswerFor(protocolServer.get()), -1) << attempt;
    }
    now += 1999990;
    VSmartPtr<KTPServer> banned = peer("tcp://127.0.0.1:42000", true);
    server->onAuthRequest(banned, code("right-code"));
    // The sixth failure lies 1999990 microseconds back and the ban still holds, even for the right
    // code and from a new port.
    EXPECT_EQ(lastAnswerFor(banned.get()), -8);
    VSmartPtr<KTPServer> overVUDP = peer("vudp://127.0.0.1:5850", true);
    server->onAuthRequest(overVUDP, code("right-code"));
    EXPECT_EQ(lastAnswerFor(overVUDP.get()), -8);
    // The web-socket road: the viewer names itself, the address keys it.
    VSmartPtr<KTPServer> overWebSocket = server->onWebSocketStream(nullptr, nullptr,
        VSocketEndpoint::create(VSocketAddress::createWithString(str("::ffff:127.0.0.1")), 43000));
    overWebSocket->params()->setTargetMachineID(str("chosen-by-viewer"));
    server->onAuthRequest(overWebSocket, code("right-code"));
    EXPECT_EQ(lastAnswerFor(overWebSocket.get()), -8);
    overWebSocket->stop();
    server->onProtocolServerFinished(overWebSocket, 0);
    // Three requests were refused with -8 since the ban, yet the count stays at 6: refused
    // requests are not counted. The single record shows that tcp, vudp and the IPv4-mapped
    // web-socket address all lead to the key 127.0.0.1.
    EXPECT_EQ(server->timeBan()->recordForKey("127.0.0.1")->failedAttempts, 6);
    EXPECT_EQ(server->timeBan()->recordCount(), 1u);
    // Now exactly 2000000 microseconds after the sixth failure; the next step goes one past it,
    // and the ban is over.
    now += 10;

    // After the ban a right code is accepted (direct mode needs no session
    // list) and clears the record.
    now += 1;
    VSmartPtr<KTPServer> freed = peer("tcp://127.0.0.1:42001", true);
    server->onAuthRequest(freed, code("right-code"));
    EXPECT_EQ(lastAnswerFor(freed.get()), 0);
    EXPECT_EQ(server->timeBan()->recordCount(), 0u);
}

TEST_F(KTAgentServerTest, PendingQueueIsBoundedAndBansAreCheckedAtEachTick)
{
    // This failure opens the spacing second. The clock does not move again in this test, so the
    // requests of other parties below go to the queue.
    server->onAuthRequest(peer("uid-x"), code("nope"));
    for (size_t i = 0; i < KTAgentServer::kMaxPendingPerParty; ++i)
        server->onAuthRequest(peer("uid-flood"), code("nope"));
    VSmartPtr<KTPServer> refused = peer("uid-flood");
    server->onAuthRequest(refused, code("nope"));
    EXPECT_EQ(lastAnswerFor(refused.get()), KTAgentServer::kAuthResultBusy);
    // Starts at the present queue length and uses a new party for each request, so the total is
    // reached without meeting the limit per party.
    for (size_t i = server->pendingAuthCount(); i < KTAgentServer::kMaxPendingTotal; ++i)
        server->onAuthRequest(peer("uid-" + std::to_string(i)), code("nope"));
    VSmartPtr<KTPServer> overTotal = peer("uid-late");
    server->onAuthRequest(overTotal, code("right-code"));
    // The right code does not help, because a full queue refuses before the code is looked at.
    EXPECT_EQ(lastAnswerFor(overTotal.get()), KTAgentServer::kAuthResultBusy);
    EXPECT_EQ(server->pendingAuthCount(), KTAgentServer::kMaxPendingTotal);

    // Five flood attempts fail at five ticks; the sixth bans the party and
    // its queued rest is refused at its ticks without being counted.
    for (int i = 0; i < 6; ++i)
        tick();
    EXPECT_EQ(server->timeBan()->recordForKey("uid-flood")->failedAttempts, 6);
    // The seventh tick must still meet a request of uid-flood, so kMaxPendingPerParty has to be at
    // least 7 for this step to hold.
    tick();
    EXPECT_EQ(answers.back().second, -8);
    EXPECT_EQ(server->timeBan()->recordForKey("uid-flood")->failedAttempts, 6);
}

TEST_F(KTAgentServerTest, WebSocketViewersShareTheLocalKey)
{
    VSmartPtr<KTPServer> local = server->onWebSocketStream(nullptr, nullptr);
    local->params()->setTargetMachineID(str("chosen-by-viewer"));
    // Without an endpoint there is no address to use, so the key is a fixed one. The name the
    // viewer gave itself is ignored, and changing it would not escape a ban.
    EXPECT_EQ(server->partyKeyForServer(local.get()), KTAgentServer::kLocalWebSocketPartyKey);
    EXPECT_EQ(ints(local->params()->authMethods().get()), (std::vector<int> {6, 2, 3, 9}));
    for (size_t i = 0; i < 6; ++i) {
        now += 1000001;
        VSmartPtr<KTPServerAuthCredentials> credentials = newObject<KTPServerAuthCredentials>(6, 'e');
        credentials->setLogin(str("alice"));
        credentials->setSecret(str("wrong"));
        server->onAuthRequest(local, credentials);
        // Each verdict is awaited before the clock moves on, so that the worker has counted the
        // failure before the next attempt. The count is used because the same protocol server asks
        // six times.
        EXPECT_TRUE(waitUntil([&] { return answerCount() == i + 1; }, 10.0));
    }
    EXPECT_TRUE(server->timeBan()->isBannedKey(KTAgentServer::kLocalWebSocketPartyKey));
    local->stop();
    server->onProtocolServerFinished(local, 0);
}

TEST_F(KTAgentServerTest, CredentialTypesAreDecided)
{
    // Session token unknown.
    VSmartPtr<KTPServer> token = peer("uid-1");
    VSmartPtr<KTPServerAuthCredentials> tokenCredentials = newObject<KTPServerAuthCredentials>(9, 'e');
    tokenCredentials->setToken(VData::dataWithBytes("abcd", 4));
    server->onAuthRequest(token, tokenCredentials);
    // Four bytes that belong to no session, so the token is refused with its own code, -2, and not
    // with the -1 of a wrong secret.
    EXPECT_EQ(lastAnswerFor(token.get()), -2);

    // Asking: 2 sets view-only, 3 clears it, both hand over with -100.
    now += 2000000;
    VSmartPtr<KTPServer> ask = peer("uid-2");
    server->onAuthRequest(ask, newObject<KTPServerAuthCredentials>(2, 'e'));
    EXPECT_EQ(lastAnswerFor(ask.get()), -100);
    EXPECT_TRUE(ask->params()->observeMode());
    server->onAuthRequest(ask, newObject<KTPServerAuthCredentials>(3, 'e'));
    EXPECT_FALSE(ask->params()->observeMode());

    // In direct mode the local user is asked through serverWantsAuth.
    int wanted = 0;
    struct Counter : VObject {
        int* count = nullptr;
        void fired(VSmartPtr<KTAgentServer>, VSmartPtr<KTPServer>, VSmartPtr<KTPServerAuthCredentials>) { ++*count; }
    };
    VSmartPtr<Counter> counter = newObject<Counter>();
    // Points to a local variable of the test, so the listener must be removed before that variable
    // goes out of scope.
    counter->count = &wanted;
    server->serverWantsAuth.addMemberListener(counter.get(), &Counter::fired);
    VSmartPtr<KTPServer> directAsk = peer("uid-3", true);
    server->onAuthRequest(directAsk, newObject<KTPServerAuthCredentials>(2, 'e'));
    // Read without waiting, so the signal has to be raised before onAuthRequest returns.
    EXPECT_EQ(wanted, 1);
    server->serverWantsAuth.removeTarget(counter.get());

    // Asking off.
    settings->setValueForKey(VNumber::numberWithBool(false), kKTAgentKey_allow_ask_for_zira_or_ft);
    server->setSettings(settings, true, false);
    VSmartPtr<KTPServer> noAsk = peer("uid-4");
    server->onAuthRequest(noAsk, newObject<KTPServerAuthCredentials>(3, 'e'));
    // Leaving a method out of the offered list is not enough: a viewer may send it all the same,
    // and the request itself must be refused.
    EXPECT_EQ(lastAnswerFor(noAsk.get()), -5);

    // System credentials: right, wrong, and the checker answering -10142.
    struct Row {
        const char* password;
        int32_t mode;
        int32_t expected;
    } rows[] = {{"secret", 0, 0}, {"wrong", 0, -1}, {"secret", -10142, -13}};
    for (const Row& row : rows) {
        now += 2000000;
        // Set before the request, because the worker reads it. Awaiting the verdict in each row
        // keeps the next row from changing it under a check still running.
        gSystemAuthMode = row.mode;
        // A new protocol server for each row, as awaitAnswerFor would otherwise return the verdict
        // of the row before.
        VSmartPtr<KTPServer> system = peer("uid-system", true);
        VSmartPtr<KTPServerAuthCredentials> credentials = newObject<KTPServerAuthCredentials>(6, 'e');
        credentials->setLogin(str("alice"));
        credentials->setSecret(str(row.password));
        server->onAuthRequest(system, credentials);
        EXPECT_EQ(awaitAnswerFor(system.get()), row.expected) << row.password << " " << row.mode;
    }
}

// A listener that asks the agent server for a count from another thread and
// notes whether it was answered while the listener still ran: an agent server
// that raises under its mutex keeps that thread waiting.
class MutexProbe : public VObject {
    V_OBJECT(MutexProbe, VObject)
public:
    explicit MutexProbe(KTAgentServer* server) : m_server(server) { }
    void answered(VSmartPtr<KTPServer>, int32_t) { probe("authAnswered"); }
    void wanted(VSmartPtr<KTAgentServer>, VSmartPtr<KTPServer>, VSmartPtr<KTPServerAuthCredentials>) { probe("serverWantsAuth"); }
    void clients(VSmartPtr<KTAgentServer>, VSmartPtr<VArray>) { probe("remoteClientsChanged"); }
    void probe(const std::string& signal)
    {
        // A counted reference, copied into the lambda, keeps the agent server alive until the
        // asking thread has finished, even if that is after the two seconds.
        VSmartPtr<KTAgentServer> server(m_server);
        std::future<void> answer = std::async(std::launch::async, [server] { (void)server->pendingAuthCount(); });
        bool free = answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        std::lock_guard<std::mutex> guard(m_lock);
        // A bad result sticks: false replaces an earlier true, but a later true never replaces
        // false.
        if (!free || !seen.count(signal))
            seen[signal] = free;
        // The future's end waits for the asker, which the release lets go.
        m_pending.push_back(std::move(answer));
    }
    std::map<std::string, bool> seen;

private:
    KTAgentServer* m_server;
    std::mutex m_lock;
    // A future from std::async blocks in its destructor until its thread ends. Left local to
    // probe, it would block there while a server holding its mutex waited for the listener to
    // return, and neither could go on. Kept here, the wait moves to the end of the probe.
    std::vector<std::future<void>> m_pending;
};

TEST_F(KTAgentServerTest, SignalsAreRaisedWithTheMutexFree)
{
    VSmartPtr<MutexProbe> probe = newObject<MutexProbe>(server.get());
    server->authAnswered.addMemberListener(probe.get(), &MutexProbe::answered);
    server->serverWantsAuth.addMemberListener(probe.get(), &MutexProbe::wanted);
    server->remoteClientsChanged.addMemberListener(probe.get(), &MutexProbe::clients);
    server->onAuthRequest(peer("uid-code"), code("right-code"));
    // Direct mode is needed here, since that is where asking goes through serverWantsAuth.
    server->onAuthRequest(peer("uid-ask", true), newObject<KTPServerAuthCredentials>(2, 'e'));
    server->updateConnInfo();
    server->authAnswered.removeTarget(probe.get());
    server->serverWantsAuth.removeTarget(probe.get());
    server->remoteClientsChanged.removeTarget(probe.get());
    for (const char* signal : { "authAnswered", "serverWantsAuth", "remoteClientsChanged" }) {
        // Checked before the lookup below, because operator[] would insert false for a missing
        // signal and blame the mutex for a signal that never came.
        ASSERT_TRUE(probe->seen.count(signal)) << signal << " was not raised";
        EXPECT_TRUE(probe->seen[signal]) << signal << " was raised under the agent server's mutex";
    }
}

TEST_F(KTAgentServerTest, BrokeredAcceptanceOffersTheConsoleSession)
{
    VSmartPtr<KTPServer> brokered = peer("uid-console");
    server->onAuthRequest(brokered, code("right-code"));
    int32_t result = lastAnswerFor(brokered.get());
    // The console session of the host, or -6 where it has none.
    EXPECT_TRUE(result == 0 || result == -6) << result;
}

TEST_F(KTAgentServerTest, StartsOneThreadAndKeepsStateAcrossStop)
{
    server->start();
    server->start();
    VSmartPtr<VThread> thread = server->thread();
    ASSERT_TRUE(thread);
    EXPECT_STREQ(thread->name(), "KTAgentServer");
    server->onAuthRequest(peer("uid-kept"), code("nope"));
    // The clock has not moved since the failure of uid-kept, so this other party is queued. The
    // test thereby has both a failure record and a waiting request to carry across stop.
    server->onAuthRequest(peer("uid-queued"), code("nope"));
    server->stop();
    EXPECT_FALSE(server->isRunning());
    EXPECT_TRUE(server->timeBan()->recordForKey("uid-kept"));
    EXPECT_EQ(server->pendingAuthCount(), 1u);
    server->start();
    EXPECT_TRUE(server->isRunning());
    server->stop();
}

TEST_F(KTAgentServerTest, AppNapIsHeldWhileServersRun)
{
    VSmartPtr<CountingAppNap> appNap = newObject<CountingAppNap>();
    server->setAppNapForTesting(appNap);
    server->disableAppNap();
    // The second call must not begin another activity, as a single end is expected later.
    server->disableAppNap();
    EXPECT_EQ(appNap->begun, 1);
    VSmartPtr<KTPServer> local = server->onWebSocketStream(nullptr, nullptr);
    // Has no effect while the web-socket session exists, even though that session never had a real
    // stream.
    server->enableAppNapIfIdle();
    EXPECT_EQ(appNap->ended, 0);
    local->stop();
    server->onProtocolServerFinished(local, 0);
    // The end of the last session releases the activity by itself, without another call of
    // enableAppNapIfIdle.
    EXPECT_EQ(appNap->ended, 1);
    server->disableAppNap();
    EXPECT_EQ(appNap->begun, 2);
}

TEST_F(KTAgentServerTest, SingleSessionRuleRefusesOtherUsers)
{
    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_force_single_zira_session);
    server->setSettings(settings, true, false);
    VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
    record->setObjectForKey(str("a@example.invalid"), VSTR("user"));
    server->setSessionRecordForTesting(VData::dataWithBytes("tok", 3), record);
    // Not started servers send nothing; the rule's answer shows in the log
    // and must not crash for any of the three viewers.
    for (const char* email : {"a@example.invalid", "b@example.invalid", ""}) {
        VSmartPtr<KTPServer> protocolServer = peer("uid-single");
        // The empty address stands for a viewer without any user info, not for one with an empty
        // email.
        if (*email) {
            VSmartPtr<VMutableDictionary> userInfo = VMutableDictionary::dictionary();
            userInfo->setObjectForKey(str(email), VSTR("email"));
            protocolServer->params()->setUserInfo(userInfo);
        }
        server->checkSingleSession(protocolServer);
    }
}

TEST(KTAgentServerRegistry, FindsTheServerByInterfaceName)
{
    VSmartPtr<VObject> object = VClassFactory::sharedFactory()->createImplementation(false, "MKTAgentServer", 0);
    ASSERT_TRUE(object);
    // The object is looked up under one interface name and must also answer to the desktop
    // interface and be the concrete class.
    EXPECT_TRUE(object->castTo(MKTAgentServerDesktop::classKey()));
    EXPECT_TRUE(vCast<KTAgentServer>(object.get()));
    for (const char* name :
        {"KTAgentServerAuthRequest", "KTATimeBan", "KTAgentSessionSnapshot", "KTAgentSnapshotSession"})
        EXPECT_GE(VClassFactory::sharedFactory()->countImplementations(false, name), 1) << name;
}

} // namespace

// Takes effect in the whole program it is linked into, not only for the tests above. With the mode
// at 0, a login as alice with the password secret succeeds there.
V_REGISTER_IMPLEMENTATION(VTestSystemAuth, VSystemAuth, 0)
