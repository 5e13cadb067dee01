/*
 * Checks a single hub message from its URL to its outcome: how the request is built, how secrets
 * are masked for logs, and how replies become finished, failed or retry signals. Whether failed
 * has a listener decides the route of an error: with one the message reports it there, without one
 * the connection changes state and schedules a reconnect. The harness supplies the clock and
 * collects scheduled work, so tests move time forward and run reconnects by hand. Replies are
 * queued on the hub before send, except where a test passes one straight to handleReply.
 */
#include "service/hub/KTGSMessage.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/test/KTGSTestSupport.h"
#include "testing/net/VTestMainLoop.h"

namespace {

// Records the signals of a message.
class MessageListener : public VObject {
    V_OBJECT(MessageListener, VObject)
public:
    int finishedCount = 0;
    int retryCount = 0;
    std::vector<int32_t> failures;
    VSmartPtr<VDictionary> reply;

    // The flag hides the member of the same name inside this method. It does more than choose what
    // is recorded: attaching to failed keeps errors away from the connection, so tests that need
    // the connection to react pass false.
    void listen(KTGSMessage* message, bool failures)
    {
        message->finished().addMemberListener(this, &MessageListener::onFinished);
        message->retry().addMemberListener(this, &MessageListener::onRetry);
        if (failures)
            message->failed().addMemberListener(this, &MessageListener::onFailed);
    }
    void onFinished(KTGSMessage*, VSmartPtr<VDictionary> value)
    {
        ++finishedCount;
        // Keeps only the latest reply, so a message that is sent twice leaves its second one here.
        reply = value;
    }
    void onRetry(KTGSMessage*) { ++retryCount; }
    void onFailed(KTGSMessage*, int32_t code) { failures.push_back(code); }
};

class KTGSMessageTest : public KTGSHubSuite { };

TEST(KTGSMessageURL, GatewayPathOneSlashAndTheMethod)
{
    // A gateway path with or without a trailing slash gives the same URL, so /api and /api/ both
    // lead to /api/register. The last case shows that user info, query and fragment are dropped
    // while host and path are kept.
    struct Case {
        const char* gateway;
        const char* expected;
    } cases[] = {
        { "https://gw.example.invalid:8443/api", "https://gw.example.invalid:8443/api/register" },
        { "https://gw.example.invalid:8443/api/", "https://gw.example.invalid:8443/api/register" },
        { "https://gw.example.invalid", "https://gw.example.invalid/register" },
        { "https://gw.example.invalid/", "https://gw.example.invalid/register" },
        { "https://user:pw@gw.example.invalid/api?x=1#frag", "https://gw.example.invalid/api/register" },
    };
    for (const Case& c : cases) {
        VSmartPtr<VURL> url = KTGSMessage::requestURL(VURL::URLWithString(str(c.gateway)), VSTR("register"));
        ASSERT_TRUE(url) << c.gateway;
        EXPECT_EQ(stdString(url->absoluteString().get()), c.expected) << c.gateway;
    }
}

TEST(KTGSMessageRedaction, SecretsReadRedactedAtAnyDepth)
{
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    list->addObject(dict(kv("refresh_token", str("r1")), kv("keep", str("k"))));
    // The secrets sit at three places: at the top, inside settings, and in a dictionary within a
    // list. token_info is itself a dictionary and is replaced as a whole, so its contents are not
    // walked.
    VSmartPtr<VMutableDictionary> reply = dict(kv("status", num(0)), kv("password", str("p")),
        kv("access_token", str("a")), kv("token_info", dict(kv("x", str("y")))), kv("cryptkey", str("c")),
        kv("settings", dict(kv("proxy_password", str("pp")), kv("settings_password_hash", str("h")),
                           kv("kKTAgentAccessCode", str("123")), kv("proxy_port", num(8080)))),
        kv("list", list));
    VSmartPtr<VObject> redacted = KTGSMessage::redactedForLog(reply.get());
    std::string text = stdString(redacted->description().get());
    // The quotes around p are needed because the bare letter also occurs in keys such as
    // proxy_port that stay in the text.
    for (const char* secret : { "\"p\"", "r1", "pp", "123" })
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    VDictionary* top = vCast<VDictionary>(redacted.get());
    ASSERT_TRUE(top);
    for (const char* key : { "password", "access_token", "token_info", "cryptkey" })
        EXPECT_EQ(stdString(top->objectForKeyAsString(str(key).get()).get()), "--redacted--") << key;
    VSmartPtr<VDictionary> settings = top->dictionaryForKey(VSTR("settings"));
    EXPECT_EQ(stdString(settings->objectForKeyAsString(VSTR("proxy_password")).get()), "--redacted--");
    EXPECT_EQ(stdString(settings->objectForKeyAsString(VSTR("kKTAgentAccessCode")).get()), "--redacted--");
    // The number survives although its key shares the proxy_ prefix with a secret, so redaction
    // doesn't go by that prefix.
    EXPECT_EQ(settings->integerForKey(VSTR("proxy_port")), 8080);
    VDictionary* inner = vCast<VDictionary>(top->objectForKeyAsArray(VSTR("list"))->rawObjectAtIndex(0));
    EXPECT_EQ(stdString(inner->objectForKeyAsString(VSTR("refresh_token")).get()), "--redacted--");
    EXPECT_EQ(stdString(inner->objectForKeyAsString(VSTR("keep")).get()), "k");
    // The original is untouched.
    EXPECT_EQ(stdString(reply->objectForKeyAsString(VSTR("password")).get()), "p");
}

TEST_F(KTGSMessageTest, PostsParametersOrNothingAndFinishesOnce)
{
    KTGSHarness harness;
    ASSERT_EQ(harness.configure(hub().url("/gw")), 0);
    VSmartPtr<MessageListener> listener = newObject<MessageListener>();

    // Null parameters mean a request with no body at all: the hub sees length 0 and no content
    // type, not an empty property list.
    VSmartPtr<KTGSMessage> bare = harness.connection->newMessage(VSTR("agentpong"), nullptr, false);
    listener->listen(bare.get(), true);
    bare->send();
    ASSERT_TRUE(runMainLoopUntil([&] { return listener->finishedCount == 1; }, 20));
    std::vector<VSmartPtr<VDictionary>> seen = hub().requestsFor("agentpong");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(stdString(seen[0]->objectForKeyAsString(VSTR("path")).get()), "/gw/agentpong");
    EXPECT_EQ(seen[0]->integerForKey(VSTR("body_length")), 0);
    EXPECT_FALSE(seen[0]->objectForKey(VSTR("content_type")));

    ASSERT_TRUE(hub().scriptBody("echo", dict(kv("status", num(0)), kv("extra", str("x"))).get()));
    // 12.5 has an exact binary form, so the value read back from the property list can be compared
    // for equality.
    VSmartPtr<KTGSMessage> full = harness.connection->newMessage(VSTR("echo"), dict(kv("ts", VNumber::numberWithDouble(12.5))), false);
    VSmartPtr<MessageListener> second = newObject<MessageListener>();
    second->listen(full.get(), true);
    full->send();
    ASSERT_TRUE(runMainLoopUntil([&] { return second->finishedCount == 1; }, 20));
    // The wait above ends at the first signal. This extra time lets a second one arrive, which the
    // next check would catch.
    runMainLoopUntil([] { return false; }, 0.1);
    EXPECT_EQ(second->finishedCount, 1);
    EXPECT_EQ(stdString(second->reply->objectForKeyAsString(VSTR("extra")).get()), "x");
    EXPECT_EQ(full->status(), 0);
    // The connection records when the successful request was sent, not when its reply came in. The
    // expiry rule tested further down measures from this time.
    EXPECT_EQ(harness.connection->lastGoodTime(), full->sendTime());
    seen = hub().requestsFor("echo");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(stdString(seen[0]->objectForKeyAsString(VSTR("content_type")).get()), "application/x-plist");
    VSmartPtr<VDictionary> body = seen[0]->dictionaryForKey(VSTR("body"));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->objectForKeyAsNumber(VSTR("ts"))->doubleValue(), 12.5);
}

