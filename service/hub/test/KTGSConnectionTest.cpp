#include "service/hub/KTGSConnection.h"

#include "foundation/runtime/device/VDeviceInfo.h"
#include "foundation/system/VLogger.h"
#include "host/SystemConfiguration/VHostProxySettings.h"
#include "host/SystemConfiguration/VHostReachability.h"
#include "service/hub/test/KTGSTestSupport.h"
#include "testing/net/VTestMainLoop.h"
#include "testing/peers/VTestPeerProcess.h"

#include <unistd.h>

#include <cstring>

namespace {

class KTGSConnectionTest : public KTGSHubSuite { };

// State changes arrive through the main loop, so the loop has to run while waiting. False means
// that the limit of 20 passed without a connection, and the callers assert on it.
bool connected(KTGSHarness& harness)
{
    return runMainLoopUntil([&] { return harness.connection->state() == KTGSConnection::kStateConnected; }, 20);
}

TEST(KTGSConnectionNames, StatesAndLoginStates)
{
    // The index in the array is the number of the state, so the order here is part of the check.
    const char* states[] = { "NoConnection", "Connecting", "Connected", "UpgradeRequired", "ServerError", "SSLError",
        "ProxyError" };
    for (int i = 0; i < 7; ++i)
        EXPECT_STREQ(KTGSConnection::stateName(i), states[i]);
    const char* logins[] = { "NoLogin", "WrongLogin", "LoggingIn", "LoggedIn", "LoggingOut" };
    for (int i = 0; i < 5; ++i)
        EXPECT_STREQ(KTGSConnection::loginStateName(i), logins[i]);
    // One past the end and one before the start give a null name, not a text for unknown states.
    EXPECT_EQ(KTGSConnection::stateName(7), nullptr);
    EXPECT_EQ(KTGSConnection::stateName(-1), nullptr);
    EXPECT_EQ(KTGSConnection::loginStateName(5), nullptr);
    EXPECT_TRUE(KTGSConnection::sharedInstance());
    // Two calls must give the same object, not merely equal ones.
    EXPECT_EQ(KTGSConnection::sharedInstance().get(), KTGSConnection::sharedInstance().get());
}

TEST_F(KTGSConnectionTest, ConfigureTakesOnlyWebURLs)
{
    KTGSHarness harness;
    // Both are well-formed URLs, so it is the scheme that gets them refused.
    for (const char* bad : { "ftp://example.invalid/", "file:///tmp/x" })
        EXPECT_EQ(harness.configure(bad), -1) << bad;
    EXPECT_EQ(harness.connection->configure(nullptr, VSTR("p"), VSTR("c"), VSTR("v"), 1, nullptr), -1);
    // A refused URL must leave nothing behind: there is still no gateway after three failed calls.
    EXPECT_FALSE(harness.connection->gatewayURL());
    EXPECT_EQ(harness.configure(hub().url("/gw")), 0);
    // A refusal after a good configuration keeps the good one, which the path "/gw" on the next
    // line shows.
    EXPECT_EQ(harness.configure("ftp://example.invalid/"), -1);
    EXPECT_EQ(stdString(harness.connection->gatewayURL()->path().get()), "/gw");
    EXPECT_EQ(stdString(harness.connection->userAgent().get()), "kta-m 1.5.15.22960/D");
    // Configuring does not connect.
    EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateNoConnection);
}

