/*
 * Runs the system-action and launch tasks with a recorder in place of the host's command runner,
 * so that a sleep, restart or launch ends up as a line such as "shell: shutdown -s +0". The
 * fixture's run() takes a request from the lookup by tag to its finished record; the tests for
 * cancelled and dropped tasks start theirs directly. Records arrive through the task's signal in a
 * mutex-guarded collector while the test thread turns the main loop. Tests that depend on who is
 * logged in write a session table first, and TearDown removes it.
 */
#include "agent/tasks/KTATaskLaunchApplication.h"
#include "agent/tasks/KTATaskSystemActions.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VNumber.h"
#include "host/AppleEvents/fake/VHostCommandRecorder.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "foundation/system/VLogger.h"
#include "testing/net/VTestMainLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <unistd.h>

namespace {

VSmartPtr<VString> str(const char* text)
{
    return VString::stringWithUTF8String(text);
}

// Entries are written key first, while setObjectForKey takes the value first, hence the swap in
// the loop.
VSmartPtr<VDictionary> request(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    for (const auto& entry : entries)
        dictionary->setObjectForKey(str(entry.second), str(entry.first));
    return dictionary;
}

VHostCGSessionInfo session(int32_t id, const std::string& name, int32_t uid, bool console)
{
    VHostCGSessionInfo info;
    info.sessionID = id;
    info.userName = name;
    info.uid = uid;
    info.longUserName = name;
    info.onConsole = console;
    return info;
}

// Keeps the formats of the log lines.
class LineRecorder : public VLoggerOutput {
    V_OBJECT(LineRecorder, VLoggerOutput)
public:
    LineRecorder() : VLoggerOutput(3) { }
    void write(const VLogEntry*, const char* format, va_list) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The format is kept without its arguments, so contains() must be given the unexpanded
        // text, and the whole of it.
        m_lines.emplace_back(format);
    }
    bool contains(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Collects the records a task fires, from any thread.
class Results : public VObject {
    V_OBJECT(Results, VObject)
public:
    // All three vectors are extended under one lock, so an index below count() is valid in each of
    // them.
    void onResult(VSmartPtr<KTATask> task, VSmartPtr<VDictionary> result, bool finished)
    {
        std::lock_guard<std::mutex> guard(mutex);
        tasks.push_back(task);
        records.push_back(result);
        finishedFlags.push_back(finished);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return records.size();
    }
    int64_t status(size_t index)
    {
        std::lock_guard<std::mutex> guard(mutex);
        // The record must hold a number under "status"; an index past the end throws.
        return records.at(index)->objectForKeyAsNumber(str("status").get())->longLongValue();
    }
    std::mutex mutex;
    std::vector<VSmartPtr<KTATask>> tasks;
    std::vector<VSmartPtr<VDictionary>> records;
    std::vector<bool> finishedFlags;
};

// Opens the task's inherited lock and joinWorker() to the test. While hold() is in force the
// worker cannot get through its action; each hold() needs its letGo(), or the join would not come
// back.
class HeldSystemActions : public KTATaskSystemActions {
    V_OBJECT(HeldSystemActions, KTATaskSystemActions)
public:
    void hold() { m_lock.lock(); }
    void letGo() { m_lock.unlock(); }
    void join() { joinWorker(); }
};

class HeldLaunch : public KTATaskLaunchApplication {
    V_OBJECT(HeldLaunch, KTATaskLaunchApplication)
public:
    void hold() { m_lock.lock(); }
    void letGo() { m_lock.unlock(); }
    void join() { joinWorker(); }
};

// Each test gets a fresh recorder and collector, since the test framework builds a new fixture
// object for every test. The recorder is installed globally, so TearDown must take it out again.
// The session table is a file and would otherwise still be there for the next test; unlink's
// result is ignored because many tests never write one.
class KTATaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VHostCommandRunner::setForTesting(recorder);
        results = newObject<Results>();
    }
    void TearDown() override
    {
        VHostCommandRunner::setForTesting(nullptr);
        unlink(VHostCGSessionTable::path().c_str());
    }
    // Runs one request to its finished record; answers its status.
    int64_t run(const VSmartPtr<VDictionary>& parameters)
    {
        VSmartPtr<VString> tag = parameters->objectForKeyAsString(str("action").get());
        VSmartPtr<KTATask> task = KTATask::taskForTag(tag.get());
        EXPECT_TRUE(task);
        if (!task)
            return 1;
        // Records pile up over the runs of one test, so the old count is the index of the new
        // record: after two runs it is 2, and status(2) is read below.
        size_t before = results->count();
        task->resultSignal().addMemberListener(results.get(), &Results::onResult);
        task->setToken(str("tok-1"), false);
        task->start(parameters, KTATask::kStartTimeout);
        // The main loop is kept turning during the wait instead of being blocked.
        EXPECT_TRUE(runMainLoopUntil([&] { return results->count() > before; }, 30.0));
        // On a timeout there is no record to read; 1 is a status that no test here expects, so the
        // caller's comparison fails too.
        if (results->count() <= before)
            return 1;
        EXPECT_TRUE(results->finishedFlags.back());
        return results->status(before);
    }
    std::shared_ptr<VHostCommandRecorder> recorder = std::make_shared<VHostCommandRecorder>();
    VSmartPtr<Results> results;
};

}

