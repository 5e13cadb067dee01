/*
 * Drives a hub connection through its account handling: password hashing, token refresh,
 * permissions, logout, the push token and the gateway's login challenge. Most tests queue replies
 * on the hub, act on the connection, pump the main loop until a state or request count is reached,
 * and then read the requests the hub recorded. Replies must be queued before the call that posts
 * the matching request. Request counts add up within a test until clear, so the expected numbers
 * depend on where clear was called.
 */
#include "service/hub/KTGSConnection.h"

#include "foundation/containers/VData.h"
#include "service/hub/KTGSMessage.h"
#include "service/hub/test/KTGSTestSupport.h"
#include "testing/main/VTestCommand.h"
#include "testing/net/VTestMainLoop.h"

#include <map>

namespace {

class KTGSLoginTest : public KTGSHubSuite { };

VSmartPtr<VData> bytes(const std::string& text)
{
    return VData::dataWithBytes(text.data(), text.size());
}

bool connected(KTGSHarness& harness)
{
    return runMainLoopUntil([&] { return harness.connection->state() == KTGSConnection::kStateConnected; }, 20);
}

// A register reply with the session, the login status and the token endpoint.
VSmartPtr<VMutableDictionary> registerReply(int64_t loginStatus, const std::string& tokenURL)
{
    VSmartPtr<VMutableDictionary> body = dict(kv("status", num(0)), kv("machineuid", str("UID-L")),
        kv("login_status", num(loginStatus)));
    // An empty tokenURL leaves token_info out altogether, so the reply names no endpoint for a
    // refresh and carries no auth value.
    if (!tokenURL.empty())
        body->setObjectForKey(dict(kv("token", str(tokenURL)), kv("auth", str("AUTH-1"))).get(), VSTR("token_info"));
    // The outer dictionary is the script entry, not the reply itself: body is what the connection
    // receives, and cookie becomes the session cookie.
    return dict(kv("body", body), kv("cookie", str("S-L")));
}

// The hub records the query as a list of [name, value] pairs. Turning it into a map makes
// comparisons independent of parameter order; a repeated name would keep its last value. A null
// record or a missing query gives an empty map.
std::map<std::string, std::string> queryOf(const VDictionary* record)
{
    std::map<std::string, std::string> result;
    VSmartPtr<VArray> pairs = record ? record->objectForKeyAsArray(VSTR("query")) : nullptr;
    for (int64_t i = 0; pairs && i < pairs->count(); ++i) {
        VArray* pair = vCast<VArray>(pairs->rawObjectAtIndex(i));
        result[stdString(vCast<VString>(pair->rawObjectAtIndex(0)))] = stdString(vCast<VString>(pair->rawObjectAtIndex(1)));
    }
    return result;
}

// Despite the name it reads the body of any recorded request, and the push token test uses it that
// way. It gives null for a null record or one without a body, so callers assert the result before
// using it.
VSmartPtr<VDictionary> registerParametersOf(const VDictionary* record)
{
    VSmartPtr<VDictionary> body = record ? record->dictionaryForKey(VSTR("body")) : nullptr;
    return body;
}

}

