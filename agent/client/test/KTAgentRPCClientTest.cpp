/*
 * Tests KTAgentRPCClient in two ways: by handing messages straight to dispatch, and by connecting
 * it to a scripted python3 service. The fixture writes a console session, and makeClient connects
 * a Listener to the client's signals, which the tests then read as counts and lists. An empty
 * socket path gives a client without an endpoint, so that the messages a test dispatches are the
 * only ones to arrive. Where signals come from a running session, the main thread has to be pumped
 * before the Listener is looked at. Separate listeners cover locking and printer answers.
 */
#include "agent/client/KTAgentRPCClient.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentRPCMessages.h"
#include "agent/KTAgentSettingsKeys.h"
#include "agent/client/KTAgentDaemonEndpoint.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/threads/VTime.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

VSmartPtr<VString> str(const std::string& text)
{
    return VString::stringWithUTF8String(text.c_str());
}

// A missing string becomes "(null)", so a comparison fails with a readable message instead of
// crashing on a null pointer.
std::string text(const VString* string)
{
    return string && string->UTF8String() ? string->UTF8String() : "(null)";
}

class FixedDaemonEndpoint : public KTAgentDaemonEndpoint {
    V_OBJECT(FixedDaemonEndpoint, KTAgentDaemonEndpoint)
public:
    explicit FixedDaemonEndpoint(const std::string& path) : m_path(path) { }
    VSmartPtr<VSocketEndpoint> endpoint() override
    {
        // An empty path stands for a service whose socket cannot be located, and the client gets a
        // null endpoint.
        return m_path.empty() ? nullptr : VSocketEndpoint::createUnix(str(m_path));
    }

private:
    std::string m_path;
};

// What the client's signals reported.
class Listener : public VObject {
    V_OBJECT(Listener, VObject)
public:
    void sessionStarted(VSmartPtr<MKTAgent>) { ++started; }
    void stateUpdated(VSmartPtr<MKTAgent>) { ++updates; }
    void servicesUpdated(VSmartPtr<MKTAgent>) { ++servicesUpdates; }
    void didFail(VSmartPtr<MKTAgent>, VResult code) { failures.push_back(code.code()); }
    void chatPacket(VSmartPtr<VDictionary> packet) { chats.push_back(packet); }
    void locationRequested(VSmartPtr<MKTAgent>) { ++locationRequests; }
    // The entry is the number of updates seen so far, which tells whether the refusal came before
    // or after the state that it belongs to.
    void settingsRefused(VSmartPtr<MKTAgent>) { refusalsAfter.push_back(updates); }

    int started = 0;
    int updates = 0;
    int servicesUpdates = 0;
    int locationRequests = 0;
    // The count of state updates at each refusal.
    std::vector<int> refusalsAfter;
    std::vector<int32_t> failures;
    std::vector<VSmartPtr<VDictionary>> chats;
};

class KTAgentRPCClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(VHostCGSessionTable::write({ [] {
            // The console session is the test's own user's, as the agent's would be.
            struct passwd* user = getpwuid(getuid());
            VHostCGSessionInfo info;
            // The check-in test expects this id to come back as "cgssid_256".
            info.sessionID = 256;
            // getpwuid returns null for a uid without an account, as can happen in a container, so
            // a fixed name takes its place.
            info.userName = user ? user->pw_name : "root";
            info.uid = int32_t(getuid());
            info.longUserName = info.userName;
            info.onConsole = true;
            return info;
        }() }));
        socketPath = VHostSettings::root() + "/service.sock";
        listener = newObject<Listener>();
    }

    void TearDown() override
    {
        // The session is stopped while the client still exists, and the pump after the release
        // lets work already queued for the main thread run. The table goes last, since that work
        // might still read it.
        if (client)
            client->stopSession();
        client = nullptr;
        pumpMainThreadFor(0.05);
        unlink(VHostCGSessionTable::path().c_str());
    }

    // The signals are connected here, before a test starts the session or dispatches anything, so
    // the Listener sees the very first one. endpoint1 is the address that the client announces to
    // the service at check-in, not the one it connects to; that is path.
    void makeClient(const std::string& path, const char* endpoint1 = "unix:///tmp/agent_rc.sock")
    {
        client = newObject<KTAgentRPCClient>(newObject<FixedDaemonEndpoint>(path), str(endpoint1), true,
            str("remoteControl"), VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>()), nullptr);
        client->sessionStartedSignal().addMemberListener(listener.get(), &Listener::sessionStarted);
        client->stateUpdatedSignal().addMemberListener(listener.get(), &Listener::stateUpdated);
        client->servicesUpdatedSignal().addMemberListener(listener.get(), &Listener::servicesUpdated);
        client->didFailSignal().addMemberListener(listener.get(), &Listener::didFail);
        client->chatPacketReceivedSignal().addMemberListener(listener.get(), &Listener::chatPacket);
        client->locationRequestedSignal().addMemberListener(listener.get(), &Listener::locationRequested);
        client->settingsRefusedSignal().addMemberListener(listener.get(), &Listener::settingsRefused);
    }

    static VSmartPtr<VMutableDictionary> message(const char* name)
    {
        VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
        dictionary->setObjectForKey(str(name), kKTAgentRPC_msg);
        return dictionary;
    }

    std::string socketPath;
    VSmartPtr<Listener> listener;
    VSmartPtr<KTAgentRPCClient> client;
};

