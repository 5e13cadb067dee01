/*
 * Tests how password strength is worded and how the sheet that sets or changes the settings
 * password behaves. The fixture gives the shared KTASettingsAuthController a recording agent and
 * opens the editor as a sheet on a parent window. Tests then type into the sheet's fields, read
 * back the validation line and the OK button, and finally look at the sheet's return code and the
 * settings the agent received. A stored password goes into the agent before the sheet opens.
 * Because the controller outlives a test, TearDown takes the agent and the stub scheduler out of
 * it again.
 */
#include "app/KTAMasterPasswordEditor.h"

#include "agent/KTASettingsAuthController.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "app/KTAPasswordStrength.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSColor.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "testing/agent/VTestRecordingAgent.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <zxcvbn.h>

#include <string>
#include <vector>

namespace {

// Null strings become "(null)", so a failed comparison prints something readable and std::string
// is not built from a null pointer, which would be undefined.
std::string text(const VSmartPtr<VString>& value)
{
    return value && value->UTF8String() ? std::string(value->UTF8String()) : std::string("(null)");
}

VSmartPtr<VString> str(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

class KTAMasterPasswordEditorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NSApplication::sharedApplication()->resetForTesting();
        agent = newObject<VTestRecordingAgent>();
        agent->setSettings(newObject<KTAgentSettings>(newObject<KTAgentDefaultsAgent>()));
        agent->setState(kKTAgentStateConnected, true);
        // Forgets what the setup itself made the agent record, so that a test can count
        // setSettings calls exactly.
        agent->clearCalls();
        lock = KTASettingsAuthController::shared();
        ASSERT_TRUE(lock);
        // The stub drops the callbacks it is given, so nothing the lock schedules through it runs
        // during a test. It goes in before setAgent, which covers work scheduled on attaching too.
        lock->setSchedulerForTesting([](std::function<void()>, double) { });
        lock->setAgent(agent);
        parent = NSWindow::create(NSMakeRect(0, 0, 600, 400));
        parent->makeKeyAndOrderFront();
    }

    void TearDown() override
    {
        editor = nullptr;
        lock->setAgent(nullptr);
        lock->setSchedulerForTesting(nullptr);
        parent.reset();
        // Runs whatever the test left queued for the main thread now, rather than letting it fire
        // inside the next test.
        VHostMainThread::runPending();
        NSApplication::sharedApplication()->resetForTesting();
    }

    // A custom password already set, as the lock stores it.
    void setStoredPassword(const char* password)
    {
        VSmartPtr<KTAgentSettings> settings = agent->settings()->copySettings();
        settings->setValueForKey(str("password"), kKTAgentKey_settings_password_type);
        // The hash comes from the lock's own function, so checkPassword accepts this password
        // later. Type and hash are both written to a copy, which then replaces the agent's
        // settings in one step.
        settings->setValueForKey(KTASettingsAuthController::passwordHash(str(password).get()), kKTAgentKey_settings_password_hash);
        agent->setSettings(settings);
        agent->clearCalls();
    }

    // The sheet on the parent window, as the settings window shows it.
    void openSheet()
    {
        editor = newObject<KTAMasterPasswordEditor>();
        editor->initWithAgent(agent.get());
        ASSERT_NE(editor->window(), nullptr);
        // Codes are appended and not cleared, so a test that opens two sheets finds two entries in
        // returnCodes: 1 for OK, 0 for cancel or failure.
        ASSERT_TRUE(parent->beginSheet(editor->sharedWindow(), [this](int code) { returnCodes.push_back(code); }));
    }

    NSSecureTextField* field(const char* outlet) const { return editor->window()->outlet<NSSecureTextField>(outlet); }
    NSTextField* label(const char* outlet) const { return editor->window()->outlet<NSTextField>(outlet); }
    NSButton* ok() const { return editor->window()->outlet<NSButton>("m_okButton"); }
    // The validation line as the user sees it: empty while hidden.
    std::string line() const
    {
        NSTextField* validate = label("m_validateLabel");
        // Tests for hidden first, because a hidden label can still hold the text of an earlier
        // message.
        return validate->isHidden() ? std::string() : validate->stringValue();
    }

    VSmartPtr<VTestRecordingAgent> agent;
    VSmartPtr<KTASettingsAuthController> lock;
    std::shared_ptr<NSWindow> parent;
    VSmartPtr<KTAMasterPasswordEditor> editor;
    std::vector<int> returnCodes;
};

}

