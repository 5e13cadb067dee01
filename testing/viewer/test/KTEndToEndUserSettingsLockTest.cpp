// The settings password as a user of the machine meets it who is neither root
// nor an administrator, logged in on the run's display: the service holds the
// lock, so the user's agent is never given the password's hash, and the
// service itself decides whether a change carries the right password. The
// drawn windows are driven as that user would (found through the
// accessibility bus, typed into with real X keys); the service's stored
// settings tell what was changed.
#include "testing/viewer/test/KTEndToEndConsoleUser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace ktendtoend;

namespace {

constexpr char kPassword[] = "Sesame-7-Lock";

int64_t occurrences(const std::string& text, const std::string& part)
{
    int64_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class KTEndToEndUserSettingsLockTest : public KTEndToEndTest {
protected:
    // The run's first start locks the settings with the password, whose hash
    // comes from python's own derivation, the one every installation shares.
    void prepare() override
    {
        m_login = true;
        m_user.start("lock", "Lock-Pass");
        if (HasFatalFailure())
            return;
        std::string hash;
        ASSERT_EQ(runTestCommand({ testPython(), "-c",
                                     "import hashlib, sys\n"
                                     "print(hashlib.pbkdf2_hmac('sha256', sys.argv[1].encode(), b'quirkbrownfx', "
                                     "5000, 32).hex(), end='')",
                                     kPassword },
                      &hash),
            0);
        ASSERT_EQ(hash.size(), 64u);
        m_environment = m_user.environment();
        m_environment.push_back(KTDrawnSession::runSettings("enable_cloud_connections=false\naccess_code_type=auto\n"
                                                            "settings_password_type=password\n"
                                                            "settings_password_hash="
            + hash + "\n"));
    }

    void prepareRoot() override { m_user.writeSessionTable(m_root); }

    void TearDown() override
    {
        KTEndToEndTest::TearDown();
        m_user.stop();
    }

    std::string preferences() const { return m_root + "/var/root/Library/Preferences/com.velmor.ktagentmac.plist"; }

    // One setting as the service stores it ("" when it has none).
    std::string stored(const std::string& key)
    {
        std::string value;
        runTestCommand({ testPython(), "-c",
                           "import plistlib, sys\n"
                           "print(plistlib.load(open(sys.argv[1], 'rb')).get(sys.argv[2], ''), end='')",
                           preferences(), key },
            &value);
        return value;
    }

    std::string diagnosis()
    {
        return "run:\n" + (m_run ? m_run->output() : std::string()) + "\nagents:\n" + m_user.agentLog()
            + "\ndaemon:\n" + daemonLog();
    }

    int drive(const std::string& title, const std::vector<std::string>& steps, std::string* output)
    {
        return runTestCommand(m_user.driveCommand(m_display, m_agent, title, steps), output);
    }

    // How many windows with the title the display shows.
    int shownWindows(const std::string& title)
    {
        std::string found;
        runTestCommand({ "/usr/bin/env", "DISPLAY=" + m_display, "/usr/bin/xdotool", "search", "--onlyvisible",
                           "--name", "^" + title + "$" },
            &found);
        int count = 0;
        for (char character : found)
            count += character == '\n';
        return count;
    }

    // A settings change sent as the user straight to the service's socket
    // by the stand-in agent of testing/agent, checked in for the user's own
    // session with no agent application in between: the service's stored
    // settings with the key set to the value, with the master password given
    // ("" for none). The stand-in waits for the service's next state push:
    // its status, and its output in *output.
    int sendAsUser(const std::string& key, bool value, const std::string& password, std::string* output)
    {
        const std::string change = VHostSettings::root() + "/change.plist";
        if (runTestCommand({ testPython(), "-c",
                "import os, plistlib, sys\n"
                "settings = plistlib.load(open(sys.argv[1], 'rb'))\n"
                "settings[sys.argv[3]] = sys.argv[4] == '1'\n"
                "message = {'msg': 'kKTAgentRPCMessageSetSettings',\n"
                "           'kKTAgentRPCMessageSetSettingsParamSettings': settings}\n"
                "if sys.argv[5]:\n"
                "    message['kKTAgentRPCMessageSetSettingsParamPassword'] = sys.argv[5]\n"
                "plistlib.dump(message, open(sys.argv[2], 'wb'), fmt=plistlib.FMT_BINARY)\n"
                "os.chmod(sys.argv[2], 0o644)",
                preferences(), change, key, value ? "1" : "0", password })
            != 0)
            return -1;
        // The script goes as text: the user need not reach the source tree.
        return runTestCommand(m_user.asUser({ testPython(), "-c", readFile(KT_SOURCE_DIR "/testing/agent/rpc_agent.py"),
                                  m_root + "/var/run/ktagentservice.sock",
                                  "[{\"send\": {\"msg\": \"updateState\", \"systemSessionID\": \"cgssid_256\", "
                                  "\"user\": \"" + m_user.user().name() + "\", \"isManagedLaunch\": false, "
                                  "\"role\": \"probe\"}}, {\"expect\": \"updateState\"}, "
                                  "{\"sendplist\": \"" + change + "\"}, {\"expect\": \"updateState\"}]" }),
            output);
    }

    KTConsoleUser m_user;
    pid_t m_agent = -1;
};

TEST_F(KTEndToEndUserSettingsLockTest, TheServiceTakesTheUsersChangeOnlyWithTheSettingsPassword)
{
    ASSERT_TRUE(waitUntil([&] {
        m_agent = guiAgentOf(m_root);
        return m_agent > 0 && m_user.agentLog().find("UI init done.") != std::string::npos;
    }, 60, [] { usleep(50000); })) << diagnosis();
    // The agent runs as the user.
    struct stat process {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(m_agent)).c_str(), &process), 0);
    EXPECT_EQ(process.st_uid, m_user.uid());
    ASSERT_EQ(stored("settings_password_type"), "password") << diagnosis();
    ASSERT_EQ(stored("settings_password_hash").size(), 64u);
    const std::string informer = "enable_connection_informer";
    const bool before = stored(informer) == "True";

