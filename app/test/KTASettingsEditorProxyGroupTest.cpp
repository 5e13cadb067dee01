/*
 * Drives the proxy part of the settings editor through a window built by hand, with a recording
 * agent in place of the real service. The fixture adds views under the names the group looks for,
 * attaches the group, and then types, clicks and reads the controls as a user would. Stored values
 * reach the controls in two steps: storeCustom puts them into the agent, and
 * updateProxyControlsState loads them. The proxy check runs over real loopback sockets, with its
 * target taken from the shared app settings, so that target must be set before Check is clicked.
 * Results arrive on the main thread, which the tests have to pump.
 */
#include "app/KTASettingsEditorProxyGroup.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/containers/VArray.h"
#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/system/VLogger.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "testing/agent/VTestRecordingAgent.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// POSIX leaves it to the program to declare this variable. It hands the test's own environment to
// the spawned proxy.
extern char** environ;

namespace {

VSmartPtr<VString> str(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

// Counts the lines of the in-memory log that contain the fragment. The log may already hold lines
// of earlier checks, so callers compare a count taken before with one taken after, not with a
// fixed number.
int64_t logLines(const char* fragment)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    int64_t count = 0;
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        if (line && line->UTF8String() && std::strstr(line->UTF8String(), fragment))
            ++count;
    }
    return count;
}

// A loopback TCP listener on a port of the kernel's choice; connections wait
// in its backlog until accepted.
struct Listener {
    Listener()
    {
        descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The braces zero the structure, so the port stays 0, which asks bind for a free one.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(descriptor, 8);
        // The chosen port is known only after bind, so it is read back here and turned into host
        // byte order for the callers.
        socklen_t length = sizeof address;
        getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener()
    {
        // Accepted connections belong to the listener and are closed with it, so a test must not
        // close them itself.
        for (int accepted : connections)
            ::close(accepted);
        ::close(descriptor);
    }
    // The next connection within the time, or -1.
    int accept(double seconds)
    {
        // Waiting in poll first keeps a connection that doesn't come from blocking the test for
        // good. The time is turned into milliseconds, 5.0 becoming 5000, and both a timeout (0)
        // and an error (-1) end in -1.
        pollfd entry { descriptor, POLLIN, 0 };
        if (poll(&entry, 1, int(seconds * 1000)) != 1)
            return -1;
        // The close-on-exec flag isn't inherited from the listening socket, so it is asked for
        // again. Without it a program started later would hold a copy and keep the connection
        // open.
        int accepted = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0)
            connections.push_back(accepted);
        return accepted;
    }
    int descriptor = -1;
    int port = 0;
    std::vector<int> connections;
};

// A port nobody listens on.
int closedPort()
{
    // The port number is copied out before the probe is destroyed, and its destructor closes the
    // socket. After that a connection to the port is refused.
    Listener probe;
    return probe.port;
}

bool canConnect(int port)
{
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    // On loopback a port without a listener refuses at once, so this blocking call suits a polling
    // loop. A success is a real connection, which is closed again without sending anything.
    bool connected = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(descriptor);
    return connected;
}

// Debian's microsocks on loopback with a user and password.
struct Microsocks {
    Microsocks(const char* user, const char* password)
    {
        // The port is picked before the start because microsocks has to be told its port on the
        // command line.
        port = closedPort();
        std::string portText = std::to_string(port);
        // These strings own the characters that argv points into. The list must be complete before
        // the pointers are taken and has to live until the spawn returns.
        std::vector<std::string> arguments
            = { "microsocks", "-i", "127.0.0.1", "-p", portText, "-u", user, "-P", password };
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        // The spawn call finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Sends the child's standard output and error to /dev/null, so its messages don't mix with
        // the test's.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The program is searched for in PATH. On failure the call returns an error number and
        // leaves pid unspecified, so pid is set back to 0, the value the destructor takes for "no
        // child".
        if (posix_spawnp(&pid, "microsocks", &actions, nullptr, argv.data(), environ) != 0)
            pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        // A started process may not be listening yet, so this tries to connect for up to 10
        // seconds. Tests must look at running before they use the port.
        running = pid > 0 && waitUntil([&] { return canConnect(port); }, 10.0);
    }
    ~Microsocks()
    {
        // The guard matters: kill with pid 0 would signal the test's own process group.
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            // Waits for the child to end, so it is reaped and doesn't stay behind as a zombie.
            waitpid(pid, &status, 0);
        }
    }
    pid_t pid = 0;
    int port = 0;
    bool running = false;
};

// The window's content view takes over the shared ownership, so the returned raw pointer is good
// as long as the view stays in the window.
template <class T> T* addView(NSWindow* window, const char* identifier)
{
    auto view = std::make_shared<T>(NSMakeRect(0, 0, 200, 22));
    view->setIdentifier(identifier);
    T* raw = view.get();
    window->contentView()->addSubview(std::move(view));
    return raw;
}

