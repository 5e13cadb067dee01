/*
 * Tests the hub permissions sheet with fakes for location services, system commands and the agent.
 * The switches start from the stored settings; OK hands them to the agent in one setSettings call,
 * and Cancel sends none. The location switch differs from the others, since flipping it acts on
 * the KTALocationManager at once, before OK or Cancel. Notices from the agent and the manager
 * arrive later on the main thread, so the tests pump it until a control changes.
 */
#include "app/KTAHubPermissionsEditor.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "app/KTALocationManager.h"
#include "app/widgets/KTAURLTextField.h"
#include "foundation/containers/VNumber.h"
#include "host/AppKit/NSColor.h"
#include "host/AppKit/NSImageView.h"
#include "host/AppKit/NSTextFieldDelegate.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppleEvents/fake/VHostCommandRecorder.h"
#include "host/CoreLocation/fake/VHostLocationFake.h"
#include "host/base/VHostSettings.h"
#include "testing/agent/VTestRecordingAgent.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Owns the fakes, the manager and the editor. The location and command fakes are installed before
// the manager is made and taken out again in TearDown, so later tests do not inherit them.
class KTAHubPermissionsEditorTest : public testing::Test {
protected:
    void SetUp() override
    {
        fake = std::make_shared<VHostLocationFake>();
        VHostLocationProvider::setForTesting(fake);
        recorder = std::make_shared<VHostCommandRecorder>();
        VHostCommandRunner::setForTesting(recorder);
        defaults = newObject<KTAgentDefaultsAgent>();
        agent = newObject<VTestRecordingAgent>();
        agent->setState(kKTAgentStateConnected, true);
        agent->setSettings(newObject<KTAgentSettings>(defaults));
        parent = NSWindow::create(NSMakeRect(0, 0, 480, 400));
    }

    void TearDown() override
    {
        // The editor was given raw pointers to the agent and the manager, so it goes first and the
        // manager's reference is dropped after it. Both pointers may be null here, when a test did
        // not open the sheet or cleaned up by itself.
        delete editor;
        editor = nullptr;
        if (locationManager)
            locationManager->release();
        locationManager = nullptr;
        VHostLocationProvider::setForTesting(nullptr);
        VHostCommandRunner::setForTesting(nullptr);
        // The fixture's own shared pointer keeps the fake readable after it was taken out. A count
        // of 0 shows that no location manager made through it outlives the test.
        EXPECT_EQ(fake->liveManagers(), 0);
    }

    // Opens the sheet as the main window's command does; the editor goes
    // when its sheet ends.
    void open()
    {
        // The manager is reference counted and given back with release(), while the editor is a
        // plain object to be deleted. Ending the sheet records its code here; the test or TearDown
        // then deletes the editor.
        locationManager = new KTALocationManager(agent.get(), false);
        editor = new KTAHubPermissionsEditor(agent.get(), locationManager, defaults);
        ASSERT_TRUE(parent->beginSheet(editor->sharedWindow(), [this](int code) { returnCodes.push_back(code); }));
        // Calls made while opening are dropped, so later counts cover what the user's actions
        // caused.
        agent->clearCalls();
    }

    template <class T> T* view(const char* name) { return editor->window()->outlet<T>(name); }
    NSButton* button(const char* name) { return view<NSButton>(name); }

    // A user's click on a switch, which flips it before its action is sent.
    void toggle(const char* name)
    {
        NSSwitchButton* control = view<NSSwitchButton>(name);
        ASSERT_TRUE(control);
        // Comparing the state before and after makes a switch that did not flip show up here and
        // not in some later check.
        int before = control->state();
        ASSERT_TRUE(control->click());
        ASSERT_NE(control->state(), before);
    }

    std::shared_ptr<VHostLocationFake> fake;
    std::shared_ptr<VHostCommandRecorder> recorder;
    VSmartPtr<MKTAgentDefaults> defaults;
    VSmartPtr<VTestRecordingAgent> agent;
    std::shared_ptr<NSWindow> parent;
    KTALocationManager* locationManager = nullptr;
    KTAHubPermissionsEditor* editor = nullptr;
    std::vector<int> returnCodes;
};