TEST_F(KTGSConnectionTest, RegistersAndLearnsTheSession)
{
    // The gateway URL ends in a slash here. The path checked further down is "/gw/register", so
    // the slash is neither doubled nor lost.
    KTGSHarness harness;
    ASSERT_EQ(harness.configure(hub().url("/gw/")), 0);
    // The same list serves as the ACL sent with the register and as the validated ACL in the
    // scripted answer, hence the count of 1 below.
    VSmartPtr<VMutableArray> acl = VMutableArray::array();
    acl->addObject(VSTR("alice@example.invalid"));
    harness.connection->setRegisterInfo(acl, dict(kv("screenshot", VNumber::numberWithBool(true))), nullptr, nullptr);
    int changes = 0;
    std::function<void()> count = [&] { ++changes; };
    // The answer carries the machine's identity and login state in its body, and the session as a
    // cookie beside the body. The checks after the connection go through these values one by one.
    ASSERT_TRUE(hub().script("register",
        dict(kv("body", dict(kv("status", num(0)), kv("machineuid", str("UID-7")), kv("machine_name", str("Mac 7")),
                            kv("login_status", num(1)), kv("conninfo_timeout", num(40)),
                            kv("validated_acl", acl), kv("access_token", str("secret-token")))),
            kv("cookie", str("SESSION-1")))
            .get()));
    harness.connection->connect();
    // Checked before the main loop runs again: connect itself moves the state to Connecting, and
    // only the answer moves it on.
    EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateConnecting);
    ASSERT_TRUE(connected(harness));
    EXPECT_EQ(harness.connection->loginState(), KTGSConnection::kLoginLoggedIn);
    EXPECT_EQ(stdString(harness.connection->machineUID().get()), "UID-7");
    EXPECT_EQ(stdString(harness.connection->machineName().get()), "Mac 7");
    EXPECT_EQ(stdString(harness.connection->sessionID().get()), "SESSION-1");
    EXPECT_EQ(harness.connection->lastGoodTime(), harness.clock);
    EXPECT_TRUE(harness.connection->hasConninfoTimeout());
    EXPECT_EQ(harness.connection->conninfoTimeout(), 40);
    EXPECT_EQ(harness.connection->validatedACL()->count(), 1);
    // The machine UID joins the User-Agent once the answer has named it. The request seen by the
    // hub was sent before that and still has the short form.
    EXPECT_EQ(stdString(harness.connection->userAgent().get()), "kta-m 1.5.15.22960/D UID-7");

    // The stand-in read the request with its own parser.
    std::vector<VSmartPtr<VDictionary>> seen = hub().requestsFor("register");
    // An assertion, not an expectation, because the lines below index the list.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(stdString(seen[0]->objectForKeyAsString(VSTR("verb")).get()), "POST");
    EXPECT_EQ(stdString(seen[0]->objectForKeyAsString(VSTR("path")).get()), "/gw/register");
    EXPECT_EQ(stdString(seen[0]->objectForKeyAsString(VSTR("content_type")).get()), "application/x-plist");
    EXPECT_EQ(stdString(seen[0]->objectForKeyAsString(VSTR("user_agent")).get()), "kta-m 1.5.15.22960/D");
    EXPECT_EQ(seen[0]->integerForKey(VSTR("host_count")), 1);
    VSmartPtr<VDictionary> body = seen[0]->dictionaryForKey(VSTR("body"));
    ASSERT_TRUE(body);
    for (const char* key : { "machinename", "deviceuid", "deviceinfodict", "product_id", "product_version", "acl",
             "permissions" })
        EXPECT_TRUE(body->objectForKey(str(key).get())) << key;
    // None of these may be in the first register. The access token, for one, comes only with the
    // scripted answer.
    for (const char* key : { "access_token", "login", "password", "capabilities", "agent_settings", "services" })
        EXPECT_FALSE(body->objectForKey(str(key).get())) << key;
    EXPECT_EQ(stdString(body->objectForKeyAsString(VSTR("product_id")).get()), "com.velmor.ktagentmac");
    EXPECT_EQ(stdString(body->objectForKeyAsString(VSTR("product_version")).get()), "1.5.15.22960/D");
    VSmartPtr<VDeviceInfo> device = VDeviceInfo::sharedInstance();
    VSmartPtr<VString> software = device->softwareDeviceUID();
    // The software UID is expected to be left out when there is none or when it equals the device
    // UID. On other devices the test makes no claim about the field.
    if (!software || software->isEqual(device->deviceUID().get())) {
        EXPECT_FALSE(body->objectForKey(VSTR("deviceuidsw")));
    }

    // The next register carries the session cookie and the UID in the
    // User-Agent, but not the forced ACL: it goes with one register only.
    harness.connection->reconnect();
    ASSERT_TRUE(connected(harness));
    seen = hub().requestsFor("register");
    ASSERT_EQ(seen.size(), 2u);
    // The value that came as the session in the first answer goes back under the name "sessionid".
    EXPECT_EQ(stdString(seen[1]->objectForKeyAsString(VSTR("cookie")).get()), "sessionid=SESSION-1");
    EXPECT_EQ(stdString(seen[1]->objectForKeyAsString(VSTR("user_agent")).get()), "kta-m 1.5.15.22960/D UID-7");
    body = seen[1]->dictionaryForKey(VSTR("body"));
    ASSERT_TRUE(body);
    EXPECT_FALSE(body->objectForKey(VSTR("acl")));
    // The permissions from the same setRegisterInfo call are still sent, unlike the ACL.
    EXPECT_TRUE(body->objectForKey(VSTR("permissions")));

    // connect while Connected does nothing.
    harness.connection->connect();
    EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateConnected);
    // The predicate is never true, so the loop runs its full 0.2 and a needless third register
    // would have time to reach the hub before the count is taken.
    runMainLoopUntil([] { return false; }, 0.2);
    EXPECT_EQ(hub().countFor("register"), 2u);
}