TEST_F(KTGSMessageTest, BadRepliesFailWithTheirStatus)
{
    KTGSHarness harness;
    ASSERT_EQ(harness.configure(hub().url("/gw")), 0);
    // A reply without a usable status becomes -601, while a status from the hub is passed on
    // unchanged, negative or positive. The http 500 case has status 0 in its body, so the HTTP
    // error takes precedence. The too long case exceeds kMaximumReplyLength by exactly one byte.
    struct Case {
        const char* name;
        VSmartPtr<VMutableDictionary> reply;
        int32_t code;
    } cases[] = {
        { "no status", dict(kv("body", dict(kv("msgtype", str("x"))))), -601 },
        { "not a dictionary", dict(kv("raw", VData::dataWithBytes("bplist00", 8))), -601 },
        { "empty", dict(kv("raw", VData::dataWithBytes("", 0))), -601 },
        { "http 500", dict(kv("http", num(500)), kv("body", dict(kv("status", num(0))))), -601 },
        { "hub failure", dict(kv("body", dict(kv("status", num(-10002))))), -10002 },
        { "positive", dict(kv("body", dict(kv("status", num(3))))), 3 },
        { "too long", dict(kv("raw", VData::dataWithBytes(std::string(KTGSMessage::kMaximumReplyLength + 1, 'x').data(),
                                 KTGSMessage::kMaximumReplyLength + 1))), -601 },
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(hub().script("probe", c.reply.get()));
        VSmartPtr<KTGSMessage> message = harness.connection->newMessage(VSTR("probe"), nullptr, false);
        VSmartPtr<MessageListener> listener = newObject<MessageListener>();
        listener->listen(message.get(), true);
        message->send();
        ASSERT_TRUE(runMainLoopUntil([&] { return !listener->failures.empty(); }, 20)) << c.name;
        EXPECT_EQ(listener->failures[0], c.code) << c.name;
        EXPECT_EQ(listener->finishedCount, 0) << c.name;
        // With a listener of failed, the connection is not told.
        EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateNoConnection) << c.name;
        // An empty list means that no reconnect was asked for either.
        EXPECT_TRUE(harness.scheduled.empty()) << c.name;
    }
}

