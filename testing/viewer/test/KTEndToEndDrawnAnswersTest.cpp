// The questions the product asks the person at the machine, drawn on the
// run's display and answered there as that person would: found through the
// accessibility bus (a client apart from the product) and clicked with real
// X input.
#include "testing/viewer/test/KTEndToEndFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace ktendtoend;

namespace {

class KTEndToEndDrawnAnswersTest : public KTEndToEndTest {
protected:
    void prepare() override
    {
        m_login = true;
        // A session bus of the test's own, whose activation starts the
        // accessibility bus; its sockets stay under the test's runtime folder.
        m_runtime = VHostSettings::root() + "/runtime";
        ASSERT_TRUE(mkdir(m_runtime.c_str(), 0700) == 0 || errno == EEXIST);
        m_bus = std::make_unique<VTestChildProcess>(
            std::vector<std::string> { "/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1" },
            std::vector<std::string> { "XDG_RUNTIME_DIR=" + m_runtime }, VHostSettings::root() + "/session-bus.log");
        ASSERT_TRUE(waitUntil([&] {
            std::string output = m_bus->output();
            size_t end = output.find('\n');
            if (output.rfind("unix:", 0) != 0 || end == std::string::npos)
                return false;
            m_busAddress = output.substr(0, end);
            return true;
        }, 20, [] { usleep(20000); })) << m_bus->output();
        std::string settings = VHostSettings::root() + "/settings.txt";
        std::ofstream(settings) << "enable_cloud_connections=false\naccess_code_type=auto\n";
        m_environment = { "KT_RUN_SETTINGS=" + settings, "DBUS_SESSION_BUS_ADDRESS=" + m_busAddress,
            "XDG_RUNTIME_DIR=" + m_runtime, "GSK_RENDERER=cairo", "GDK_DEBUG=gl-disable", "GDK_BACKEND=x11",
            "GTK_A11Y=atspi", "GSETTINGS_BACKEND=memory", "GIO_USE_VFS=local", "KT_HOST_HEADLESS=0" };
    }

    void TearDown() override
    {
        KTEndToEndTest::TearDown();
        m_bus.reset();
    }

    // The session's GUI agent (the one without "--rc"), once it runs.
    pid_t guiAgent()
    {
        for (pid_t agent : processesOf(agentProgram(), m_root, "--managed")) {
            std::string arguments = readFile("/proc/" + std::to_string(agent) + "/cmdline");
            if (arguments.find(std::string(kRemoteControlRole) + '\0') == std::string::npos)
                return agent;
        }
        return -1;
    }

    std::string agentLog() { return readFile(m_home + "/Library/Logs/com.velmor.ktagentmac/agentGUI.log"); }

    std::string diagnosis() { return "agent:\n" + agentLog() + "\ndaemon:\n" + daemonLog(); }

    pid_t startedAgent()
    {
        pid_t agent = -1;
        EXPECT_TRUE(waitUntil([&] {
            agent = guiAgent();
            return agent > 0 && agentLog().find("UI init done.") != std::string::npos;
        }, 60, [] { usleep(50000); })) << diagnosis();
        return agent;
    }

    // The steps of the accessibility driver on the agent's window with the
    // title, on the run's display: its status, its output in *output.
    int drive(pid_t agent, const std::string& title, const std::vector<std::string>& steps, std::string* output)
    {
        std::vector<std::string> command { testPython(), KT_ATSPI_DRIVE, std::to_string(agent), title };
        command.insert(command.end(), steps.begin(), steps.end());
        VTestChildProcess tool(command,
            { "DISPLAY=" + m_display, "DBUS_SESSION_BUS_ADDRESS=" + m_busAddress, "XDG_RUNTIME_DIR=" + m_runtime },
            VHostSettings::root() + "/drive.log");
        int status = -1;
        if (!tool.waitForExit(60, &status))
            status = -1;
        *output = tool.output();
        return status;
    }

    std::unique_ptr<VTestChildProcess> m_bus;
    std::string m_busAddress;
    std::string m_runtime;
};

// The person at the machine clicks the viewer's Disconnect in the connections
// list: the product asks first, and the viewer keeps its session while the
// question stands; the answer "Disconnect" ends it.
TEST_F(KTEndToEndDrawnAnswersTest, TheListsDisconnectAsksAndThenEndsTheViewersSession)
{
    pid_t agent = startedAgent();
    ASSERT_GT(agent, 0);
    RemoteViewer viewer;
    ASSERT_EQ(viewFrame(viewer, m_code), "");
    std::string output;
    // The list opens once the viewer is in; its row offers Disconnect, laid
    // out inside the window. Its picture stays as the test's artifact.
    mkdir(KT_TEST_ARTIFACTS, 0755);
    ASSERT_EQ(drive(agent, "Active Connections",
                  { "wait:disconnect", "check", std::string("shot:" KT_TEST_ARTIFACTS "/connections-list.png"),
                      "click:disconnect" },
                  &output),
        0)
        << output << diagnosis();
    EXPECT_NE(output.find("layout ok"), std::string::npos) << output;
    // The question is on the screen, over the list, naming the viewer; its
    // picture stays as the test's artifact.
    ASSERT_EQ(drive(agent, "Active Connections",
                  { "wait:button0", "read:informativeText", "read:button1", "check",
                      std::string("shot:" KT_TEST_ARTIFACTS "/disconnect-question.png") },
                  &output),
        0)
        << output << diagnosis();
    EXPECT_NE(output.find("layout ok"), std::string::npos) << output;
    EXPECT_NE(output.find("read informativeText=This will disconnect "), std::string::npos) << output;
    EXPECT_NE(output.find("read button1=Cancel"), std::string::npos) << output;
    EXPECT_TRUE(viewer.roundTrip()) << viewer.failure();
    ASSERT_EQ(drive(agent, "Active Connections", { "click:button0" }, &output), 0) << output << diagnosis();
    EXPECT_TRUE(waitUntil([&] { return !viewer.roundTrip(5); }, 30)) << diagnosis();
}

}