// The password the hub gets is the MD5 hex digest of the clear text, as
// python3's hashlib computes it; an empty password changes only the login.
TEST_F(KTGSLoginTest, PasswordIsTheMD5HexDigest)
{
    // The second password holds a two-byte and a three-byte UTF-8 character, so the digest matches
    // only if the connection hashes the UTF-8 bytes, which is what encode() produces in python3.
    const std::vector<std::string> passwords = { "secret", "p\xC3\xA4ss w\xE2\x82\xACrd" };
    std::string script = "import hashlib,sys\nfor p in sys.argv[1:]:\n    print(hashlib.md5(p.encode()).hexdigest())\n";
    std::vector<std::string> arguments = { testPython(), "-c", script };
    arguments.insert(arguments.end(), passwords.begin(), passwords.end());
    std::string output;
    ASSERT_EQ(runTestCommand(arguments, &output), 0);

    KTGSHarness harness;
    ASSERT_EQ(harness.configure(hub().url("/gw/")), 0);
    for (const std::string& password : passwords) {
        // The script prints one digest per line in argument order. Taking the first line and then
        // erasing it with its newline pairs each password with its own digest.
        std::string expected = output.substr(0, output.find('\n'));
        output.erase(0, output.find('\n') + 1);
        harness.connection->setLoginWithPassword(VSTR("alice"), str(password));
        EXPECT_EQ(stdString(harness.connection->password().get()), expected);
    }

    harness.connection->connect();
    // The login state changes inside connect itself, before the main loop has run and before any
    // reply can have arrived.
    EXPECT_EQ(harness.connection->loginState(), KTGSConnection::kLoginLoggingIn);
    ASSERT_TRUE(connected(harness));
    std::vector<VSmartPtr<VDictionary>> seen = hub().requestsFor("register");
    ASSERT_EQ(seen.size(), 1u);
    VSmartPtr<VDictionary> sent = registerParametersOf(seen[0].get());
    ASSERT_TRUE(sent);
    EXPECT_EQ(stdString(sent->objectForKeyAsString(VSTR("login")).get()), "alice");
    std::string last = stdString(harness.connection->password().get());
    EXPECT_EQ(stdString(sent->objectForKeyAsString(VSTR("password")).get()), last);
    // An MD5 digest is 16 bytes, and two hex digits for each byte make 32 characters. The loop
    // ended with the second password, so it is that digest which was sent.
    EXPECT_EQ(last.size(), 32u);

    // An empty password: the login changes, nothing is sent again.
    harness.connection->setLoginWithPassword(VSTR("bob"), VSTR(""));
    // Null acts like the empty string above: the login becomes the new one while the stored digest
    // stays. Unlike setLoginWithPassword, this method is handed a digest rather than clear text,
    // as the other tests show.
    harness.connection->setLoginPassword(VSTR("carol"), nullptr);
    EXPECT_EQ(stdString(harness.connection->login().get()), "carol");
    EXPECT_EQ(stdString(harness.connection->password().get()), last);
    EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateConnected);
    EXPECT_EQ(hub().countFor("register"), 1u);
}

// An expired access token is refreshed at the token endpoint: one GET with
// the four parameters (read back by python3's parse_qsl, tokens with
// characters that need escaping), no register until it answers, then the new
// tokens, one tokensChanged and a register with the new access token.
TEST_F(KTGSLoginTest, ExpiredAccessTokenIsRefreshed)
{
    KTGSHarness harness;
    ASSERT_EQ(harness.configure(hub().url("/gw/")), 0);
    // Each special character has a meaning in a query: an unescaped & would end the value early,
    // and an unescaped + would be read back as a space. The multi-byte characters check that the
    // escaping works on UTF-8 bytes.
    const std::string accessToken = "a+b/c=d&e f\xC3\xA9";
    const std::string refreshToken = "r=1&x=+/ \xE2\x82\xAC";
    harness.connection->setAccessToken(str(accessToken), str(refreshToken));
    int tokenChanges = 0;
    struct Counter : VObject {
        int* changes = nullptr;
        void onTokens(KTGSConnection*) { ++*changes; }
    };
    VSmartPtr<Counter> counter = newObject<Counter>();
    counter->changes = &tokenChanges;
    harness.connection->tokensChanged().addMemberListener(counter.get(), &Counter::onTokens);

    // Login status 0 together with a token endpoint is what sends the connection into a refresh.
    // The reply queued for the second register below has status 1 and no endpoint, which ends the
    // login.
    ASSERT_TRUE(hub().script("register", registerReply(0, hub().url("/oauth/token")).get()));
    // Holding the answer freezes the connection between the request and its result, so the
    // intermediate state can be inspected.
    ASSERT_TRUE(hub().script("token", dict(kv("hold", num(30))).get()));
    harness.connection->connect();
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("token") == 1; }, 20));
    EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateConnecting);
    EXPECT_EQ(harness.connection->loginState(), KTGSConnection::kLoginLoggingIn);
    // The token is moved, not copied: once the refresh is under way accessToken is empty and the
    // old value is found only under expiredAccessToken.
    EXPECT_FALSE(harness.connection->accessToken());
    EXPECT_EQ(stdString(harness.connection->expiredAccessToken().get()), accessToken);
    VSmartPtr<VDictionary> get = hub().requestsFor("token")[0];
    EXPECT_EQ(stdString(get->objectForKeyAsString(VSTR("verb")).get()), "GET");
    std::map<std::string, std::string> query = queryOf(get.get());
    EXPECT_EQ(query, (std::map<std::string, std::string> { { "client_id", "com.velmor.ktagentmac" },
                         { "access_token", accessToken }, { "refresh_token", refreshToken },
                         { "grant_type", "refresh_token" } }));
    // Still the first register; the one with the new token has to wait for the refresh answer.
    EXPECT_EQ(hub().countFor("register"), 1u);

    // The answer to a refresh that is still held is the next one.
    harness.connection->disconnect();
    // Release lets go of the abandoned request and clear then resets the counts, so the two
    // registers expected below belong to the second round alone.
    ASSERT_TRUE(hub().release());
    ASSERT_TRUE(hub().clear());
    // The first round moved the access token to expiredAccessToken, so it has to be set again for
    // the same refresh to start.
    harness.connection->setAccessToken(str(accessToken), str(refreshToken));
    ASSERT_TRUE(hub().script("register", registerReply(0, hub().url("/oauth/token")).get()));
    ASSERT_TRUE(hub().script("token",
        dict(kv("json", bytes("{\"status\":0,\"access_token\":\"NEW-A\",\"refresh_token\":\"NEW-R\"}"))).get()));
    ASSERT_TRUE(hub().script("register", registerReply(1, std::string()).get()));
    harness.connection->connect();
    // The count alone would be satisfied as soon as the second register reached the hub, while its
    // reply was still on the way. Requiring Connected as well makes sure the reply has been
    // handled.
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("register") == 2 && harness.connection->isConnected(); },
        20));
    // The listener was already attached when setAccessToken was called for the second round, so a
    // count of 1 shows that neither that call nor the abandoned refresh raises the signal.
    EXPECT_EQ(tokenChanges, 1);
    EXPECT_EQ(stdString(harness.connection->accessToken().get()), "NEW-A");
    EXPECT_EQ(stdString(harness.connection->refreshToken().get()), "NEW-R");
    EXPECT_FALSE(harness.connection->expiredAccessToken());
    EXPECT_EQ(harness.connection->loginState(), KTGSConnection::kLoginLoggedIn);
    VSmartPtr<VDictionary> second = registerParametersOf(hub().requestsFor("register")[1].get());
    EXPECT_EQ(stdString(second->objectForKeyAsString(VSTR("access_token")).get()), "NEW-A");
    harness.connection->tokensChanged().removeTarget(counter.get());
}

