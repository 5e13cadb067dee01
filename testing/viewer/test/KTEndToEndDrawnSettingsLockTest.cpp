// The settings password as the person at the machine meets it on the run's
// display: set in the settings window's own editor, asked for by the drawn
// prompt before the settings window opens again, typed there with real X
// keys. The service's stored settings tell what was changed.
#include "testing/viewer/test/KTEndToEndDrawnFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace ktendtoend;

namespace {

constexpr char kPassword[] = "Sesame-7-Lock";

class KTEndToEndDrawnSettingsLockTest : public KTEndToEndDrawnSessionTest {
protected:
    // Nothing locks the settings at first: the user sets the password.
    std::string runSettingsLines() const override
    {
        return KTEndToEndDrawnSessionTest::runSettingsLines() + "settings_password_type=none\n";
    }

    int drive(const std::string& title, const std::vector<std::string>& steps, std::string* output)
    {
        return KTEndToEndDrawnSessionTest::drive(m_agent, title, steps, output);
    }

    // One setting as the service stores it ("" when it has none).
    std::string stored(const std::string& key)
    {
        std::string value;
        runTestCommand({ testPython(), "-c",
                           "import plistlib, sys\n"
                           "print(plistlib.load(open(sys.argv[1], 'rb')).get(sys.argv[2], ''), end='')",
                           m_root + "/var/root/Library/Preferences/com.velmor.ktagentmac.plist", key },
            &value);
        return value;
    }

    // How many windows with the title the display shows.
    int shownWindows(const std::string& title)
    {
        std::string found;
        onDisplay({ "/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$" }, "search", &found);
        int count = 0;
        for (char character : found)
            count += character == '\n';
        return count;
    }