TEST_F(KTAgentRPCClientTest, DaemonEndpointFollowsTheBundleIdentifier)
{
    struct Case {
        const char* bundleID;
        const char* path;
    } cases[] = {
        { "com.velmor.ktagentmac", "/var/run/ktagentservice.sock" },
        { "com.velmor.ktagentmac.beta", "/var/run/ktagentservice.beta.sock" },
        { "com.bremlin.tidewell.agentmac", "/var/run/twdservice.sock" },
    };
    // The second case shows a suffix of the identifier moving in front of the file extension, and
    // the third shows another family of identifiers getting a file name of its own. The static
    // function gives the bare path, while the endpoint gives the same path placed under the host
    // root by hostPath.
    for (const Case& item : cases) {
        EXPECT_EQ(text(KTAgentDaemonEndpointMac::socketPathForBundleID(str(item.bundleID).get()).get()), item.path);
        VSmartPtr<KTAgentDaemonEndpointMac> endpoint = newObject<KTAgentDaemonEndpointMac>(str(item.bundleID));
        EXPECT_EQ(text(endpoint->endpoint()->description().get()), hostPath(item.path));
    }
}

// Only requests that the service answers are timed: one that never gets an
// answer must not end the connection.
TEST_F(KTAgentRPCClientTest, OnlyAnsweredRequestsAreTimed)
{
    // A timeout of -1 marks a request that is not timed; the other values are seconds.
    struct Case {
        const char* name;
        double timeout;
    } cases[] = {
        { "start", -1 },
        { "stop", -1 },
        { "kKTAgentRPCMessageSetSettings", 15 },
        { "setLocations", -1 },
        { "chatMessage", 30 },
        { "taskResults", 30 },
        { "kKTAgentRPCMessageMachineRename", -1 },
        { "changeComputerID", -1 },
        { "sessionAction", -1 },
        { "addPrinter", 30 },
        { "removePrinter", 30 },
        { "checkGatewayRequest", 65 },
        { "checkLoginPassRequest", 30 },
        { "checkSettingsPasswordRequest", 30 },
        { "launchGUIAgent", -1 },
        { "updateState", 15 },
    };
    for (const Case& item : cases)
        EXPECT_EQ(KTAgentRPCClient::replyTimeoutForMessage(str(item.name).get()), item.timeout) << item.name;
}

TEST_F(KTAgentRPCClientTest, NoServiceRetriesThenGivesUpOnce)
{
    // A clock twenty times faster than the wall, with attempts every 50 ms
    // of the wall: one second of the client's time apart.
    makeClient(socketPath);
    VTime start = monotonicMicroseconds();
    // Elapsed microseconds are divided by 1e6 to give seconds and sped up by 20, so 50,000
    // microseconds of the wall read as 1.0. The clock starts near 0 because the starting time is
    // taken off.
    client->setClockForTesting([start] { return double(monotonicMicroseconds().m_timeMCS - start.m_timeMCS) * 20 / 1e6; });
    client->setRetryIntervalForTesting(0.05);
    client->startSession();
    // The limit of 30 seconds of the wall is 600 seconds on the client's clock.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return !listener->failures.empty(); }, 30.0));
    // Another 0.3 seconds of the wall are 6 seconds for the client, room for several more
    // attempts. A client that went on after giving up would report a second failure in that time.
    pumpMainThreadFor(0.3);
    ASSERT_EQ(listener->failures.size(), 1u);
    EXPECT_EQ(listener->failures[0], MKTAgent::kFailServiceTimeout);
    // The session counts as started although no service was ever reached.
    EXPECT_EQ(listener->started, 1);
    EXPECT_EQ(client->connectionState(), kKTAgentStateNoService);
}