TEST_F(KTAHubPermissionsEditorTest, OnlyAConnectedAgentLetsTheUserEdit)
{
    const char* controls[] = { "m_enableSystemReportsSwitch", "m_enableSystemActionsSwitch", "m_enableScreenshotSwitch",
        "m_enableLocationReportingSwitch", "m_okButton" };
    // The state is set before open(), so this covers how the sheet starts out. A change while it
    // is open is covered by the state update test.
    for (KTAgentState state : { kKTAgentStateDisconnected, kKTAgentStateConnecting, kKTAgentStateConnected,
             kKTAgentStateStopped, kKTAgentStateNoService, kKTAgentStateDirectOnly }) {
        SCOPED_TRACE(int(state));
        agent->setState(state, true);
        open();
        bool allowed = state == kKTAgentStateConnected;
        for (const char* name : controls)
            EXPECT_EQ(button(name)->isEnabled(), allowed) << name;
        EXPECT_TRUE(button("m_cancelButton")->isEnabled());
        NSTextField* status = view<NSTextField>("m_locationStatusLabel");
        EXPECT_EQ(status->stringValue(), "Location services are ready");
        // The location status does not depend on the agent: text and icon stay the same, and the
        // label merely takes the disabled colour.
        EXPECT_EQ(status->textColor(), allowed ? NSColor::labelColor() : NSColor::disabledControlTextColor());
        EXPECT_EQ(view<NSImageView>("m_locationStatusIcon")->imageName(), "Marker_green");
        EXPECT_TRUE(button("m_openSecurityPreferencesButton")->isHidden());
        ASSERT_TRUE(button("m_cancelButton")->click());
        // The next round opens its own sheet, so this one's objects go here, in the same order as
        // in TearDown. Clearing the pointers keeps TearDown from freeing them twice.
        delete editor;
        editor = nullptr;
        locationManager->release();
        locationManager = nullptr;
    }
    // The parentheses pick the count constructor and give six cancels, one per state; braces would
    // give a list of two values.
    EXPECT_EQ(returnCodes, std::vector<int>(6, KTAHubPermissionsEditor::kReturnCancel));
}

TEST_F(KTAHubPermissionsEditorTest, TheSheetShowsTheStoredSwitchesTitlesAndTheLink)
{
    open();
    // The defaults: reports and actions on, screenshots and location off.
    EXPECT_EQ(button("m_enableSystemReportsSwitch")->state(), NSButton::kOnState);
    EXPECT_EQ(button("m_enableSystemActionsSwitch")->state(), NSButton::kOnState);
    EXPECT_EQ(button("m_enableScreenshotSwitch")->state(), NSButton::kOffState);
    EXPECT_EQ(button("m_enableLocationReportingSwitch")->state(), NSButton::kOffState);
    EXPECT_EQ(button("m_enableSystemReportsSwitch")->title(), "Enable system reports & monitoring");
    EXPECT_EQ(button("m_enableSystemActionsSwitch")->title(), "Enable remote actions");
    EXPECT_EQ(button("m_enableScreenshotSwitch")->title(), "Enable screenshots");
    EXPECT_EQ(button("m_enableLocationReportingSwitch")->title(), "Enable location tracking");
    EXPECT_EQ(button("m_openSecurityPreferencesButton")->title(), "Open Security & Privacy");
    EXPECT_EQ(view<NSTextField>("m_enableLocationReportingHint")->stringValue(),
        "Location of this Mac will be available in Kantoro Hub");

    KTAURLTextField* link = view<KTAURLTextField>("m_whatIsTextField");
    ASSERT_TRUE(link);
    ASSERT_EQ(link->attributedStringValue().runs().size(), 1u);
    const VHostStyledText::Run& run = link->attributedStringValue().runs()[0];
    EXPECT_EQ(run.text, "What is Kantoro Hub?");
    EXPECT_EQ(run.link, KTAHubPermissionsEditor::hubInfoURL());
    EXPECT_EQ(run.link, "https://www.kantoro.invalid/hub/");
    EXPECT_EQ(run.color, NSColor::colorWithRed(0, 0, 1, 1));
    EXPECT_TRUE(run.underline);
    EXPECT_EQ(link->font(), NSFont::systemFontOfSize(13));
}