TEST_F(KTGSConnectionTest, ARegisterWithoutSessionIsAServerError)
{
    KTGSHarness harness;
    ASSERT_EQ(harness.configure(hub().url("/gw")), 0);
    // Status 0 and a machine UID, but no session is given: a good status alone does not make a
    // connection.
    ASSERT_TRUE(hub().scriptBody("register", dict(kv("status", num(0)), kv("machineuid", str("UID-8"))).get()));
    harness.connection->connect();
    ASSERT_TRUE(runMainLoopUntil([&] { return harness.connection->state() == KTGSConnection::kStateServerError; }, 20));
    EXPECT_EQ(harness.connection->loginState(), KTGSConnection::kLoginNone);
    // The size is asserted first since the delay is read from entry 0. The delay is checked as a
    // range, from 30 up to but not including 90, and not as a fixed number as after a refused
    // connection.
    ASSERT_EQ(harness.scheduled.size(), 1u);
    EXPECT_GE(harness.scheduled[0].delay, 30.0);
    EXPECT_LT(harness.scheduled[0].delay, 90.0);
    EXPECT_TRUE(harness.connection->isReconnectPending());
}

TEST_F(KTGSConnectionTest, ReconnectsWithGrowingDelaysAndResetsOnSuccess)
{
    KTGSHarness harness;
    int closed = freeLoopbackPort();
    ASSERT_EQ(harness.configure("https://127.0.0.1:" + std::to_string(closed) + "/gw"), 0);
    harness.connection->connect();
    std::vector<double> delays;
    for (int failure = 0; failure < 3; ++failure) {
        // runScheduled empties the list when it fires the entry, so a size of 1 means that the new
        // try has failed and asked for its own reconnect.
        ASSERT_TRUE(runMainLoopUntil([&] { return harness.scheduled.size() == 1; }, 20)) << failure;
        EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateNoConnection);
        delays.push_back(harness.scheduled[0].delay);
        // A failure while a reconnect waits changes nothing.
        harness.connection->notifyDisconnect(KTGSConnection::kDisconnectServer);
        EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateNoConnection);
        // A second entry here would mean two reconnects running side by side, and a delay doubled
        // twice for one failure.
        EXPECT_EQ(harness.scheduled.size(), 1u);
        harness.runScheduled();
        EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateConnecting);
    }
    EXPECT_EQ(delays, (std::vector<double> { 5, 10, 20 }));
    // The last runScheduled of the loop started a fourth try, and its failure continues the
    // doubling: 5, 10, 20, 40.
    ASSERT_TRUE(runMainLoopUntil([&] { return harness.scheduled.size() == 1; }, 20));
    EXPECT_EQ(harness.scheduled[0].delay, 40);

    // A good register resets the delay.
    harness.scheduled.clear();
    ASSERT_EQ(harness.configure(hub().url("/gw")), 0);
    ASSERT_TRUE(hub().scriptBody("register", dict(kv("status", num(0))).get(), "S2"));
    harness.connection->reconnect();
    ASSERT_TRUE(connected(harness));
    // Back to the first step of the series. Without the reset the next delay would go on from 40.
    EXPECT_EQ(harness.connection->reconnectDelay(), 5.0);
}

// Counts the lines of the in-memory log that contain the wanted text. No log counts as 0, and
// entries that are not strings are skipped.
int64_t logLinesHolding(const char* wanted)
{
    auto lines = VLogger::sharedLogger()->memoryLogLines();
    int64_t count = 0;
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        if (line && strstr(line->UTF8String(), wanted))
            ++count;
    }
    return count;
}

