#pragma once

// The drawn session of the end-to-end tests: a session bus of the test's own,
// whose activation starts the accessibility bus the toolkit's windows are
// reached through, the environment that makes the GUI agent draw on the run's
// display, and the accessibility driver run against one of its windows. The
// tests that draw hold one; it is started from their prepare.
#include "testing/viewer/test/KTEndToEndFixture.h"

#include "host/AppKit/VHostAccessibility.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ktendtoend {

class KTDrawnSession {
public:
    // Starts the session bus with its sockets in the runtime folder (made
    // here, 0700, when missing), through the prefix given (a change of user,
    // say) and with the environment given; its log lies in the host root.
    // Fails the test when the bus prints no address.
    void start(const std::string& runtime, const std::vector<std::string>& prefix = {},
        const std::vector<std::string>& busArguments = {}, const std::vector<std::string>& environment = {})
    {
        m_runtime = runtime;
        ASSERT_TRUE(mkdir(runtime.c_str(), 0700) == 0 || errno == EEXIST) << runtime;
        std::vector<std::string> command = prefix;
        command.insert(command.end(), { "/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1" });
        command.insert(command.end(), busArguments.begin(), busArguments.end());
        std::vector<std::string> busEnvironment { "XDG_RUNTIME_DIR=" + runtime };
        busEnvironment.insert(busEnvironment.end(), environment.begin(), environment.end());
        m_bus = std::make_unique<VTestChildProcess>(command, busEnvironment, VHostSettings::root() + "/session-bus.log");
        ASSERT_TRUE(waitUntil([&] {
            std::string output = m_bus->output();
            size_t end = output.find('\n');
            if (output.rfind("unix:", 0) != 0 || end == std::string::npos)
                return false;
            m_address = output.substr(0, end);
            return true;
        }, 20, [] { usleep(20000); })) << m_bus->output();
    }

    void stop() { m_bus.reset(); }

    // The run command's entries that make the GUI agent draw with the
    // toolkit on the display (the tests keep the headless tree by default)
    // and reach this session's buses.
    std::vector<std::string> environment() const
    {
        return { "DBUS_SESSION_BUS_ADDRESS=" + m_address, "XDG_RUNTIME_DIR=" + m_runtime, "GSK_RENDERER=cairo",
            "GDK_DEBUG=gl-disable", "GDK_BACKEND=x11", "GTK_A11Y=atspi", "GSETTINGS_BACKEND=memory",
            "GIO_USE_VFS=local", "KT_HOST_HEADLESS=0" };
    }

    // Writes the lines (name=value) as the settings file of the run's first
    // start in the host root: the run command's entry that names it.
    static std::string runSettings(const std::string& lines)
    {
        std::string settings = VHostSettings::root() + "/settings.txt";
        std::ofstream(settings) << lines;
        return "KT_RUN_SETTINGS=" + settings;
    }

