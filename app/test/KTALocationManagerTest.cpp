/*
 * Drives KTALocationManager against a fake location provider and an agent that records its calls,
 * and checks what is sent, which status is shown and when the provider is started or stopped.
 * Start-up happens in the manager's constructor, so the fake's switches and the agent's reporting
 * setting must be in place before the manager is created. Fixes and errors go in through the fake
 * and come out as recorded setLocations calls, while an observer counts the state notices. The
 * last test replaces the recording agent with a real RPC client on a Unix socket and checks the
 * transcript of the Python process at the other end.
 */
#include "app/KTALocationManager.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "agent/client/KTAgentDaemonEndpoint.h"
#include "agent/client/KTAgentRPCClient.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketEndpoint.h"
#include "host/CoreLocation/fake/VHostLocationFake.h"
#include "host/Foundation/NSNotificationCenter.h"
#include "host/base/VHostSettings.h"
#include "platform/mac/Location/VLocation.h"
#include "testing/agent/VTestRecordingAgent.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Goes through c_str(), so a value with an embedded NUL would be cut there.
VSmartPtr<VString> str(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

// Counts the location manager's state notices.
class NoticeCounter : public NSObject {
public:
    // The argument is ignored. Tests compare the count before and after a step, so notices from
    // start-up do not disturb them.
    void notice(NSObject*) { ++count; }
    int count = 0;
};

// Only the position varies. The Python test relies on the fixed values: accuracy 5 and course 270
// come back as 5.0 and 270.0 in its expected output.
VHostLocationFix fixAt(double latitude, double longitude)
{
    VHostLocationFix fix;
    fix.latitude = latitude;
    fix.longitude = longitude;
    fix.altitude = 34.5;
    fix.horizontalAccuracy = 5;
    fix.verticalAccuracy = 8;
    fix.speed = 1.5;
    fix.course = 270;
    return fix;
}

} // namespace

// SetUp leaves the manager uncreated, so that each test can first arrange the setting and the
// system's switches. TearDown releases whatever manager the test left behind.
class KTALocationManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        fake = std::make_shared<VHostLocationFake>();
        VHostLocationProvider::setForTesting(fake);
        defaults = newObject<KTAgentDefaultsAgent>();
        agent = newObject<VTestRecordingAgent>();
        // Reporting starts off: a test that wants tracking from the start turns it on before it
        // creates the manager.
        setReporting(false);
        counter = new NoticeCounter;
        NSNotificationCenter::defaultCenter()->addObserver(
            counter, NS_SELECTOR(NoticeCounter, notice), KTALocationManager::kStateChangedNotification, nullptr);
    }

    void TearDown() override
    {
        // The manager goes first, while its observer and the fake are still in place.
        if (manager)
            manager->release();
        manager = nullptr;
        NSNotificationCenter::defaultCenter()->removeObserver(counter);
        counter->release();
        VHostLocationProvider::setForTesting(nullptr);
        // The fixture's shared pointer keeps the fake alive after the provider slot is cleared, so
        // it can still be asked. Only the fake installed last is checked here; the start-up test
        // checks the one of each row itself.
        EXPECT_EQ(fake->liveManagers(), 0);
    }

    // Gives the agent a fresh settings object with this one value set over the defaults. The calls
    // are cleared last, so that setSettings does not show up among the calls a test looks at.
    void setReporting(bool on)
    {
        VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(defaults);
        settings->setValueForKey(VNumber::numberWithBool(on), kKTAgentLocationReporting);
        agent->setSettings(settings);
        agent->clearCalls();
    }

    // The constructor may start tracking at once. The old pointer is overwritten, so a test that
    // makes several managers releases the previous one first.
    void make(bool silent)
    {
        manager = new KTALocationManager(agent.get(), silent);
    }

    // One number per setLocations call, in the order sent: 0 for a call with fixes, a negative
    // code for a failure. An empty result means that nothing was sent.
    std::vector<int64_t> sentCodes()
    {
        std::vector<int64_t> codes;
        for (const VTestRecordingAgent::Call& call : agent->callsNamed("setLocations"))
            codes.push_back(call.number);
        return codes;
    }

    std::shared_ptr<VHostLocationFake> fake;
    VSmartPtr<MKTAgentDefaults> defaults;
    VSmartPtr<VTestRecordingAgent> agent;
    NoticeCounter* counter = nullptr;
    // Holds the reference from new. A test that releases it must also set it to null, or TearDown
    // would release it again.
    KTALocationManager* manager = nullptr;
};

