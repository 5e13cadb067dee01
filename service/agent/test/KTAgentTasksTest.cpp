/*
 * Runs a KTAgent against the scripted hub of KTGSHubSuite and checks how it gates, runs, reports
 * and cancels the tasks the hub sends. A task travels as the reply to the open "agentaction" long
 * poll, the agent handles it and polls again, and its answer is read back from the "task" requests
 * the hub has recorded. Host commands end in a recorder and the agent's signals in a listener
 * object, so both can be compared afterwards. Except for the gateway checks, a test has to be
 * connected with a poll open before its first hub reply can reach the agent. The other tests cover
 * chat, renaming, a new computer ID and the report sent after an update.
 */
#include "service/agent/KTAgent.h"

#include "agent/KTAgentSettingsKeys.h"
#include "agent/tasks/KTATask.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"
#include "foundation/runtime/device/VDeviceInfo.h"
#include "foundation/runtime/settings/VAppSettings.h"
#include "host/base/VHostSettings.h"
#include "foundation/text/VURL.h"
#include "host/AppleEvents/fake/VHostCommandRecorder.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSConnectivityCheck.h"
#include "service/hub/KTGSMessage.h"
#include "service/server/KTATimeBan.h"
#include "service/hub/test/KTGSTestSupport.h"
#include "testing/net/VTestMainLoop.h"

#include <unistd.h>

namespace {

// Holds the "consoleUsers" tag in this program: streams a progress record
// and a finished one from inside start.
class KTATaskTestRecording : public KTATask {
    V_OBJECT(KTATaskTestRecording, KTATask)
public:
    static inline int s_starts = 0;
    // Static because the agent creates the task and the test holds no pointer to it. The count
    // outlives a single test, so a test compares it with the value it read beforehand.
    static inline int s_cancels = 0;
    VSmartPtr<VString> tag() override { return VSTR("consoleUsers"); }
    void start(const VSmartPtr<VDictionary>& parameters, double timeout) override
    {
        ++s_starts;
        // The hub tasks in these tests name no timeout, so 60.0 is what arrives without one.
        EXPECT_EQ(timeout, 60.0);
        // With "hang" among the parameters no result is fired, so the task stays in runningTasks()
        // until it is cancelled.
        if (parameters->objectForKeyAsString(VSTR("hang")))
            return;
        for (int64_t step = 0; step < 2; ++step) {
            VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
            record->setObjectForKey(VNumber::numberWithInt(0), VSTR("status"));
            // nextSeq() gives 0 for the first record of a task and 1 for the second; the test
            // relies on this to put the two reports back in order.
            record->setObjectForKey(VNumber::numberWithLongLong(nextSeq()), VSTR("seq"));
            record->setObjectForKey(VSTR("alice"), VSTR("users"));
            // The second argument marks the last record: false for step 0, true for step 1. It
            // comes out as "finished" in the report and ends the task.
            fireResult(record, step == 1);
        }
    }
    void cancel() override { ++s_cancels; }
};

// Keeps what the agent signals in the order of arrival. Replies are stored with their requester,
// so a test can tell by pointer who was answered; the gateway test also uses bare instances as
// those requesters.
class Requests : public VObject {
    V_OBJECT(Requests, VObject)
public:
    std::vector<VSmartPtr<VDictionary>> sessionTasks;
    std::vector<std::pair<VSmartPtr<VObject>, int32_t>> gatewayReplies;
    std::vector<std::pair<VSmartPtr<VObject>, int32_t>> passwordReplies;
    std::vector<VSmartPtr<VDictionary>> packets;
    void onSessionTask(VSmartPtr<MKTAgent>, VSmartPtr<VDictionary> task) { sessionTasks.push_back(task); }
    // Storing the state as a plain integer lets tests compare it with 0 and with the constants of
    // KTGSConnection alike.
    void onGateway(VSmartPtr<VObject> requester, KTAgentState state) { gatewayReplies.emplace_back(requester, int32_t(state)); }
    void onPassword(VSmartPtr<VObject> requester, VResult result) { passwordReplies.emplace_back(requester, result.code()); }
    void onPacket(VSmartPtr<VDictionary> packet) { packets.push_back(packet); }
};

// Gives each test a new agent pointed at the test hub, plus helpers to send one task and read one
// report. The KTGSConnection behind it is shared by the whole process, which is why TearDown has
// to disconnect it.
class KTAgentTasksTest : public KTGSHubSuite {
protected:
    void SetUp() override
    {
        KTGSHubSuite::SetUp();
        // Has to be in place before a task runs: a "system" task with "sleep" issues a shutdown
        // command, which must end in the recorder and not on the machine running the test.
        VHostCommandRunner::setForTesting(recorder);
        // The cookie store is shared by the process, so cookies from an earlier test would still
        // be there when this one registers.
        VHTTPCookieManager::sharedManager()->cookies()->removeAllObjects();
        m_agent = newObject<KTAgent>();
        m_agent->setActionPollTimeoutForTesting(20);
        VSmartPtr<KTAgentSettings> settings = m_agent->settings();
        // Gateway address and cloud switch are written before start(), which decides from the
        // settings whether and where to connect.
        settings->setValueForKey(str(hub().url("/gw")), kKTAgentSettingGSURL1New);
        settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_enable_cloud_connections);
        m_requests = newObject<Requests>();
        m_agent->sessionAgentTaskRequestedSignal().addMemberListener(m_requests.get(), &Requests::onSessionTask);
        m_agent->gatewayCheckRepliedSignal().addMemberListener(m_requests.get(), &Requests::onGateway);
        m_agent->loginPassCheckRepliedSignal().addMemberListener(m_requests.get(), &Requests::onPassword);
        m_agent->chatPacketReceivedSignal().addMemberListener(m_requests.get(), &Requests::onPacket);
    }

