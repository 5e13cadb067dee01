/*
 * Drives the advanced settings sheet as a user would, by clicking segments and buttons and typing
 * into fields, and checks the sheet's own state as well as what reached the agent. A test calls
 * open() to build the editor and attach it to the parent window, acts through the outlet helpers
 * and ends the sheet with OK or Cancel, which appends a result to codes. The effect of OK is read
 * in two ways: sent() gives the dictionary that went out, while stored() gives the agent's
 * settings, whose accessors fill in defaults for absent keys.
 */
#include "app/KTAAdvancedSettingsEditor.h"

#include "agent/KTAgentBuildConstants.h"
#include "app/test/KTAEditorTestSupport.h"
#include "host/AppKit/NSSegmentedControl.h"

namespace {

class KTAAdvancedSettingsEditorTest : public KTAEditorTest {
protected:
    // A failed ASSERT here returns from open() alone, so the calling test goes on, though it is
    // marked as failed. Calling open() again destroys the earlier editor once the new one is
    // built.
    void open()
    {
        editor = std::make_unique<KTAAdvancedSettingsEditor>(agent.get(), defaults);
        ASSERT_TRUE(editor->window());
        // The handler gets the sheet's result: 1 after OK, 0 after Cancel.
        ASSERT_TRUE(parent->beginSheet(editor->sharedWindow(), [this](int code) { codes.push_back(code); }));
    }
    void TearDown() override
    {
        // The editor was built from agent.get(), so it is destroyed before the base class takes
        // its fixture down.
        editor.reset();
        KTAEditorTest::TearDown();
    }
    // The outlet is looked up at each call, so the helpers follow the editor that the latest
    // open() made.
    NSTextField* field(const char* name) const { return editor->window()->outlet<NSTextField>(name); }
    NSTextField* gateway() const { return field("m_gsURLField"); }
    NSTextField* appcast() const { return field("m_appcastURLField"); }
    NSTextField* interval() const { return field("m_appcastCheckIntervalField"); }
    NSSegmentedControl* selector(const char* name) const
    {
        return editor->window()->outlet<NSSegmentedControl>(name);
    }
    NSButton* button(const char* name) const { return editor->window()->outlet<NSButton>(name); }
    bool ok() { return button("m_okButton")->click(); }
    // The settings as the agent holds them after the sheet sent its copy.
    VSmartPtr<KTAgentSettings> stored() { return agent->settings(); }
    // An absent value and one that is not a string both reach utf8() as null.
    static std::string text(const VObject* value) { return utf8(dynamic_cast<const VString*>(value)); }

    std::unique_ptr<KTAAdvancedSettingsEditor> editor;
};

}

TEST_F(KTAAdvancedSettingsEditorTest, OpensWithTheStoredValuesAndEveryFieldLocked)
{
    // Stored before open(), which fills the fields. 600 differs from the default 21600, so seeing
    // it in the field proves that it came from the settings.
    setInt(kKTAgentSettingAppcastCheckInterval, 600);
    open();
    EXPECT_EQ(button("m_okButton")->title(), "OK");
    EXPECT_EQ(button("m_cancelButton")->title(), "Cancel");
    EXPECT_EQ(gateway()->stringValue(), kKTAgentDefaultGatewayURL);
    EXPECT_EQ(appcast()->stringValue(), kKTAgentDefaultAppcastURL);
    EXPECT_EQ(interval()->stringValue(), "600");
    // Locked has two sides: the field reports itself disabled, and it refuses typed text.
    for (NSTextField* each : { gateway(), appcast(), interval() }) {
        EXPECT_FALSE(each->isEnabled());
        EXPECT_FALSE(each->typeText("x"));
    }
    EXPECT_TRUE(selector("m_gsURLSelector")->isEnabled());
    EXPECT_TRUE(button("m_okButton")->isEnabled());
    // Cancel writes nothing.
    ASSERT_TRUE(button("m_cancelButton")->click());
    EXPECT_EQ(codes, std::vector<int>{ 0 });
    EXPECT_TRUE(agent->callsNamed("setSettings").empty());
    EXPECT_EQ(parent->attachedSheet(), nullptr);
}

TEST_F(KTAAdvancedSettingsEditorTest, StagingAppcastStoresFortyFiveAndTheProductPresetRemovesTheInterval)
{
    open();
    ASSERT_TRUE(selector("m_appcastURLSelector")->clickSegment(KTAAdvancedSettingsEditor::kSegmentStaging));
    EXPECT_EQ(appcast()->stringValue(), kKTAgentDefaultAppcastURLDevel);
    EXPECT_EQ(interval()->stringValue(), "45");
    EXPECT_FALSE(appcast()->isEnabled());
    EXPECT_FALSE(interval()->isEnabled());
    // A preset works like a push button: it fills its row, and afterwards no segment stays
    // selected.
    EXPECT_EQ(selector("m_appcastURLSelector")->selectedSegment(), -1);
    ASSERT_TRUE(ok());
    EXPECT_EQ(codes, std::vector<int>{ 1 });
    VSmartPtr<VDictionary> props = sent();
    ASSERT_TRUE(props);
    EXPECT_EQ(text(props->objectForKey(kKTAgentSettingAppcastURL).get()), kKTAgentDefaultAppcastURLDevel);
    EXPECT_EQ(stored()->appcastCheckInterval(), 45);
    // Emptied so that sent() below reports the second sheet's settings and not the first's.
    agent->clearCalls();
    codes.clear();

    open();
    EXPECT_EQ(interval()->stringValue(), "45");
    ASSERT_TRUE(selector("m_appcastURLSelector")->clickSegment(KTAAdvancedSettingsEditor::kSegmentProduct));
    EXPECT_EQ(appcast()->stringValue(), kKTAgentDefaultAppcastURL);
    // The product preset shows 0, but OK leaves the key out instead of storing 0. With the key
    // gone, the accessor at the end gives the default 21600.
    EXPECT_EQ(interval()->stringValue(), "0");
    ASSERT_TRUE(ok());
    props = sent();
    ASSERT_TRUE(props);
    EXPECT_FALSE(props->objectForKey(kKTAgentSettingAppcastCheckInterval));
    EXPECT_EQ(stored()->appcastCheckInterval(), 21600);
}