// Each test gets a fresh agent, window and group, while the application object and the app
// settings are shared and have to be cleaned by hand.
class KTASettingsEditorProxyGroupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NSApplication::sharedApplication()->resetForTesting();
        // The agent starts connected and with default settings. Its recorded calls are cleared
        // last, so this preparation doesn't count as something the group did.
        agent = newObject<VTestRecordingAgent>();
        agent->setSettings(newObject<KTAgentSettings>(newObject<KTAgentDefaultsAgent>()));
        agent->setState(kKTAgentStateConnected, true);
        agent->clearCalls();
        window = NSWindow::create(NSMakeRect(0, 0, 600, 400));
        // Labels and editable fields alike are text fields here. The names must match the ones the
        // group and the tests ask for.
        for (const char* label : { "m_proxyTypeLabel", "m_proxyAddressLabel", "m_proxyPortLabel", "m_proxyUsernameLabel",
                 "m_proxyPasswordLabel", "m_proxyCheckStatusLabel", "m_proxyAddressField", "m_proxyPortField",
                 "m_proxyUsernameField" })
            addView<NSTextField>(window.get(), label);
        addView<NSSecureTextField>(window.get(), "m_proxyPasswordField");
        for (const char* button : { "m_systemProxyButton", "m_customProxyButton", "m_proxyCheckButton",
                 "m_proxyApplyButton" })
            addView<NSButton>(window.get(), button);
        window->makeKeyAndOrderFront();
        // The group is attached after the views are in place, so it finds them by name.
        group = newObject<KTASettingsEditorProxyGroup>();
        group->attach(window.get(), agent.get());
        settings = VAppSettings::sharedInstance();
        ASSERT_TRUE(settings);
    }

    void TearDown() override
    {
        group->close();
        group = nullptr;
        // The app settings outlive the test, so a target left here would send the next test's
        // check to a dead port.
        settings->removeObjectForKey(str(KTASettingsEditorProxyGroup::kCheckHostSetting));
        // The check threads end and their last performs run.
        pumpMainThreadUntil([] { return false; }, 0.05);
        // The window is released after the pump above, so late work of a check still finds it
        // alive.
        window.reset();
        NSApplication::sharedApplication()->resetForTesting();
    }

    // Changes a copy of the agent's settings and hands it back, then forgets the recorded calls,
    // so a later count of setSettings covers the group alone. The controls don't change until
    // updateProxyControlsState is called.
    void storeCustom(const std::string& host, int32_t port, const std::string& user, const std::string& password)
    {
        VSmartPtr<KTAgentSettings> stored = agent->settings()->copySettings();
        stored->setValueForKey(str("custom"), kKTAgentKey_proxy_mode);
        stored->setValueForKey(str(host), kKTAgentKey_proxy_host);
        stored->setIntForKey(port, kKTAgentKey_proxy_port);
        stored->setValueForKey(str(user), kKTAgentKey_proxy_username);
        stored->setValueForKey(str(password), kKTAgentKey_proxy_password);
        agent->setSettings(stored);
        agent->clearCalls();
    }

    void checkTargetIs(int port)
    {
        settings->setObjectForKey(str("127.0.0.1:" + std::to_string(port)),
            str(KTASettingsEditorProxyGroup::kCheckHostSetting));
    }

    NSTextField* field(const char* outlet) const { return window->outlet<NSTextField>(outlet); }
    NSButton* button(const char* outlet) const { return window->outlet<NSButton>(outlet); }
    std::string status() const { return field("m_proxyCheckStatusLabel")->stringValue(); }

    // The check's outcome on the status line.
    std::string runCheck()
    {
        EXPECT_TRUE(button("m_proxyCheckButton")->click());
        // These three lines look at the time between the click and the first pump of the main
        // thread, when the result can't have been delivered yet and the controls are locked.
        EXPECT_EQ(status(), "Checking...");
        EXPECT_FALSE(field("m_proxyAddressField")->isEnabled());
        EXPECT_FALSE(button("m_proxyCheckButton")->isEnabled());
        // Pumps until the group reports the end of the check. The 20 seconds are an upper limit,
        // not a fixed wait.
        EXPECT_TRUE(pumpMainThreadUntil([&] { return !group->isChecking(); }, 20.0));
        return status();
    }

    VSmartPtr<VTestRecordingAgent> agent;
    std::shared_ptr<NSWindow> window;
    VSmartPtr<KTASettingsEditorProxyGroup> group;
    VSmartPtr<VAppSettings> settings;
};

}

