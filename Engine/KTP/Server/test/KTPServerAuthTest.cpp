/*
 * Drives a KTPServer through its handshake from a scripted viewer on the other end of a socket,
 * and checks records, host callbacks and session state. A usual test sets the parameters, calls
 * startServer, sends hello and intent through offer, requests a method, answers the challenge and
 * waits for the credentials to reach AuthHost. The verdict then comes from a responder inside the
 * callback or from the test itself, and encryption starts last. The fixture holds one server at a
 * time but keeps its parameters from one startServer to the next. Host callbacks and test code can
 * run on different threads, so AuthHost guards its lists with a mutex and the tests poll for
 * results.
 */
#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Protocol/KTPMessages.h"

#include "Engine/KTP/Server/KTPServerAuthDH.h"
#include "Engine/KTP/Server/test/KTPServerTestSessions.h"
#include "Engine/KTP/Server/test/KTPServerTestViewer.h"
#include "foundation/runtime/crypto/VCryptOutputStream.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketVUDP.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/ktp/VTestKTPCrypt.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ktptest;

namespace {

// What the host hears from its server, and how it answers.
class AuthHost : public VObject {
    V_OBJECT(AuthHost, VObject)
public:
    using Responder = std::function<void(KTPServer*, KTPServerAuthCredentials*)>;

    // Records the credentials first and answers second, so a test may see them before the verdict
    // is given. With no responder set, the request stays open until the test answers it.
    void authRequested(VSmartPtr<KTPServer> server, VSmartPtr<KTPServerAuthCredentials> credentials)
    {
        Responder responder;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_credentials.push_back(credentials);
            // The responder is copied and called after the lock is released: it may answer the
            // server, and a callback such as userAgentNeeded would then lock the same
            // non-recursive mutex again.
            responder = m_responder;
        }
        if (responder)
            responder(server.get(), credentials.get());
    }
    void userAgentNeeded(VSmartPtr<KTPServer>, VSmartPtr<KTPServerAuthCredentials> credentials, VSmartPtr<VString>)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_userAgentRequests.push_back(credentials);
    }
    void failed(VSmartPtr<KTPServer>, int32_t code)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failures.push_back(code);
    }
    // An intent listener that turns the session away.
    void refuseSession(VSmartPtr<KTPServer> server) { server->sendAuthMethods(-10131, "Session limit reached"); }
    // Has to follow startServer, which replaces the host and with it the responder, and has to
    // precede the viewer's answer, or the credentials arrive with nobody to decide.
    void setResponder(Responder responder)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_responder = std::move(responder);
    }
    // Returns a copy made under the lock, so the caller can walk the list while further
    // credentials come in.
    std::vector<VSmartPtr<KTPServerAuthCredentials>> credentials()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_credentials;
    }
    size_t userAgentRequests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_userAgentRequests.size();
    }
    std::vector<int32_t> failures()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failures;
    }

private:
    std::mutex m_mutex;
    Responder m_responder;
    std::vector<VSmartPtr<KTPServerAuthCredentials>> m_credentials;
    std::vector<VSmartPtr<KTPServerAuthCredentials>> m_userAgentRequests;
    std::vector<int32_t> m_failures;
};

std::string text(const VSmartPtr<VString>& string) { return string ? string->UTF8String() : "(none)"; }

// Null data and empty data both come out as empty bytes, so a comparison with this result cannot
// tell them apart.
Bytes bytesOf(const VSmartPtr<VData>& data)
{
    return data ? Bytes(data->bytes(), data->bytes() + data->length()) : Bytes();
}

VSmartPtr<VArray> numbers(std::initializer_list<int> values)
{
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    for (int value : values)
        array->addObject(VNumber::numberWithInt(value).get());
    return array;
}

VSmartPtr<VArray> sessionList() { return testSessionList(); }

// Reports failure and leaves the buffer untouched.
int32_t failingRandom(void*, int32_t) { return -1; }

// A viewer on the connecting end of a reliable-UDP connection, whose socket
// does the framing of channels and the encryption itself.
struct UDPViewer {
    VSmartPtr<VSocketVUDP> socket;
    // False for the version record, which has the compact framing. The test sets it once the
    // server's version answer has been read, and from then on both directions use the varint
    // framing.
    bool varint = false;
    // Bytes received but not yet returned as records; what follows the first record stays here for
    // the next receive.
    Bytes input;

    // Sends a whole record, going on from the last accepted byte after a partial send. False means
    // an error or that the time ran out.
    bool send(int64_t type, const Bytes& body)
    {
        Bytes record = varint ? varintRecord(type, body) : compactRecord(int(type), body);
        size_t done = 0;
        return waitUntil([&] {
            uint64_t sent = 0;
            VResult result = socket->send(record.data() + done, record.size() - done, &sent, nullptr);
            // A real error ends the wait by returning true; the comparison of done with the
            // record's size after the wait then turns it into a failure.
            if (result < 0 && result != kVResultSocketInProgress)
                return true;
            done += size_t(sent);
            return done == record.size();
        }) && done == record.size();
    }

    // Takes one record off the front of the input. Bytes left by an earlier call are parsed even
    // when the socket has nothing new, so two records that arrived together come out in two calls.
    bool receive(Record* record)
    {
        return waitUntil([&] {
            uint8_t buffer[4096];
            uint64_t length = 0;
            if (socket->receive(buffer, sizeof(buffer), &length, nullptr) == 0)
                input.insert(input.end(), buffer, buffer + length);
            std::vector<Record> records;
            size_t consumed = 0;
            if (!parseRecords(input, varint, &records, &consumed) || records.empty())
                return false;
            *record = records.front();
            // Parsing covers the whole input but only the first record is handed out, so its
            // length is found by encoding it again. That holds only while the helpers encode a
            // record in as many bytes as the server does.
            Bytes first = varint ? varintRecord(record->type, record->body)
                                 : compactRecord(int(record->type), record->body);
            input.erase(input.begin(), input.begin() + long(first.size()));
            return true;
        });
    }
};