TEST_F(KTAAdvancedSettingsEditorTest, CustomUnlocksOnlyItsOwnRowAndTextIsStoredUnchecked)
{
    open();
    // Custom works by row: the gateway row has one field, the appcast row has both the URL and the
    // interval.
    ASSERT_TRUE(selector("m_gsURLSelector")->clickSegment(KTAAdvancedSettingsEditor::kSegmentCustom));
    EXPECT_TRUE(gateway()->isEnabled());
    EXPECT_FALSE(appcast()->isEnabled());
    EXPECT_FALSE(interval()->isEnabled());
    ASSERT_TRUE(selector("m_appcastURLSelector")->clickSegment(KTAAdvancedSettingsEditor::kSegmentCustom));
    EXPECT_TRUE(appcast()->isEnabled());
    EXPECT_TRUE(interval()->isEnabled());
    // A preset locks its row again.
    ASSERT_TRUE(selector("m_gsURLSelector")->clickSegment(KTAAdvancedSettingsEditor::kSegmentStaging));
    EXPECT_EQ(gateway()->stringValue(), KTAAdvancedSettingsEditor::stagingGatewayURL());
    EXPECT_FALSE(gateway()->isEnabled());
    EXPECT_TRUE(appcast()->isEnabled());
    ASSERT_TRUE(button("m_cancelButton")->click());

    // The URL goes out as typed, even when empty. The interval is checked: "not a number" and "-5"
    // both read back as the default 21600, while "3600" is kept as 3600.
    struct Case {
        const char* appcastText;
        const char* intervalText;
        int32_t interval;
    } cases[] = { { "", "not a number", 21600 }, { "anything at all", "-5", 21600 }, { "file:///x", "3600", 3600 } };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.intervalText);
        agent->clearCalls();
        codes.clear();
        open();
        ASSERT_TRUE(selector("m_appcastURLSelector")->clickSegment(KTAAdvancedSettingsEditor::kSegmentCustom));
        ASSERT_TRUE(appcast()->typeText(item.appcastText));
        ASSERT_TRUE(interval()->typeText(item.intervalText));
        ASSERT_TRUE(ok());
        VSmartPtr<VDictionary> props = sent();
        ASSERT_TRUE(props);
        // Tells an empty URL from an absent one: for the first case the key must be there, with an
        // empty string.
        VSmartPtr<VObject> url = props->objectForKey(kKTAgentSettingAppcastURL);
        ASSERT_TRUE(url);
        EXPECT_EQ(text(url.get()), item.appcastText);
        // The gateway row was not touched, yet OK sends its value along with the rest.
        EXPECT_EQ(text(props->objectForKey(kKTAgentSettingGSURL1New).get()), kKTAgentDefaultGatewayURL);
        EXPECT_EQ(stored()->appcastCheckInterval(), item.interval);
    }
}

TEST_F(KTAAdvancedSettingsEditorTest, StateUpdatesPutTheStoredValuesBackAndNoServiceLocksOK)
{
    open();
    ASSERT_TRUE(selector("m_gsURLSelector")->clickSegment(KTAAdvancedSettingsEditor::kSegmentStaging));
    ASSERT_TRUE(selector("m_appcastURLSelector")->clickSegment(KTAAdvancedSettingsEditor::kSegmentStaging));
    // The update refills the fields from the stored settings, so presets chosen but not confirmed
    // are lost: the interval goes from 45 back to 21600.
    update(kKTAgentStateConnected);
    EXPECT_EQ(gateway()->stringValue(), kKTAgentDefaultGatewayURL);
    EXPECT_EQ(appcast()->stringValue(), kKTAgentDefaultAppcastURL);
    EXPECT_EQ(interval()->stringValue(), "21600");
    // After a state update the fields take typing without "custom".
    for (NSTextField* each : { gateway(), appcast(), interval() })
        EXPECT_TRUE(each->isEnabled());

    update(kKTAgentStateNoService);
    for (NSTextField* each : { gateway(), appcast(), interval() })
        EXPECT_FALSE(each->isEnabled());
    // A disabled selector refuses the click, so Custom cannot unlock a row while there is no
    // service.
    EXPECT_FALSE(selector("m_gsURLSelector")->clickSegment(KTAAdvancedSettingsEditor::kSegmentCustom));
    EXPECT_FALSE(selector("m_appcastURLSelector")->clickSegment(KTAAdvancedSettingsEditor::kSegmentCustom));
    EXPECT_FALSE(button("m_okButton")->isEnabled());
    EXPECT_FALSE(ok());
    EXPECT_TRUE(agent->callsNamed("setSettings").empty());
    // Cancel has to work without a service, or the sheet could not be closed.
    ASSERT_TRUE(button("m_cancelButton")->click());
    EXPECT_EQ(codes, std::vector<int>{ 0 });

    // Opened while the service is away: OK is off from the start.
    codes.clear();
    open();
    EXPECT_FALSE(button("m_okButton")->isEnabled());
    // The open sheet follows the state. Disconnected still means that a service is there, so OK
    // comes on.
    update(kKTAgentStateDisconnected);
    EXPECT_TRUE(button("m_okButton")->isEnabled());
}