TEST_F(KTATaskTest, LookupByTagFindsOnlyTheRegisteredTags)
{
    EXPECT_GE(VClassFactory::count<KTATask>(), 2);
    VSmartPtr<KTATask> system = KTATask::taskForTag(str("system").get());
    ASSERT_TRUE(vCast<KTATaskSystemActions>(system.get()));
    EXPECT_TRUE(vCast<KTATaskLaunchApplication>(KTATask::taskForTag(str("launchApplication").get()).get()));
    // Tags are matched exactly: "System" finds nothing although "system" does.
    for (const char* tag : { "killProcess", "processList", "updateAgent", "System", "" })
        EXPECT_FALSE(KTATask::taskForTag(str(tag).get())) << tag;
    EXPECT_FALSE(KTATask::taskForTag(nullptr));
    // Each lookup makes a new object.
    EXPECT_NE(system.get(), KTATask::taskForTag(str("system").get()).get());
    system->setToken(str("abc"), true);
    EXPECT_TRUE(system->token()->isEqual(str("abc").get()));
    EXPECT_TRUE(system->discardResult());
}

// A session agent is wanted for the system task only when the action is exactly "logout" or
// "lockWorkstation" and a non-empty session ID comes with it. "restart" with session "300" stays
// out, as does "Logout" because of its capital.
TEST_F(KTATaskTest, WhereTheTasksRun)
{
    VSmartPtr<KTATask> system = newObject<KTATaskSystemActions>();
    struct Case {
        const char* action;
        const char* session;
        bool wanted;
    } cases[] = { { "logout", "300", true }, { "lockWorkstation", "300", true }, { "logout", "", false },
        { "logout", nullptr, false }, { "restart", "300", false }, { "Logout", "300", false } };
    for (const Case& test : cases) {
        VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
        parameters->setObjectForKey(str(test.action), str("action_type"));
        // A null session leaves the key out altogether, which is a different case from the empty
        // string.
        if (test.session)
            parameters->setObjectForKey(str(test.session), str("systemSessionID"));
        EXPECT_EQ(system->wantsSessionAgent(parameters), test.wanted) << test.action;
    }
    EXPECT_FALSE(system->wantsSessionAgent(nullptr));
    VSmartPtr<VMutableDictionary> numeric = VMutableDictionary::dictionary();
    numeric->setObjectForKey(str("logout"), str("action_type"));
    numeric->setObjectForKey(VNumber::numberWithInt(300), str("systemSessionID"));
    // The ID has to be a string: the number 300 is treated like no session.
    EXPECT_FALSE(system->wantsSessionAgent(numeric));
    EXPECT_TRUE(newObject<KTATaskLaunchApplication>()->wantsSessionAgent(nullptr));
}

TEST_F(KTATaskTest, SystemActionsReachTheSystemAndAnswerTheirCode)
{
    // With a user logged in, "safe" keeps its effect; the next test covers the login window alone.
    ASSERT_TRUE(VHostCGSessionTable::write({ session(300, "alice", 1001, true) }));
    // Each case gives the request's entries, the status and the calls it should cause. Only "safe"
    // = "true" selects the Apple event; "yes" still ends in the shell command. An unknown, wrongly
    // capitalised or absent action type answers -5 and causes no call.
    struct Case {
        std::vector<std::pair<const char*, const char*>> entries;
        int64_t status;
        std::vector<std::string> calls;
    } cases[] = {
        { { { "action_type", "sleep" } }, 0, { "shell: shutdown -s +0" } },
        { { { "action_type", "shutdown" } }, 0, { "shell: shutdown -h +0" } },
        { { { "action_type", "restart" }, { "safe", "yes" } }, 0, { "shell: shutdown -r +0" } },
        { { { "action_type", "restart" }, { "safe", "true" } }, 0, { "event: aevt/rest" } },
        { { { "action_type", "shutdown" }, { "safe", "true" } }, 0, { "event: aevt/shut" } },
        { { { "action_type", "Shutdown" } }, -5, {} },
        { { { "action_type", "reboot" } }, -5, {} },
        { {}, -5, {} },
    };
    for (auto& test : cases) {
        VSmartPtr<VMutableDictionary> parameters = request({ { "action", "system" } })->mutableCopy().cast<VMutableDictionary>();
        for (const auto& entry : test.entries)
            parameters->setObjectForKey(str(entry.second), str(entry.first));
        // The recorder keeps the calls of earlier cases, so only the tail is compared: in the
        // fourth case before is 3 and the comparison starts at calls[3].
        size_t before = recorder->calls().size();
        EXPECT_EQ(run(parameters), test.status);
        std::vector<std::string> calls = recorder->calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + long(before), calls.end()), test.calls);
    }
    // A shell command that ends with 1 is answered as -1; the command's own code is not passed on.
    recorder->shellStatus = 1;
    EXPECT_EQ(run(request({ { "action", "system" }, { "action_type", "sleep" } })), -1);
}

