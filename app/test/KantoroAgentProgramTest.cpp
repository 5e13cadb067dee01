// The program KantoroAgent against a python3 stand-in of the service on the
// service's socket, under a host root of the test's own.
#include "host/base/VHostSettings.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// Handed to the agent in its environment; it also names the folders under home where the tests
// look for its logs and sockets.
const std::string kBundleID = "com.velmor.ktagentmac";

// Returns an open descriptor that the caller must close, or -1 when nobody accepts at that path,
// so it can be called again until the agent listens. The address starts zeroed and at most its
// size less one is copied, which keeps the path terminated.
int connectTo(const std::string& path)
{
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// Seconds on the steady clock, which a change of the system time does not move. Just the
// difference of two calls has a meaning.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

class KantoroAgentProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this buffer, so it must be a writable array. The
        // short name matters too: a Unix socket path has 108 bytes on Linux, and the agent's
        // agent_rc.sock under home already takes 84.
        char folder[] = "/tmp/ktp-XXXXXX";
        ASSERT_TRUE(mkdtemp(folder));
        base = folder;
        root = base + "/root";
        home = base + "/home";
        std::filesystem::create_directories(root + "/var/run");
        std::filesystem::create_directories(root + "/tmp");
        std::filesystem::create_directories(home);
        servicePath = root + "/var/run/ktagentservice.sock";
    }

    void TearDown() override
    {
        // With the error code, a failed removal does not throw out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }

    // Returns once the script has reported that it listens, so an agent started next finds the
    // socket. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
    // value.
    std::unique_ptr<VTestChildProcess> startService(const std::string& messages, const char* linger = "30")
    {
        auto service = std::make_unique<VTestChildProcess>(
            std::vector<std::string> { testPython(), KT_RPC_SERVICE_SCRIPT, servicePath, messages, linger },
            std::vector<std::string> {}, base + "/service.log");
        EXPECT_TRUE(waitUntil([&] { return service->output().find("listening") != std::string::npos; }, 30.0));
        return service;
    }

    // The host root and HOME both lie under the test's folder, so the agent meets the test's
    // socket and writes its logs there, not in the user's own home.
    std::unique_ptr<VTestChildProcess> startAgent(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv { KT_AGENT_PROGRAM };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<VTestChildProcess>(argv,
            std::vector<std::string> { "KT_HOST_ROOT=" + root, "HOME=" + home, "KT_HOST_BUNDLE_ID=" + kBundleID },
            base + "/agent.log");
    }

    std::string logFile(const char* name) const
    {
        return readTestFile(home + "/Library/Logs/" + kBundleID + "/" + name);
    }

    std::string supportFolder() const { return home + "/Library/Application Support/" + kBundleID; }

    std::string base;
    std::string root;
    std::string home;
    std::string servicePath;
};

// The remote-control role checks in as such and quits 5.0 s after its viewer
// has left.
TEST_F(KantoroAgentProgramTest, RemoteControlRoleChecksInAndQuitsAfterItsLastViewer)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the agent admits only root's service, which the test stands in for";
    auto service = startService(R"([{"msg": "updateState", "isRunning": true, "connectionState": 2, "agentSettings": {}}])");
    auto agent = startAgent({ "--managed", "--rc" });
    ASSERT_TRUE(waitUntil([&] { return service->output().find("checkin ") != std::string::npos; }, 30.0))
        << service->output() << agent->output();
    // A copy of the script's output so far; the check-in is looked up in it as JSON text, so the
    // blanks after the colons count.
    std::string checkin = service->output();
    EXPECT_NE(checkin.find("\"role\": \"remoteControl\""), std::string::npos) << checkin;
    EXPECT_NE(checkin.find("\"isManagedLaunch\": true"), std::string::npos) << checkin;
    EXPECT_NE(checkin.find("\"endpoint1\": \"unix://"), std::string::npos) << checkin;
    EXPECT_NE(checkin.find("agent_rc.sock\""), std::string::npos) << checkin;

    std::string log = logFile("agentRC.log");
    // A log line that consists of exactly 51 asterisks after its prefix opens the run.
    EXPECT_TRUE(std::regex_search(log, std::regex("\\] \\*{51}\n"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("agent \\(RC\\) 1\\.5\\.15 \\(22960\\) starting, pid [0-9]+\\.")))
        << log;
    EXPECT_NE(log.find("managed launch."), std::string::npos);

    // The service's proxy connects for a viewer and leaves again.
    std::string socket = supportFolder() + "/agent_rc.sock";
    int descriptor = -1;
    // The agent may not listen yet, so the connection is tried until it succeeds. The descriptor
    // is set inside the condition and stays open as the viewer.
    ASSERT_TRUE(waitUntil([&] { return (descriptor = connectTo(socket)) >= 0; }, 30.0));
    // The agent must have counted the viewer before it leaves; otherwise there may be no drop to
    // zero to start the wait.
    ASSERT_TRUE(waitUntil([&] { return agent->output().find("number of clients change") != std::string::npos; }));
    close(descriptor);
    double left = now();
    int status = -1;
    ASSERT_TRUE(agent->waitForExit(30.0, &status)) << agent->output();
    double waited = now() - left;
    // Ending sooner would mean that the agent does not wait for another viewer. The upper bound
    // leaves ten seconds beyond the 5.0 for the process to wind up.
    EXPECT_GE(waited, 5.0);
    EXPECT_LT(waited, 15.0);
    EXPECT_EQ(status, 0);
    std::string output = agent->output();
    EXPECT_NE(output.find("zero clients, stopping"), std::string::npos) << output;
    EXPECT_NE(output.find("application terminated."), std::string::npos) << output;
}

