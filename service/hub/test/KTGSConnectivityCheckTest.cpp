/*
 * Runs one-shot connectivity checks against the test hub and compares the state each reports with
 * the answer the hub was scripted to give. A test queues the register reply first, starts a check,
 * then pumps the main loop until the completed signal stores a state in an Outcomes object.
 * Cookies and proxy settings are process-wide, so they are reset around the checks that depend on
 * them. Further tests cover a URL that configure refuses, a check replaced by a newer one beside a
 * long-lived connection, and a SOCKS5 proxy with a password.
 */
#include "service/hub/KTGSConnectivityCheck.h"

#include "foundation/net/VProxyInfo.h"
#include "foundation/net/VProxySettings.h"
#include "foundation/net/VProxySettingsCustom.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSMessage.h"
#include "service/hub/test/KTGSTestSupport.h"
#include "testing/net/VTestMainLoop.h"
#include "testing/peers/VTestPeerProcess.h"

namespace {

class Outcomes : public VObject {
    V_OBJECT(Outcomes, VObject)
public:
    // Appends instead of overwriting, so a second completion shows up as a second entry and an
    // empty vector means nothing has been reported yet.
    void onCompleted(int32_t state) { states.push_back(state); }
    std::vector<int32_t> states;
};

class SharedChanges : public VObject {
    V_OBJECT(SharedChanges, VObject)
public:
    void onChange(KTGSConnection*) { ++count; }
    int count = 0;
};

class KTGSConnectivityCheckTest : public KTGSHubSuite {
protected:
    void SetUp() override
    {
        KTGSHubSuite::SetUp();
        // The shared manager outlives a single test. A session cookie left in it could make a
        // register answered without one look as if it had a session.
        VHTTPCookieManager::sharedManager()->cookies()->removeAllObjects();
    }

    // Attaches the listener before start, so a completion raised during start is not missed. start
    // runs even when configure has failed, which the refused URL test relies on. The caller must
    // keep the returned pointer, because releasing the check cancels it.
    VSmartPtr<KTGSConnectivityCheck> newCheck(const std::string& url, const VSmartPtr<Outcomes>& outcomes,
        int32_t* configured = nullptr)
    {
        VSmartPtr<KTGSConnectivityCheck> check = newObject<KTGSConnectivityCheck>();
        int32_t result = check->configure(VURL::URLWithString(str(url)), VSTR("com.velmor.ktagentmac"),
            VSTR("kta-m"), VSTR("1.5.15.22960/D"), 1, nullptr);
        if (configured)
            *configured = result;
        check->completed().addMemberListener(outcomes.get(), &Outcomes::onCompleted);
        check->start();
        return check;
    }

    // The one state a check of the URL reports.
    int32_t checkState(const std::string& url)
    {
        // Each check starts without the session of the one before.
        VHTTPCookieManager::sharedManager()->cookies()->removeAllObjects();
        VSmartPtr<Outcomes> outcomes = newObject<Outcomes>();
        VSmartPtr<KTGSConnectivityCheck> check = newCheck(url, outcomes);
        // EXPECT is needed here because the fatal ASSERT macros only work in functions returning
        // void.
        EXPECT_TRUE(runMainLoopUntil([&] { return !outcomes->states.empty(); }, 30));
        // Nothing further: no reconnect follows.
        runMainLoopUntil([] { return false; }, 0.2);
        EXPECT_EQ(outcomes->states.size(), 1u);
        EXPECT_FALSE(check->connection()->isStarted());
        // After a timeout the vector is empty, so -1 is returned instead of reading a missing
        // element.
        return outcomes->states.empty() ? -1 : outcomes->states[0];
    }
};

}

TEST_F(KTGSConnectivityCheckTest, ReportsTheFirstStateAfterConnecting)
{
    // The last argument is the session cookie sent with the reply. Without it the same status 0
    // leads to a server error, as the third check below shows.
    ASSERT_TRUE(hub().scriptBody("register", dict(kv("status", num(0))).get(), "CHECK-1"));
    EXPECT_EQ(checkState(hub().url("/gw")), KTGSConnection::kStateConnected);
    EXPECT_EQ(hub().countFor("register"), 1u);

    ASSERT_TRUE(hub().script("register", dict(kv("http", num(404))).get()));
    EXPECT_EQ(checkState(hub().url("/gw")), KTGSConnection::kStateServerError);
    // A register answered without the session cookie is a server error too.
    ASSERT_TRUE(hub().scriptBody("register", dict(kv("status", num(0))).get()));
    EXPECT_EQ(checkState(hub().url("/gw")), KTGSConnection::kStateServerError);
    ASSERT_TRUE(hub().scriptBody("register", dict(kv("status", num(-10009))).get()));
    EXPECT_EQ(checkState(hub().url("/gw")), KTGSConnection::kStateUpgradeRequired);

    // Neither address gives an HTTP answer: the reserved .invalid domain does not resolve, and
    // nothing listens on the freshly picked loopback port. That separates no connection from the
    // server errors above, where the hub did reply.
    EXPECT_EQ(checkState("https://gateway.kantoro.invalid/gw"), KTGSConnection::kStateNoConnection);
    EXPECT_EQ(checkState("https://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/gw"),
        KTGSConnection::kStateNoConnection);
}

