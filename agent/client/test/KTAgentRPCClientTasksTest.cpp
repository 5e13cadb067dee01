/*
 * Runs KTAgentRPCClient against a scripted service in a child process that hands it tasks, and
 * checks the result records that the service received. The test writes a console session and two
 * marker applications, starts the service, waits until it listens and only then starts the client.
 * The main thread is pumped while waiting so that work queued for it can run. The service's
 * printed lines are the evidence for the reports, and the marker files for the launches.
 */
#include "agent/client/KTAgentRPCClient.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/client/KTAgentDaemonEndpoint.h"
#include "agent/tasks/KTATask.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketEndpoint.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A task of this test program that streams two records from inside start.
class KTATaskTestStream : public KTATask {
    V_OBJECT(KTATaskTestStream, KTATask)
public:
    // The tag equals the action of the request with token T5, which is how that request leads to
    // this task.
    VSmartPtr<VString> tag() override { return VSTR("testStream"); }
    void start(const VSmartPtr<VDictionary>&, double) override
    {
        // Both records are fired before start returns, and only the second is marked as final. The
        // test expects nextSeq to give 0 and then 1.
        for (int step = 0; step < 2; ++step) {
            VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
            record->setObjectForKey(VNumber::numberWithInt(0), VSTR("status"));
            record->setObjectForKey(VNumber::numberWithLongLong(nextSeq()), VSTR("seq"));
            fireResult(record, step == 1);
        }
    }
    void cancel() override { }
};

// Leads the client to the socket that the test chose, in place of one derived from a bundle
// identifier.
class TasksEndpoint : public KTAgentDaemonEndpoint {
    V_OBJECT(TasksEndpoint, KTAgentDaemonEndpoint)
public:
    explicit TasksEndpoint(const std::string& path = std::string()) : m_path(path) { }
    VSmartPtr<VSocketEndpoint> endpoint() override
    {
        return VSocketEndpoint::createUnix(VString::stringWithUTF8String(m_path.c_str()));
    }

private:
    std::string m_path;
};

// An application in the host root's Applications folder that leaves a marker.
std::string installMarkerApplication(const std::string& name)
{
    std::string folder = VHostSettings::root() + "/Applications";
    EXPECT_EQ(runTestCommand({ "/bin/mkdir", "-p", folder }), 0);
    std::string marker = VHostSettings::root() + "/" + name + ".marker";
    std::string path = folder + "/" + name;
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is made executable.
    std::ofstream(path) << "#!/bin/sh\necho launched > " << marker << "\n";
    chmod(path.c_str(), 0755);
    // A marker left by an earlier run would pass for a launch, so it is removed first.
    unlink(marker.c_str());
    return marker;
}

bool exists(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// The "recv" lines of the stand-in service for "taskResults", in order.
std::vector<std::string> taskResultLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);)
        if (line.rfind("recv ", 0) == 0 && line.find("\"msg\": \"taskResults\"") != std::string::npos)
            lines.push_back(line);
    return lines;
}

}