    void TearDown() override
    {
        // The agent stops first, so that the replies let go by release() find no agent that would
        // go on polling. The recorder is taken out last, after the fixture has dropped its agent.
        m_agent->stop();
        hub().release();
        KTGSConnection::sharedInstance()->disconnect();
        m_agent = nullptr;
        VHostCommandRunner::setForTesting(nullptr);
    }

    void startConnected()
    {
        m_agent->start();
        // Being connected is not enough: the first poll must have reached the hub, or hubTask()
        // would count that poll as the sign that its task was handled. A failed assertion here
        // ends only this helper, not the calling test.
        ASSERT_TRUE(runMainLoopUntil([&] { return m_agent->isConnected() && hub().countFor("agentaction") >= 1; }, 20));
    }

    // One hub task through the long poll.
    void hubTask(VSmartPtr<VMutableDictionary> task)
    {
        // Read before the reply is scripted, because the reply ends the open poll and the next
        // poll raises the count. With a count of 1 the helper waits for 2, and by then the agent
        // has dealt with the task.
        uint64_t polls = m_agent->actionPollCount();
        // Adds the keys common to hub tasks to the caller's own dictionary, so callers name just
        // what is special to their task.
        task->setObjectForKey(str("task"), VSTR("msgtype"));
        task->setObjectForKey(num(0), VSTR("status"));
        EXPECT_TRUE(hub().scriptBody("agentaction", task.get()));
        EXPECT_TRUE(runMainLoopUntil([&] { return m_agent->actionPollCount() > polls; }, 20));
    }

    // The body of the n-th "task" request, once it has come.
    VSmartPtr<VDictionary> taskReport(size_t index)
    {
        // The index counts from zero, so report 0 needs one request and report 4 needs five. A
        // wait that runs out is recorded as a failure but does not stop the test.
        EXPECT_TRUE(runMainLoopUntil([&] { return hub().countFor("task") > index; }, 20)) << index;
        std::vector<VSmartPtr<VDictionary>> reports = hub().requestsFor("task");
        // After a wait that ran out the list may be too short; nullptr is returned then, which
        // callers assert on or pass to number().
        return index < reports.size() ? reports[index]->dictionaryForKey(VSTR("body")) : nullptr;
    }