TEST_F(KTGSConnectivityCheckTest, ARefusedURLNeverCompletes)
{
    VSmartPtr<Outcomes> outcomes = newObject<Outcomes>();
    int32_t configured = 0;
    VSmartPtr<KTGSConnectivityCheck> check = newCheck("ftp://127.0.0.1/gw", outcomes, &configured);
    EXPECT_EQ(configured, -1);
    runMainLoopUntil([] { return false; }, 0.3);
    // The check was started all the same, so the empty list shows that start after a refused
    // configure reports nothing, not even an error state.
    EXPECT_TRUE(outcomes->states.empty());
    EXPECT_EQ(hub().countFor("register"), 0u);
}

TEST_F(KTGSConnectivityCheckTest, ANewerCheckCancelsTheOlderAndTheSharedConnectionStays)
{
    KTGSHarness shared;
    ASSERT_EQ(shared.configure(hub().url("/gw")), 0);
    ASSERT_TRUE(hub().scriptBody("register", dict(kv("status", num(0))).get(), "SHARED-1"));
    shared.connection->connect();
    // This uses up register number one, so the first check's register is the second one the hub
    // counts.
    ASSERT_TRUE(runMainLoopUntil([&] { return shared.connection->isConnected(); }, 20));
    VSmartPtr<SharedChanges> sharedChanges = newObject<SharedChanges>();
    // Attached only once the connection is up, so its own way to Connected is not counted and any
    // later change must come from the checks.
    shared.connection->stateChanged().addMemberListener(sharedChanges.get(), &SharedChanges::onChange);

    // The first check's register is held by the stand-in until released.
    ASSERT_TRUE(hub().script("register", dict(kv("hold", num(30)),
                                             kv("body", dict(kv("status", num(0)))), kv("cookie", str("C1")))
                                             .get()));
    VSmartPtr<Outcomes> first = newObject<Outcomes>();
    VSmartPtr<KTGSConnectivityCheck> check = newCheck(hub().url("/gw"), first);
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("register") == 2; }, 20));
    // A reference of its own keeps the older connection alive after its check is gone, so its
    // state can still be read at the end.
    VSmartPtr<KTGSConnection> older = check->connection();
    // The newer check replaces it: the older one is released and cancelled.
    ASSERT_TRUE(hub().scriptBody("register", dict(kv("status", num(0))).get(), "C2"));
    VSmartPtr<Outcomes> second = newObject<Outcomes>();
    // The right side runs first: the newer check is already started when the assignment drops the
    // reference to the older one.
    check = newCheck(hub().url("/gw"), second);
    ASSERT_TRUE(runMainLoopUntil([&] { return !second->states.empty(); }, 20));
    EXPECT_EQ(second->states, (std::vector<int32_t> { KTGSConnection::kStateConnected }));
    // Letting the held reply go gives the cancelled register its chance to answer late. The short
    // pump afterwards would deliver a stray completion to first.
    ASSERT_TRUE(hub().release());
    runMainLoopUntil([] { return false; }, 0.3);
    EXPECT_TRUE(first->states.empty());
    EXPECT_FALSE(older->isStarted());
    EXPECT_EQ(sharedChanges->count, 0);
    EXPECT_TRUE(shared.connection->isConnected());
    shared.connection->stateChanged().removeTarget(sharedChanges.get());
}

TEST_F(KTGSConnectivityCheckTest, ThroughACustomProxy)
{
    ASSERT_TRUE(VTestPeerProcess::programExists("microsocks"));
    int guarded = freeLoopbackPort();
    VTestPeerProcess locked({ "microsocks", "-i", "127.0.0.1", "-p", std::to_string(guarded), "-u", "alice", "-P",
                                "right" },
        *s_folder + "/check-socks.log");
    // Without this wait the check could run before the proxy listens and fail for want of a
    // connection instead of a rejected password.
    ASSERT_TRUE(locked.waitForPort(guarded));
    auto useProxy = [&](const char* password) {
        VSmartPtr<VProxySettingsCustom> settings = VProxySettingsCustom::init();
        settings->addProxy(VProxyInfo::create(VSTR("socks5"), VSTR("127.0.0.1"), guarded, str("alice"), str(password)));
        VProxySettings::setCurrentSettings(settings);
    };
    // No register reply is queued for this check, since the proxy turns it away before the hub is
    // reached.
    useProxy("wrong");
    EXPECT_EQ(checkState(hub().url("/gw")), KTGSConnection::kStateProxyError);
    useProxy("right");
    ASSERT_TRUE(hub().scriptBody("register", dict(kv("status", num(0))).get(), "CHECK-P"));
    EXPECT_EQ(checkState(hub().url("/gw")), KTGSConnection::kStateConnected);
    // The settings are global and the proxy process ends with this test, so leaving them set would
    // send later connections to a dead port.
    VProxySettings::setCurrentSettings(nullptr);
}