class KTPServerAuthTest : public ::testing::Test {
public:
    void TearDown() override
    {
        // Stopping comes before the release. Other threads may still hold references at that
        // point, which is why the count of live servers is polled below and not read once.
        if (m_server)
            m_server->stop();
        m_server = nullptr;
#ifdef V_OBJECT_CHECKS
        EXPECT_TRUE(waitUntil([] { return VObject::liveObjectCount("KTPServer") == 0; }));
#endif
        // The thread that let go of the last server last may still be on its
        // way out: the process's exit must not free what it still frees.
        EXPECT_TRUE(waitForThreadCount(m_threadsBefore)) << testThreadCount() << " threads, " << m_threadsBefore
                                                          << " before";
    }

    // Begins a fresh session: the old server is stopped, and the host, sockets and viewer are new,
    // so earlier failures and credentials cannot satisfy a later check. The viewer is back to
    // plain, unmultiplexed records. Parameters carry over, so a test changes them before the call.
    void startServer(int32_t mode)
    {
        if (m_server)
            m_server->stop();
        m_host = newObject<AuthHost>();
        m_sockets = makeLoopbackTCPPair();
        ASSERT_TRUE(m_sockets);
        m_server = newObject<KTPServer>(m_loop.loop(), VSocketInputStream::create(m_sockets.connected),
            VSocketOutputStream::create(m_sockets.connected), nullptr, m_params, mode);
        // The listeners go on before start, because a server can fail while starting and the host
        // must hear of it.
        m_server->failed.addMemberListener(m_host.get(), &AuthHost::failed);
        m_server->authRequested.addMemberListener(m_host.get(), &AuthHost::authRequested);
        m_server->userAgentNeeded.addMemberListener(m_host.get(), &AuthHost::userAgentNeeded);
        m_server->start();
        m_viewer = std::make_unique<Viewer>(m_sockets.accepted->descriptor());
    }

    // The network-information timer of a session with an open channel runs
    // on the loop's clock, so its record may come between others.
    Bytes expectRecord(int64_t type) { return expectViewerRecord(*m_viewer, type); }

    void expectError(int64_t code, const std::string& message)
    {
        int64_t actualCode = 0;
        std::string actualText;
        Bytes body = expectRecord(101);
        ASSERT_TRUE(Viewer::parseError(body, &actualCode, &actualText)) << hex(body);
        EXPECT_EQ(actualCode, code);
        EXPECT_EQ(actualText, message);
    }

    // Shows that the session is still open and that records pass in both directions, under
    // whatever framing and encryption the viewer uses at the moment. Tests call it after an error
    // that must not end the session.
    void expectPingAnswered()
    {
        ASSERT_TRUE(m_viewer->sendRecord(62, {}));
        EXPECT_EQ(expectRecord(61), Bytes());
    }

    // Waits for a first failure and then compares the whole list, so a wrong code fails the check,
    // and so does a second failure already reported.
    bool waitForFailure(int32_t code)
    {
        return waitUntil([&] { return !m_host->failures().empty(); }) && m_host->failures()
            == std::vector<int32_t> { code };
    }

    // Hello, intent and the method list that comes back.
    Bytes offer(int minor, uint8_t intent)
    {
        // The helper returns a value, so it has to use EXPECT: the ASSERT macros leave with a
        // plain return and only compile in void functions.
        EXPECT_TRUE(m_viewer->hello(1, minor, 0));
        EXPECT_TRUE(m_viewer->sendRecord(11, concat({ varint(1), Bytes { intent } })));
        return expectRecord(12);
    }

    // Request of the method, answered by a challenge the viewer reads.
    void requestChallenge(uint8_t method, ViewerDH* dh)
    {
        // The ASSERT macros leave only this helper and not the calling test, which goes on with a
        // dh that has read no challenge.
        ASSERT_TRUE(m_viewer->sendRecord(13, Bytes { method }));
        Bytes challenge = expectRecord(14);
        ASSERT_EQ(challenge.size(), 260u);
        ASSERT_TRUE(dh->readChallenge(challenge)) << hex(challenge);
    }

    // The last credentials the host heard, within the time.
    VSmartPtr<KTPServerAuthCredentials> presented(size_t count = 1)
    {
        // The count starts anew with each startServer, as the host is new. When the time runs out
        // the result is null, so callers assert it before use.
        EXPECT_TRUE(waitUntil([&] { return m_host->credentials().size() >= count; }));
        std::vector<VSmartPtr<KTPServerAuthCredentials>> all = m_host->credentials();
        return all.size() >= count ? all[count - 1] : nullptr;
    }

    // Record 18 answered in the clear; then both directions of the viewer
    // switch to the record streams under the key.
    void startEncryption(const Bytes& key, int64_t type = 18)
    {
        // The order matters: the request goes out and its answer comes in before the ciphers are
        // set, or the viewer would try to decipher a plain record. The answer's type is one above
        // the request's, 19 for 18 and 7 for 6. Its first four bytes are the result code, zero
        // here.
        ASSERT_TRUE(m_viewer->sendRecord(type, fromHex("01")));
        EXPECT_EQ(hex(expectRecord(type + 1)), "0000000000");
        // The fixture owns the ciphers and the viewer gets bare pointers, so they have to live as
        // long as the viewer uses them.
        m_out = std::make_unique<RecordStreamCipher>(key, true);
        m_in = std::make_unique<RecordStreamCipher>(key, false);
        m_viewer->setEncryption(m_out.get(), m_in.get());
    }