// Refresh answers that fail: HTTP 401, bodies that are no JSON object
// schedule a plain reconnect; a status other than 0 is a wrong login.
TEST_F(KTGSLoginTest, FailedRefreshes)
{
    struct Case {
        const char* name;
        VSmartPtr<VDictionary> reply;
        int32_t state;
        int32_t login;
    };
    // The 401 case carries a body with status 0, which shows that the HTTP status outweighs the
    // body. The byte FF can't occur in UTF-8, so that body is rejected as unreadable rather than
    // as a bad status. A JSON object without a status is treated like one with status 3: the hub
    // connection stays up and only the login is wrong.
    const Case cases[] = {
        { "401", dict(kv("http", num(401)), kv("json", bytes("{\"status\":0}"))), KTGSConnection::kStateNoConnection,
            KTGSConnection::kLoginNone },
        { "empty", dict(kv("json", bytes(""))), KTGSConnection::kStateNoConnection, KTGSConnection::kLoginNone },
        { "not json", dict(kv("json", bytes("<html>"))), KTGSConnection::kStateNoConnection,
            KTGSConnection::kLoginNone },
        { "array", dict(kv("json", bytes("[0]"))), KTGSConnection::kStateNoConnection, KTGSConnection::kLoginNone },
        { "not UTF-8", dict(kv("json", bytes("{\"status\":\"\xFF\"}"))), KTGSConnection::kStateNoConnection,
            KTGSConnection::kLoginNone },
        { "refused", dict(kv("json", bytes("{\"status\":3}"))), KTGSConnection::kStateConnected,
            KTGSConnection::kLoginWrong },
        { "no status", dict(kv("json", bytes("{}"))), KTGSConnection::kStateConnected, KTGSConnection::kLoginWrong },
    };
    for (const Case& entry : cases) {
        // Each case uses a new harness but the same hub, so the register count checked at the end
        // needs a fresh start here.
        ASSERT_TRUE(hub().clear());
        KTGSHarness harness;
        ASSERT_EQ(harness.configure(hub().url("/gw/")), 0);
        harness.connection->setAccessToken(VSTR("A"), VSTR("R"));
        ASSERT_TRUE(hub().script("register", registerReply(0, hub().url("/token")).get()));
        ASSERT_TRUE(hub().script("token", entry.reply.get()));
        harness.connection->connect();
        // connect moves to Connecting at once, so waiting for NoConnection can't be satisfied by
        // the state from before the connect.
        ASSERT_TRUE(runMainLoopUntil([&] {
            return harness.connection->state() == entry.state && harness.connection->loginState() == entry.login;
        }, 20)) << entry.name;
        // Only an unusable answer is retried. With a wrong login the connection is Connected and
        // has nothing to reconnect for.
        EXPECT_EQ(harness.connection->isReconnectPending(), entry.state == KTGSConnection::kStateNoConnection)
            << entry.name;
        // Whatever the failure, the old token stays under expiredAccessToken.
        EXPECT_EQ(stdString(harness.connection->expiredAccessToken().get()), "A") << entry.name;
        EXPECT_EQ(hub().countFor("register"), 1u) << entry.name;
    }
}

