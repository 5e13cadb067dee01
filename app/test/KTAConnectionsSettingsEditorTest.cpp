/*
 * Drives the connections sheet against a recording agent: settings are stored first, the editor
 * opens on them, its controls are clicked, and the copy that reaches the agent is compared with
 * the expected values. A switch sends on the click itself, whereas the enabled states and the
 * screen sharing status are read again only after a state update. The system's screen sharing job
 * is state that outlives a test, so it is written off before and after each one.
 */
#include "app/KTAConnectionsSettingsEditor.h"

#include "app/test/KTAEditorTestSupport.h"
#include "app/widgets/KTAURLTextField.h"
#include "host/AppKit/NSImageView.h"
#include "host/AppKit/VHostAlert.h"
#include "host/ServiceManagement/VHostServiceManagement.h"
#include "platform/mac/ScreenSharing/VSystemSettingsMac.h"
#include "testing/main/VTestUser.h"

#include <unistd.h>

namespace {

class KTAConnectionsSettingsEditorTest : public KTAEditorTest {
protected:
    void SetUp() override
    {
        KTAEditorTest::SetUp();
        VHostServiceManagement::setForTesting(nullptr);
        // The red marker and the Enable button expected below depend on the job being off when the
        // editor opens.
        ASSERT_TRUE(VHostServiceManagement::writeJobState(VSystemSettingsMac::kScreenSharingJob, false));
    }
    void TearDown() override
    {
        // The editor goes first, while the parent window its sheet was opened on still exists; the
        // base class releases that window.
        editor.reset();
        VHostAlertPanel::setResponderForTesting(nullptr);
        // The system's service goes back off for the tests that follow.
        EXPECT_TRUE(VHostServiceManagement::writeJobState(VSystemSettingsMac::kScreenSharingJob, false));
        VHostServiceManagement::setForTesting(nullptr);
        KTAEditorTest::TearDown();
    }
    void open()
    {
        editor = std::make_unique<KTAConnectionsSettingsEditor>(agent);
        ASSERT_TRUE(editor->window());
        // The end code is collected rather than checked here, so a test can compare the whole list
        // and notice a sheet that ended twice or not at all.
        ASSERT_TRUE(parent->beginSheet(editor->sharedWindow(), [this](int code) { codes.push_back(code); }));
    }
    NSSwitchButton* toggle(const char* name) const { return editor->window()->outlet<NSSwitchButton>(name); }
    NSButton* enabler() const { return editor->window()->outlet<NSButton>("m_ssEnablerButton"); }
    NSImageView* marker() const { return editor->window()->outlet<NSImageView>("m_ssStatusIcon"); }
    NSTextField* status() const { return editor->window()->outlet<NSTextField>("m_ssStatusLabel"); }

    std::unique_ptr<KTAConnectionsSettingsEditor> editor;
};

}