    // Declared ahead of the thread count, so its thread is already running when the threads are
    // counted, and destroyed after the members below, among them the server that uses the loop.
    VTestLoopThread m_loop;
    // The threads before the test's servers started, the loop's among them.
    const size_t m_threadsBefore = testThreadCount();
    VSmartPtr<KTPServerParams> m_params = newObject<KTPServerParams>();
    VSmartPtr<AuthHost> m_host = newObject<AuthHost>();
    VTestSocketPair m_sockets;
    VSmartPtr<KTPServer> m_server;
    std::unique_ptr<Viewer> m_viewer;
    std::unique_ptr<RecordStreamCipher> m_out;
    std::unique_ptr<RecordStreamCipher> m_in;
};

TEST_F(KTPServerAuthTest, MethodListsByIntentAndVersion)
{
    const struct {
        std::initializer_list<int> methods;
        int minor;
        uint8_t intent;
        // The list opens with its count, written doubled: two methods give 04, three give 06. For
        // intent 'f' the methods 2 and 3 give way to a single 8, so 6, 2, 3 becomes 04 06 08.
        // Method 9 is left out for a 1.2 client, so 5, 9 becomes 02 05, and is kept from 1.3 on.
        const char* list;
    } cases[] = {
        { { 6, 2, 3 }, 4, 'f', "040608" },
        { { 6, 2, 3 }, 4, 'e', "06060203" },
        { { 5, 9 }, 2, 'e', "0205" },
        { { 5, 9 }, 3, 'e', "040509" },
        { { 0 }, 4, 'f', "0200" },
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.list);
        m_params->setAuthMethods(numbers(entry.methods));
        startServer(KTPServer::kModeService);
        Bytes list = offer(entry.minor, entry.intent);
        EXPECT_EQ(hex(list), entry.list);
        EXPECT_EQ(m_server->intent(), entry.intent);
    }

    // An intent listener decides; a negative code refuses with an error.
    startServer(KTPServer::kModeService);
    // Adding the listener after the start is early enough, since the intent cannot arrive before
    // the viewer sends record 11 below.
    m_server->intentReceived.addMemberListener(m_host.get(), &AuthHost::refuseSession);
    ASSERT_TRUE(m_viewer->hello(1, 4, 0));
    ASSERT_TRUE(m_viewer->sendRecord(11, fromHex("0265")));
    expectError(-10131, "Session limit reached");
    // Without a list sent, no method can be requested.
    ASSERT_TRUE(m_viewer->sendRecord(13, fromHex("00")));
    expectError(-10107, "Wrong auth method");
    // The failure list holds this one code, so the refusal by the listener did not end the
    // session; the wrong method request did.
    EXPECT_TRUE(waitForFailure(-1));
}

TEST_F(KTPServerAuthTest, DisabledIntentsKeepTheSessionOpen)
{
    // Intent 0x65 is refused as RC and 0x66 as FT. Both go over the same connection, which shows
    // that the first refusal leaves the viewer free to try another intent.
    m_params->setRemoteControlAllowed(false);
    m_params->setFileTransferAllowed(false);
    startServer(KTPServer::kModeUserServer);
    ASSERT_TRUE(m_viewer->hello(1, 4, 0));
    ASSERT_TRUE(m_viewer->sendRecord(11, fromHex("0265")));
    expectError(-8, "RC intent is disabled");
    ASSERT_TRUE(m_viewer->sendRecord(11, fromHex("0266")));
    expectError(-8, "FT intent is disabled");
    expectPingAnswered();
    EXPECT_FALSE(m_server->authAttempted());
    EXPECT_TRUE(m_host->failures().empty());
}

TEST_F(KTPServerAuthTest, MethodZeroByClientVersion)
{
    // Up to 1.3 the host hears at once; a new client gets a challenge.
    startServer(KTPServer::kModeService);
    // No methods were set, so this relies on the default parameters accepting a request for method
    // 0.
    offer(2, 'e');
    ASSERT_TRUE(m_viewer->sendRecord(13, fromHex("00")));
    VSmartPtr<KTPServerAuthCredentials> credentials = presented();
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->type(), 0);
    EXPECT_EQ(credentials->intent(), kKTPIntentRemoteControl);
    EXPECT_FALSE(credentials->login() || credentials->secret() || credentials->token() || credentials->userInfo());
    EXPECT_FALSE(m_server->authAttempted());

    startServer(KTPServer::kModeService);
    offer(4, 'e');
    ViewerDH dh;
    requestChallenge(0, &dh);
    // The challenge has been read by now, so the host would have been asked already if the request
    // alone were enough. It is asked only after record 17, and only this path sets authAttempted.
    EXPECT_TRUE(m_host->credentials().empty());
    ASSERT_TRUE(m_viewer->sendRecord(17, dh.secondAnswer({}, {})));
    credentials = presented();
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->type(), 0);
    EXPECT_TRUE(m_server->authAttempted());
}