    // Sent past the agent application, a change without the password or
    // with a wrong one is refused by the service, and nothing is stored; the
    // right password carries the same change.
    struct Attempt {
        const char* name;
        std::string password;
        bool taken;
    };
    const Attempt attempts[] = {
        { "no password", "", false },
        { "a wrong password", "sesame-7-lock", false },
        { "the password", kPassword, true },
    };
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.name);
        std::string output;
        ASSERT_EQ(sendAsUser(informer, !before, attempt.password, &output), 0) << output << diagnosis();
        EXPECT_EQ(output.find("\"settingsRefused\": true") == std::string::npos, attempt.taken) << output;
        if (attempt.taken) {
            EXPECT_TRUE(waitUntil([&] { return stored(informer) == (before ? "False" : "True"); }, 20,
                [] { usleep(50000); })) << diagnosis();
        } else {
            EXPECT_EQ(stored(informer), before ? "True" : "False");
        }
    }
    // Refused for the password, not for the user's rights.
    EXPECT_EQ(occurrences(daemonLog(), "refused: the master password is missing or wrong."), 2) << daemonLog();

    // In the agent application, Preferences asks for the password first. A
    // wrong one leaves the prompt up and the lock shut; Cancel then opens
    // nothing.
    const std::string now = stored(informer);
    ASSERT_TRUE(waitUntil([&] { return chooseStatusItemOf(m_agent, m_root, "Show Main Window"); }, 30,
        [] { usleep(50000); })) << diagnosis();
    std::string output;
    ASSERT_EQ(drive("KantoroAgent", { "wait:m_accessCodeField", "click:m_settingsButton" }, &output), 0)
        << output << diagnosis();
    ASSERT_EQ(drive("KantoroAgent Password",
                  { "wait:m_passwordField", "read:m_messageField", "type:m_passwordField:sesame-7-lock", "key:Return" },
                  &output),
        0)
        << output << diagnosis();
    EXPECT_NE(output.find("read m_messageField=Please enter password:\n"), std::string::npos) << output;
    ASSERT_TRUE(waitUntil([&] { return m_user.agentLog().find("FAIL.") != std::string::npos; }, 20,
        [] { usleep(50000); })) << diagnosis();
    ASSERT_EQ(drive("KantoroAgent Password", { "wait:m_passwordField", "click:m_cancelButton" }, &output), 0)
        << output << diagnosis();
    ASSERT_TRUE(waitUntil([&] { return m_user.agentLog().find("not authorized.") != std::string::npos; }, 20,
        [] { usleep(50000); })) << diagnosis();
    EXPECT_EQ(m_user.agentLog().find("SUCCESS."), std::string::npos);
    EXPECT_EQ(shownWindows("Preferences"), 0);
    EXPECT_EQ(stored(informer), now);

    // The right password opens the settings window, and its change reaches
    // the service, which checked the password the agent sent with it.
    ASSERT_EQ(drive("KantoroAgent", { "click:m_settingsButton" }, &output), 0) << output << diagnosis();
    ASSERT_EQ(drive("KantoroAgent Password",
                  { "wait:m_passwordField", std::string("type:m_passwordField:") + kPassword, "key:Return" }, &output),
        0)
        << output << diagnosis();
    ASSERT_EQ(drive("Preferences", { "click:General", "click:m_connInformerSwitch" }, &output), 0)
        << output << diagnosis();
    EXPECT_TRUE(waitUntil([&] { return stored(informer) != now; }, 20, [] { usleep(50000); })) << diagnosis();
    EXPECT_NE(m_user.agentLog().find("SUCCESS."), std::string::npos);
    EXPECT_EQ(m_user.agentLog().find("settings refused by the service."), std::string::npos) << diagnosis();
    EXPECT_EQ(occurrences(daemonLog(), "refused: the master password is missing or wrong."), 2) << daemonLog();
    // The prompt's answers were the service's.
    EXPECT_EQ(occurrences(daemonLog(), ") checked: wrong."), 1) << daemonLog();
    EXPECT_EQ(occurrences(daemonLog(), ") checked: right."), 1) << daemonLog();
    // No log holds the password, the user's agents' included.
    for (const std::string& log : runLogs())
        EXPECT_EQ(readFile(log).find(kPassword), std::string::npos) << log;
    EXPECT_EQ(m_user.agentLog().find(kPassword), std::string::npos);
}

}