// The hub user's permissions: none listed allows everything, an empty list
// nothing; email comes from the user info, else the login.
TEST_F(KTGSLoginTest, PermissionsAndAccountFacts)
{
    KTGSHarness harness;
    ASSERT_EQ(harness.configure(hub().url("/gw/")), 0);
    harness.connection->setLoginPassword(VSTR("alice"), VSTR("0123456789abcdef0123456789abcdef"));
    harness.connection->connect();
    ASSERT_TRUE(connected(harness));
    // The order matters, because the results are compared by position: groups, machines, reports,
    // remote control, system actions, chat.
    auto all = [&] {
        KTGSConnection* c = harness.connection.get();
        return std::vector<bool> { c->canEditGroups(), c->canEditMachines(), c->canViewReports(),
            c->canRemoteControl(), c->canUseSystemActions(), c->canChat() };
    };
    // No user_permissions list has arrived at this point, which differs from an empty list and
    // allows all six.
    EXPECT_EQ(all(), std::vector<bool>(6, true));
    EXPECT_EQ(stdString(harness.connection->email().get()), "alice");
    EXPECT_FALSE(harness.connection->authToken());

    VSmartPtr<VMutableDictionary> reply = registerReply(1, "https://127.0.0.1:1/t");
    VSmartPtr<VDictionary> body = reply->dictionaryForKey(VSTR("body"));
    // The body comes back as a read-only dictionary, so a mutable copy is edited and put in its
    // place.
    VSmartPtr<VMutableDictionary> changed = VMutableDictionary::dictionaryWithDictionary(body.get());
    changed->setObjectForKey(VMutableArray::array().get(), VSTR("user_permissions"));
    changed->setObjectForKey(dict(kv("email", str("alice@example.invalid"))).get(), VSTR("user_info"));
    // The list of two permissions is later set on changed without repeating this call, so reply
    // has to hold this very object and not a copy of it.
    reply->setObjectForKey(changed.get(), VSTR("body"));
    ASSERT_TRUE(hub().script("register", reply.get()));
    harness.connection->reconnect();
    // Waiting for isConnected could succeed on the old session. The permissions are null until a
    // reply lists them, so this proves that the new reply was processed.
    ASSERT_TRUE(runMainLoopUntil([&] { return harness.connection->userPermissions() != nullptr; }, 20));
    EXPECT_EQ(all(), std::vector<bool>(6, false));
    EXPECT_EQ(stdString(harness.connection->email().get()), "alice@example.invalid");
    EXPECT_EQ(stdString(vCast<VString>(harness.connection->authToken().get())), "AUTH-1");

    VSmartPtr<VMutableArray> some = VMutableArray::array();
    some->addObject(VSTR("chat"));
    some->addObject(VSTR("reports"));
    changed->setObjectForKey(some.get(), VSTR("user_permissions"));
    ASSERT_TRUE(hub().script("register", reply.get()));
    harness.connection->reconnect();
    // The previous reply left an empty list, so a count of 2 can only come from the new one.
    ASSERT_TRUE(runMainLoopUntil([&] { return harness.connection->userPermissions()->count() == 2; }, 20));
    // The entry reports sets the third position and chat the sixth; the other four stay false
    // because a list, once present, has to name each permission it grants.
    EXPECT_EQ(all(), (std::vector<bool> { false, false, true, false, false, true }));
}