TEST_F(KTATaskTest, OrderlyRestartFallsBackUnderTheLoginWindowAlone)
{
    VSmartPtr<LineRecorder> log = newObject<LineRecorder>();
    ASSERT_EQ(VLogger::sharedLogger()->addOutput(log), 0);
    ASSERT_TRUE(VHostCGSessionTable::write({ session(257, "_windowserver", 88, true) }));
    EXPECT_EQ(run(request({ { "action", "system" }, { "action_type", "restart" }, { "safe", "true" } })), 0);
    // The whole list is compared, which also shows that no Apple event was tried before the shell
    // command.
    EXPECT_EQ(recorder->calls(), (std::vector<std::string> { "shell: shutdown -r +0" }));
    EXPECT_TRUE(log->contains("loginwindow is active and no user sessions, disabling safe flag."));
    // A user session off the console still takes the orderly way.
    ASSERT_TRUE(VHostCGSessionTable::write({ session(257, "_windowserver", 88, true), session(301, "bob", 1002, false) }));
    EXPECT_EQ(run(request({ { "action", "system" }, { "action_type", "restart" }, { "safe", "true" } })), 0);
    EXPECT_EQ(recorder->calls().back(), "event: aevt/rest");
}

TEST_F(KTATaskTest, LaunchApplication)
{
    EXPECT_EQ(run(request({ { "action", "launchApplication" }, { "application", "TextEdit" } })), 0);
    recorder->launchResult = false;
    EXPECT_EQ(run(request({ { "action", "launchApplication" }, { "application", "Missing" } })), -1);
    // Without an application the status is -5 and no launch is attempted, so the list below has
    // two entries for three runs.
    EXPECT_EQ(run(request({ { "action", "launchApplication" } })), -5);
    EXPECT_EQ(recorder->calls(), (std::vector<std::string> { "launch: TextEdit", "launch: Missing" }));
}

TEST_F(KTATaskTest, CancelledTasksStillActButSendNothing)
{
    // The tasks' lock is held across start and cancel, so the worker acts
    // only after the cancel.
    VSmartPtr<HeldSystemActions> system = newObject<HeldSystemActions>();
    VSmartPtr<HeldLaunch> launch = newObject<HeldLaunch>();
    system->resultSignal().addMemberListener(results.get(), &Results::onResult);
    launch->resultSignal().addMemberListener(results.get(), &Results::onResult);
    system->hold();
    system->start(request({ { "action", "system" }, { "action_type", "sleep" } }), 60.0);
    system->cancel();
    system->letGo();
    launch->hold();
    launch->start(request({ { "action", "launchApplication" }, { "application", "TextEdit" } }), 60.0);
    launch->cancel();
    launch->letGo();
    // Both actions must reach the recorder although both tasks were cancelled; only their records
    // are held back.
    EXPECT_TRUE(runMainLoopUntil([&] { return recorder->calls().size() >= 2; }, 30.0));
    // cancel waits for a running action: these take the lock after the work.
    system->join();
    launch->join();
    // Checked after the joins, when neither worker can add a record any more.
    EXPECT_EQ(results->count(), 0u);
}

TEST_F(KTATaskTest, TasksDroppedRightAfterStartStillRunToTheirRecord)
{
    // The caller's reference may go before the worker thread has begun.
    constexpr size_t count = 20;
    for (size_t i = 0; i < count; ++i) {
        // This is the test's only reference and it ends with each pass of the loop, so the started
        // task has to stay alive without the caller's help.
        VSmartPtr<KTATask> task = KTATask::taskForTag(str("launchApplication").get());
        ASSERT_TRUE(task);
        task->resultSignal().addMemberListener(results.get(), &Results::onResult);
        task->start(request({ { "action", "launchApplication" }, { "application", "TextEdit" } }), 60.0);
    }
    EXPECT_TRUE(runMainLoopUntil([&] { return results->count() >= count; }, 30.0));
    // The wait ends at 20 or more; the exact comparison catches a task that has reported twice by
    // then.
    EXPECT_EQ(results->count(), count);
}