// With the setting off nothing is started or sent. With it on, services switched off give -10057
// even when authorised, and an undetermined authorisation depends on the silent flag.
TEST_F(KTALocationManagerTest, StartUpFollowsTheSettingTheSystemSwitchAndTheAuthorisation)
{
    // The flags reporting and silent go to the manager, servicesOn and authorization to the fake.
    // The other fields are what must be seen once the constructor has returned.
    struct Case {
        const char* name;
        bool reporting;
        bool silent;
        bool servicesOn;
        int32_t authorization;
        std::vector<int64_t> sent;
        int starts;
        int prompts;
        const char* status;
        const char* icon;
        bool securityButton;
    };
    // The two rows with authorisation 0 differ only in silent: the silent one sends -10057 and
    // prompts nobody, the other starts and prompts once. With authorisation 3 the flag makes no
    // difference.
    const Case cases[] = {
        { "setting off", false, false, true, 3, {}, 0, 0, "Location services are ready", "Marker_green", false },
        { "services switched off", true, false, false, 3, { -10057 }, 0, 0, "Location services are disabled",
            "Marker_red", true },
        { "silent, not determined", true, true, true, 0, { -10057 }, 0, 0,
            "You did not authorize the use of location services", "Marker_yellow", true },
        { "not determined, the system asks", true, false, true, 0, {}, 1, 1, "Location services are ready",
            "Marker_green", false },
        { "silent, authorised", true, true, true, 3, {}, 1, 0, "Location services are ready", "Marker_green", false },
        { "authorised", true, false, true, 3, {}, 1, 0, "Location services are ready", "Marker_green", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each row brings the start and prompt counts back to zero.
        fake = std::make_shared<VHostLocationFake>();
        VHostLocationProvider::setForTesting(fake);
        fake->setServicesEnabled(c.servicesOn);
        fake->setAuthorizationStatus(c.authorization);
        setReporting(c.reporting);
        make(c.silent);
        EXPECT_EQ(sentCodes(), c.sent);
        // A start that failed leaves tracking wanted.
        EXPECT_EQ(manager->isEnabled(), c.reporting);
        EXPECT_EQ(fake->startCount(), c.starts);
        EXPECT_EQ(fake->promptCount(), c.prompts);
        // Holds for the rows without a start too, so the filter is set whether or not tracking
        // begins.
        EXPECT_EQ(fake->lastDistanceFilter(), 5.0);
        EXPECT_EQ(manager->statusString(), c.status);
        EXPECT_EQ(manager->statusIconName(), c.icon);
        EXPECT_EQ(manager->shouldShowSecurityButton(), c.securityButton);
        // Released inside the loop, so that this row's fake can be checked before the next row
        // replaces it.
        manager->release();
        manager = nullptr;
        EXPECT_EQ(fake->liveManagers(), 0);
    }
}

// Error 0 is passed over: nothing is sent and tracking goes on. Errors 1 and 2 both send a code
// and stop tracking, but only 1 turns the icon yellow and offers the security button.
TEST_F(KTALocationManagerTest, FailuresOfTheLocationServiceByCode)
{
    struct Case {
        int64_t systemError;
        std::vector<int64_t> sent;
        bool stillEnabled;
        // Also the expected number of new state notices: a stop posts one, an ignored error none.
        int stops;
        const char* icon;
        bool securityButton;
    };
    // 0 location unknown, 1 access denied, others any failure.
    const Case cases[] = {
        { 0, {}, true, 0, "Marker_green", false },
        { 1, { -13001 }, false, 1, "Marker_yellow", true },
        { 2, { -1 }, false, 1, "Marker_green", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.systemError);
        fake = std::make_shared<VHostLocationFake>();
        VHostLocationProvider::setForTesting(fake);
        setReporting(true);
        make(false);
        // Taken after start-up, so that only notices caused by the error count.
        int notices = counter->count;
        ASSERT_EQ(fake->deliverError(c.systemError), 1);
        EXPECT_EQ(sentCodes(), c.sent);
        for (const VTestRecordingAgent::Call& call : agent->callsNamed("setLocations"))
            EXPECT_FALSE(call.first) << "a failure carries no fixes";
        EXPECT_EQ(manager->isEnabled(), c.stillEnabled);
        EXPECT_EQ(fake->stopCount(), c.stops);
        EXPECT_EQ(counter->count - notices, c.stops);
        EXPECT_EQ(manager->statusIconName(), c.icon);
        EXPECT_EQ(manager->shouldShowSecurityButton(), c.securityButton);
        manager->release();
        manager = nullptr;
    }
}

// The setting is off here, so starts come from setEnabled() alone. Repeating a call with the same
// value must not start or stop the provider again.
TEST_F(KTALocationManagerTest, SwitchingOnTwiceStartsOnceAndOffStops)
{
    make(false);
    EXPECT_FALSE(manager->isEnabled());
    EXPECT_EQ(fake->startCount(), 0);
    manager->setEnabled(true);
    manager->setEnabled(true);
    EXPECT_TRUE(manager->isEnabled());
    EXPECT_EQ(fake->startCount(), 1);

    int notices = counter->count;
    manager->setEnabled(false);
    EXPECT_FALSE(manager->isEnabled());
    EXPECT_EQ(fake->stopCount(), 1);
    EXPECT_EQ(counter->count, notices + 1);
    manager->setEnabled(false);
    EXPECT_EQ(fake->stopCount(), 1);

    // A start the system refuses leaves the switch off.
    fake->setServicesEnabled(false);
    manager->setEnabled(true);
    // This differs from a refused start in the constructor, after which isEnabled() stays true, as
    // the start-up table expects.
    EXPECT_FALSE(manager->isEnabled());
    EXPECT_EQ(sentCodes(), std::vector<int64_t> { -10057 });
    EXPECT_TRUE(agent->callsNamed("setSettings").empty()) << "the setting is the caller's";
}

TEST_F(KTALocationManagerTest, EachFixIsSentAtOnceAndSmallMovesSendNothing)
{
    setReporting(true);
    make(false);
    int notices = counter->count;
    ASSERT_EQ(fake->moveTo(fixAt(52.52, 13.405)), 1);
    // About 3 m, then about 110 m away.
    EXPECT_EQ(fake->moveTo(fixAt(52.52003, 13.405)), 0);
    // The filter is 5 m: this step of 0.001 degree of latitude passes it, the one of 0.00003
    // degree before it does not.
    EXPECT_EQ(fake->moveTo(fixAt(52.521, 13.405)), 1);
    // Two fixes in one delivery: the result is 1, not 2, and they must travel in one call.
    ASSERT_EQ(fake->deliverFixes({ fixAt(1, 2), fixAt(3, 4) }), 1);

    std::vector<VTestRecordingAgent::Call> calls = agent->callsNamed("setLocations");
    // Four fixes got through in three deliveries, which makes three calls and, below, three
    // notices.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(counter->count, notices + 3);
    // One row per call, so the comparison covers the grouping and order of the fixes as well as
    // their values.
    std::vector<std::vector<double>> latitudes;
    for (const VTestRecordingAgent::Call& call : calls) {
        EXPECT_EQ(call.number, 0);
        VArray* fixes = vCast<VArray>(call.first.get());
        ASSERT_TRUE(fixes);
        std::vector<double> row;
        for (int64_t i = 0; i < fixes->count(); ++i) {
            const VLocation* location = vCast<VLocation>(fixes->rawObjectAtIndex(i));
            ASSERT_TRUE(location);
            row.push_back(location->latitude);
        }
        latitudes.push_back(row);
    }
    EXPECT_EQ(latitudes, (std::vector<std::vector<double>> { { 52.52 }, { 52.521 }, { 1, 3 } }));
}

namespace {

// Points the RPC client at the socket the test's child process listens on, building an endpoint
// from the path at each request.
class LocationServiceEndpoint : public KTAgentDaemonEndpoint {
    V_OBJECT(LocationServiceEndpoint, KTAgentDaemonEndpoint)
public:
    explicit LocationServiceEndpoint(const std::string& path) : m_path(path) { }
    VSmartPtr<VSocketEndpoint> endpoint() override { return VSocketEndpoint::createUnix(str(m_path)); }

private:
    std::string m_path;
};

// Reads the stand-in service's transcript: every "setLocations" must carry
// an integer status and, with status 0 only, one dictionary of eight reals
// per fix. Prints one line per message: the status and the fixes' count.
constexpr const char* kCheckScript = R"(
import json, sys
keys = {"lat", "lng", "alt", "speed", "course", "horizAcc", "vertAcc", "ts"}
for line in open(sys.argv[1]):
    if not line.startswith("recv "):
        continue
    message = json.loads(line[5:])
    if message.get("msg") != "setLocations":
        continue
    status = message["status"]
    assert type(status) is int, message
    if status != 0:
        assert "locations" not in message, message
        print(status)
        continue
    fixes = message["locations"]
    assert isinstance(fixes, list) and fixes, message
    for fix in fixes:
        assert set(fix) == keys, fix
        assert all(type(fix[key]) is float for key in keys), fix
    print(status, len(fixes), fixes[0]["lat"], fixes[0]["lng"], fixes[0]["horizAcc"], fixes[0]["course"])
)";

} // namespace