TEST_F(KTGSMessageTest, UnlistenedFailuresPickTheConnectionsErrorState)
{
    KTGSHarness harness;
    ASSERT_EQ(harness.configure(hub().url("/gw")), 0);
    harness.connection->connect();
    ASSERT_TRUE(runMainLoopUntil([&] { return harness.connection->isConnected(); }, 20));
    struct Case {
        int32_t status;
        int32_t state;
    } cases[] = { { -12002, KTGSConnection::kStateNoConnection }, { -12001, KTGSConnection::kStateSSLError },
        { -701, KTGSConnection::kStateProxyError }, { -601, KTGSConnection::kStateServerError },
        { -10001, KTGSConnection::kStateNoConnection } };
    for (const Case& c : cases) {
        // Entries from the previous case are dropped, so the one expected at the end of the round
        // belongs to this failure. The reconnect then restores Connected, because the failure
        // before it left an error state.
        harness.scheduled.clear();
        harness.connection->reconnect();
        ASSERT_TRUE(runMainLoopUntil([&] { return harness.connection->isConnected(); }, 20));
        // No listener is attached, which is what hands the failure to the connection.
        VSmartPtr<KTGSMessage> message = harness.connection->newMessage(VSTR("probe"), nullptr, false);
        VSmartPtr<VHTTPHeader> header = VHTTPHeader::header();
        // The reply goes straight to the message without a request. With HTTP 200 and a
        // well-formed body only the status can decide the state, and the result is there on
        // return, so no main loop run is needed.
        VSmartPtr<VHTTPResponse> response = VHTTPResponse::initWithStatus(200, nullptr, VSTR("HTTP/1.1"), header);
        VSmartPtr<VMutableDictionary> reply = dict(kv("status", num(c.status)));
        message->handleReply(response, VPropertyListWriter::dataWithPropertyList(reply.get()));
        EXPECT_EQ(harness.connection->state(), c.state) << c.status;
        EXPECT_EQ(harness.scheduled.size(), 1u) << c.status;
    }
}