TEST_F(KTASettingsEditorProxyGroupTest, TypesFieldsAndApply)
{
    storeCustom("proxy.example.invalid", 1080, "alice", "s3cret");
    group->updateProxyControlsState();
    EXPECT_EQ(button("m_customProxyButton")->state(), NSButton::kOnState);
    EXPECT_EQ(button("m_systemProxyButton")->state(), NSButton::kOffState);
    EXPECT_EQ(button("m_customProxyButton")->title(), "Custom SOCKS5 proxy");
    EXPECT_EQ(field("m_proxyAddressField")->stringValue(), "proxy.example.invalid");
    EXPECT_EQ(field("m_proxyPortField")->stringValue(), "1080");
    EXPECT_EQ(field("m_proxyPasswordField")->stringValue(), "s3cret");
    EXPECT_EQ(field("m_proxyAddressField")->placeholderString(), "required");
    EXPECT_TRUE(button("m_proxyCheckButton")->isEnabled());
    // The fields show what is stored, so there is nothing to apply yet.
    EXPECT_FALSE(button("m_proxyApplyButton")->isEnabled());

    // An edit that is not applied comes back with "Custom SOCKS5 proxy".
    field("m_proxyUsernameField")->typeText("bob");
    EXPECT_TRUE(button("m_proxyApplyButton")->isEnabled());
    ASSERT_TRUE(button("m_systemProxyButton")->click());
    EXPECT_EQ(button("m_customProxyButton")->state(), NSButton::kOffState);
    // Switching to the system proxy empties and locks the fields, though the typed values are kept
    // aside for the way back.
    for (const char* outlet : { "m_proxyAddressField", "m_proxyPortField", "m_proxyUsernameField", "m_proxyPasswordField" }) {
        EXPECT_EQ(field(outlet)->stringValue(), "") << outlet;
        EXPECT_FALSE(field(outlet)->isEnabled()) << outlet;
    }
    EXPECT_EQ(field("m_proxyAddressField")->placeholderString(), "");
    EXPECT_FALSE(button("m_proxyCheckButton")->isEnabled());
    ASSERT_TRUE(button("m_customProxyButton")->click());
    EXPECT_EQ(field("m_proxyUsernameField")->stringValue(), "bob");
    EXPECT_EQ(field("m_proxyAddressField")->stringValue(), "proxy.example.invalid");

    // Check needs both the address and the port.
    field("m_proxyPortField")->typeText("");
    EXPECT_FALSE(button("m_proxyCheckButton")->isEnabled());
    // An incomplete custom proxy can't be stored either, even though the field has just been
    // edited.
    EXPECT_FALSE(button("m_proxyApplyButton")->isEnabled());
    field("m_proxyPortField")->typeText("1090");
    EXPECT_TRUE(button("m_proxyCheckButton")->isEnabled());

    // Apply stores the custom values; the next edit enables it again at once.
    ASSERT_TRUE(button("m_proxyApplyButton")->click());
    EXPECT_FALSE(button("m_proxyApplyButton")->isEnabled());
    // One click makes exactly one call. Its first recorded argument is the settings object that
    // was sent.
    ASSERT_EQ(agent->callsNamed("setSettings").size(), 1u);
    VSmartPtr<KTAgentSettings> sent = agent->callsNamed("setSettings")[0].first.cast<KTAgentSettings>();
    EXPECT_EQ(std::string(sent->stringForKey(kKTAgentKey_proxy_mode)->UTF8String()), "custom");
    EXPECT_EQ(sent->intForKey(kKTAgentKey_proxy_port), 1090);
    EXPECT_EQ(std::string(sent->stringForKey(kKTAgentKey_proxy_username)->UTF8String()), "bob");
    field("m_proxyAddressField")->typeCharacters("x");
    EXPECT_TRUE(button("m_proxyApplyButton")->isEnabled());

    // A state update disables Apply and reloads the stored values.
    group->updateProxyControlsState();
    EXPECT_FALSE(button("m_proxyApplyButton")->isEnabled());
    // The typed "x" is gone, because an update replaces edits that weren't applied.
    EXPECT_EQ(field("m_proxyAddressField")->stringValue(), "proxy.example.invalid");

    // The macOS settings store "none" and keep the custom values.
    ASSERT_TRUE(button("m_systemProxyButton")->click());
    ASSERT_TRUE(button("m_proxyApplyButton")->click());
    sent = agent->callsNamed("setSettings").back().first.cast<KTAgentSettings>();
    EXPECT_EQ(std::string(sent->stringForKey(kKTAgentKey_proxy_mode)->UTF8String()), "none");
    EXPECT_EQ(std::string(sent->stringForKey(kKTAgentKey_proxy_host)->UTF8String()), "proxy.example.invalid");
    // The port is 1090 from the first Apply, not the 1080 stored at the start, so the switch to
    // "none" kept the latest custom values.
    EXPECT_EQ(sent->intForKey(kKTAgentKey_proxy_port), 1090);

    // Without the service the whole group is off.
    agent->setState(kKTAgentStateNoService, true);
    group->updateProxyControlsState();
    for (const char* outlet : { "m_systemProxyButton", "m_customProxyButton", "m_proxyCheckButton", "m_proxyApplyButton" })
        EXPECT_FALSE(button(outlet)->isEnabled()) << outlet;
    EXPECT_EQ(field("m_proxyTypeLabel")->textColor().name(), "disabledControlTextColor");
}