TEST_F(KTPServerAuthTest, ExchangesRecoverWhatTheViewerSent)
{
    // Login and secret hold characters outside ASCII, so the comparison also covers their UTF-8
    // form. The token starts with a zero byte and contains ff, so it survives only if it is
    // handled as bytes and not as text.
    const std::string login = "d\xc3\xa9v@example";
    const std::string secret = "correct horse \xe2\x9c\x93";
    const Bytes token = fromHex("00ff10203040506070809000aabbccdd");
    const struct {
        uint8_t method;
        int minor;
        // Method 4 is answered with record 15, and 5, 6 and 9 with record 17. The client's minor
        // version does not change that.
        int64_t answerType;
    } cases[] = { { 4, 2, 15 }, { 4, 4, 15 }, { 5, 2, 17 }, { 5, 4, 17 }, { 6, 4, 17 }, { 9, 3, 17 }, { 9, 4, 17 } };
    for (const auto& entry : cases) {
        SCOPED_TRACE(int(entry.method) * 10 + entry.minor);
        m_params->setAuthMethods(numbers({ 4, 5, 6, 9 }));
        startServer(KTPServer::kModeService);
        offer(entry.minor, 'e');
        ViewerDH dh;
        requestChallenge(entry.method, &dh);
        // Method 9 leaves the first field empty and carries its token in the second, where the
        // other methods put the secret.
        Bytes first = entry.method == 9 ? Bytes() : Bytes(login.begin(), login.end());
        Bytes second = entry.method == 9 ? token : Bytes(secret.begin(), secret.end());
        ASSERT_TRUE(m_viewer->sendRecord(
            entry.answerType, entry.answerType == 15 ? dh.firstAnswer(first, second) : dh.secondAnswer(first, second)));
        VSmartPtr<KTPServerAuthCredentials> credentials = presented();
        ASSERT_TRUE(credentials);
        EXPECT_EQ(credentials->type(), entry.method);
        EXPECT_EQ(credentials->intent(), kKTPIntentRemoteControl);
        if (entry.method == 9) {
            EXPECT_EQ(hex(bytesOf(credentials->token())), hex(token));
            EXPECT_FALSE(credentials->login());
        } else {
            EXPECT_EQ(text(credentials->login()), login);
            EXPECT_EQ(text(credentials->secret()), secret);
        }
        // The description names no secret.
        std::string description = text(credentials->description());
        EXPECT_EQ(description.find("example"), std::string::npos) << description;
        EXPECT_EQ(description.find("horse"), std::string::npos) << description;
        EXPECT_TRUE(m_server->authAttempted());
        EXPECT_TRUE(m_host->failures().empty());
    }
}

TEST_F(KTPServerAuthTest, AskTheUserMethodsCarryTheUserInformation)
{
    VSmartPtr<VDictionary> info
        = VDictionary::dictionaryWithObject(VSTR("m-1"), VSmartPtr<VString>(VSTR("machineuid")));
    m_params->setUserInfo(info);
    m_params->setAuthMethods(numbers({ 2, 3, 5 }));
    // An old client's ask-the-user method is presented at once, attempted
    // stays clear; a new client's goes through the exchange.
    startServer(KTPServer::kModeService);
    offer(2, 'f');
    // Method 8 is not among the parameters' methods. It is what 2 and 3 turn into for the file
    // transfer intent, so the request is accepted.
    ASSERT_TRUE(m_viewer->sendRecord(13, fromHex("08")));
    VSmartPtr<KTPServerAuthCredentials> credentials = presented();
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->type(), 8);
    EXPECT_EQ(credentials->intent(), kKTPIntentFileTransfer);
    // Compares pointers: the credentials must carry the very dictionary set in the parameters, not
    // an equal copy.
    EXPECT_EQ(credentials->userInfo().get(), info.get());
    EXPECT_FALSE(m_server->authAttempted());

    startServer(KTPServer::kModeService);
    offer(4, 'e');
    ViewerDH dh;
    requestChallenge(3, &dh);
    // The exchange needs its two fields even here, but for method 3 they are not passed on: the
    // login stays null below.
    ASSERT_TRUE(m_viewer->sendRecord(17, dh.secondAnswer(Bytes { 'x' }, Bytes { 'y' })));
    credentials = presented();
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->type(), 3);
    EXPECT_EQ(credentials->userInfo().get(), info.get());
    EXPECT_FALSE(credentials->login());
}

TEST_F(KTPServerAuthTest, RefusedRequestsAndAnswersEndTheSession)
{
    // Method 7 is configured on purpose: neither a new nor an old client can request it, which
    // sets those cases apart from a method that was not configured, such as 6.
    m_params->setAuthMethods(numbers({ 4, 5, 7 }));
    const struct {
        const char* name;
        int minor;
        // The steps are plain lambdas that get the fixture as an argument. An ASSERT that fails in
        // one leaves only the lambda, and the checks after it still run.
        std::function<void(KTPServerAuthTest*)> steps;
        int32_t failure;
    } cases[] = {
        { "method not offered", 4,
            [](KTPServerAuthTest* test) {
                ASSERT_TRUE(test->m_viewer->sendRecord(13, fromHex("06")));
                test->expectError(-10107, "Wrong auth method");
            },
            -1 },
        { "method not for a new client", 4,
            [](KTPServerAuthTest* test) {
                ASSERT_TRUE(test->m_viewer->sendRecord(13, fromHex("07")));
                test->expectError(-10107, "Wrong auth method");
            },
            -1 },
        { "method not for an old client", 2,
            [](KTPServerAuthTest* test) {
                ASSERT_TRUE(test->m_viewer->sendRecord(13, fromHex("07")));
                test->expectError(-10107, "Wrong auth method");
            },
            -1 },
        { "record 17 without a challenge", 4,
            [](KTPServerAuthTest* test) {
                ViewerDH dh;
                ASSERT_TRUE(test->m_viewer->sendRecord(17, dh.secondAnswer({}, {})));
            },
            -1 },
        { "record 17 after a first-version challenge", 4,
            [](KTPServerAuthTest* test) {
                ViewerDH dh;
                test->requestChallenge(4, &dh);
                ASSERT_TRUE(test->m_viewer->sendRecord(17, dh.secondAnswer({}, {})));
            },
            -1 },
        { "record 15 after a second-version challenge", 4,
            [](KTPServerAuthTest* test) {
                ViewerDH dh;
                test->requestChallenge(5, &dh);
                ASSERT_TRUE(test->m_viewer->sendRecord(15, dh.firstAnswer({}, {})));
            },
            -1 },
        { "short record 15", 4,
            [](KTPServerAuthTest* test) {
                ViewerDH dh;
                test->requestChallenge(4, &dh);
                Bytes answer = dh.firstAnswer({}, {});
                // One byte is missing at the end of the answer, and the session ends with -10
                // instead of the -1 of a record that comes at the wrong time.
                answer.pop_back();
                ASSERT_TRUE(test->m_viewer->sendRecord(15, answer));
            },
            -10 },
        { "record 17 of no whole blocks", 4,
            [](KTPServerAuthTest* test) {
                ViewerDH dh;
                test->requestChallenge(5, &dh);
                // Only 16 bytes stand before the public value here, while the case of peer value 1
                // below puts 128 there.
                Bytes list = concat({ Bytes(16, 1), dh.publicValue() });
                ASSERT_TRUE(test->m_viewer->sendRecord(17, concat({ varint(int64_t(list.size())), list })));
            },
            -1 },
        { "record 17 above 65535 bytes", 4,
            [](KTPServerAuthTest* test) {
                ViewerDH dh;
                test->requestChallenge(5, &dh);
                // The announced length is one above the limit and just 16 bytes follow, so the
                // refusal has to rest on the length alone, without waiting for the data.
                ASSERT_TRUE(test->m_viewer->sendRecord(17, concat({ varint(65536), Bytes(16, 0) })));
            },
            -4 },
        { "peer value 1", 4,
            [](KTPServerAuthTest* test) {
                ViewerDH dh;
                test->requestChallenge(5, &dh);
                Bytes one(128, 0);
                // The number 1 as 128 big-endian bytes. One raised to any power is one, so the
                // shared value would be known whatever private value the server drew.
                one[127] = 1;
                Bytes list = concat({ Bytes(128, 0), one });
                ASSERT_TRUE(test->m_viewer->sendRecord(17, concat({ varint(int64_t(list.size())), list })));
            },
            -1 },
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        startServer(KTPServer::kModeService);
        offer(entry.minor, 'e');
        entry.steps(this);
        EXPECT_TRUE(waitForFailure(entry.failure)) << testing::PrintToString(m_host->failures());
        EXPECT_TRUE(m_viewer->waitClosed());
        // In none of these cases may the host be asked.
        EXPECT_TRUE(m_host->credentials().empty());
    }
}