TEST_F(KTAgentRPCClientTest, MissingEndpointWaits)
{
    makeClient("");
    client->setRetryIntervalForTesting(0.02);
    client->startSession();
    // The start is reported even without an endpoint, and having none is not raised as a failure
    // at this point.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return listener->started == 1; }));
    EXPECT_TRUE(listener->failures.empty());
}

TEST_F(KTAgentRPCClientTest, DispatcherStoresAndSignals)
{
    // startSession is not called, so what the client knows comes only from the messages dispatched
    // below. The signals are raised before dispatch returns, which is why no pumping is needed.
    makeClient("");
    // Before the first state push only "shutdown" and "updateState" count.
    client->dispatch(message("requestLocation"));
    EXPECT_EQ(listener->locationRequests, 0);

    VSmartPtr<VMutableDictionary> push = message("updateState");
    push->setObjectForKey(VNumber::numberWithBool(true), kKTAgentRPC_isRunning);
    push->setObjectForKey(VNumber::numberWithInt(2), kKTAgentRPC_connectionState);
    push->setObjectForKey(str("Test Mac"), kKTAgentRPC_machineName);
    // Of the three entries only the first is a host with a port. The second is a string and the
    // third has no port, so both must be skipped without losing the good one, and a count of 1 is
    // expected.
    VSmartPtr<VMutableArray> pairs = VMutableArray::array();
    VSmartPtr<VMutableArray> pair = VMutableArray::array();
    pair->addObject(str("192.168.1.5").get());
    pair->addObject(VNumber::numberWithInt(5900).get());
    pairs->addObject(pair.get());
    pairs->addObject(str("not a pair").get());
    VSmartPtr<VMutableArray> shortPair = VMutableArray::array();
    shortPair->addObject(str("10.0.0.1").get());
    pairs->addObject(shortPair.get());
    push->setObjectForKey(pairs, kKTAgentRPC_localUDPEndpoints);
    VSmartPtr<VMutableDictionary> settings = VMutableDictionary::dictionary();
    settings->setObjectForKey(VNumber::numberWithBool(true), kKTAgentKey_disable_dd);
    push->setObjectForKey(settings, kKTAgentRPC_agentSettings);
    client->dispatch(push);
    // The first state push itself starts the session; the later push must leave this count at 1.
    EXPECT_EQ(listener->started, 1);
    EXPECT_EQ(listener->updates, 1);
    EXPECT_TRUE(client->isRunning());
    EXPECT_EQ(client->connectionState(), kKTAgentStateConnected);
    EXPECT_EQ(text(client->machineName().get()), "Test Mac");
    EXPECT_TRUE(client->settings()->boolForKey(kKTAgentKey_disable_dd));
    // The list is tested for null first, because the next line calls a method on it.
    ASSERT_TRUE(client->localUDPEndpoints());
    ASSERT_EQ(client->localUDPEndpoints()->count(), 1);
    const VSocketEndpoint* endpoint = vCast<VSocketEndpoint>(client->localUDPEndpoints()->rawObjectAtIndex(0));
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(text(endpoint->address()->stringValue().get()), "192.168.1.5");
    EXPECT_EQ(endpoint->port(), 5900);

    // Without a state the state stays; without a name the name goes.
    client->dispatch(message("updateState"));
    EXPECT_EQ(client->connectionState(), kKTAgentStateConnected);
    EXPECT_FALSE(client->machineName());
    // A push without the running flag reads as not running, unlike the connection state, which is
    // kept.
    EXPECT_FALSE(client->isRunning());
    EXPECT_EQ(listener->started, 1);

    client->dispatch(message("requestLocation"));
    EXPECT_EQ(listener->locationRequests, 1);
    VSmartPtr<VMutableDictionary> chat = message("chatMessage");
    chat->setObjectForKey(str("chat-1"), VSTR("chatuid"));
    client->dispatch(chat);
    ASSERT_EQ(listener->chats.size(), 1u);
    EXPECT_EQ(text(listener->chats[0]->objectForKeyAsString(VSTR("chatuid")).get()), "chat-1");
    client->dispatch(message("servicesUpdate"));
    EXPECT_EQ(listener->servicesUpdates, 1);
    // A push without services leaves an empty list and not a null one, so a caller can count it
    // directly.
    EXPECT_EQ(client->services()->count(), 0);
    // A message without a name and one with an unknown name are both ignored. The single failure
    // counted after "shutdown" shows that neither raised one.
    client->dispatch(VMutableDictionary::dictionary());
    client->dispatch(message("noSuchMessage"));

    // The refusal by the service is reported with a code of its own, different from the one for a
    // service that cannot be reached.
    client->dispatch(message("shutdown"));
    ASSERT_EQ(listener->failures.size(), 1u);
    EXPECT_EQ(listener->failures[0], MKTAgent::kFailServiceRejected);
    // Final: nothing further is heard.
    client->dispatch(message("requestLocation"));
    EXPECT_EQ(listener->locationRequests, 1);
}