    // A null body or a missing number gives -99999, which no test expects. Returning 0 instead
    // would make a missing "status" look like success.
    static int64_t number(const VDictionary* body, const char* key)
    {
        VSmartPtr<VNumber> value = body ? body->objectForKeyAsNumber(str(key).get()) : nullptr;
        return value ? value->longLongValue() : -99999;
    }

    // Writes into the agent's live settings without setSettings(). A change made while connected
    // already counts for the next task, as the test with "consoleUsers" shows.
    void setSetting(const VSmartPtr<VString>& key, bool on)
    {
        m_agent->settings()->setValueForKey(VNumber::numberWithBool(on), key);
    }

    // Googletest builds the fixture anew for each test, so calls() starts out empty every time.
    std::shared_ptr<VHostCommandRecorder> recorder = std::make_shared<VHostCommandRecorder>();
    VSmartPtr<KTAgent> m_agent;
    VSmartPtr<Requests> m_requests;
};

}

// With both permissions off, six actions are answered with -8, the unknown "no-such-task" among
// them, while "updateAgent" and "cancelTask" get past that check and are answered with -5.
TEST_F(KTAgentTasksTest, TheGateAndTheServicesOwnAnswers)
{
    setSetting(kKTAgentSettingRemoteConsole, false);
    setSetting(kKTAgentSettingSystemActions, false);
    startConnected();
    struct Case {
        const char* action;
        int64_t status;
    } cases[] = { { "execute", -8 }, { "system", -8 }, { "metadata_search", -8 }, { "killProcess", -8 },
        { "processList", -8 }, { "no-such-task", -8 }, { "updateAgent", -5 }, { "cancelTask", -5 } };
    // Each task here yields exactly one report, so the position of a case is also the index of its
    // report; after the loop it stands at 8.
    size_t index = 0;
    for (const Case& test : cases) {
        std::string token = std::string("tok-") + test.action;
        // The "sleep" type would make "system" record a command if it were let through, so the
        // empty recorder below shows that it was held back.
        hubTask(dict(kv("action", str(test.action)), kv("token", str(token)), kv("action_type", str("sleep"))));
        VSmartPtr<VDictionary> body = taskReport(index++);
        ASSERT_TRUE(body) << test.action;
        // Exactly "status", "action", "token" and "finished"; a refusal carries nothing else.
        EXPECT_EQ(body->count(), 4) << test.action;
        EXPECT_EQ(number(body.get(), "status"), test.status) << test.action;
        EXPECT_EQ(stdString(body->objectForKeyAsString(VSTR("action")).get()), test.action);
        EXPECT_EQ(stdString(body->objectForKeyAsString(VSTR("token")).get()), token);
        // The stand-in decodes a real boolean.
        EXPECT_TRUE(vCast<VNumber>(body->objectForKey(VSTR("finished")).get())->boolValue());
    }
    // Nothing ran.
    EXPECT_TRUE(recorder->calls().empty());
    // "cancelTask" for a token that is not running is done all the same.
    hubTask(dict(kv("action", str("cancelTask")), kv("token", str("c1")), kv("relatedTaskToken", str("idle"))));
    // The "cancelTask" in the table named no "relatedTaskToken" and got -5. This one names a
    // token, so the ninth report, at index 8, reads 0.
    EXPECT_EQ(number(taskReport(index++).get(), "status"), 0);
    EXPECT_EQ(m_agent->runningTasks()->count(), 0);
}