TEST_F(KTPServerAuthTest, ASecondAnswerIsRefused)
{
    m_params->setAuthMethods(numbers({ 5 }));
    startServer(KTPServer::kModeService);
    offer(4, 'e');
    ViewerDH dh;
    requestChallenge(5, &dh);
    ASSERT_TRUE(m_viewer->sendRecord(17, dh.secondAnswer(Bytes { 'a' }, Bytes { 'b' })));
    ASSERT_TRUE(presented());
    // The host has given no verdict yet, but the one attempt is spent: a new answer, intent,
    // method request or first-version answer gets the same error. One short body serves for 11, 13
    // and 15, as the refusal does not depend on it. The session stays open and the host is not
    // asked again.
    for (int64_t type : { 17, 11, 13, 15 }) {
        ASSERT_TRUE(m_viewer->sendRecord(type, type == 17 ? dh.secondAnswer({}, {}) : fromHex("0165")));
        expectError(-10102, "Authentication already failed");
    }
    EXPECT_EQ(m_host->credentials().size(), 1u);
    EXPECT_TRUE(m_host->failures().empty());
}

// Without a responder the request stays open, and the test thread plays the host by calling
// answerAskAuth itself. It gives three verdicts in turn on the same credentials: user agent first,
// refusal, grant.
TEST_F(KTPServerAuthTest, HostVerdictsInTheService)
{
    m_params->setAuthMethods(numbers({ 5 }));
    startServer(KTPServer::kModeService);
    offer(4, 'e');
    ViewerDH dh;
    requestChallenge(5, &dh);
    ASSERT_TRUE(m_viewer->sendRecord(17, dh.secondAnswer(Bytes { 'a' }, Bytes { 'b' })));
    ASSERT_TRUE(presented());

    // -100: the user agent first, no record yet.
    m_server->answerAskAuth(-100, sessionList(), false);
    // Read without waiting, so the callback has to run before answerAskAuth returns.
    EXPECT_EQ(m_host->userAgentRequests(), 1u);
    // A refusal: the host's code, no token, the session goes on.
    m_server->answerAskAuth(-10102, nullptr, false);
    // The result is a four-byte little-endian code and two zero bytes: -10102 is ffffd88a, sent as
    // 8a d8 ff ff 00 00. Had -100 produced a record, it would be read here and fail the
    // comparison.
    EXPECT_EQ(hex(expectRecord(16)), hex(concat({ u32le(uint32_t(-10102)), fromHex("0000") })));
    EXPECT_FALSE(m_server->isAuthenticated());
    EXPECT_EQ(m_server->authenticationTime(), 0);
    // A grant: the 64-byte session secret, then authenticated.
    m_server->answerAskAuth(0, sessionList(), true);
    Bytes granted = expectRecord(16);
    // Four bytes of code, one byte 01 announcing the secret, 64 bytes of secret and one closing
    // zero byte make 70. A refusal has no secret and takes 6.
    ASSERT_EQ(granted.size(), 70u);
    EXPECT_EQ(hex(Bytes(granted.begin(), granted.begin() + 5)), "0000000001");
    EXPECT_EQ(granted[69], 0);
    EXPECT_NE(Bytes(granted.begin() + 5, granted.begin() + 69), Bytes(64, 0));
    EXPECT_TRUE(m_server->isAuthenticated());
    EXPECT_GT(m_server->authenticationTime(), 0);
    EXPECT_TRUE(m_server->needStartUserAgent());
    EXPECT_EQ(m_host->userAgentRequests(), 1u);

    // The stored list answers record 42 once the records are encrypted with
    // the exchange's key.
    startEncryption(dh.key());
    EXPECT_TRUE(m_server->isEncrypted());
    expectPingAnswered();
    ASSERT_TRUE(m_viewer->sendRecord(42, {}));
    Bytes list = expectRecord(43);
    EXPECT_NE(std::string(list.begin(), list.end()).find("__newSession__"), std::string::npos);
    const struct {
        const char* identifier;
        int64_t result;
        // The order counts: an unknown identifier is answered with -1 and leaves the flag false,
        // and the last entry is the selection checked after the loop.
        bool virtualSession;
    } cases[] = { { "missing", -1, false }, { "__console__", 0, false }, { "__newSession__", 0, true } };
    for (const auto& entry : cases) {
        ASSERT_TRUE(m_viewer->sendRecord(44, Viewer::string(entry.identifier)));
        EXPECT_EQ(expectRecord(45), varint(entry.result)) << entry.identifier;
        EXPECT_EQ(m_server->isVirtualOrRDPSession(), entry.virtualSession) << entry.identifier;
    }
    EXPECT_EQ(text(m_server->selectedSessionID()), "__newSession__");

    // Once stopped, a verdict changes nothing.
    m_server->stop();
    m_server->answerAskAuth(0, nullptr, false);
    EXPECT_TRUE(m_host->failures().empty());
}