TEST_F(KTAHubPermissionsEditorTest, OKStoresTheFourSwitches)
{
    open();
    // Reports go from on to off, screenshots and location from off to on. Actions are left alone
    // and must still be stored, as true.
    toggle("m_enableSystemReportsSwitch");
    toggle("m_enableScreenshotSwitch");
    toggle("m_enableLocationReportingSwitch");
    EXPECT_TRUE(locationManager->isEnabled());
    ASSERT_TRUE(button("m_okButton")->click());
    EXPECT_EQ(returnCodes, std::vector<int> { KTAHubPermissionsEditor::kReturnOK });
    std::vector<VTestRecordingAgent::Call> sent = agent->callsNamed("setSettings");
    ASSERT_EQ(sent.size(), 1u);
    const KTAgentSettings* settings = vCast<KTAgentSettings>(sent[0].first.get());
    ASSERT_TRUE(settings);
    struct Expected {
        VSmartPtr<VString> key;
        bool value;
    };
    for (const Expected& expected : { Expected { kKTAgentSystemReporting, false },
             Expected { kKTAgentSettingSystemActions, true }, Expected { kKTAgentSettingScreenshot, true },
             Expected { kKTAgentLocationReporting, true } }) {
        SCOPED_TRACE(expected.key->UTF8String());
        // Stored in the props, not left to the defaults.
        ASSERT_TRUE(vCast<VNumber>(settings->props()->objectForKey(expected.key.get()).get()));
        EXPECT_EQ(settings->boolForKey(expected.key), expected.value);
    }
}

TEST_F(KTAHubPermissionsEditorTest, LocationOnThenCancelKeepsTrackingAndTheStoredSetting)
{
    open();
    toggle("m_enableLocationReportingSwitch");
    EXPECT_TRUE(locationManager->isEnabled());
    EXPECT_EQ(fake->startCount(), 1);
    ASSERT_TRUE(button("m_cancelButton")->click());
    EXPECT_EQ(returnCodes, std::vector<int> { KTAHubPermissionsEditor::kReturnCancel });
    EXPECT_EQ(agent->countOf("setSettings"), 0u);
    // After Cancel the manager and the stored setting differ: location updates keep running, while
    // the setting stays at its old false.
    EXPECT_TRUE(locationManager->isEnabled());
    EXPECT_EQ(fake->stopCount(), 0);
    EXPECT_FALSE(agent->settings()->boolForKey(kKTAgentLocationReporting));
}

TEST_F(KTAHubPermissionsEditorTest, AStateUpdatePutsBackTheStoredHubSwitches)
{
    open();
    // Both switches leave their stored values, actions from on to off and screenshots from off to
    // on, so the update has something to put back in either direction.
    toggle("m_enableSystemActionsSwitch");
    toggle("m_enableScreenshotSwitch");
    agent->setState(kKTAgentStateDisconnected, true);
    agent->fireStateUpdated();
    // OK going off is the sign that the update has reached the sheet. Reading the switches sooner
    // could still see the user's unsaved flips.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return !button("m_okButton")->isEnabled(); }));
    EXPECT_EQ(button("m_enableSystemActionsSwitch")->state(), NSButton::kOnState);
    EXPECT_EQ(button("m_enableScreenshotSwitch")->state(), NSButton::kOffState);
    EXPECT_FALSE(button("m_enableLocationReportingSwitch")->isEnabled());
}

TEST_F(KTAHubPermissionsEditorTest, TheSecurityButtonAppearsWhenNeededAndOpensThePane)
{
    open();
    toggle("m_enableLocationReportingSwitch");
    // Turning the switch on does not bring up the button; the refusal below does, and it also
    // flips the switch back off.
    EXPECT_TRUE(button("m_openSecurityPreferencesButton")->isHidden());
    // The user refuses the system's prompt: the manager's notice reaches the
    // sheet on the main thread.
    ASSERT_EQ(fake->deliverError(1), 1);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return !button("m_openSecurityPreferencesButton")->isHidden(); }));
    EXPECT_EQ(button("m_enableLocationReportingSwitch")->state(), NSButton::kOffState);
    EXPECT_EQ(view<NSImageView>("m_locationStatusIcon")->imageName(), "Marker_yellow");
    EXPECT_EQ(view<NSTextField>("m_locationStatusLabel")->stringValue(),
        "You did not authorize the use of location services");

    std::string pane = VHostSettings::hostPath(KTAHubPermissionsEditor::kSecurityPreferencesPath);
    ASSERT_EQ(runTestCommand({ "mkdir", "-p", pane }), 0);
    ASSERT_TRUE(button("m_openSecurityPreferencesButton")->click());
    EXPECT_EQ(recorder->calls(), std::vector<std::string> { "open: file://" + pane });
}