// The build's placeholder gateway names no hub: it is tried every few
// minutes, said once, and a hub set later gets the usual delays again.
TEST_F(KTGSConnectionTest, APlaceholderGatewayIsTriedEveryFewMinutesAndSaidOnce)
{
    // The system's proxy, a closed port of loopback, fails every register
    // without a name being looked up.
    std::string settings = VHostProxySettings::settingsFilePath();
    // Creates the folder part of the path, everything before the last slash, so that the settings
    // file can be written.
    makeTestFolders(settings.substr(0, settings.rfind('/')));
    ASSERT_TRUE(writeTestFile(settings,
        "HTTPSEnable = 1\nHTTPSProxy = 127.0.0.1\nHTTPSPort = " + std::to_string(freeLoopbackPort()) + "\n"));
    // The memory log is set up before the first connect, because the count of "no hub is set" is
    // read from it at the end.
    VLogger::sharedLogger()->setMemoryLogLines(500);
    KTGSHarness harness;
    // The last label of the host decides: letter case and a closing dot make no difference, and
    // the bare name "invalid" counts too.
    for (const char* url : { "https://gateway.kantoro.invalid/", "https://HUB.Invalid./gw", "http://invalid/" }) {
        ASSERT_EQ(harness.configure(url), 0);
        EXPECT_TRUE(harness.connection->hasNoHub()) << url;
    }
    // The counterparts: a loopback address, "invalid" as a label other than the last, and a last
    // label that merely begins with it.
    for (const char* url : { "https://127.0.0.1/", "https://invalid.example/", "https://hub.invalids/" }) {
        ASSERT_EQ(harness.configure(url), 0);
        EXPECT_FALSE(harness.connection->hasNoHub()) << url;
    }

    // Needed again because the loop above left the connection configured with a URL that does
    // count as a hub.
    ASSERT_EQ(harness.configure("https://gateway.kantoro.invalid/"), 0);
    harness.connection->connect();
    std::vector<double> delays;
    // Six rounds are enough to reach the upper limit and to see it hold: 300 doubles to 2400, the
    // next step would be 4800 and is cut to 3600, and the sixth stays there.
    for (int failure = 0; failure < 6; ++failure) {
        ASSERT_TRUE(runMainLoopUntil([&] { return harness.scheduled.size() == 1; }, 20)) << failure;
        delays.push_back(harness.scheduled[0].delay);
        // New register information waits for the next try.
        harness.connection->setRegisterInfo(nullptr, nullptr, VMutableArray::array(), nullptr);
        // With a placeholder gateway, new information must not cut the wait short, or each change
        // would cause another useless try.
        EXPECT_NE(harness.connection->state(), KTGSConnection::kStateConnecting);
        EXPECT_TRUE(harness.connection->isReconnectPending());
        harness.runScheduled();
        EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateConnecting);
    }
    EXPECT_EQ(delays, (std::vector<double> { 300, 600, 1200, 2400, 3600, 3600 }));
    // Six failed tries, but one log line.
    EXPECT_EQ(logLinesHolding("no hub is set"), 1);

    // A hub set now is tried with the usual delays.
    ASSERT_TRUE(runMainLoopUntil([&] { return harness.scheduled.size() == 1; }, 20));
    harness.scheduled.clear();
    ASSERT_EQ(harness.configure("https://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/gw"), 0);
    harness.connection->reconnect();
    ASSERT_TRUE(runMainLoopUntil([&] { return harness.scheduled.size() == 1; }, 20));
    // The first step of the usual series, not a continuation of the 3600 reached before.
    EXPECT_EQ(harness.scheduled[0].delay, 5);
    harness.connection->setRegisterInfo(nullptr, nullptr, VMutableArray::array(), nullptr);
    // The same call that had to wait with the placeholder now starts a try at once, although a
    // reconnect is pending.
    EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateConnecting);
    // Removes the proxy settings so that later tests do not go through the closed port.
    unlink(settings.c_str());
    EXPECT_EQ(logLinesHolding("no hub is set"), 1);
}