TEST_F(KTPServerAuthTest, ContinueAfterAskAuthSendsTheResultForAskTheUserMethods)
{
    m_params->setAuthMethods(numbers({ 2, 3, 5 }));
    // A 1.2 client has these methods presented at once, without a challenge. Only method 3 is
    // granted; 2 and 8 are refused, so both forms of the result are seen.
    for (uint8_t method : { 2, 3, 8 }) {
        SCOPED_TRACE(int(method));
        startServer(KTPServer::kModeUserServer);
        offer(2, method == 8 ? 'f' : 'e');
        ASSERT_TRUE(m_viewer->sendRecord(13, Bytes { method }));
        ASSERT_TRUE(presented());
        // Paused here so that the check below can show that continueAfterAskAuth resumed the
        // reading; the ping after it would otherwise get no answer.
        m_server->transportSrc()->pause();
        m_server->continueAfterAskAuth(method == 3 ? 0 : -10102);
        Bytes result = expectRecord(16);
        EXPECT_EQ(result.size(), method == 3 ? 70u : 6u);
        EXPECT_EQ(m_server->isAuthenticated(), method == 3);
        EXPECT_FALSE(m_server->transportSrc()->isPaused());
        // Answered in the clear and even after a refusal, because the server runs as
        // kModeUserServer. In kModeService the same ping gets "Encryption required", as at the end
        // of this test.
        expectPingAnswered();
        // Server information flags a view-only session.
        ASSERT_TRUE(m_viewer->sendRecord(40, concat({ Viewer::string("Windows"), Viewer::string("10.0.0") })));
        std::vector<int64_t> flags;
        std::vector<int64_t> types;
        std::string platform;
        std::string version;
        ASSERT_TRUE(Viewer::parseServerInfo(expectRecord(41), &platform, &version, &flags, &types));
        // Method 2 puts the single flag 0 into the server information; 3 and 8 give an empty list.
        EXPECT_EQ(flags, method == 2 ? std::vector<int64_t> { 0 } : std::vector<int64_t> {});
    }
    // Other methods only resume.
    startServer(KTPServer::kModeService);
    offer(4, 'e');
    ViewerDH dh;
    requestChallenge(5, &dh);
    ASSERT_TRUE(m_viewer->sendRecord(17, dh.secondAnswer({}, {})));
    ASSERT_TRUE(presented());
    m_server->transportSrc()->pause();
    m_server->continueAfterAskAuth(0);
    EXPECT_FALSE(m_server->transportSrc()->isPaused());
    ASSERT_TRUE(m_viewer->sendRecord(62, {}));
    // The next record is the error and not a result 16, which shows that the call with 0 sent no
    // verdict for method 5.
    expectError(-10102, "Encryption required");
    EXPECT_FALSE(m_server->isAuthenticated());
}

TEST_F(KTPServerAuthTest, TheAgentPassesVerdictsToTheService)
{
    // Mode 0: credentials come from the service as a control packet and the
    // verdict goes back as one.
    m_params->setImmediateMultichannel(true);
    startServer(KTPServer::kModeUserServer);
    m_viewer->setMultiplexed(true);
    m_host->setResponder([](KTPServer* server, KTPServerAuthCredentials*) { server->answerAskAuth(-10102, nullptr, false); });
    VSmartPtr<VDictionary> info = VDictionary::dictionaryWithObject(VSTR("Ann"), VSmartPtr<VString>(VSTR("name")));
    VSmartPtr<VMutableData> plist = VPropertyListWriter::dataWithPropertyList(info.get());
    Bytes dictionary(plist->bytes(), plist->bytes() + plist->length());
    // The payload is the method type, the length of the property list and the property list
    // itself.
    ASSERT_TRUE(m_viewer->sendPacket(5, 0, concat({ varint(3), varint(int64_t(dictionary.size())), dictionary })));
    VSmartPtr<KTPServerAuthCredentials> credentials = presented();
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->type(), 3);
    // Compared by content, because this dictionary was rebuilt from the packet and is a different
    // object from the one the test made.
    EXPECT_TRUE(VObject::isEqualObjects(credentials->userInfo().get(), info.get()));
    Packet packet;
    ASSERT_TRUE(m_viewer->receivePacket(&packet));
    EXPECT_EQ(packet.type, 6);
    EXPECT_EQ(packet.payload, varint(-10102));
    EXPECT_FALSE(m_server->isAuthenticated());

    // A remote viewer's credentials packet counts for nothing in the service.
    startServer(KTPServer::kModeService);
    m_viewer->setMultiplexed(true);
    ASSERT_TRUE(m_viewer->sendPacket(5, 0, concat({ varint(3), varint(0) })));
    ASSERT_TRUE(m_viewer->sendRecord(62, {}));
    expectError(-10102, "Encryption required");
    // To show that nothing happened, the packet must have been dealt with first. The error answers
    // a record sent after it, and one more task run on the loop gives a late callback time to
    // show.
    bool settled = false;
    m_loop.runAndWait([&] { settled = true; });
    EXPECT_TRUE(settled);
    EXPECT_TRUE(m_host->credentials().empty());
}