// The python3 stand-in service reads with plistlib what the agent's RPC
// client sends for fixes and failures.
TEST_F(KTALocationManagerTest, PythonServiceReadsFixesAndFailures)
{
    std::string socketPath = VHostSettings::root() + "/service.sock";
    // The reporting setting reaches the client through this message; setReporting() touches only
    // the recording agent.
    std::string messages = R"([{"msg": "updateState", "isRunning": true, "connectionState": 2,
        "agentSettings": {"kKTAgentLocationReporting": true}}])";
    VTestChildProcess service({ testPython(), KT_RPC_SERVICE_SCRIPT, socketPath, messages, "30" }, {},
        VHostSettings::root() + "/service.log");
    // The session starts only after the service reports that it listens, since before that there
    // may be no socket to connect to.
    ASSERT_TRUE(waitUntil([&] { return service.output().find("listening") != std::string::npos; }, 30.0));
    VSmartPtr<KTAgentRPCClient> client = newObject<KTAgentRPCClient>(newObject<LocationServiceEndpoint>(socketPath),
        str("unix:///tmp/agent_gui.sock"), false, str("gui"), defaults, nullptr);
    client->startSession();
    ASSERT_TRUE(pumpMainThreadUntil([&] { return client->connectionState() == 2; }, 30.0)) << service.output();

    // Created after the service's state has arrived, because the constructor reads the reporting
    // setting. make() is no use here: it passes the recording agent.
    manager = new KTALocationManager(client.get(), false);
    ASSERT_TRUE(manager->isEnabled());
    ASSERT_EQ(fake->moveTo(fixAt(52.52, 13.405)), 1);
    ASSERT_EQ(fake->deliverFixes({ fixAt(48.1, 11.5), fixAt(48.2, 11.6) }), 1);
    // The denial sends -13001 and switches tracking off. Only because of that does
    // setEnabled(true) below try a new start, which the disabled services refuse with -10057.
    ASSERT_EQ(fake->deliverError(1), 1);
    fake->setServicesEnabled(false);
    manager->setEnabled(true);
    // This is the last of four messages, so once it is seen the earlier ones are in the output
    // too.
    EXPECT_TRUE(pumpMainThreadUntil(
        [&] { return service.output().find("\"status\": -10057") != std::string::npos; }, 30.0));
    client->stopSession();
    // Starts at -1, so that a status never filled in cannot pass for a normal exit.
    int status = -1;
    ASSERT_TRUE(service.waitForExit(30.0, &status));
    // Read again after the exit, so the transcript is complete.
    std::string output = service.output();
    EXPECT_EQ(status, 0) << output;

    std::string checked;
    std::string transcript = writeTestFile("transcript.txt", output);
    ASSERT_EQ(runTestCommand({ testPython(), "-c", kCheckScript, transcript }, &checked), 0)
        << checked << output;
    // In the second line, 0 is the status and 2 the number of fixes; then come the first fix's
    // latitude, longitude, horizontal accuracy and course. Failures print their status alone.
    EXPECT_EQ(checked, "0 1 52.52 13.405 5.0 270.0\n0 2 48.1 11.5 5.0 270.0\n-13001\n-10057\n") << output;
}