TEST_F(KTGSMessageTest, ExpiredSessionsResendOrWaitForTheReconnect)
{
    KTGSHarness harness;
    ASSERT_EQ(harness.configure(hub().url("/gw")), 0);
    harness.connection->connect();
    ASSERT_TRUE(runMainLoopUntil([&] { return harness.connection->isConnected(); }, 20));
    // The clock belongs to the harness, so the 20 and 40 seconds below pass by assignment. The
    // limit between resending and reconnecting lies somewhere between the two.
    double sessionStart = harness.clock;

    // 20 s after the last good exchange: sent again at once.
    harness.clock = sessionStart + 20;
    // Two replies are queued because one send leads to two requests: the first is answered with
    // the expired session, the second serves the automatic resend.
    ASSERT_TRUE(hub().scriptBody("chat", dict(kv("status", num(-10005))).get()));
    ASSERT_TRUE(hub().scriptBody("chat", dict(kv("status", num(0)), kv("n", num(1))).get()));
    VSmartPtr<KTGSMessage> message = harness.connection->newMessage(VSTR("chat"), dict(kv("a", num(1))), false);
    VSmartPtr<MessageListener> listener = newObject<MessageListener>();
    listener->listen(message.get(), false);
    message->send();
    ASSERT_TRUE(runMainLoopUntil([&] { return listener->finishedCount == 1; }, 20));
    // Both chat requests went out under the same session, since the register count is still 1.
    EXPECT_EQ(hub().countFor("chat"), 2u);
    EXPECT_EQ(hub().countFor("register"), 1u);

    // 40 s after: a register is posted and the message waits for Connected.
    harness.clock = harness.connection->lastGoodTime() + 40;
    ASSERT_TRUE(hub().scriptBody("chat", dict(kv("status", num(-10005))).get()));
    ASSERT_TRUE(hub().scriptBody("chat", dict(kv("status", num(0)), kv("n", num(2))).get()));
    // The same message object is sent again, so its listener goes on counting and the next success
    // makes finishedCount 2.
    message->send();
    ASSERT_TRUE(runMainLoopUntil([&] { return message->isWaitingForReconnect(); }, 20));
    EXPECT_EQ(hub().countFor("chat"), 3u);
    // The harness holds the reconnect back until runScheduled, although its delay is 0. That pause
    // is what makes the waiting state observable.
    ASSERT_EQ(harness.scheduled.size(), 1u);
    EXPECT_EQ(harness.scheduled[0].delay, 0);
    harness.runScheduled();
    ASSERT_TRUE(runMainLoopUntil([&] { return listener->finishedCount == 2; }, 20));
    EXPECT_EQ(hub().countFor("register"), 2u);
    // Three requests had gone out before the reconnect; the fourth is the waiting message, sent by
    // itself once the new register succeeded.
    EXPECT_EQ(hub().countFor("chat"), 4u);
    EXPECT_FALSE(message->isWaitingForReconnect());

    // A wait that ends in a server error reports -10051 to failed.
    harness.clock = harness.connection->lastGoodTime() + 40;
    ASSERT_TRUE(hub().scriptBody("chat", dict(kv("status", num(-10005))).get()));
    VSmartPtr<MessageListener> failing = newObject<MessageListener>();
    VSmartPtr<KTGSMessage> waiting = harness.connection->newMessage(VSTR("chat"), nullptr, false);
    failing->listen(waiting.get(), true);
    waiting->send();
    ASSERT_TRUE(runMainLoopUntil([&] { return waiting->isWaitingForReconnect(); }, 20));
    // Dropping the scheduled reconnect makes sure the wait can't end in success; the disconnect
    // reported next is what ends it.
    harness.scheduled.clear();
    harness.connection->notifyDisconnect(KTGSConnection::kDisconnectServer);
    // The failure is reported from within notifyDisconnect, so it can be checked without running
    // the main loop.
    ASSERT_EQ(failing->failures, (std::vector<int32_t> { -10051 }));
    EXPECT_FALSE(waiting->isWaitingForReconnect());
}

TEST_F(KTGSMessageTest, ATimedOutLongPollRetriesAndLeavesTheConnectionAlone)
{
    KTGSHarness harness;
    ASSERT_EQ(harness.configure(hub().url("/gw")), 0);
    harness.connection->connect();
    ASSERT_TRUE(runMainLoopUntil([&] { return harness.connection->isConnected(); }, 20));
    ASSERT_TRUE(hub().script("agentaction", dict(kv("hold", num(30))).get()));
    // The last argument is true here, unlike for the other messages in these tests, and a timeout
    // then raises retry instead of counting as a failure.
    VSmartPtr<KTGSMessage> poll = harness.connection->newMessage(VSTR("agentaction"), dict(kv("ts", num(1))), true);
    // The hub holds its answer for 30 and the message gives up after 1, so the timeout comes
    // first.
    poll->setTimeout(1);
    VSmartPtr<MessageListener> listener = newObject<MessageListener>();
    // With no listener on failed, an error would reach the connection and change its state. That
    // makes the checks for Connected and an empty schedule below meaningful.
    listener->listen(poll.get(), false);
    poll->send();
    ASSERT_TRUE(runMainLoopUntil([&] { return listener->retryCount == 1; }, 20));
    EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateConnected);
    EXPECT_TRUE(harness.scheduled.empty());
    // Frees the request the hub is still holding, since the message has already given up on it.
    hub().release();
}

}

// Stands outside the unnamed namespace, yet the class is still found, because names in an unnamed
// namespace are visible in the rest of the file.
V_REGISTER_CLASS(MessageListener)