TEST_F(KTPServerAuthTest, StartOfEncryptionKeysAndKinds)
{
    // No key, or a kind other than 1: -1, and the next record is plain.
    startServer(KTPServer::kModeService);
    ASSERT_TRUE(m_viewer->hello(1, 4, 0));
    // Neither the parameters nor an exchange has supplied a key, so the answer is -1,
    // little-endian ff ff ff ff. The session goes on, and an empty record 18 then ends it with -6.
    ASSERT_TRUE(m_viewer->sendRecord(18, fromHex("01")));
    EXPECT_EQ(hex(expectRecord(19)), "ffffffff00");
    ASSERT_TRUE(m_viewer->sendRecord(18, {}));
    EXPECT_TRUE(waitForFailure(-6));

    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
    m_params->setKey(VData::dataWithBytes(key.data(), key.size()));
    startServer(KTPServer::kModeService);
    ASSERT_TRUE(m_viewer->hello(1, 4, 0));
    ASSERT_TRUE(m_viewer->sendRecord(18, fromHex("02")));
    EXPECT_EQ(hex(expectRecord(19)), "ffffffff00");
    EXPECT_FALSE(m_server->isEncrypted());
    // Kind 2 was refused even though a key is set, so the server still reads plain records, and in
    // this mode it turns down a plain ping.
    ASSERT_TRUE(m_viewer->sendRecord(62, {}));
    expectError(-10102, "Encryption required");

    // Record 6 takes the parameters' key; pings then go both ways enciphered.
    startEncryption(key, 6);
    EXPECT_TRUE(m_server->isEncrypted());
    expectPingAnswered();
    // The second ping checks that both ciphers are still in step after a first record has passed
    // through them.
    expectPingAnswered();
    EXPECT_TRUE(m_host->failures().empty());
}

TEST_F(KTPServerAuthTest, TheDerivedKeyEncryptsAfterTheExchange)
{
    m_params->setAuthMethods(numbers({ 9 }));
    startServer(KTPServer::kModeServiceDirect);
    // Set after startServer, which made this host, and before offer, so it is in place when the
    // credentials arrive. The parameters hold no key here, so the encryption below has to use the
    // one from the exchange.
    m_host->setResponder([](KTPServer* server, KTPServerAuthCredentials*) { server->answerAskAuth(0, nullptr, false); });
    offer(4, 'e');
    ViewerDH dh;
    requestChallenge(9, &dh);
    ASSERT_TRUE(m_viewer->sendRecord(17, dh.secondAnswer({}, fromHex("0102"))));
    EXPECT_EQ(expectRecord(16).size(), 70u);
    startEncryption(dh.key());
    expectPingAnswered();
    // Multichannel under encryption: the packets are enciphered too.
    ASSERT_TRUE(m_viewer->sendRecord(10, {}));
    m_viewer->setMultiplexed(true);
    expectPingAnswered();
}

TEST_F(KTPServerAuthTest, OverReliableUDPTheSocketEncrypts)
{
    auto endpoint = [] { return VSocketEndpoint::createIPv4(htonl(INADDR_LOOPBACK), 0); };
    VSmartPtr<VSocketVUDP> listener = VSocketVUDP::createBound(endpoint());
    UDPViewer viewer;
    viewer.socket = VSocketVUDP::createBound(endpoint());
    ASSERT_TRUE(listener && viewer.socket);
    ASSERT_EQ(listener->listen(1), 0);
    // The connect does not block: -101 means it is still under way, and waitConnected then waits
    // for its end.
    EXPECT_EQ(int32_t(viewer.socket->connect(listener->localEndpoint())), -101);
    ASSERT_EQ(viewer.socket->waitConnected(10), 0);
    ASSERT_EQ(listener->waitReadable(10), 0);
    VSmartPtr<VSocket> accepted;
    ASSERT_EQ(listener->accept(&accepted), 0);

    const Bytes key = fromHex("8899aabbccddeeff0011223344556677");
    m_params->setKey(VData::dataWithBytes(key.data(), key.size()));
    // Built by hand because startServer makes a TCP pair. The host is the one the fixture was
    // created with, and m_viewer stays null, so the record helpers of the fixture cannot be used
    // here.
    m_server = newObject<KTPServer>(m_loop.loop(), VSocketInputStream::create(accepted),
        VSocketOutputStream::create(accepted), nullptr, m_params, KTPServer::kModeService);
    m_server->failed.addMemberListener(m_host.get(), &AuthHost::failed);
    m_server->start();

    Record record;
    ASSERT_TRUE(viewer.send(0, versionHeader(1, 4, 0)));
    ASSERT_TRUE(viewer.receive(&record));
    EXPECT_EQ(record.type, 1);
    viewer.varint = true;
    ASSERT_TRUE(viewer.send(18, fromHex("01")));
    // The answer arrives in the clear; only then does the viewer switch.
    ASSERT_TRUE(viewer.receive(&record));
    EXPECT_EQ(record.type, 19);
    EXPECT_EQ(hex(record.body), "0000000000");
    VSmartPtr<VData> keyData = VData::dataWithBytes(key.data(), key.size());
    viewer.socket->enableReadEncryption(keyData);
    viewer.socket->enableWriteEncryption(keyData);
    // Polled, because the server may switch on another thread shortly after its answer has reached
    // the viewer. A ping sent too early could meet a server that still reads plain bytes.
    ASSERT_TRUE(waitUntil([&] { return m_server->isEncrypted(); }));
    // Record streams are not stacked on a socket that encrypts by itself.
    EXPECT_FALSE(m_server->transportDest()->channel0Stream().cast<VCryptOutputStream>());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(viewer.send(62, {}));
        ASSERT_TRUE(viewer.receive(&record));
        EXPECT_EQ(record.type, 61);
    }
    EXPECT_TRUE(m_host->failures().empty());
    m_server->stop();
    viewer.socket->cancel();
    accepted->cancel();
    listener->cancel();
}