TEST_F(KTAConnectionsSettingsEditorTest, EachSwitchSendsAtOnce)
{
    setBool(kKTAgentSettingKTPFT, false);
    // A port other than 5900 is stored so that the 5900 sent further down can only come from the
    // switch, not from the old setting.
    setInt(kKTAgentKey_vncPort, 5901);
    setBool(kKTAgentKey_enableVNC, false);
    open();
    // Nothing above sets this key or the discovery one, so both switches read on from the default
    // settings.
    EXPECT_EQ(toggle("m_ktpEnableSwitch")->state(), 1);
    EXPECT_EQ(toggle("m_ftEnableSwitch")->state(), 0);
    EXPECT_EQ(toggle("m_bonjourEnableSwitch")->state(), 1);
    // ZIRA off with file transfer off takes discovery along in one message.
    ASSERT_TRUE(toggle("m_ktpEnableSwitch")->click());
    VSmartPtr<VDictionary> props = sent();
    ASSERT_TRUE(props);
    EXPECT_FALSE(props->boolForKey(kKTAgentSettingKTP2));
    ASSERT_TRUE(props->objectForKey(kKTAgentKey_publish_bonjour));
    EXPECT_FALSE(props->boolForKey(kKTAgentKey_publish_bonjour));
    // The discovery switch follows the stored settings until the next update.
    EXPECT_TRUE(toggle("m_bonjourEnableSwitch")->isEnabled());
    update(kKTAgentStateConnected);
    EXPECT_FALSE(toggle("m_bonjourEnableSwitch")->isEnabled());
    // sent() expects exactly one recorded copy, so the calls are cleared before the next switch is
    // tried.
    agent->clearCalls();

    ASSERT_TRUE(toggle("m_ftEnableSwitch")->click());
    props = sent();
    ASSERT_TRUE(props);
    EXPECT_TRUE(props->boolForKey(kKTAgentSettingKTPFT));
    agent->clearCalls();

    // Screen sharing always stores port 5900; the status appears with it.
    EXPECT_TRUE(marker()->isHidden());
    EXPECT_TRUE(enabler()->isHidden());
    ASSERT_TRUE(toggle("m_ssEnableSwitch")->click());
    props = sent();
    ASSERT_TRUE(props);
    EXPECT_TRUE(props->boolForKey(kKTAgentKey_enableVNC));
    EXPECT_EQ(props->intForKey(kKTAgentKey_vncPort), 5900);
    update(kKTAgentStateConnected);
    EXPECT_FALSE(marker()->isHidden());
    EXPECT_EQ(marker()->imageName(), "Marker_red");
    EXPECT_EQ(status()->stringValue(), "Screen Sharing is disabled");
    EXPECT_FALSE(enabler()->isHidden());
    EXPECT_EQ(enabler()->title(), "Enable");

    auto* link = editor->window()->outlet<KTAURLTextField>("m_whatIsTextField");
    EXPECT_EQ(link->stringValue(), "What is ZIRA?");
    EXPECT_EQ(editor->whatIsLinkAttributes().link, KTAConnectionsSettingsEditor::kWhatIsZIRAPage);
    EXPECT_EQ(editor->whatIsLinkAttributes().underlineStyle, KTAConnectionsSettingsEditor::kUnderlineStyleSingle);
    // The space becomes %20 and é becomes its two UTF-8 bytes, C3 A9, while the colon and the
    // slashes stay as they are.
    EXPECT_EQ(KTAConnectionsSettingsEditor::percentEscaped("https://x.example/a b/é"), "https://x.example/a%20b/%C3%A9");

    ASSERT_TRUE(editor->window()->outlet<NSButton>("m_closeButton")->click());
    EXPECT_EQ(codes, std::vector<int>{ 1 });
}

TEST_F(KTAConnectionsSettingsEditorTest, WithoutTheHubTheSwitchesShowButDoNotMove)
{
    setBool(kKTAgentKey_publish_bonjour, false);
    // The state is set before the editor opens, so the switches are locked from the start and not
    // by a later update.
    agent->setState(kKTAgentStateDirectOnly, true);
    open();
    for (const char* name : { "m_ktpEnableSwitch", "m_ftEnableSwitch", "m_bonjourEnableSwitch", "m_ssEnableSwitch" }) {
        EXPECT_FALSE(toggle(name)->isEnabled()) << name;
        // A disabled switch answers false to a click, and the empty list of sent copies at the end
        // confirms that nothing got through.
        EXPECT_FALSE(toggle(name)->click()) << name;
    }
    // Locked switches still show the stored values: discovery was set to false above, the other
    // two come from the defaults.
    EXPECT_EQ(toggle("m_ktpEnableSwitch")->state(), 1);
    EXPECT_EQ(toggle("m_bonjourEnableSwitch")->state(), 0);
    EXPECT_EQ(toggle("m_ssEnableSwitch")->state(), 1);
    EXPECT_TRUE(sentProps().empty());
}

TEST_F(KTAConnectionsSettingsEditorTest, AnAdministratorsAnswerTurnsTheMarkerGreen)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "adding a user needs root";
    VTestUser admin("ce", "Adm1n-Conn", true);
    ASSERT_TRUE(admin.made());
    open();
    EXPECT_EQ(marker()->imageName(), "Marker_red");
    // A wrong password changes nothing.
    std::string password = "wrong";
    // The responder captures password by reference, so assigning the variable later changes the
    // answer to the next alert without installing a new responder. Field 0 takes the name and
    // field 1 the password.
    VHostAlertPanel::setResponderForTesting([&](VHostAlert& alert) {
        alert.fields.at(0).value = admin.name();
        alert.fields.at(1).value = password;
        return 0;
    });
    ASSERT_TRUE(enabler()->click());
    settle();
    EXPECT_EQ(marker()->imageName(), "Marker_red");
    EXPECT_FALSE(enabler()->isHidden());
    password = admin.password();
    ASSERT_TRUE(enabler()->click());
    // The marker is polled here because the change need not be there after one turn of the main
    // queue, which is all that settle() waits for.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return marker()->imageName() == "Marker_green"; }, 30));
    EXPECT_EQ(status()->stringValue(), "Screen Sharing is enabled");
    EXPECT_TRUE(enabler()->isHidden());
}