TEST_F(KTAgentTasksTest, TasksRunInTheServiceAndReportToTheHub)
{
    setSetting(kKTAgentSettingSystemActions, true);
    setSetting(kKTAgentSettingRemoteConsole, false);
    startConnected();
    hubTask(dict(kv("action", str("system")), kv("token", str("T-sleep")), kv("action_type", str("sleep"))));
    VSmartPtr<VDictionary> body = taskReport(0);
    ASSERT_TRUE(body);
    // Comparing the whole list also shows that the command ran once and that no other ran beside
    // it.
    EXPECT_EQ(recorder->calls(), (std::vector<std::string> { "shell: shutdown -s +0" }));
    EXPECT_EQ(number(body.get(), "status"), 0);
    EXPECT_EQ(stdString(body->objectForKeyAsString(VSTR("action")).get()), "system");
    EXPECT_EQ(stdString(body->objectForKeyAsString(VSTR("token")).get()), "T-sleep");
    EXPECT_TRUE(vCast<VNumber>(body->objectForKey(VSTR("finished")).get())->boolValue());
    EXPECT_EQ(body->count(), 4);
    // The report may reach the hub while the task is still listed, so its removal is waited for
    // instead of checked at once.
    ASSERT_TRUE(runMainLoopUntil([&] { return m_agent->runningTasks()->count() == 0; }, 20));

    hubTask(dict(kv("action", str("system")), kv("token", str("T-bad")), kv("action_type", str("Shutdown"))));
    EXPECT_EQ(number(taskReport(1).get(), "status"), -5);

    // Discarded results: the task runs and nothing goes to the hub.
    hubTask(dict(kv("action", str("system")), kv("token", str("T-quiet")), kv("action_type", str("sleep")),
        kv("discard_result", VNumber::numberWithBool(true))));
    // Two calls are "T-sleep" and "T-quiet"; "T-bad" was refused with -5 and added none. That
    // "T-quiet" sent no report shows in the next indexes, which go on with 2 and 3.
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder->calls().size() == 2 && m_agent->runningTasks()->count() == 0; }, 20));

    // The only permission of "consoleUsers" here is the remote console; the
    // recording task streams two records.
    setSetting(kKTAgentSettingSystemActions, false);
    setSetting(kKTAgentSettingRemoteConsole, true);
    hubTask(dict(kv("action", str("consoleUsers")), kv("token", str("T-users"))));
    VSmartPtr<VDictionary> first = taskReport(2);
    VSmartPtr<VDictionary> second = taskReport(3);
    ASSERT_TRUE(first && second);
    // The two reports are two requests in flight at once: the hub may see
    // them in either order, their "seq" tells which came first.
    if (number(first.get(), "seq") > number(second.get(), "seq"))
        std::swap(first, second);
    EXPECT_FALSE(vCast<VNumber>(first->objectForKey(VSTR("finished")).get())->boolValue());
    EXPECT_TRUE(vCast<VNumber>(second->objectForKey(VSTR("finished")).get())->boolValue());
    EXPECT_EQ(number(first.get(), "seq"), 0);
    EXPECT_EQ(number(second.get(), "seq"), 1);
    // The task's record held only "status", "seq" and "users"; action and token are added on the
    // way to the hub.
    EXPECT_EQ(stdString(second->objectForKeyAsString(VSTR("action")).get()), "consoleUsers");
    EXPECT_EQ(stdString(second->objectForKeyAsString(VSTR("users")).get()), "alice");
    EXPECT_EQ(stdString(second->objectForKeyAsString(VSTR("token")).get()), "T-users");
    EXPECT_EQ(m_agent->runningTasks()->count(), 0);

    // A task that keeps running is cancelled by its token.
    int cancels = KTATaskTestRecording::s_cancels;
    hubTask(dict(kv("action", str("consoleUsers")), kv("token", str("T-hang")), kv("hang", str("yes"))));
    // No wait is needed: hubTask() returns after the next poll has begun, and the task was started
    // before that.
    EXPECT_EQ(m_agent->runningTasks()->count(), 1);
    hubTask(dict(kv("action", str("cancelTask")), kv("token", str("T-c")), kv("relatedTaskToken", str("T-hang"))));
    EXPECT_EQ(number(taskReport(4).get(), "status"), 0);
    EXPECT_EQ(KTATaskTestRecording::s_cancels, cancels + 1);
    EXPECT_EQ(m_agent->runningTasks()->count(), 0);
    // One report each for "T-sleep", "T-bad" and "T-c" and two for "T-users" make five. Neither
    // the discarded task nor the cancelled one sent its own.
    EXPECT_EQ(hub().countFor("task"), 5u);
}