TEST(KTAgentRPCClientTasksTest, TasksFromTheServiceRunAndReportBack)
{
    // The request with token T1 names the session cgssid_256, so the table has to contain a
    // session with the id 256.
    ASSERT_TRUE(VHostCGSessionTable::write({ [] {
        VHostCGSessionInfo info;
        info.sessionID = 256;
        info.userName = "root";
        info.uid = 0;
        info.longUserName = "root";
        info.onConsole = true;
        return info;
    }() }));
    std::string marker = installMarkerApplication("KTMarkerApp");
    std::string quietMarker = installMarkerApplication("KTQuietApp");
    std::string socketPath = VHostSettings::root() + "/tasks-service.sock";
    // T1, T2, killProcess and updateAgent bring one record each and testStream brings two, which
    // makes the six expected below. T2 lacks an application on purpose, and updateAgent lacks a
    // token.
    std::string messages = R"([{"msg": "updateState", "isRunning": true, "connectionState": 2, "agentSettings": {}},
        {"msg": "executeTask", "params": {"action": "launchApplication", "token": "T1", "application": "KTMarkerApp",
            "systemSessionID": "cgssid_256"}},
        {"msg": "executeTask", "params": {"action": "launchApplication", "token": "T2"}},
        {"msg": "executeTask", "params": {"action": "killProcess", "token": "T3"}},
        {"msg": "executeTask", "params": {"action": "updateAgent"}},
        {"msg": "executeTask", "params": {"action": "launchApplication", "token": "T4", "application": "KTQuietApp",
            "discard_result": true}},
        {"msg": "executeTask", "params": {"action": "testStream", "token": "T5"}}])";
    std::string log = VHostSettings::root() + "/tasks-service.log";
    // Six results are due (T4 discards its own); a seventh would still be seen.
    VTestChildProcess service({ testPython(), KT_RPC_SERVICE_SCRIPT, socketPath, messages, "60", "6" }, {}, log);
    // The socket exists once the service says that it listens, so the client's first attempt can
    // already succeed.
    ASSERT_TRUE(waitUntil([&] { return service.output().find("listening") != std::string::npos; }, 30.0));
    VSmartPtr<KTAgentRPCClient> client = newObject<KTAgentRPCClient>(newObject<TasksEndpoint>(socketPath),
        VSTR("unix:///tmp/agent_gui.sock"), true, VSTR("task"),
        VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>()), nullptr);
    client->startSession();
    // T4 leaves no record, so its marker is the only sign that it ran. The exact number of records
    // is checked after the service has ended.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return taskResultLines(service.output()).size() >= 5 && exists(quietMarker); }, 60.0))
        << service.output();
    int status = -1;
    ASSERT_TRUE(pumpMainThreadUntil([&] { return service.exited(); }, 60.0)) << service.output();
    ASSERT_TRUE(service.waitForExit(5.0, &status));
    // The output is read again after the exit, when no more lines can be added.
    std::string output = service.output();
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(exists(marker));
    std::vector<std::string> lines = taskResultLines(output);
    ASSERT_EQ(lines.size(), 6u) << output;
    // Each record as the stand-in decoded it (keys sorted); the worker tasks
    // answer in any order, a stream in its own order.
    auto lineOf = [&](const std::string& results) {
        // The closing brace makes the match cover the record to its end, so an additional key
        // after the listed ones would fail it. The index is returned so that the order of two
        // records can be compared; -1 means that none matched.
        for (size_t index = 0; index < lines.size(); ++index)
            if (lines[index].find("\"results\": " + results + "}") != std::string::npos)
                return int(index);
        return -1;
    };
    EXPECT_GE(lineOf(R"({"action": "launchApplication", "finished": true, "status": 0, "token": "T1"})"), 0) << output;
    // This task exists and reports its own failure, so the record carries "finished", unlike the
    // two requests below that found no task.
    EXPECT_GE(lineOf(R"({"action": "launchApplication", "finished": true, "status": -5, "token": "T2"})"), 0) << output;
    // No task for these tags here: -5 and no "finished"; no token when the
    // request had none.
    EXPECT_GE(lineOf(R"({"action": "killProcess", "status": -5, "token": "T3"})"), 0) << output;
    EXPECT_GE(lineOf(R"({"action": "updateAgent", "status": -5})"), 0) << output;
    int progress = lineOf(R"({"action": "testStream", "finished": false, "seq": 0, "status": 0, "token": "T5"})");
    int last = lineOf(R"({"action": "testStream", "finished": true, "seq": 1, "status": 0, "token": "T5"})");
    EXPECT_GE(progress, 0) << output;
    // A missing last record fails here too, because -1 is not greater than any index.
    EXPECT_GT(last, progress) << output;
    EXPECT_EQ(output.find("T4"), std::string::npos) << output;
    // Finished tasks have to leave the client's list by themselves, so this is checked before
    // stopSession could empty it.
    EXPECT_TRUE(pumpMainThreadUntil([&] { return client->runningTasks()->count() == 0; }, 30.0));
    client->stopSession();
    client = nullptr;
    // Work still queued for the main thread gets a chance to run before the session table is
    // deleted.
    pumpMainThreadFor(0.05);
    unlink(VHostCGSessionTable::path().c_str());
}

// The registration lets the client find the task by its tag although nothing in the test creates
// one directly.
V_REGISTER_IMPLEMENTATION(KTATaskTestStream, KTATask, 1)