    pid_t m_agent = -1;
};

TEST_F(KTEndToEndDrawnSettingsLockTest, TheSettingsPasswordUnlocksTheSettingsWindow)
{
    m_agent = startedAgent();
    ASSERT_GT(m_agent, 0);
    ASSERT_TRUE(waitUntil([&] { return chooseStatusItemOf(m_agent, m_root, "Show Main Window"); }, 30,
        [] { usleep(50000); })) << diagnosis();
    std::string output;

    // Unlocked, Preferences opens the settings window; its Security pane's
    // "Custom password" opens the editor as a sheet, whose first password
    // is set twice.
    ASSERT_EQ(drive("KantoroAgent", { "wait:m_accessCodeField", "click:m_settingsButton" }, &output), 0)
        << output << diagnosis();
    // The pane's picture stays as the test's artifact.
    mkdir(KT_TEST_ARTIFACTS, 0755);
    ASSERT_EQ(drive("Preferences",
                  { "click:Security", "wait:m_settingsPasswordMasterPwdButton",
                      std::string("shot:" KT_TEST_ARTIFACTS "/settings-security.png"),
                      "click:m_settingsPasswordMasterPwdButton" },
                  &output),
        0)
        << output << diagnosis();
    ASSERT_EQ(drive("Preferences",
                  { "wait:m_newPassword1Field", "read:m_okButton", std::string("type:m_newPassword1Field:") + kPassword,
                      std::string("type:m_newPassword2Field:") + kPassword, "read:m_validateLabel", "check",
                      std::string("shot:" KT_TEST_ARTIFACTS "/settings-password-editor.png"), "click:m_okButton" },
                  &output),
        0)
        << output << diagnosis();
    EXPECT_NE(output.find("read m_okButton=Set\n"), std::string::npos) << output;
    EXPECT_NE(output.find("read m_validateLabel=Password strength: "), std::string::npos) << output;
    EXPECT_NE(output.find("layout ok"), std::string::npos) << output;
    ASSERT_TRUE(waitUntil([&] { return stored("settings_password_type") == "password"; }, 20, [] { usleep(50000); }))
        << diagnosis();
    // The service keeps the password's hash, never the password.
    EXPECT_EQ(stored("settings_password_hash").size(), 64u);
    EXPECT_EQ(readFile(m_root + "/var/root/Library/Preferences/com.velmor.ktagentmac.plist").find(kPassword),
        std::string::npos);
    const std::string before = stored("enable_connection_informer");
    // The sheet bears its window's title: the window is closed once the
    // sheet has gone.
    ASSERT_TRUE(waitUntil([&] { return shownWindows("Preferences") == 1; }, 20, [] { usleep(50000); }))
        << diagnosis();
    ASSERT_EQ(drive("Preferences", { "close" }, &output), 0) << output << diagnosis();

    // Locked: Preferences asks for the password first. A wrong one leaves
    // the prompt up and the lock shut; Cancel then opens nothing.
    ASSERT_EQ(drive("KantoroAgent", { "click:m_settingsButton" }, &output), 0) << output << diagnosis();
    ASSERT_EQ(drive("KantoroAgent Password",
                  { "wait:m_passwordField", "read:m_messageField", "read:m_okButton", "read:m_cancelButton", "check",
                      std::string("shot:" KT_TEST_ARTIFACTS "/settings-password-prompt.png"),
                      "type:m_passwordField:wrong-guess", "key:Return" },
                  &output),
        0)
        << output << diagnosis();
    EXPECT_NE(output.find("read m_messageField=Please enter password:\n"), std::string::npos) << output;
    EXPECT_NE(output.find("read m_okButton=Enter\n"), std::string::npos) << output;
    EXPECT_NE(output.find("read m_cancelButton=Cancel\n"), std::string::npos) << output;
    EXPECT_NE(output.find("layout ok"), std::string::npos) << output;
    ASSERT_TRUE(waitUntil([&] { return agentLog().find("FAIL.") != std::string::npos; }, 20, [] { usleep(50000); }))
        << diagnosis();
    ASSERT_EQ(drive("KantoroAgent Password", { "wait:m_passwordField", "click:m_cancelButton" }, &output), 0)
        << output << diagnosis();
    ASSERT_TRUE(waitUntil([&] { return agentLog().find("not authorized.") != std::string::npos; }, 20,
        [] { usleep(50000); })) << diagnosis();
    EXPECT_EQ(agentLog().find("SUCCESS."), std::string::npos);
    // No settings window came up, and nothing changed.
    EXPECT_EQ(shownWindows("Preferences"), 0);
    EXPECT_EQ(stored("enable_connection_informer"), before);
    EXPECT_EQ(stored("settings_password_type"), "password");

    // The right password, typed into the prompt, opens the settings window,
    // and its change reaches the service.
    ASSERT_EQ(drive("KantoroAgent", { "click:m_settingsButton" }, &output), 0) << output << diagnosis();
    ASSERT_EQ(drive("KantoroAgent Password",
                  { "wait:m_passwordField", std::string("type:m_passwordField:") + kPassword, "key:Return" }, &output),
        0)
        << output << diagnosis();
    ASSERT_EQ(drive("Preferences", { "click:General", "click:m_connInformerSwitch" }, &output), 0)
        << output << diagnosis();
    EXPECT_TRUE(waitUntil([&] { return stored("enable_connection_informer") != before; }, 20, [] { usleep(50000); }))
        << "before: " << before << "\n" << diagnosis();
    EXPECT_NE(agentLog().find("SUCCESS."), std::string::npos);
    // Now that a password is set, the editor asks for it before a new one
    // and offers "Change"; Escape leaves it as it was.
    ASSERT_EQ(drive("Preferences", { "click:Security", "click:m_changeMasterPasswordButton" }, &output), 0)
        << output << diagnosis();
    ASSERT_EQ(drive("Preferences", { "wait:m_oldPasswordField", "read:m_okButton", "key:Escape" }, &output), 0)
        << output << diagnosis();
    EXPECT_NE(output.find("read m_okButton=Change\n"), std::string::npos) << output;
    EXPECT_EQ(stored("settings_password_type"), "password");
    // No log holds the password.
    for (const std::string& log : runLogs())
        EXPECT_EQ(readFile(log).find(kPassword), std::string::npos) << log;
}

}