// A task with a non-empty "systemSessionID" is passed on through the session signal and not run by
// the service, whatever its action; with an empty one the service runs it and reports.
TEST_F(KTAgentTasksTest, SessionTasksGoToTheSessionsAgent)
{
    setSetting(kKTAgentSettingSystemActions, true);
    startConnected();
    hubTask(dict(kv("action", str("launchApplication")), kv("token", str("L1")), kv("systemSessionID", str("300")),
        kv("application", str("TextEdit"))));
    hubTask(dict(kv("action", str("system")), kv("token", str("L2")), kv("systemSessionID", str("300")),
        kv("action_type", str("logout"))));
    ASSERT_EQ(m_requests->sessionTasks.size(), 2u);
    EXPECT_EQ(stdString(m_requests->sessionTasks[0]->objectForKeyAsString(VSTR("application")).get()), "TextEdit");
    EXPECT_EQ(stdString(m_requests->sessionTasks[1]->objectForKeyAsString(VSTR("systemSessionID")).get()), "300");
    // "logout" with an empty session id runs here.
    hubTask(dict(kv("action", str("system")), kv("token", str("L3")), kv("systemSessionID", str("")),
        kv("action_type", str("logout"))));
    EXPECT_EQ(m_requests->sessionTasks.size(), 2u);
    // Report 0 belongs to "L3", so the two tasks passed on before it produced no report from the
    // service.
    EXPECT_EQ(stdString(taskReport(0)->objectForKeyAsString(VSTR("token")).get()), "L3");
    EXPECT_EQ(recorder->calls().size(), 1u);

    // The screen lock of a session.
    m_agent->onTaskWantsSessionAgent(str("301"));
    ASSERT_EQ(m_requests->sessionTasks.size(), 3u);
    VSmartPtr<VDictionary> lock = m_requests->sessionTasks[2];
    EXPECT_EQ(stdString(lock->objectForKeyAsString(VSTR("action_type")).get()), "lockWorkstation");
    EXPECT_EQ(stdString(lock->objectForKeyAsString(VSTR("action")).get()), "system");
    // The hub did not ask for this lock, so its result is marked to be dropped; the count of
    // "task" requests below stays at 1.
    EXPECT_TRUE(lock->boolForKey(VSTR("discard_result")));
    EXPECT_EQ(stdString(lock->objectForKeyAsString(VSTR("systemSessionID")).get()), "301");
    // There is no hub token to reuse, so one is made: 36 characters, the length of a UUID in text
    // form (32 hex digits and 4 hyphens).
    EXPECT_EQ(lock->objectForKeyAsString(VSTR("token"))->length(), 36);
    EXPECT_EQ(hub().countFor("task"), 1u);
}