// Logout: while Connecting it only clears the account; while Connected it
// sends "logout" and registers again without an account.
TEST_F(KTGSLoginTest, Logout)
{
    KTGSHarness harness;
    ASSERT_EQ(harness.configure(hub().url("/gw/")), 0);
    harness.connection->setLoginPassword(VSTR("alice"), VSTR("0123456789abcdef0123456789abcdef"));
    harness.connection->setAccessToken(VSTR("A"), VSTR("R"));
    harness.connection->connect();
    // connect has set this state without the main loop running. logout must follow before the loop
    // is pumped, otherwise the register could be answered and the Connected path would be tested
    // instead.
    ASSERT_EQ(harness.connection->state(), KTGSConnection::kStateConnecting);
    harness.connection->logout();
    EXPECT_FALSE(harness.connection->login());
    EXPECT_FALSE(harness.connection->password());
    EXPECT_FALSE(harness.connection->accessToken());
    EXPECT_FALSE(harness.connection->refreshToken());
    EXPECT_FALSE(harness.connection->tokenInfo());
    // Nothing more goes out: the register was cancelled, no logout is sent.
    EXPECT_FALSE(runMainLoopUntil([&] { return hub().countFor("logout") > 0 || harness.connection->isConnected(); },
        0.5));
    // Logging out cancels the request but not the attempt: the connection stays started, which is
    // why setting credentials below is enough to register again without another connect.
    EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateConnecting);

    // Drops the records of the first half, so the count of two registers below means the login and
    // the one after logout.
    ASSERT_TRUE(hub().clear());
    ASSERT_TRUE(hub().script("register", registerReply(1, std::string()).get()));
    // Started: new credentials register again.
    harness.connection->setLoginPassword(VSTR("alice"), VSTR("0123456789abcdef0123456789abcdef"));
    ASSERT_TRUE(connected(harness));
    EXPECT_EQ(harness.connection->loginState(), KTGSConnection::kLoginLoggedIn);
    harness.connection->logout();
    // The account is cleared and the state changes before the hub has answered the logout request.
    EXPECT_EQ(harness.connection->loginState(), KTGSConnection::kLoginLoggingOut);
    EXPECT_FALSE(harness.connection->login());
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("register") == 2 && harness.connection->isConnected(); },
        20));
    EXPECT_EQ(harness.connection->loginState(), KTGSConnection::kLoginNone);
    VSmartPtr<VDictionary> again = registerParametersOf(hub().requestsFor("register")[1].get());
    // The keys are left out of the request entirely rather than sent with empty values.
    EXPECT_FALSE(again->objectForKey(VSTR("login")));
    EXPECT_FALSE(again->objectForKey(VSTR("password")));
    EXPECT_EQ(hub().countFor("logout"), 1u);
}

// One "pushtokenupdate" in the connection's lifetime, the first time it is
// Connected with a token; a later token is stored and not sent.
TEST_F(KTGSLoginTest, PushTokenIsSentOnce)
{
    KTGSHarness harness;
    ASSERT_EQ(harness.configure(hub().url("/gw/")), 0);
    // Set before there is a session, the token is only stored; reaching Connected sends it without
    // a further call.
    harness.connection->setPushToken(VSTR("PUSH-1"), 5);
    EXPECT_FALSE(harness.connection->isPushTokenSent());
    harness.connection->connect();
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("pushtokenupdate") == 1; }, 20));
    VSmartPtr<VDictionary> sent = registerParametersOf(hub().requestsFor("pushtokenupdate")[0].get());
    ASSERT_TRUE(sent);
    EXPECT_EQ(stdString(sent->objectForKeyAsString(VSTR("push_token")).get()), "PUSH-1");
    EXPECT_EQ(sent->objectForKeyAsNumber(VSTR("notification_types"))->longLongValue(), 5);
    harness.connection->setPushToken(VSTR("PUSH-2"), 7);
    harness.connection->reconnect();
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("register") == 2 && harness.connection->isConnected(); },
        20));
    // Neither the new token nor the second session caused another send, so the hub still knows
    // only the first token.
    EXPECT_EQ(hub().countFor("pushtokenupdate"), 1u);
}

// The gateway's HTTP login challenge: answered with the account once; a
// second challenge is a wrong login; without an account no login.
TEST_F(KTGSLoginTest, LoginChallenge)
{
    KTGSHarness harness;
    ASSERT_EQ(harness.configure(hub().url("/gw/")), 0);
    // The message is never sent. Calling onLoginRequest directly plays the challenge, so the hub
    // needs no script and the connection stays in NoConnection throughout.
    VSmartPtr<KTGSMessage> message = harness.connection->newMessage(VSTR("agentaction"), nullptr, false);
    harness.connection->onLoginRequest(message.get());
    EXPECT_EQ(harness.connection->loginState(), KTGSConnection::kLoginNone);

    harness.connection->setLoginPassword(VSTR("alice"), VSTR("0123456789abcdef0123456789abcdef"));
    VSmartPtr<KTGSMessage> second = harness.connection->newMessage(VSTR("agentaction"), nullptr, false);
    harness.connection->onLoginRequest(second.get());
    EXPECT_EQ(harness.connection->loginState(), KTGSConnection::kLoginNone);
    // The same message is challenged again. Its first challenge was answered with the account, so
    // another one means that the account was not accepted.
    harness.connection->onLoginRequest(second.get());
    EXPECT_EQ(harness.connection->loginState(), KTGSConnection::kLoginWrong);
    EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateNoConnection);
}