TEST_F(KTGSConnectionTest, HTTPErrorsAndUpgradeRequired)
{
    KTGSHarness harness;
    ASSERT_EQ(harness.configure(hub().url("/gw")), 0);
    // An HTTP status of 500 with a body that is no property list; the length 4 is that of "oops".
    ASSERT_TRUE(hub().script("register", dict(kv("http", num(500)), kv("raw", VData::dataWithBytes("oops", 4))).get()));
    harness.connection->connect();
    ASSERT_TRUE(runMainLoopUntil([&] { return harness.connection->state() == KTGSConnection::kStateServerError; }, 20));
    ASSERT_EQ(harness.scheduled.size(), 1u);
    EXPECT_GE(harness.scheduled[0].delay, 30.0);
    EXPECT_LT(harness.scheduled[0].delay, 90.0);

    // Emptied so that the later check for no scheduled reconnect speaks of the second answer
    // alone.
    harness.scheduled.clear();
    // This answer differs from the first in that the failure is in the body's status, not in the
    // HTTP status.
    ASSERT_TRUE(hub().scriptBody("register", dict(kv("status", num(-10009))).get()));
    harness.connection->reconnect();
    ASSERT_TRUE(runMainLoopUntil([&] { return harness.connection->state() == KTGSConnection::kStateUpgradeRequired; }, 20));
    // No reconnect is scheduled, since trying again with the same version would get the same
    // answer.
    EXPECT_TRUE(harness.scheduled.empty());
    // It lasts until the owner disconnects and connects again.
    harness.connection->connect();
    EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateUpgradeRequired);
    // disconnect is what clears the state; the connect after it then sends a register again and
    // gets through.
    harness.connection->disconnect();
    EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateNoConnection);
    harness.connection->connect();
    ASSERT_TRUE(connected(harness));
}

TEST_F(KTGSConnectionTest, StopsDuringAPendingReconnectAndReachabilityCutsTheWait)
{
    // Switched on before the harness is made, so that the connection's watch is set up on the
    // fake. Flags 0 mean that the host cannot be reached.
    VHostReachability::useFakeForTesting(true);
    VHostReachability::setFakeFlags(0);
    {
        // Lives in an inner block so that the connection and its watch are gone before the fake is
        // switched off at the end.
        KTGSHarness harness;
        int closed = freeLoopbackPort();
        ASSERT_EQ(harness.configure("https://127.0.0.1:" + std::to_string(closed) + "/gw"), 0);
        harness.connection->connect();
        ASSERT_TRUE(runMainLoopUntil([&] { return harness.scheduled.size() == 1; }, 20));
        // A stop while the reconnect waits: it does not connect again.
        harness.connection->disconnect();
        // The connection has given up the reconnect, yet its entry stays in harness.scheduled,
        // which the next part makes use of.
        EXPECT_FALSE(harness.connection->isReconnectPending());
        // Nor does the network coming back.
        VHostReachability::setFakeFlags(VHostReachability::kFlagReachable);
        // Gives the change of flags time to come through the main loop; only then does an
        // unchanged state prove anything.
        runMainLoopUntil([] { return false; }, 0.2);
        EXPECT_FALSE(harness.connection->isStarted());
        EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateNoConnection);
        VHostReachability::setFakeFlags(0);
        // A later start waits for its own reconnect: the earlier one, when it
        // fires, does not connect.
        harness.connection->connect();
        // Two entries: the one left from before the stop and the one of the new failure.
        ASSERT_TRUE(runMainLoopUntil([&] { return harness.scheduled.size() == 2; }, 20));
        harness.runScheduled();
        // Had the earlier entry started a try, the state would be Connecting here.
        EXPECT_EQ(harness.connection->state(), KTGSConnection::kStateNoConnection);
        harness.connection->disconnect();
        harness.scheduled.clear();

        // The network coming back while a reconnect waits connects at once.
        harness.connection->connect();
        ASSERT_TRUE(runMainLoopUntil([&] { return harness.scheduled.size() == 1; }, 20));
        ASSERT_EQ(harness.configure(hub().url("/gw")), 0);
        // The flag for a required connection is set as well: a host that needs a connection set up
        // first still counts as reachable and ends the wait.
        VHostReachability::setFakeFlags(VHostReachability::kFlagReachable | VHostReachability::kFlagConnectionRequired);
        ASSERT_TRUE(connected(harness));
        // The tries before went to the closed port, so this is the first register the hub has
        // seen.
        EXPECT_EQ(hub().countFor("register"), 1u);
        // Reachability without a pending reconnect does nothing.
        VHostReachability::setFakeFlags(0);
        VHostReachability::setFakeFlags(VHostReachability::kFlagReachable);
        runMainLoopUntil([] { return false; }, 0.2);
        EXPECT_EQ(hub().countFor("register"), 1u);
    }
    // Gives the tests that follow the system's own reachability back.
    VHostReachability::useFakeForTesting(false);
}

}