TEST_F(KTAgentTasksTest, ChatRenameAndANewComputerID)
{
    // Without a hub connection nothing goes out.
    m_agent->sendChatPacket(dict(kv("body", str("early"))));
    m_agent->renameMachine(str("Early"));
    m_agent->sendTaskResults(dict(kv("status", num(0))));
    startConnected();
    // All three counts are still zero after connecting, so the early calls were dropped and not
    // queued for later.
    EXPECT_EQ(hub().countFor("chat") + hub().countFor("machine-rename") + hub().countFor("task"), 0u);

    ASSERT_TRUE(hub().scriptBody("chat", dict(kv("status", num(0)), kv("tag", str("message")), kv("body", str("reply"))).get()));
    // The hub's reply was scripted first, so it answers this very request, and the agent hands it
    // on as a received chat packet.
    m_agent->sendChatPacket(dict(kv("tag", str("message")), kv("body", str("hello")), kv("to", str("bob"))));
    ASSERT_TRUE(runMainLoopUntil([&] { return !m_requests->packets.empty(); }, 20));
    VSmartPtr<VDictionary> chat = hub().requestsFor("chat")[0]->dictionaryForKey(VSTR("body"));
    ASSERT_TRUE(chat);
    // The packet was sent without "action"; the agent adds "send" and leaves the other keys as
    // they were.
    EXPECT_EQ(stdString(chat->objectForKeyAsString(VSTR("action")).get()), "send");
    EXPECT_EQ(stdString(chat->objectForKeyAsString(VSTR("body")).get()), "hello");
    EXPECT_EQ(stdString(chat->objectForKeyAsString(VSTR("to")).get()), "bob");
    EXPECT_EQ(stdString(m_requests->packets[0]->objectForKeyAsString(VSTR("body")).get()), "reply");

    m_agent->renameMachine(nullptr);
    // With a null name the agent falls back to the local host name, which the request must carry.
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("machine-rename") == 1; }, 20));
    VSmartPtr<VDictionary> rename = hub().requestsFor("machine-rename")[0]->dictionaryForKey(VSTR("body"));
    VSmartPtr<VString> local = VDeviceInfo::sharedInstance()->localHostName();
    ASSERT_TRUE(rename && local);
    EXPECT_EQ(stdString(rename->objectForKeyAsString(VSTR("name")).get()), stdString(local.get()));
    // The request count shows only that the hub was asked. The agent takes the new name after the
    // reply, which needs a wait of its own.
    ASSERT_TRUE(runMainLoopUntil([&] { return stdString(m_agent->machineName().get()) == stdString(local.get()); }, 20));
    // A refused rename keeps the name.
    ASSERT_TRUE(hub().script("machine-rename", dict(kv("http", num(500))).get()));
    m_agent->renameMachine(str("Refused"));
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("machine-rename") == 2; }, 20));
    // The predicate is never true, so this just runs the main loop for 0.3 and gives the refusal
    // time to be handled before the name is checked.
    runMainLoopUntil([] { return false; }, 0.3);
    EXPECT_EQ(stdString(m_agent->machineName().get()), stdString(local.get()));

    size_t registers = hub().countFor("register");
    std::string before = stdString(hub().requestsFor("register").back()->dictionaryForKey(VSTR("body"))
                                       ->objectForKeyAsString(VSTR("deviceuidsw")).get());
    m_agent->changeComputerID();
    // Both conditions count: the old connection may still read as connected, and the new register
    // may have arrived without its reply being handled.
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("register") > registers && m_agent->isConnected(); }, 20));
    std::string after = stdString(hub().requestsFor("register").back()->dictionaryForKey(VSTR("body"))
                                      ->objectForKeyAsString(VSTR("deviceuidsw")).get());
    // An empty ID would also differ from the old one, so it is ruled out first.
    EXPECT_FALSE(after.empty());
    EXPECT_NE(before, after);
}