TEST_F(KTPServerAuthTest, PingTimersOnAnEncryptedSession)
{
    const Bytes key = fromHex("f0e0d0c0b0a090807060504030201000");
    m_params->setKey(VData::dataWithBytes(key.data(), key.size()));
    startServer(KTPServer::kModeService);
    ASSERT_TRUE(m_viewer->hello(1, 4, 0));
    startEncryption(key);
    ASSERT_TRUE(m_viewer->sendRecord(10, {}));
    m_viewer->setMultiplexed(true);
    // The last list names 62, the type of the ping the server is to send by itself. Its ping timer
    // has to be running after this, and the network-information timer after the channel is opened
    // below.
    ASSERT_TRUE(m_viewer->sendRecord(40,
        concat({ Viewer::string("Windows"), Viewer::string("10.0.0"), Viewer::numberList({}), Viewer::string(""),
            Viewer::numberList({ 62 }) })));
    expectRecord(41);
    ASSERT_TRUE(m_viewer->sendRecord(50, concat({ varint(1), fromHex("0a"), ktptest::text("INPUT") })));
    expectRecord(51);
    ASSERT_TRUE(m_server->isPingTimerRunning());
    ASSERT_TRUE(m_server->isNetworkInfoTimerRunning());

    int64_t clock = 0;
    m_server->setClockForTesting([&] { return clock; });
    // Calls the timer's handler on the loop's thread and waits for it, so no real time has to pass
    // and the handler does not overlap other work of the loop.
    auto tick = [&] { m_loop.runAndWait([&] { m_server->pingTimerFired(nullptr, 0); }); };
    auto lastData = [&] { return m_server->transportSrc()->lastDataTime(); };

    // One unit past the limit of 30000000 since the last data makes the server send a ping.
    clock = lastData() + 30000001;
    tick();
    expectRecord(62);
    int64_t sent = clock;
    // Data after the ping does not clear it.
    expectPingAnswered();
    m_loop.runAndWait([&] { m_server->networkInfoTimerFired(nullptr, 0); });
    Bytes info = expectRecord(60);
    ASSERT_GE(info.size(), 5u);
    EXPECT_EQ(hex(Bytes(info.begin(), info.begin() + 4)), "01000000");
    // The wait for an answer is counted from the ping, not from the later data. At exactly
    // 30000000 the session lives on; one unit more ends it with -2.
    clock = sent + 30000000;
    tick();
    EXPECT_TRUE(m_host->failures().empty());
    clock = sent + 30000001;
    tick();
    EXPECT_TRUE(waitForFailure(-2)) << testing::PrintToString(m_host->failures());
}

TEST_F(KTPServerAuthTest, WithoutSecureRandomBytes)
{
    // No session secret: the server does not start.
    KTPSetRandomSourceForTesting(&failingRandom);
    startServer(KTPServer::kModeService);
    // Restored as soon as startServer returns, so the session secret has to be drawn before that
    // for the failure to occur.
    KTPSetRandomSourceForTesting(nullptr);
    EXPECT_TRUE(waitForFailure(-1));
    EXPECT_TRUE(m_server->isStopped());
    EXPECT_TRUE(m_viewer->waitClosed());

    // No private value: the challenge fails and the session ends.
    m_params->setAuthMethods(numbers({ 5 }));
    startServer(KTPServer::kModeService);
    offer(4, 'e');
    // Set only after the offer, so that the start succeeds and the challenge is what fails. It
    // stays in place until the failure is reported, since the private value is drawn when the
    // server gets to record 13.
    KTPSetRandomSourceForTesting(&failingRandom);
    ASSERT_TRUE(m_viewer->sendRecord(13, fromHex("05")));
    EXPECT_TRUE(waitForFailure(-1));
    KTPSetRandomSourceForTesting(nullptr);
    EXPECT_TRUE(m_viewer->waitClosed());
}

}

// The host decides under the server's lock while another thread (the agent
// server, under its own mutex) reads the session state: that read must not
// wait for the lock.
TEST_F(KTPServerAuthTest, TheSessionStateIsReadWhileTheHostDecides)
{
    m_params->setAuthMethods(numbers({ 9 }));
    startServer(KTPServer::kModeServiceDirect);
    // Here -1 stands for "not read yet", so the wait below ends only when the reader has stored a
    // state.
    std::atomic<int> readState { -1 };
    m_host->setResponder([&](KTPServer* server, KTPServerAuthCredentials*) {
        std::thread reader([&] { readState = server->sessionState(); });
        // The read has to finish while the responder is still running, before the verdict is
        // given.
        bool read = waitUntil([&] { return readState.load() != -1; }, 10);
        reader.join();
        EXPECT_TRUE(read);
        server->answerAskAuth(0, nullptr, false);
    });
    offer(4, 'e');
    ViewerDH dh;
    requestChallenge(9, &dh);
    ASSERT_TRUE(m_viewer->sendRecord(17, dh.secondAnswer({}, fromHex("0102"))));
    EXPECT_EQ(expectRecord(16).size(), 70u);
    // The state was read before the grant, so it is still the new one, although the result record
    // has arrived by now.
    EXPECT_EQ(readState.load(), int(KTPServer::kSessionNew));
}