TEST(KTAPasswordStrengthTest, WordsByEntropy)
{
    // The entropies sit on both sides of the limits 28, 35, 59 and 127, and a limit belongs to the
    // stronger word: 27.9 is "very weak" while 28 is already "weak".
    struct Case {
        double entropy;
        const char* word;
    } cases[] = {
        { 0, "very weak" },
        { 27.9, "very weak" },
        { 28, "weak" },
        { 34.99, "weak" },
        { 35, "normal" },
        { 58.9, "normal" },
        { 59, "strong" },
        { 126.9, "strong" },
        { 127, "very strong" },
        { 1e300, "very strong" },
    };
    for (const Case& test : cases)
        EXPECT_EQ(text(passwordStrengthText(test.entropy)), test.word) << test.entropy;

    // zxcvbn's own estimate of the UTF-8 text, with no user dictionary.
    for (const char* password : { "", "password", "correct horse battery staple", "p\xC3\xA4ss w\xE2\x82\xAC" "rd",
             "Tr0ub4dor&3", "x8#Lq!v2Zp$7mRw@" }) {
        EXPECT_EQ(passwordStrengthEntropy(str(password).get()), ZxcvbnMatch(password, nullptr, nullptr)) << password;
    }
    // A null password counts as zero entropy, which the table above words as "very weak".
    EXPECT_EQ(passwordStrengthEntropy(nullptr), 0.0);
    EXPECT_LT(passwordStrengthEntropy(str("password").get()), 28.0);
    EXPECT_GE(passwordStrengthEntropy(str("x8#Lq!v2Zp$7mRw@").get()), 59.0);
}

TEST_F(KTAMasterPasswordEditorTest, FirstPasswordIsSetAndHashed)
{
    openSheet();
    // With no stored password the editor asks for none: the button says "Set", and the old
    // password's field and label are disabled and grey.
    EXPECT_FALSE(editor->haveOldPassword());
    EXPECT_EQ(ok()->title(), "Set");
    EXPECT_EQ(editor->window()->outlet<NSButton>("m_cancelButton")->title(), "Cancel");
    EXPECT_EQ(label("m_oldPasswordLabel")->stringValue(), "Old Password:");
    EXPECT_EQ(label("m_newPassword1Label")->stringValue(), "New Password:");
    EXPECT_EQ(label("m_newPassword2Label")->stringValue(), "Confirm Password:");
    EXPECT_FALSE(field("m_oldPasswordField")->isEnabled());
    EXPECT_FALSE(label("m_oldPasswordLabel")->isEnabled());
    EXPECT_EQ(label("m_oldPasswordLabel")->textColor().name(), "disabledControlTextColor");
    EXPECT_EQ(label("m_newPassword1Label")->textColor().name(), "controlTextColor");
    EXPECT_FALSE(ok()->isEnabled());
    EXPECT_EQ(line(), "");

    // A non-ASCII password typed key by key, then its confirmation.
    const std::string password = "p\xC3\xA4ss w\xE2\x82\xAC" "rd \xF0\x9F\x94\x91";
    EXPECT_GT(field("m_newPassword1Field")->typeCharacters(password), 0);
    // An empty confirmation is not reported as a mismatch, so the line stays empty, but OK stays
    // off. The single "p" typed next is enough to bring up the message.
    EXPECT_EQ(line(), "");
    EXPECT_FALSE(ok()->isEnabled());
    field("m_newPassword2Field")->typeCharacters("p");
    EXPECT_EQ(line(), "New password does not match its confirmation");
    EXPECT_FALSE(ok()->isEnabled());
    ASSERT_TRUE(field("m_newPassword2Field")->typeText(password));
    // The expected word is computed with the two functions tested above, so this test pins the
    // wiring of the line and not the word itself.
    std::string strength = text(passwordStrengthText(passwordStrengthEntropy(str(password).get())));
    EXPECT_EQ(line(), "Password strength: " + strength);
    EXPECT_TRUE(ok()->isEnabled());

    // Return clicks OK: the lock becomes "password" with the password's hash.
    EXPECT_TRUE(field("m_newPassword2Field")->performKeyCommand("insertNewline:"));
    EXPECT_EQ(returnCodes, std::vector<int> { 1 });
    EXPECT_EQ(parent->attachedSheet(), nullptr);
    ASSERT_EQ(agent->callsNamed("setSettings").size(), 1u);
    VSmartPtr<KTAgentSettings> sent = agent->callsNamed("setSettings")[0].first.cast<KTAgentSettings>();
    ASSERT_TRUE(sent);
    EXPECT_EQ(text(sent->stringForKey(kKTAgentKey_settings_password_type)), "password");
    std::string expected;
    // Python's hashlib works out the PBKDF2-HMAC-SHA256 hash independently: 5000 rounds and 32
    // bytes, printed as 64 hex digits. The password is passed as an argument and encoded as UTF-8,
    // which also checks the non-ASCII characters.
    ASSERT_EQ(runTestCommand({ testPython(), "-c",
                  "import hashlib, sys; print(hashlib.pbkdf2_hmac('sha256', sys.argv[1].encode(), b'quirkbrownfx', "
                  "5000, 32).hex())",
                  password },
                  &expected),
        0);
    // Python's print ends its output with a newline, so one is added to the stored hash before
    // comparing.
    EXPECT_EQ(text(sent->stringForKey(kKTAgentKey_settings_password_hash)) + "\n", expected);
    EXPECT_TRUE(lock->checkPassword(str(password).get()));
}