// The agent is not started here: a check uses a connection apart from the shared one, and at any
// time just the newest check is pending.
TEST_F(KTAgentTasksTest, GatewayChecks)
{
    VSmartPtr<VObject> first = newObject<Requests>();
    VSmartPtr<VObject> second = newObject<Requests>();
    // A URL that the connection does not take is answered at once.
    m_agent->checkGatewayRequest(VURL::URLWithString(str("ftp://127.0.0.1/gw")), first);
    m_agent->checkGatewayRequest(nullptr, first);
    // Asserted without running the main loop, since both answers have to come from within the
    // calls.
    ASSERT_EQ(m_requests->gatewayReplies.size(), 2u);
    EXPECT_EQ(m_requests->gatewayReplies[0].second, 0);
    EXPECT_EQ(m_requests->gatewayReplies[1].first.get(), first.get());

    // A check replaced by a newer one answers "no connection" at once; only
    // the newest reports its state.
    ASSERT_TRUE(hub().script("register", dict(kv("hold", num(30))).get()));
    m_agent->checkGatewayRequest(VURL::URLWithString(str(hub().url("/gw"))), first);
    // Waiting for the register makes sure that the held reply goes to the first check; the reply
    // scripted next is then left for the second.
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("register") == 1; }, 20));
    ASSERT_TRUE(hub().scriptBody("register", dict(kv("status", num(0))).get(), "CHK"));
    m_agent->checkGatewayRequest(VURL::URLWithString(str(hub().url("/gw"))), second);
    ASSERT_EQ(m_requests->gatewayReplies.size(), 3u);
    EXPECT_EQ(m_requests->gatewayReplies[2].first.get(), first.get());
    EXPECT_EQ(m_requests->gatewayReplies[2].second, 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_requests->gatewayReplies.size() == 4; }, 20));
    EXPECT_EQ(m_requests->gatewayReplies[3].first.get(), second.get());
    EXPECT_EQ(m_requests->gatewayReplies[3].second, KTGSConnection::kStateConnected);
    hub().release();
    // Releasing the hub lets the held reply of the replaced check go. It must not bring a fifth
    // answer.
    runMainLoopUntil([] { return false; }, 0.3);
    EXPECT_EQ(m_requests->gatewayReplies.size(), 4u);
    // The service's own connection was never touched.
    EXPECT_FALSE(KTGSConnection::sharedInstance()->isStarted());
}

// An update leaves its token, sequence number and log path in the app settings. They are put there
// before start(), because the agent reads them once it is connected.
TEST_F(KTAgentTasksTest, AnUpdatesPostMortemGoesOnceAfterConnecting)
{
    VSmartPtr<VAppSettings> store = VAppSettings::sharedInstance();
    ASSERT_TRUE(store);
    std::string logPath = VHostSettings::root() + "/update.log";
    FILE* file = fopen(logPath.c_str(), "w");
    ASSERT_TRUE(file);
    fputs("installer: done\n", file);
    // Closing the file writes out the buffered text, which has to be on disk before the agent
    // reads it.
    fclose(file);
    store->setObjectForKey(str("UPD-1"), VSTR("updateAgentTaskToken"));
    store->setObjectForKey(num(7), VSTR("updateAgentTaskSeq"));
    store->setObjectForKey(str(logPath), VSTR("updateAgentTaskLogPath"));
    startConnected();
    VSmartPtr<VDictionary> body = taskReport(0);
    ASSERT_TRUE(body);
    EXPECT_EQ(stdString(body->objectForKeyAsString(VSTR("action")).get()), "updateAgent");
    EXPECT_EQ(stdString(body->objectForKeyAsString(VSTR("token")).get()), "UPD-1");
    EXPECT_EQ(number(body.get(), "seq"), 7);
    EXPECT_EQ(number(body.get(), "status"), 0);
    EXPECT_EQ(number(body.get(), "state"), 2);
    EXPECT_TRUE(vCast<VNumber>(body->objectForKey(VSTR("finished")).get())->boolValue());
    VSmartPtr<VDictionary> lines = body->dictionaryForKey(VSTR("log_lines"));
    ASSERT_TRUE(lines);
    EXPECT_EQ(stdString(lines->objectForKeyAsString(VSTR("__external__")).get()), "installer: done\n");
    // With the three keys gone, a later connect finds nothing to report, so the message goes out
    // once.
    EXPECT_FALSE(store->objectForKey(VSTR("updateAgentTaskToken")));
    EXPECT_FALSE(store->objectForKey(VSTR("updateAgentTaskSeq")));
    EXPECT_FALSE(store->objectForKey(VSTR("updateAgentTaskLogPath")));
    unlink(logPath.c_str());
}

// Registers the recording task as an implementation of KTATask, so that the agent can create it
// for a hub task whose action equals its tag.
V_REGISTER_IMPLEMENTATION(KTATaskTestRecording, KTATask, 0)
V_REGISTER_CLASS(Requests)