// Checks through Debian's microsocks to a loopback listener standing in for
// the cloud host.
TEST_F(KTASettingsEditorProxyGroupTest, ChecksThroughMicrosocks)
{
    // Declared before the listener. Nothing else in the test makes sense without a working proxy,
    // so the next line is fatal.
    Microsocks proxy("alice", "s3cret");
    ASSERT_TRUE(proxy.running);
    Listener cloud;
    checkTargetIs(cloud.port);

    storeCustom("127.0.0.1", proxy.port, "alice", "s3cret");
    group->updateProxyControlsState();
    EXPECT_EQ(runCheck(), "Proxy settings valid");
    EXPECT_TRUE(field("m_proxyAddressField")->isEnabled());
    EXPECT_TRUE(button("m_proxyCheckButton")->isEnabled());
    // The relayed connection was made and is closed again.
    int relayed = cloud.accept(5.0);
    // Fatal because the descriptor is used right below.
    ASSERT_GE(relayed, 0);
    pollfd entry { relayed, POLLIN, 0 };
    // A connection closed by the other side also counts as readable, so poll returns 1. The recv
    // that follows gives 0, meaning end of stream: the check connected through the proxy, sent no
    // data and hung up.
    ASSERT_EQ(poll(&entry, 1, 5000), 1);
    char byte;
    EXPECT_EQ(recv(relayed, &byte, 1, 0), 0);

    // The password is typed but not applied, so the check has to work with the contents of the
    // fields and not with the stored settings.
    field("m_proxyPasswordField")->typeText("wrong");
    EXPECT_EQ(runCheck(), "Proxy: invalid username or password");

    // A proxy that cannot be reached, and one that reaches no cloud host,
    // are both the proxy's failure.
    field("m_proxyPasswordField")->typeText("s3cret");
    field("m_proxyPortField")->typeText(std::to_string(closedPort()));
    EXPECT_EQ(runCheck(), "Proxy: invalid response");
    // Puts the working proxy back, so the next failure can come only from the target.
    field("m_proxyPortField")->typeText(std::to_string(proxy.port));
    checkTargetIs(closedPort());
    EXPECT_EQ(runCheck(), "Proxy: invalid response");
    // Four checks have run without Apply, and none of them stored anything.
    EXPECT_EQ(agent->countOf("setSettings"), 0u);
}

TEST_F(KTASettingsEditorProxyGroupTest, SwitchingTypeDropsARunningCheck)
{
    // A proxy that takes the connection and never answers.
    Listener silent;
    checkTargetIs(closedPort());
    storeCustom("127.0.0.1", silent.port, "", "");
    group->updateProxyControlsState();
    // Taken before the click, so the wait below notices the end of this check and not of an
    // earlier one.
    int64_t threadsDone = logLines("checker thread done.");
    ASSERT_TRUE(button("m_proxyCheckButton")->click());
    EXPECT_TRUE(group->isChecking());
    // Makes sure the check has reached the proxy and is waiting for its answer before the type is
    // switched, so a running check is cancelled and not one that has yet to start.
    ASSERT_GE(silent.accept(5.0), 0);
    ASSERT_TRUE(button("m_systemProxyButton")->click());
    EXPECT_FALSE(group->isChecking());
    EXPECT_EQ(status(), "");
    // The cancelled check ends without a word on the status line.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return logLines("checker thread done.") > threadsDone; }, 5.0));
    // The condition is never true, so this pumps for the full 0.05 seconds and lets anything the
    // thread queued for the main thread run before the status is read again.
    pumpMainThreadUntil([] { return false; }, 0.05);
    EXPECT_EQ(status(), "");

    // A result that arrives for a connector that is no longer the check's is
    // dropped, even when a new check runs.
    ASSERT_TRUE(button("m_customProxyButton")->click());
    ASSERT_TRUE(button("m_proxyCheckButton")->click());
    // The result 0 comes with a newly created connector. Were it matched by anything but the
    // connector, the running check would end here.
    group->proxyCheckDone(VSocketConnector::create(), 0);
    EXPECT_TRUE(group->isChecking());
    EXPECT_EQ(status(), "Checking...");
    // Closing ends the running check as well. TearDown closes the group a second time, so close
    // has to bear being called twice.
    group->close();
    EXPECT_FALSE(group->isChecking());
}