// A state push that says the settings were refused is a refusal after the
// state it brings; one that says nothing, or false, is none.
TEST_F(KTAgentRPCClientTest, ARefusalInTheStatePushIsRaisedAfterTheState)
{
    makeClient("");
    // The three pushes carry no flag, false and true, in that order.
    const std::vector<VSmartPtr<VNumber>> flags = { nullptr, VNumber::numberWithBool(false), VNumber::numberWithBool(true) };
    for (const VSmartPtr<VNumber>& flag : flags) {
        VSmartPtr<VMutableDictionary> push = message("updateState");
        if (flag)
            push->setObjectForKey(flag, kKTAgentRPC_settingsRefused);
        client->dispatch(push);
    }
    EXPECT_EQ(listener->updates, 3);
    // Only the third push refuses, and its update has already been counted, so the entry is 3. A
    // refusal raised ahead of its state would have left a 2, and one raised for the absent or
    // false flag would have added another entry.
    EXPECT_EQ(listener->refusalsAfter, (std::vector<int> { 3 }));
}

// A listener may wait for another thread that reads the client: no signal
// is raised while the client holds its mutex.
class WaitingListener : public VObject {
    V_OBJECT(WaitingListener, VObject)
public:
    void stateUpdated(VSmartPtr<MKTAgent> agent)
    {
        // The reader owns what it uses: when it cannot get in, it finishes
        // only after this listener has returned.
        auto read = std::make_shared<std::atomic<bool>>(false);
        // The thread is detached because a join would hang this listener in the very case that the
        // test looks for, when the reader is stuck on the client's mutex.
        std::thread([read, agent] {
            (void)agent->isConnected();
            (void)agent->settings();
            *read = true;
        }).detach();
        // If the signal were raised with the mutex held, the reader could not get in, the wait
        // would run out after two seconds and false would be recorded.
        answered.push_back(waitUntil([&] { return read->load(); }, 2.0));
    }

    std::vector<bool> answered;
};

TEST_F(KTAgentRPCClientTest, ListenersMayWaitForThreadsThatReadTheClient)
{
    makeClient("");
    VSmartPtr<WaitingListener> waiting = newObject<WaitingListener>();
    client->stateUpdatedSignal().addMemberListener(waiting.get(), &WaitingListener::stateUpdated);
    VSmartPtr<VMutableDictionary> state = message("updateState");
    state->setObjectForKey(VNumber::numberWithInt(2), VSTR("connectionState"));
    client->dispatch(state);
    // The first push also starts the session and the second is a plain update, so both situations
    // are covered.
    client->dispatch(state);
    EXPECT_EQ(waiting->answered, std::vector<bool>({ true, true }));
    // The listener belongs to this test while the client lives on until TearDown, so it is
    // disconnected here.
    client->stateUpdatedSignal().removeTarget(waiting.get());
}

TEST_F(KTAgentRPCClientTest, SettingsReadBackBeforeTheServiceAnswers)
{
    makeClient("");
    VSmartPtr<KTAgentSettings> settings = client->settings();
    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_disable_opencl);
    client->setSettings(settings);
    VSmartPtr<KTAgentSettings> back = client->settings();
    // The client gives the new values back at once, although no service has confirmed them.
    EXPECT_TRUE(back->isEqual(settings.get()));
    // Equal values in a different object mean that the caller and the client do not share one
    // settings object, so a later change to one is not a change to the other.
    EXPECT_NE(back.get(), settings.get());
}