// Given a display it cannot open, the program says so and fails at once
// instead of serving the in-memory screen.
TEST_F(KantoroAgentProgramTest, ADisplayThatCannotBeOpenedEndsTheProgram)
{
    // A display number far above those the tests' servers take, with no
    // server's socket.
    int number = 900;
    // Passes over numbers whose socket exists: if X900 is there and X901 is not, the agent gets
    // ":901".
    while (access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0)
        ++number;
    std::string display = ":" + std::to_string(number);
    // Started here and not through startAgent(), because DISPLAY has to be added to the
    // environment.
    auto agent = std::make_unique<VTestChildProcess>(std::vector<std::string> { KT_AGENT_PROGRAM, "--managed", "--rc" },
        std::vector<std::string> { "KT_HOST_ROOT=" + root, "HOME=" + home, "KT_HOST_BUNDLE_ID=" + kBundleID,
            "DISPLAY=" + display },
        base + "/agent.log");
    int status = -1;
    ASSERT_TRUE(agent->waitForExit(30.0, &status)) << agent->output();
    EXPECT_EQ(status, 1);
    std::string output = agent->output();
    // Two lines are expected: the library reports that it falls back to the in-memory display, and
    // the program then reports that it ends because of that.
    EXPECT_NE(output.find("host/CoreGraphics: cannot open the X display \"" + display + "\"; the in-memory "
                          "display stands in"), std::string::npos) << output;
    EXPECT_NE(output.find("KantoroAgent: the display cannot be opened; ending"), std::string::npos) << output;
}

// "shutdown" as the answer to the GUI role's check-in ends it.
TEST_F(KantoroAgentProgramTest, ShutdownAnsweringTheCheckInEndsTheGUIRole)
{
    auto service = startService(R"([{"msg": "shutdown"}])", "5");
    // Without arguments the agent takes the GUI role, which the check-in calls "task", and the
    // launch counts as not managed.
    auto agent = startAgent({});
    int status = -1;
    ASSERT_TRUE(agent->waitForExit(60.0, &status)) << agent->output();
    // Being turned away is an orderly end, so the status is 0, unlike that of the display failure
    // above.
    EXPECT_EQ(status, 0);
    std::string checkin = service->output();
    EXPECT_NE(checkin.find("\"role\": \"task\""), std::string::npos) << checkin;
    EXPECT_NE(checkin.find("\"isManagedLaunch\": false"), std::string::npos) << checkin;
    EXPECT_NE(checkin.find("agent_gui.sock\""), std::string::npos) << checkin;
    // The GUI role logs to a file of its own, apart from the agentRC.log of the other role.
    std::string log = logFile("agentGUI.log");
    EXPECT_NE(log.find("server rejects us, terminating."), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("agent \\(GUI\\) 1\\.5\\.15 \\(22960\\) starting, pid [0-9]+\\.")));
    EXPECT_NE(agent->output().find("application terminated."), std::string::npos) << agent->output();
}

// With the service program itself: the check-in passes (the service reads
// the escaped endpoint of the socket under Application Support) and the
// first state reaches the delegate.
TEST_F(KantoroAgentProgramTest, ChecksInWithTheServiceProgram)
{
    std::filesystem::create_directories(root + "/System/Library/CoreServices");
    std::filesystem::create_directories(root + "/Library/Logs");
    // Writes a binary property list that gives the host root a system version of 10.15.7. The
    // command's exit status must be 0, or the service would start without the file.
    ASSERT_EQ(runTestCommand({ testPython(), "-c",
                  "import plistlib, sys; plistlib.dump({'ProductName': 'macOS', 'ProductVersion': '10.15.7'}, "
                  "open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)",
                  root + "/System/Library/CoreServices/SystemVersion.plist" }),
        0);
    VTestChildProcess service({ KT_SERVICE_PROGRAM }, { "KT_HOST_ROOT=" + root, "HOME=" + home },
        base + "/daemon.out");
    // The socket file appearing is the sign that the service is up; the agent is started after
    // that.
    ASSERT_TRUE(waitUntil([&] { return access(servicePath.c_str(), F_OK) == 0; }, 60.0));
    auto agent = startAgent({ "--rc" });
    std::string daemonLog = root + "/Library/Logs/" + kBundleID + "/daemon.log";
    // This line marks the arrival of the first state. Waiting for it first gives the checks below
    // their worth: a refusal during the check-in would be in the logs by then.
    ASSERT_TRUE(waitUntil([&] { return logFile("agentRC.log").find("changing appcast URL") != std::string::npos; }, 60.0))
        << readTestFile(daemonLog) << agent->output();
    std::string daemon = readTestFile(daemonLog);
    EXPECT_NE(daemon.find("role [remoteControl]"), std::string::npos) << daemon;
    EXPECT_EQ(daemon.find("refused"), std::string::npos) << daemon;
    EXPECT_EQ(logFile("agentRC.log").find("server rejects us"), std::string::npos);
}

// A file where the support folder belongs: the remote-control role ends at
// once, without an alert.
TEST_F(KantoroAgentProgramTest, UnusableSupportFolderEndsTheRemoteControlRole)
{
    // Just the parent folder is made. The file written next takes the name of the support folder
    // itself, so the agent cannot create its folder or a socket in it.
    std::filesystem::create_directories(home + "/Library/Application Support");
    std::ofstream(supportFolder()) << "not a folder";
    auto agent = startAgent({ "--rc" });
    int status = -1;
    ASSERT_TRUE(agent->waitForExit(60.0, &status)) << agent->output();
    std::string output = agent->output();
    // The reason given is the endpoint, whose socket belongs in the support folder.
    EXPECT_NE(output.find("terminating (endpoint)."), std::string::npos) << output;
    EXPECT_EQ(output.find("initialization error"), std::string::npos) << output;
}

}