TEST_F(KTAMasterPasswordEditorTest, ChangingNeedsTheOldPassword)
{
    setStoredPassword("old secret");
    openSheet();
    EXPECT_TRUE(editor->haveOldPassword());
    EXPECT_EQ(ok()->title(), "Change");
    EXPECT_TRUE(field("m_oldPasswordField")->isEnabled());
    EXPECT_EQ(label("m_oldPasswordLabel")->textColor().name(), "controlTextColor");
    EXPECT_EQ(line(), "");

    // Anything typed while the old password is wrong says so and keeps OK off.
    field("m_newPassword1Field")->typeText("new one");
    field("m_newPassword2Field")->typeText("new one");
    // The two new passwords match, yet the line complains about the old one: that check takes
    // precedence over the strength text.
    EXPECT_EQ(line(), "Old password is incorrect");
    EXPECT_FALSE(ok()->isEnabled());
    // One character short of the stored password, so a correct beginning is still refused.
    field("m_oldPasswordField")->typeCharacters("old secre");
    EXPECT_EQ(line(), "Old password is incorrect");
    // Return with OK off does nothing; emptying the fields hides the line.
    EXPECT_FALSE(field("m_oldPasswordField")->performKeyCommand("insertNewline:"));
    EXPECT_TRUE(returnCodes.empty());
    for (const char* outlet : { "m_oldPasswordField", "m_newPassword1Field", "m_newPassword2Field" })
        field(outlet)->typeText("");
    EXPECT_EQ(line(), "");

    field("m_oldPasswordField")->typeText("old secret");
    field("m_newPassword1Field")->typeText("new one");
    EXPECT_EQ(line(), "");
    field("m_newPassword2Field")->typeText("new one");
    // rfind with position 0 is a prefix test; the strength word after it is left open.
    EXPECT_EQ(line().rfind("Password strength: ", 0), 0u) << line();
    EXPECT_TRUE(ok()->isEnabled());
    ASSERT_TRUE(ok()->click());
    EXPECT_EQ(returnCodes, std::vector<int> { 1 });
    EXPECT_TRUE(lock->checkPassword(str("new one").get()));
    EXPECT_FALSE(lock->checkPassword(str("old secret").get()));
}

TEST_F(KTAMasterPasswordEditorTest, NoServiceCancelAndFailure)
{
    openSheet();
    field("m_newPassword1Field")->typeText("abc");
    field("m_newPassword2Field")->typeText("abc");
    EXPECT_TRUE(ok()->isEnabled());

    // The service goes away: the labels grey out and OK goes off.
    agent->setState(kKTAgentStateNoService, true);
    agent->fireStateUpdated();
    // The state change reaches the sheet through the main thread, so the test pumps for up to five
    // seconds instead of checking at once.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return !ok()->isEnabled(); }, 5.0));
    for (const char* outlet : { "m_oldPasswordLabel", "m_newPassword1Label", "m_newPassword2Label" }) {
        EXPECT_FALSE(label(outlet)->isEnabled()) << outlet;
        EXPECT_EQ(label(outlet)->textColor().name(), "disabledControlTextColor") << outlet;
    }
    agent->setState(kKTAgentStateConnected, true);
    agent->fireStateUpdated();
    // OK comes back without retyping, so the typed passwords survive the outage. The old
    // password's label stays disabled, as there is still no old password.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return ok()->isEnabled(); }, 5.0));
    EXPECT_FALSE(label("m_oldPasswordLabel")->isEnabled());

    // Escape cancels whatever the state; nothing is written.
    EXPECT_TRUE(field("m_newPassword1Field")->performKeyCommand("cancelOperation:"));
    EXPECT_EQ(returnCodes, std::vector<int> { 0 });
    EXPECT_EQ(agent->countOf("setSettings"), 0u);
    EXPECT_FALSE(field("m_newPassword1Field")->performKeyCommand("moveUp:"));

    // A lock that cannot apply the password ends the sheet with 0.
    openSheet();
    field("m_newPassword1Field")->typeText("abc");
    field("m_newPassword2Field")->typeText("abc");
    // The agent is removed after typing, while OK is already enabled. The click itself therefore
    // succeeds and the failure comes from applying the password.
    lock->setAgent(nullptr);
    ASSERT_TRUE(ok()->click());
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(returnCodes, (std::vector<int> { 0, 0 }));
}