// A python3 service reads the check-in and pushes the state: the client
// keeps what it was told and answers a chat packet.
TEST_F(KTAgentRPCClientTest, ChecksInWithAPythonService)
{
    // The third entry of localUDPEndpoints has a number where the host belongs, so two of the
    // three are expected to survive. The chat message stands last on purpose, because the test
    // waits for it.
    std::string messages = R"([{"msg": "updateState", "isRunning": true, "connectionState": 2,
        "agentSettings": {}, "productID": "com.velmor.ktagentmac", "productVersion": "1.5.15.22960/D",
        "machineName": "Py Mac", "localUDPEndpoints": [["127.0.0.1", 5851], ["::1", 5852], [1, 2]]},
        {"msg": "servicesUpdate", "services": [{"serviceType": "vnc", "servicePort": 5900, "serviceIsOnline": true}]},
        {"msg": "chatMessage", "chatuid": "c1", "content": [{"type": "chat", "text": "hi"}]}])";
    std::string log = VHostSettings::root() + "/service.log";
    VTestChildProcess service({ testPython(), KT_RPC_SERVICE_SCRIPT, socketPath, messages, "3" }, {}, log);
    // The client is started only after the service listens, so the connection does not depend on a
    // retry.
    ASSERT_TRUE(waitUntil([&] { return service.output().find("listening") != std::string::npos; }, 30.0));
    makeClient(socketPath);
    client->startSession();
    // The messages arrive in order on one stream, so once the chat packet is here the state and
    // the services have been handled as well.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return listener->chats.size() == 1; }, 30.0)) << service.output();
    EXPECT_EQ(text(client->machineName().get()), "Py Mac");
    EXPECT_EQ(text(client->productVersion().get()), "1.5.15.22960/D");
    ASSERT_EQ(client->localUDPEndpoints()->count(), 2);
    ASSERT_EQ(client->services()->count(), 1);
    EXPECT_EQ(listener->servicesUpdates, 1);
    // The packet is sent back as it was received, and together with the next request it gives the
    // service two messages that are looked for in its output.
    client->sendChatPacket(listener->chats[0]);
    client->changeComputerID();
    int status = -1;
    ASSERT_TRUE(service.waitForExit(30.0, &status));
    // The output is taken after the exit, so it holds everything that the service printed.
    std::string output = service.output();
    EXPECT_EQ(status, 0) << output;
    // This line and the three after it check what the client said about itself. The address, the
    // launch flag and the role are those that makeClient passed in, and the session id comes from
    // the table written in SetUp.
    EXPECT_NE(output.find("\"endpoint1\": \"unix:///tmp/agent_rc.sock\""), std::string::npos) << output;
    EXPECT_NE(output.find("\"isManagedLaunch\": true"), std::string::npos) << output;
    EXPECT_NE(output.find("\"role\": \"remoteControl\""), std::string::npos) << output;
    EXPECT_NE(output.find("\"systemSessionID\": \"cgssid_256\""), std::string::npos) << output;
    EXPECT_NE(output.find("\"msg\": \"chatMessage\""), std::string::npos) << output;
    EXPECT_NE(output.find("\"msg\": \"changeComputerID\""), std::string::npos) << output;
    // The connection that the service closed is tried again.
    EXPECT_TRUE(listener->failures.empty());
}

} // namespace

namespace {

class PrinterResults : public VObject {
    V_OBJECT(PrinterResults, VObject)
public:
    // The codes are kept in the order of arrival, so the test can compare the whole sequence at
    // once.
    void onResult(int32_t result) { results.push_back(result); }
    std::vector<int32_t> results;
};

}

// The printing channel finds the client by the printer manager's name and
// hears the service's answers as its own codes: 0 for success, -1 otherwise.
TEST_F(KTAgentRPCClientTest, PrinterAnswersReachThePrintingChannelsListeners)
{
    makeClient("");
    // The client ignores printer answers until a first state push has arrived, so one is
    // dispatched before them.
    client->dispatch(message("updateState"));
    // Going through VObject first makes the cast a lookup at run time, as it is for a caller that
    // holds only a plain object.
    MKTAgentPrinterManager* manager = vCast<MKTAgentPrinterManager>(static_cast<VObject*>(client.get()));
    ASSERT_NE(manager, nullptr);
    VSmartPtr<PrinterResults> results = newObject<PrinterResults>();
    manager->addResultListener(vNetListener<int32_t>(results.get(), &PrinterResults::onResult));
    // Only the answer 1 means success and becomes 0; the answers 0 and 2 both become -1. The
    // removePrinter reply further down carries no result at all and counts as -1 too, which gives
    // 0, -1, -1, -1.
    for (int answer : { 1, 0, 2 }) {
        VSmartPtr<VMutableDictionary> reply = message("addPrinter");
        reply->setObjectForKey(VNumber::numberWithInt(answer), kKTAgentRPC_printerResult);
        client->dispatch(reply);
    }
    client->dispatch(message("removePrinter"));
    EXPECT_EQ(results->results, (std::vector<int32_t> { 0, -1, -1, -1 }));
    // Listeners are removed by the identity of their target, so the same object has to be named
    // here as when the listener was added.
    manager->removeResultListenersOfTarget(vSelectorTargetIdentity(results.get()));
    client->dispatch(message("addPrinter"));
    // The answer dispatched after the removal must not arrive, so the count stays at 4.
    EXPECT_EQ(results->results.size(), 4u);
}