    // The entries a tool on the display needs to reach the session.
    std::vector<std::string> toolEnvironment(const std::string& display) const
    {
        return { "DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + m_address, "XDG_RUNTIME_DIR=" + m_runtime };
    }

    // The accessibility driver's command on the agent's window with the
    // title, with the steps.
    static std::vector<std::string> driveCommand(pid_t agent, const std::string& title,
        const std::vector<std::string>& steps)
    {
        std::vector<std::string> command { testPython(), KT_ATSPI_DRIVE, std::to_string(agent), title };
        command.insert(command.end(), steps.begin(), steps.end());
        return command;
    }

    // A tool run on the display and this session's bus, as the test's own
    // user: its status (-1 when it outlasts a minute), its output in
    // *output; its log is named after it in the host root.
    int onDisplay(const std::string& display, const std::vector<std::string>& command, const std::string& name,
        std::string* output) const
    {
        VTestChildProcess tool(command, toolEnvironment(display), VHostSettings::root() + "/" + name + ".log");
        int status = -1;
        if (!tool.waitForExit(60, &status))
            status = -1;
        *output = tool.output();
        return status;
    }

    const std::string& address() const { return m_address; }
    const std::string& runtime() const { return m_runtime; }

private:
    std::unique_ptr<VTestChildProcess> m_bus;
    std::string m_address;
    std::string m_runtime;
};

// The session's GUI agent under the host root (the one without "--rc"),
// once it runs; -1 before.
inline pid_t guiAgentOf(const std::string& root)
{
    for (pid_t agent : processesOf(agentProgram(), root, "--managed")) {
        std::string arguments = readFile("/proc/" + std::to_string(agent) + "/cmdline");
        if (arguments.find(std::string(kRemoteControlRole) + '\0') == std::string::npos)
            return agent;
    }
    return -1;
}

// The user chooses the item of the menu-bar item's menu that has the title,
// in the agent under the host root, through the agent's accessibility
// socket (the tray's menu is no window the accessibility bus reaches).
inline bool chooseStatusItemOf(pid_t agent, const std::string& root, const std::string& title)
{
    auto accessibility = [&](const VHostPlistValue& request, VHostPlistValue* answer) {
        int64_t result = -1;
        return VHostAccessibility::request(VHostAccessibility::socketPath(agent, root), request, answer)
            && answer->integerForKey("result", &result) && result == 0;
    };
    VHostPlistValue request = VHostPlistValue::makeDictionary();
    request.set("command", VHostPlistValue::makeString("menus"));
    VHostPlistValue menus;
    const VHostPlistValue* items = nullptr;
    if (!accessibility(request, &menus) || !(items = menus.find("statusMenu")))
        return false;
    for (size_t index = 0; index < items->array.size(); ++index) {
        std::string itemTitle;
        if (!items->array[index].stringForKey("title", &itemTitle) || itemTitle != title)
            continue;
        VHostPlistValue choose = VHostPlistValue::makeDictionary();
        choose.set("command", VHostPlistValue::makeString("chooseMenuItem"));
        choose.set("menu", VHostPlistValue::makeString("status"));
        VHostPlistValue path = VHostPlistValue::makeArray();
        path.array.push_back(VHostPlistValue::makeInteger(int64_t(index)));
        choose.set("path", path);
        VHostPlistValue answer;
        return accessibility(choose, &answer);
    }
    return false;
}

// A drawn end-to-end test in the session of the run's own user, logged in
// on the run's display: the drawn session started before the run, the GUI
// agent found and its windows driven. With no hub connection the service
// offers direct connections only, the state in which the main window shows
// the code; a code of the service's own choosing is shown as it stands (a
// custom one reads "custom").
class KTEndToEndDrawnSessionTest : public KTEndToEndTest {
protected:
    void prepare() override
    {
        m_login = true;
        // The accessibility bus keeps its socket under the runtime folder:
        // one under the shared home would be taken over by the bus of a test
        // beside this one.
        m_session.start(VHostSettings::root() + "/runtime");
        if (HasFatalFailure())
            return;
        m_environment = m_session.environment();
        m_environment.push_back(KTDrawnSession::runSettings(runSettingsLines()));
    }

    // The settings lines of the run's first start.
    virtual std::string runSettingsLines() const { return "enable_cloud_connections=false\naccess_code_type=auto\n"; }

    void TearDown() override
    {
        KTEndToEndTest::TearDown();
        m_session.stop();
    }

    std::string agentLog() { return readFile(m_home + "/Library/Logs/com.velmor.ktagentmac/agentGUI.log"); }

    std::string diagnosis()
    {
        return "run:\n" + (m_run ? m_run->output() : std::string()) + "\nagent:\n" + agentLog() + "\ndaemon:\n"
            + daemonLog();
    }

    // The GUI agent once its interface is up; -1 (and a failure) when it
    // is not within a minute.
    pid_t startedAgent()
    {
        pid_t agent = -1;
        EXPECT_TRUE(waitUntil([&] {
            agent = guiAgentOf(m_root);
            return agent > 0 && agentLog().find("UI init done.") != std::string::npos;
        }, 60, [] { usleep(50000); })) << diagnosis();
        return agent;
    }

    // The steps of the accessibility driver on the agent's window with the
    // title, on the run's display: its status, its output in *output.
    int drive(pid_t agent, const std::string& title, const std::vector<std::string>& steps, std::string* output)
    {
        return m_session.onDisplay(m_display, KTDrawnSession::driveCommand(agent, title, steps), "drive", output);
    }

    // A tool run on the run's display and session bus: its status, and its
    // output in *output.
    int onDisplay(const std::vector<std::string>& command, const std::string& name, std::string* output)
    {
        return m_session.onDisplay(m_display, command, name, output);
    }

    KTDrawnSession m_session;
};

}
