/*
 * Opens the settings window, clicks its controls by outlet name, and checks both what reaches the
 * agent and what the controls show afterwards. A test puts settings and state into the agent,
 * calls open(), brings up a pane through the toolbar, clicks, and reads the recorded call with
 * sent(). Later changes to the agent's settings show in the window after update(). The settings
 * lock is a shared object, so the fixture puts it into a known state before a test and detaches it
 * afterwards. One test replaces the recording agent with an RPC client talking to a child process,
 * and the last fixture draws the window on a display and measures it.
 */
#include "app/KTASettingsEditor.h"

#include "agent/KTASettingsAuthController.h"
#include "agent/client/KTAgentDaemonEndpoint.h"
#include "agent/client/KTAgentRPCClient.h"
#include "app/KTAAppDelegate.h"
#include "app/KTAMasterPasswordEditor.h"
#include "app/KTAPermissionsDialog.h"
#include "app/test/KTADrawnTestSupport.h"
#include "app/test/KTAEditorTestSupport.h"
#include "foundation/net/VSocketEndpoint.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSColor.h"
#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppKit/NSTextFieldDelegate.h"
#include "host/AppKit/NSToolbar.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>

namespace {

// Counts the close callbacks. The editor holds a plain pointer to it, so it has to outlive the
// editor.
class ClosingDelegate : public KTASettingsEditorDelegate {
public:
    void editorDidClose() override { ++closes; }
    int closes = 0;
};

// One row of the switch table. The row gives both the state expected on opening and, inverted, the
// value a click must send.
struct SwitchCase {
    // Toolbar tag to pass to showPane() before the switch is clicked.
    long pane;
    const char* outlet;
    VSmartPtr<VString> key;
    // For example, m_autoUpdateSwitch has true here: it must open checked, and one click must send
    // false.
    bool initial;
};

// Every one-key switch, the pane it is on and the default it shows.
std::vector<SwitchCase> switchCases()
{
    // The order counts: the direct connections row stands before the cloud one, because the test
    // that clicks through the table leaves direct connections on so that cloud ones may be turned
    // off. m_autoCheckForUpdatesSwitch is not listed, since its click deals with two keys.
    return {
        { KTASettingsEditor::kGeneralTag, "m_menubarIconSwitch", kKTAgentKey_hide_tray_icon_if_not_controlled, false },
        { KTASettingsEditor::kGeneralTag, "m_autoUpdateSwitch", kKTAgentSettingAutoUpdate, true },
        { KTASettingsEditor::kGeneralTag, "m_connInformerSwitch", kKTAgentKey_enable_connection_informer, true },
        { KTASettingsEditor::kSecurityTag, "m_allowTrustedWithoutAuthSwitch", kKTAgentKey_allow_trusted_without_auth,
            false },
        { KTASettingsEditor::kSecurityTag, "m_allowNontrustedToAskPermissionSwitch",
            kKTAgentKey_allow_ask_for_zira_or_ft, true },
        { KTASettingsEditor::kSecurityTag, "m_lockScreenOnDisconnectSwitch",
            kKTAgentKey_lock_screen_on_console_session_disconnect, false },
        { KTASettingsEditor::kSecurityTag, "m_forceSingleSessionSwitch", kKTAgentKey_force_single_zira_session, false },
        { KTASettingsEditor::kSecurityTag, "m_allowAdminToConnectToAnySessionSwitch",
            kKTAgentKey_allow_admin_connect_any_zira_session, true },
        { KTASettingsEditor::kSecurityTag, "m_allowSessionCreationSwitch", kKTAgentKey_allow_zira_session_creation,
            false },
        { KTASettingsEditor::kNetworkTag, "m_enableDirectConnectionsSwitch", kKTAgentKey_enable_direct_connections,
            false },
        { KTASettingsEditor::kNetworkTag, "m_enableCloudConnectionsSwitch", kKTAgentKey_enable_cloud_connections, true },
    };
}

// Common ground for the tests: an editor on the base fixture's agent, the shared lock, and short
// ways to reach outlets and panes.
class KTASettingsEditorTest : public KTAEditorTest {
protected:
    // The base goes first because the lock is given the agent here. Each test starts locked but
    // with protection type "none", so the type can be changed without a password prompt until a
    // test stores another one.
    void SetUp() override
    {
        KTAEditorTest::SetUp();
        NSApplication::sharedApplication()->resetForTesting();
        lock = KTASettingsAuthController::shared();
        ASSERT_TRUE(lock);
        // Work the lock would schedule for later is dropped, so no timer can change its state in
        // the middle of a test.
        lock->setSchedulerForTesting([](std::function<void()>, double) { });
        lock->setAgent(agent);
        lock->setLocked(true);
        set(kKTAgentKey_settings_password_type, str("none"));
    }
    // Undoes SetUp from the top down: the editor goes while the agent and the lock are still
    // connected, and the lock lets go of the agent before the base fixture is torn down.
    void TearDown() override
    {
        editor.reset();
        lock->setAgent(nullptr);
        lock->setSchedulerForTesting(nullptr);
        // Runs what is still queued on the main thread now, so that it does not spill into the
        // next test.
        VHostMainThread::runPending();
        NSApplication::sharedApplication()->resetForTesting();
        KTAEditorTest::TearDown();
    }

    // Builds the editor on the agent as it stands, so a state the first drawing should show must
    // be set before this call. A failed ASSERT leaves this helper but not the calling test. The
    // assignment creates the new editor before it destroys a previous one, so a test that opens
    // twice resets the editor in between.
    void open()
    {
        editor = std::make_unique<KTASettingsEditor>(agent.get(), &closing);
        ASSERT_TRUE(editor->window());
        editor->window()->makeKeyAndOrderFront();
    }
    NSWindow* window() const { return editor->window(); }
    // Finds a control by outlet name across the whole window, including panes not on show. The
    // type defaults to NSButton, which covers switches, radios and push buttons; text fields need
    // the type spelled out.
    template <class T = NSButton> T* view(const char* outlet) const { return window()->outlet<T>(outlet); }
    // Switches panes the way a user does, through the toolbar item, and passes on whether the
    // click was taken.
    bool showPane(long tag) { return window()->toolbar()->clickItemWithTag(tag); }
    // Reads a boolean out of a sent settings dictionary. If the key gives no number, it answers
    // false and leaves *value alone. Callers preset *value to the opposite of what they expect, so
    // a value that was not written cannot pass for a right one.
    bool sentBool(const VDictionary* props, const VSmartPtr<VString>& key, bool* value)
    {
        VSmartPtr<VObject> object = props->objectForKey(key.get());
        VNumber* number = vCast<VNumber>(object.get());
        if (!number)
            return false;
        *value = number->boolValue();
        return true;
    }

    // The process-wide controller, kept here so that TearDown can detach it.
    VSmartPtr<KTASettingsAuthController> lock;
    ClosingDelegate closing;
    // Declared after the delegate, so it is destroyed before it even without the reset in
    // TearDown.
    std::unique_ptr<KTASettingsEditor> editor;
};

}

// Reads texts from all three panes while General is showing, which works because outlets are found
// in hidden panes too.
TEST_F(KTASettingsEditorTest, ShowsTheTextsAndTheGeneralPaneFirst)
{
    open();
    EXPECT_EQ(window()->title(), "Preferences");
    NSToolbar* toolbar = window()->toolbar();
    ASSERT_TRUE(toolbar);
    EXPECT_EQ(toolbar->selectedItemIdentifier(), "General");
    const char* labels[] = { "General", "Security", "Network" };
    // Tags 0, 1 and 2 follow the order of the labels, and the other tests use the same numbers to
    // pick panes.
    for (long tag = 0; tag < 3; ++tag) {
        ASSERT_TRUE(toolbar->itemWithTag(tag));
        EXPECT_EQ(toolbar->itemWithTag(tag)->label(), labels[tag]);
        EXPECT_EQ(toolbar->itemWithTag(tag)->paletteLabel(), labels[tag]);
    }
    EXPECT_EQ(editor->currentPane(), window()->viewWithIdentifier("m_generalPane"));
    EXPECT_EQ(view<NSTextField>("m_menubarIconLabel")->stringValue(), "Menubar Icon:");
    EXPECT_EQ(view("m_autoUpdateSwitch")->title(), "Install updates automatically");
    EXPECT_EQ(view<NSTextField>("m_settingsPasswordTypeLabel")->stringValue(), "Settings Protection:");
    EXPECT_EQ(view("m_settingsPasswordMasterPwdButton")->title(), "Custom password");
    EXPECT_EQ(view<NSTextField>("m_ziraLabel")->stringValue(), "ZIRA:");
    EXPECT_EQ(view<NSTextField>("m_securityComment")->stringValue(),
        "Some options may be unavailable if you have disabled ZIRA or File Transfer.");
    EXPECT_EQ(view("m_enableCloudConnectionsSwitch")->title(), "Enable cloud connections and Kantoro Hub");
    EXPECT_EQ(view<NSTextField>("m_gsLabel")->stringValue(), "Kantoro Gateway:");
    // The proxy group's own controls are titled too.
    EXPECT_FALSE(view("m_proxyCheckButton")->title().empty());
}

// Walks the table in a single window, so each row starts from what the earlier rows left in the
// agent.
TEST_F(KTASettingsEditorTest, EachSwitchSendsOneKeyChange)
{
    open();
    for (const SwitchCase& row : switchCases()) {
        SCOPED_TRACE(row.outlet);
        // Forgets the previous row's calls, so that sent() can answer with nothing but this
        // click's.
        agent->clearCalls();
        ASSERT_TRUE(showPane(row.pane));
        NSButton* control = view(row.outlet);
        ASSERT_TRUE(control);
        // Checked before the click, and so also proves that earlier rows did not disturb this
        // switch.
        EXPECT_EQ(control->state(), row.initial ? NSButton::kOnState : NSButton::kOffState);
        ASSERT_TRUE(control->click());
        VSmartPtr<VDictionary> props = sent();
        ASSERT_TRUE(props);
        // Starts at the unchanged value: for a row with initial false, the check below passes once
        // true has been read from the dictionary.
        bool value = row.initial;
        ASSERT_TRUE(sentBool(props.get(), row.key, &value));
        EXPECT_EQ(value, !row.initial);
        // The next state update shows what the agent keeps; put it back,
        // but keep direct connections on so that cloud ones can go off.
        bool direct = row.key->isEqual(kKTAgentKey_enable_direct_connections);
        // For direct connections (initial false) this keeps true. When the cloud row comes, both
        // kinds are on, its switch is enabled, and the click can send false. Other rows return to
        // their initial value.
        setBool(row.key, direct ? !row.initial : row.initial);
        update(kKTAgentStateConnected);
    }
}

// Turning off the automatic check also turns off installing, but not while the hub is out of
// reach. The window is opened afresh for each state.
TEST_F(KTASettingsEditorTest, UncheckingAutomaticChecksAlsoStopsInstallsOnlyWhenConnected)
{
    struct Case {
        KTAgentState state;
        bool installSent;
    };
    // Connected: the click must send false for both keys. Disconnected: false for the check, while
    // the install key still goes out as true.
    for (const Case& row : { Case { kKTAgentStateConnected, true }, Case { kKTAgentStateDisconnected, false } }) {
        SCOPED_TRACE(int(row.state));
        setBool(kKTAgentKey_check_for_updates_automatically, true);
        setBool(kKTAgentSettingAutoUpdate, true);
        // Set before open(), so the window is drawn in this state from the start.
        agent->setState(row.state, true);
        open();
        NSButton* check = view("m_autoCheckForUpdatesSwitch");
        NSButton* install = view("m_autoUpdateSwitch");
        // Both settings are on in both rows, so the connection state alone decides whether the
        // install switch is enabled.
        EXPECT_EQ(install->isEnabled(), row.installSent);
        // An install switch left on (the hub was reachable when drawn).
        install->setState(NSButton::kOnState);
        // Cleared after the set-up, so that only the click below is on record.
        agent->clearCalls();
        ASSERT_TRUE(check->click());
        VSmartPtr<VDictionary> props = sent();
        ASSERT_TRUE(props);
        bool value = true;
        ASSERT_TRUE(sentBool(props.get(), kKTAgentKey_check_for_updates_automatically, &value));
        EXPECT_FALSE(value);
        // Without the hub the install setting stays as it was.
        bool installValue = false;
        // The key is expected in the dictionary in both rows; what tells them apart is its value,
        // not its presence.
        ASSERT_TRUE(sentBool(props.get(), kKTAgentSettingAutoUpdate, &installValue));
        EXPECT_EQ(installValue, !row.installSent);
        EXPECT_EQ(install->state(), row.installSent ? NSButton::kOffState : NSButton::kOnState);
        // Disabled in both rows now: with the automatic check off, installing has nothing to act
        // on, connected or not.
        EXPECT_FALSE(install->isEnabled());
        // Closes this window so that the next row opens a new one in its own state.
        editor.reset();
    }
}

// The switch of the last connection kind still on is disabled, so a user cannot turn both off from
// the window.
TEST_F(KTASettingsEditorTest, ConnectionKindsKeepOneOn)
{
    struct Case {
        bool cloud;
        bool direct;
        bool cloudEnabled;
        bool directEnabled;
    };
    // With cloud on and direct off, the cloud switch is disabled and the direct one enabled. Once
    // direct is on as well, either may be turned off, so both are enabled.
    const Case cases[] = {
        { true, false, false, true },
        { true, true, true, true },
        { false, true, true, false },
        // A settings file turned both off: either may come back.
        { false, false, true, true },
    };
    open();
    for (const Case& row : cases) {
        SCOPED_TRACE(std::to_string(row.cloud) + std::to_string(row.direct));
        setBool(kKTAgentKey_enable_cloud_connections, row.cloud);
        setBool(kKTAgentKey_enable_direct_connections, row.direct);
        update(kKTAgentStateConnected);
        EXPECT_EQ(view("m_enableCloudConnectionsSwitch")->isEnabled(), row.cloudEnabled);
        EXPECT_EQ(view("m_enableDirectConnectionsSwitch")->isEnabled(), row.directEnabled);
    }
    // The last row left both switches enabled, so the missing service alone accounts for their
    // being disabled here.
    update(kKTAgentStateNoService);
    EXPECT_FALSE(view("m_enableCloudConnectionsSwitch")->isEnabled());
    EXPECT_FALSE(view("m_enableDirectConnectionsSwitch")->isEnabled());
}

// The five access switches need remote control or file transfer to be on, while locking the screen
// on disconnect needs remote control itself.
TEST_F(KTASettingsEditorTest, AccessSwitchesFollowRemoteControlAndFileTransfer)
{
    // The screen lock switch is left out of this list because it follows a different rule and is
    // checked separately.
    const char* access[] = { "m_allowTrustedWithoutAuthSwitch", "m_allowNontrustedToAskPermissionSwitch",
        "m_forceSingleSessionSwitch", "m_allowAdminToConnectToAnySessionSwitch", "m_allowSessionCreationSwitch" };
    struct Case {
        bool rc;
        bool ft;
        KTAgentState state;
        bool accessEnabled;
        bool lockEnabled;
    };
    // The second row separates the two rules: file transfer alone enables the access switches but
    // not the screen lock one. The last two rows show that a lost hub connection disables nothing
    // here, whereas a missing service disables everything whatever the settings say.
    const Case cases[] = {
        { false, false, kKTAgentStateConnected, false, false },
        { false, true, kKTAgentStateConnected, true, false },
        { true, false, kKTAgentStateConnected, true, true },
        { true, true, kKTAgentStateDisconnected, true, true },
        { true, true, kKTAgentStateNoService, false, false },
    };
    open();
    for (const Case& row : cases) {
        SCOPED_TRACE(std::to_string(row.rc) + std::to_string(row.ft) + " " + std::to_string(int(row.state)));
        setBool(kKTAgentSettingKTP2, row.rc);
        setBool(kKTAgentSettingKTPFT, row.ft);
        // The new settings reach the controls with this update; the window stays open across the
        // rows.
        update(row.state);
        for (const char* outlet : access)
            EXPECT_EQ(view(outlet)->isEnabled(), row.accessEnabled) << outlet;
        EXPECT_EQ(view("m_lockScreenOnDisconnectSwitch")->isEnabled(), row.lockEnabled);
    }
}

// Opens without the service, then lets it come back in the same window, so both the first drawing
// and the later refresh are covered.
TEST_F(KTASettingsEditorTest, WithoutTheServiceNothingCanBeChanged)
{
    // Must come before open(), or the window would first be drawn in another state.
    agent->setState(kKTAgentStateNoService, false);
    open();
    for (const SwitchCase& row : switchCases())
        EXPECT_FALSE(view(row.outlet)->isEnabled()) << row.outlet;
    EXPECT_FALSE(view("m_autoCheckForUpdatesSwitch")->isEnabled());
    for (const char* radio : { "m_settingsPasswordNoneButton", "m_settingsPasswordAdminButton",
             "m_settingsPasswordMasterPwdButton", "m_changeMasterPasswordButton" })
        EXPECT_FALSE(view(radio)->isEnabled()) << radio;
    // A label has no enabled look of its own to test here, so its text colour stands for it.
    EXPECT_EQ(view<NSTextField>("m_settingsPasswordTypeLabel")->textColor(), NSColor::disabledControlTextColor());
    update(kKTAgentStateConnected);
    EXPECT_EQ(view<NSTextField>("m_settingsPasswordTypeLabel")->textColor(), NSColor::controlTextColor());
    EXPECT_TRUE(view("m_settingsPasswordAdminButton")->isEnabled());
}

// Follows the gateway label through three sources of settings: the starting ones, a custom
// address, and settings holding no gateway.
TEST_F(KTASettingsEditorTest, GatewayLabelNamesTheCloudOrACustomGateway)
{
    open();
    EXPECT_EQ(view<NSTextField>("m_gsCurrentLabel")->stringValue(), "Kantoro Cloud");
    set(kKTAgentSettingGSURL1New, str("https://gateway.example.test/"));
    update(kKTAgentStateConnected);
    EXPECT_EQ(view<NSTextField>("m_gsCurrentLabel")->stringValue(), "Custom");
    // Neither the props nor the defaults hold a gateway.
    agent->setSettings(newObject<KTAgentSettings>(nullptr));
    // The settings object was replaced as a whole, so the custom address set above is gone along
    // with the defaults.
    update(kKTAgentStateConnected);
    EXPECT_EQ(view<NSTextField>("m_gsCurrentLabel")->stringValue(), "xxxxxx");
}

// Nothing is sent when the button is clicked; the request depends on the answer given in the
// sheet.
TEST_F(KTASettingsEditorTest, RegenerateAsksFirst)
{
    open();
    // Cancel goes first and must send nothing; the second round confirms, and also shows that a
    // cancelled sheet can be opened again.
    for (const char* button : { "button1", "button0" }) {
        agent->clearCalls();
        ASSERT_TRUE(view("m_machineIDRegenButton")->click());
        // The alert is a sheet, so the click above returns while it is still up and the answer is
        // a click of its own.
        NSWindow* alert = window()->attachedSheet();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->outlet<NSTextField>("messageText")->stringValue(), "New Computer ID");
        EXPECT_EQ(alert->outlet<NSButton>("button0")->title(), "Regenerate");
        EXPECT_EQ(alert->outlet<NSButton>("button1")->title(), "Cancel");
        ASSERT_TRUE(alert->outlet<NSButton>(button)->click());
        // button1 gives no call and button0 exactly one, so a doubled request would fail as well.
        EXPECT_EQ(agent->callsNamed("changeComputerID").size(), std::string(button) == "button0" ? 1u : 0u);
        EXPECT_EQ(window()->attachedSheet(), nullptr);
    }
}

// Checks everything a pane switch touches: the container's single subview, its constraints, the
// window's frame, the key view loop and the proxy status text.
TEST_F(KTASettingsEditorTest, PanesSwapUnderAFixedTopEdge)
{
    open();
    NSView* container = window()->viewWithIdentifier("m_containerView");
    NSTextField* status = view<NSTextField>("m_proxyCheckStatusLabel");
    struct Case {
        long tag;
        const char* pane;
        double multiplier;
    };
    // Network comes twice, the second time after General, so a pane that has been taken out and
    // put back is checked too. Constraints left behind from an earlier pane would show up in the
    // exact comparison below.
    const Case cases[] = { { 1, "m_securityPane", 0.8 }, { 2, "m_networkPane", 1.0 }, { 0, "m_generalPane", 1.0 },
        { 2, "m_networkPane", 1.0 } };
    // Read after opening, so that loops computed while the window was set up do not count.
    int loops = window()->keyViewLoopCount();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.pane);
        // Put back for each row as a marker: a switch to Network must clear it, and a switch to
        // another pane must leave it.
        status->setStringValue("Proxy settings valid");
        NSRect before = window()->frame();
        ASSERT_TRUE(showPane(row.tag));
        NSView* pane = window()->viewWithIdentifier(row.pane);
        ASSERT_EQ(container->subviews().size(), 1u);
        EXPECT_EQ(container->subviews()[0].get(), pane);
        NSRect after = window()->frame();
        // The window's origin is at its bottom left, so a fixed top means the origin has to move
        // with the height: a pane 50 higher must lower origin.y by 50.
        EXPECT_EQ(NSMaxY(after), NSMaxY(before));
        EXPECT_EQ(after.origin.x, before.origin.x);
        EXPECT_EQ(NSHeight(after), NSHeight(pane->frame()) + NSWindow::kTitleBarHeight);
        EXPECT_EQ(NSWidth(after), NSWidth(pane->frame()));
        std::vector<std::string> formats;
        const NSLayoutConstraint* centre = nullptr;
        // Sorts the constraints into those made from a visual format and the centring one, which
        // has no format string and is known by its first attribute.
        for (const std::shared_ptr<NSLayoutConstraint>& constraint : container->constraints()) {
            if (!constraint->visualFormat().empty())
                formats.push_back(constraint->visualFormat());
            else if (constraint->firstAttribute() == NSLayoutConstraint::kCenterX)
                centre = constraint.get();
        }
        // Compares the whole list, in order, so a duplicate fails as surely as a missing entry.
        EXPECT_EQ(formats, (std::vector<std::string> { "H:|-(>=0)-[view]-(>=0)-|", "V:|-0-[view]-0-|" }));
        ASSERT_TRUE(centre);
        EXPECT_EQ(centre->firstItem(), pane);
        EXPECT_EQ(centre->secondItem(), container);
        // The multiplier applies to the container's centre: in a container 500 wide, 0.8 asks for
        // a pane centred at 200 instead of 250.
        EXPECT_EQ(centre->multiplier(), row.multiplier);
        EXPECT_EQ(centre->constant(), 0);
        EXPECT_EQ(status->stringValue(), row.tag == 2 ? "" : "Proxy settings valid");
        // Advances the expected count by one per row, so the loop must be recomputed exactly once
        // for each switch.
        EXPECT_EQ(window()->keyViewLoopCount(), ++loops);
    }
}

// Goes through the radios from type "none", where no password is asked for: first a choice that is
// cancelled, then one that takes effect.
TEST_F(KTASettingsEditorTest, LockRadiosChangeTheTypeAndCancelRestoresThem)
{
    open();
    ASSERT_TRUE(showPane(1));
    EXPECT_EQ(view("m_settingsPasswordNoneButton")->state(), NSButton::kOnState);
    // There is no custom password to change while the type is "none".
    EXPECT_FALSE(view("m_changeMasterPasswordButton")->isEnabled());

    // Custom password, then Cancel on its sheet: None again, nothing sent.
    ASSERT_TRUE(view("m_settingsPasswordMasterPwdButton")->click());
    NSWindow* sheet = window()->attachedSheet();
    ASSERT_TRUE(sheet);
    // The sheet's editor exists while the sheet is up and must be gone after Cancel, which the
    // null check below confirms.
    ASSERT_TRUE(editor->masterPasswordEditor());
    ASSERT_TRUE(sheet->outlet<NSButton>("m_cancelButton")->click());
    EXPECT_EQ(window()->attachedSheet(), nullptr);
    EXPECT_EQ(editor->masterPasswordEditor(), nullptr);
    EXPECT_EQ(view("m_settingsPasswordNoneButton")->state(), NSButton::kOnState);
    EXPECT_EQ(view("m_settingsPasswordMasterPwdButton")->state(), NSButton::kOffState);
    EXPECT_TRUE(agent->callsNamed("setSettings").empty());

    // Administrator password: stored and sent, the lock engaged again.
    ASSERT_TRUE(view("m_settingsPasswordAdminButton")->click());
    // This choice needs no sheet, so the settings have already been sent when the click returns.
    VSmartPtr<VDictionary> props = sent();
    ASSERT_TRUE(props);
    EXPECT_EQ(utf8(props->objectForKeyAsString(kKTAgentKey_settings_password_type).get()), "admin");
    EXPECT_TRUE(lock->isLocked());
}

// With a custom password stored and the lock engaged, both changing the type and changing the
// password lead to a prompt first. Two attempts with a wrong password must leave everything as it
// was, and a third with the right one goes through.
TEST_F(KTASettingsEditorTest, ALockedPasswordMustBeGivenBeforeTheTypeChanges)
{
    std::string typed = "wrong";
    int prompts = 0;
    // The prompt is modal, so it has to be answered from inside its own run; this responder types
    // whatever `typed` holds at that moment.
    NSApplication::sharedApplication()->setModalResponderForTesting([&](NSWindow* prompt) {
        // Modal windows without this field are left alone and not counted.
        if (NSSecureTextField* field = prompt->outlet<NSSecureTextField>("m_passwordField")) {
            ++prompts;
            field->typeText(typed);
            prompt->outlet<NSButton>("m_okButton")->click();
            // A wrong password leaves the prompt up, and Cancel then ends its modal run. After the
            // right one it is no longer the modal, visible window, so there is nothing to cancel.
            if (NSApplication::sharedApplication()->modalWindow() == prompt && prompt->isVisible())
                prompt->outlet<NSButton>("m_cancelButton")->click();
        }
    });
    VSmartPtr<KTAgentSettings> settings = agent->settings();
    settings->setValueForKey(str("password"), kKTAgentKey_settings_password_type);
    // The settings keep a hash, not the password, and the controller's own function makes it, so
    // the comparison at the prompt uses the same form.
    settings->setValueForKey(KTASettingsAuthController::passwordHash(str("secret").get()),
        kKTAgentKey_settings_password_hash);
    agent->setSettings(settings);
    // Storing the settings was part of the set-up; clearing here lets the checks below demand that
    // no setSettings call exists.
    agent->clearCalls();
    lock->setLocked(true);
    open();
    ASSERT_TRUE(showPane(1));
    EXPECT_EQ(view("m_settingsPasswordMasterPwdButton")->state(), NSButton::kOnState);
    EXPECT_TRUE(view("m_changeMasterPasswordButton")->isEnabled());

    ASSERT_TRUE(view("m_settingsPasswordNoneButton")->click());
    // One prompt, refused: nothing is sent, and the radios go back from None to Custom password.
    EXPECT_EQ(prompts, 1);
    EXPECT_TRUE(agent->callsNamed("setSettings").empty());
    EXPECT_EQ(view("m_settingsPasswordMasterPwdButton")->state(), NSButton::kOnState);
    EXPECT_EQ(view("m_settingsPasswordNoneButton")->state(), NSButton::kOffState);
    // The change button asks too, and after a refusal its sheet must not open.
    ASSERT_TRUE(view("m_changeMasterPasswordButton")->click());
    EXPECT_EQ(prompts, 2);
    EXPECT_EQ(window()->attachedSheet(), nullptr);

    typed = "secret";
    // The same click as the first attempt, now with the right password, must send the type.
    ASSERT_TRUE(view("m_settingsPasswordNoneButton")->click());
    EXPECT_EQ(prompts, 3);
    VSmartPtr<VDictionary> props = sent();
    ASSERT_TRUE(props);
    EXPECT_EQ(utf8(props->objectForKeyAsString(kKTAgentKey_settings_password_type).get()), "none");
    // The responder refers to local variables of this test, so it is taken off before they go out
    // of scope.
    NSApplication::sharedApplication()->setModalResponderForTesting(nullptr);
}

// The second close acts on a window already closed, while the editor still exists, and must not be
// reported again.
TEST_F(KTASettingsEditorTest, ClosingTellsTheDelegateOnce)
{
    open();
    window()->close();
    EXPECT_EQ(closing.closes, 1);
    window()->close();
    EXPECT_EQ(closing.closes, 1);
}

namespace {

// Leads an RPC client to a Unix socket at a path chosen by the test.
class FixedEndpoint : public KTAgentDaemonEndpoint {
    V_OBJECT(FixedEndpoint, KTAgentDaemonEndpoint)
public:
    explicit FixedEndpoint(const std::string& path) : m_path(path) { }
    // Makes a new endpoint object for each call, from the same path.
    VSmartPtr<VSocketEndpoint> endpoint() override
    {
        return VSocketEndpoint::createUnix(VString::stringWithUTF8String(m_path.c_str()));
    }

private:
    std::string m_path;
};

// python3 reads the service's log of received messages: each settings copy
// must carry the keys and plist types expected of it (json keeps bool apart
// from int), and the computer ID request must come after them.
const char kSettingsCheck[] = R"(
import json, sys
log, expected = sys.argv[1], json.loads(sys.argv[2])
got = [json.loads(line[5:]) for line in open(log) if line.startswith("recv ")]
names = [m["msg"] for m in got if m["msg"] in ("kKTAgentRPCMessageSetSettings", "changeComputerID")]
if names != ["kKTAgentRPCMessageSetSettings"] * len(expected) + ["changeComputerID"]:
    sys.exit("messages %r" % names)
settings = [m["kKTAgentRPCMessageSetSettingsParamSettings"] for m in got if m["msg"] == "kKTAgentRPCMessageSetSettings"]
for props, want in zip(settings, expected):
    for key, value in want.items():
        if value is None:
            if key in props:
                sys.exit("%s present: %r" % (key, props[key]))
        elif key not in props or props[key] != value or type(props[key]) is not type(value):
            sys.exit("%s: %r, not %r" % (key, props.get(key), value))
print("ok")
)";

}

// The window drives a real RPC client; the python3 stand-in service records
// what reaches it.
TEST_F(KTASettingsEditorTest, ThePythonServiceReadsWhatTheSwitchesSend)
{
    // The socket and the log lie under the test's own settings root.
    std::string socketPath = VHostSettings::root() + "/settings.sock";
    std::string log = VHostSettings::root() + "/settings.log";
    std::string messages = R"([{"msg": "updateState", "isRunning": true, "connectionState": 2, )"
                           R"("machineName": "Alice's Mac", "agentSettings": {"settings_password_type": "none", )"
                           R"("kKTAgentSettingAutoUpdate": true, "enable_direct_connections": true}}])";
    VTestChildProcess service({ testPython(), KT_RPC_SERVICE_SCRIPT, socketPath, messages, "30" }, {}, log);
    // Waits for the service to report that it is listening; a client started earlier could find no
    // socket to connect to.
    ASSERT_TRUE(waitUntil([&] { return service.output().find("listening") != std::string::npos; }, 30.0));
    VSmartPtr<KTAgentRPCClient> client = newObject<KTAgentRPCClient>(newObject<FixedEndpoint>(socketPath),
        str("unix:///tmp/agent_gui.sock"), false, str("task"), defaults, nullptr);
    client->startSession();
    // The 2 comes from the connectionState in the service's first message, so reaching it shows
    // that this message, which also carries the settings, has been taken in.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return client->connectionState() == 2; }, 30.0)) << service.output();
    {
        // Lives in its own block so that the window is destroyed while the client is still
        // running.
        KTASettingsEditor settings(client.get(), &closing);
        NSWindow* window = settings.window();
        ASSERT_TRUE(window);
        window->makeKeyAndOrderFront();
        // Each of the four switch clicks from here on must produce one settings message, in the
        // order of the expected list below.
        ASSERT_TRUE(window->outlet<NSButton>("m_menubarIconSwitch")->click());
        // Also changes the install setting, so its message is checked for two keys.
        ASSERT_TRUE(window->outlet<NSButton>("m_autoCheckForUpdatesSwitch")->click());
        ASSERT_TRUE(window->toolbar()->clickItemWithTag(KTASettingsEditor::kSecurityTag));
        ASSERT_TRUE(window->outlet<NSButton>("m_forceSingleSessionSwitch")->click());
        ASSERT_TRUE(window->toolbar()->clickItemWithTag(KTASettingsEditor::kNetworkTag));
        // This switch can be turned off because the service's settings have direct connections on.
        ASSERT_TRUE(window->outlet<NSButton>("m_enableCloudConnectionsSwitch")->click());
        ASSERT_TRUE(window->toolbar()->clickItemWithTag(KTASettingsEditor::kGeneralTag));
        // Comes last because the check script requires the computer ID request after all the
        // settings messages.
        ASSERT_TRUE(window->outlet<NSButton>("m_machineIDRegenButton")->click());
        ASSERT_TRUE(window->attachedSheet());
        ASSERT_TRUE(window->attachedSheet()->outlet<NSButton>("button0")->click());
    }
    // Waits for the last message sent before stopping the session, so that the log is complete
    // when it is read.
    ASSERT_TRUE(pumpMainThreadUntil(
        [&] { return service.output().find("\"msg\": \"changeComputerID\"") != std::string::npos; }, 30.0))
        << service.output();
    client->stopSession();
    int status = -1;
    // The service is expected to end by itself, with status 0, once the session is over.
    ASSERT_TRUE(service.waitForExit(30.0, &status));
    EXPECT_EQ(status, 0) << service.output();

    // One object per settings message, naming just the keys to compare; other keys in a message
    // are ignored. The last one also asserts that direct connections stay on when cloud ones go
    // off.
    std::string expected = R"([{"hide_tray_icon_if_not_controlled": true}, )"
                           R"({"check_for_updates_automatically": false, "kKTAgentSettingAutoUpdate": false}, )"
                           R"({"force_single_zira_session": true}, )"
                           R"({"enable_cloud_connections": false, "enable_direct_connections": true}])";
    std::string verdict;
    // The script gets the log and the expected list as arguments. On a mismatch it exits with a
    // message and a status other than 0; otherwise it prints ok.
    EXPECT_EQ(runTestCommand({ testPython(), "-c", kSettingsCheck, log, expected }, &verdict), 0)
        << verdict << service.output();
    EXPECT_EQ(verdict, "ok\n");
}

// The button opens the dialog through the application's delegate, so the test installs one of its
// own.
TEST_F(KTASettingsEditorTest, ShowAsksTheApplicationForThePermissionsDialog)
{
    // Made with new and released by hand at the end; the application is told to forget it before
    // that.
    KTAAppDelegate* delegate = new KTAAppDelegate;
    NSApplication::sharedApplication()->setDelegate(delegate);
    delegate->attachForTesting(agent, defaults);
    open();
    // The dialog does not exist until it is asked for, so its presence below is due to the click.
    EXPECT_EQ(delegate->permissionsDialog(), nullptr);
    ASSERT_TRUE(view("m_systemPermissionsButton")->click());
    ASSERT_TRUE(delegate->permissionsDialog());
    ASSERT_TRUE(delegate->permissionsDialog()->window());
    EXPECT_TRUE(delegate->permissionsDialog()->window()->isVisible());
    // The editor goes first and queued work is run while the delegate is still installed; after
    // that the delegate can be detached and released.
    editor.reset();
    pumpMainThreadFor(0);
    NSApplication::sharedApplication()->setDelegate(nullptr);
    delegate->release();
}

// Covers the custom password sheet twice: accepted from type "none", then opened again through
// Change and cancelled.
TEST_F(KTASettingsEditorTest, TheCustomPasswordSheetSetsTheTypeAndChangeKeepsTheRadios)
{
    open();
    ASSERT_TRUE(showPane(1));
    ASSERT_TRUE(view("m_settingsPasswordMasterPwdButton")->click());
    NSWindow* sheet = window()->attachedSheet();
    ASSERT_TRUE(sheet);
    // Both fields get the same text, as OK has to accept the pair for the sheet to close.
    ASSERT_TRUE(sheet->outlet<NSSecureTextField>("m_newPassword1Field")->typeText("Tr0ub4dor&3-horse-staple"));
    ASSERT_TRUE(sheet->outlet<NSSecureTextField>("m_newPassword2Field")->typeText("Tr0ub4dor&3-horse-staple"));
    ASSERT_TRUE(sheet->outlet<NSButton>("m_okButton")->click());
    EXPECT_EQ(window()->attachedSheet(), nullptr);
    EXPECT_EQ(editor->masterPasswordEditor(), nullptr);
    VSmartPtr<VDictionary> props = sent();
    ASSERT_TRUE(props);
    EXPECT_EQ(utf8(props->objectForKeyAsString(kKTAgentKey_settings_password_type).get()), "password");
    // Brings the window up to date with the stored type, which is also what enables the change
    // button.
    update(kKTAgentStateConnected);
    EXPECT_EQ(view("m_settingsPasswordMasterPwdButton")->state(), NSButton::kOnState);
    ASSERT_TRUE(view("m_changeMasterPasswordButton")->isEnabled());

    // Change, within the open period of the lock, then Cancel: the radios
    // stay as they are.
    lock->setLocked(false);
    agent->clearCalls();
    // With the lock open the sheet comes up directly, without a password prompt in front of it.
    ASSERT_TRUE(view("m_changeMasterPasswordButton")->click());
    sheet = window()->attachedSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(sheet->outlet<NSButton>("m_cancelButton")->click());
    EXPECT_EQ(editor->masterPasswordEditor(), nullptr);
    // Cancelling Change keeps Custom password selected, unlike cancelling the first choice of it,
    // which goes back to None.
    EXPECT_EQ(view("m_settingsPasswordMasterPwdButton")->state(), NSButton::kOnState);
    EXPECT_TRUE(agent->callsNamed("setSettings").empty());
}

// The gateway editor exists as long as its sheet does; the test ends it by Cancel and then by
// destroying the window's editor.
TEST_F(KTASettingsEditorTest, ChangeOpensTheGatewaySheetWhichGoesWhenItEnds)
{
    open();
    ASSERT_TRUE(showPane(2));
    ASSERT_TRUE(view("m_gsSetButton")->click());
    NSWindow* sheet = window()->attachedSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(editor->gsEditor());
    EXPECT_EQ(sheet->outlet<NSTextField>("m_titleLabel")->stringValue(), "Kantoro Gateway");
    // A second click while the sheet is up opens nothing more.
    ASSERT_TRUE(view("m_gsSetButton")->click());
    // The same window pointer shows that the first sheet is still the one attached.
    EXPECT_EQ(window()->attachedSheet(), sheet);
    ASSERT_TRUE(sheet->outlet<NSButton>("m_cancelButton")->click());
    EXPECT_EQ(window()->attachedSheet(), nullptr);
    EXPECT_EQ(editor->gsEditor(), nullptr);
    EXPECT_TRUE(agent->callsNamed("setSettings").empty());

    // The window going while the sheet is up ends the sheet first.
    ASSERT_TRUE(view("m_gsSetButton")->click());
    ASSERT_TRUE(window()->attachedSheet());
    // Destroys the settings editor with the gateway sheet still attached.
    editor.reset();
    // Gives work queued by that a chance to run while the rest of the fixture is still in place.
    pumpMainThreadFor(0.05);
}

namespace {

// The settings window drawn on a display of the test's own.
class KTASettingsEditorDrawnTest : public KTADrawnTest<KTASettingsEditorTest> {
protected:
    // Runs the outside driver on the window while the display's loop runs;
    // answers what it printed.
    std::string drive(const std::vector<std::string>& steps, const std::string& log)
    {
        // The driver finds the window by its title, so this must match the title the window sets.
        return driveWindow("Preferences", steps, log);
    }
};

}

// Each pane as a person meets it from the toolbar (the Security pane centred
// off the middle, the later ones taller than the window they were first
// shown in): the window's content is the pane, as high as the nib made it,
// under the title bar; every control inside the window (which grows to the
// pane, never cuts it), no two overlapping, every text whole, and each label
// on its row, its middle level with its control's as the accessibility
// client reads them.
TEST_F(KTASettingsEditorDrawnTest, EachPaneLiesWholeInsideItsWindow)
{
    std::string artifacts = KT_TEST_ARTIFACTS;
    // The result is not looked at, since the directory may be there from an earlier run.
    mkdir(artifacts.c_str(), 0755);
    // Fixes the appearance, so the pictures do not depend on the settings of the machine.
    VHostSettings::setAppearanceForTesting("light");
    open();
    using Row = std::pair<const char*, const char*>;
    struct Case {
        long tag;
        const char* pane;
        const char* shot;
        // Each label and the control of its row.
        std::vector<Row> rows;
    } cases[] = { { KTASettingsEditor::kGeneralTag, "m_generalPane", "settings-general",
                      { { "m_menubarIconLabel", "m_menubarIconSwitch" },
                          { "m_updatesLabel", "m_autoCheckForUpdatesSwitch" },
                          { "m_computerIDLabel", "m_machineIDRegenButton" },
                          { "m_systemPermissionsLabel", "m_systemPermissionsButton" },
                          { "m_connInformerLabel", "m_connInformerSwitch" } } },
        { KTASettingsEditor::kSecurityTag, "m_securityPane", "settings-security",
            { { "m_settingsPasswordTypeLabel", "m_settingsPasswordNoneButton" },
                { "m_ziraLabel", "m_allowTrustedWithoutAuthSwitch" } } },
        { KTASettingsEditor::kNetworkTag, "m_networkPane", "settings-network",
            { { "m_connectionsLabel", "m_enableCloudConnectionsSwitch" }, { "m_proxyTypeLabel", "m_systemProxyButton" },
                { "m_proxyAddressLabel", "m_proxyAddressField" }, { "m_proxyPasswordLabel", "m_proxyPasswordField" },
                { "m_gsLabel", "m_gsCurrentLabel" } } } };
    // The panes' heights as the nib made them, before any was drawn.
    std::map<std::string, double> nibHeights;
    // Done in a loop of its own, because showing a pane lays it out, and a height read after that
    // could no longer serve as the reference.
    for (const Case& row : cases) {
        NSView* pane = window()->viewWithIdentifier(row.pane);
        ASSERT_TRUE(pane);
        nibHeights[row.pane] = NSHeight(pane->frame());
    }
    for (const Case& row : cases) {
        SCOPED_TRACE(row.pane);
        ASSERT_TRUE(showPane(row.tag));
        NSView* pane = window()->viewWithIdentifier(row.pane);
        // Laid out and settled: the window's and the pane's frames stay as
        // they are for a run of passes of the display loop.
        NSRect last = NSMakeRect(-1, -1, -1, -1);
        // Number of passes in a row that brought no change and no layout fault.
        int unchanged = 0;
        // The rectangle is just a holder for four numbers, the window's width and height and the
        // pane's. The starting value of -1 matches no real size, so the first pass cannot count as
        // unchanged.
        settle([&] {
            NSRect now = NSMakeRect(NSWidth(window()->frame()), NSHeight(window()->frame()), NSWidth(pane->frame()),
                NSHeight(pane->frame()));
            bool whole = bridge->layoutFaults(*window()).empty();
            // One change or one fault starts the count again at 0, so it takes 21 good passes in a
            // row to finish.
            unchanged = NSEqualRects(now, last) && whole ? unchanged + 1 : 0;
            last = now;
            return unchanged > 20;
        });
        EXPECT_EQ(bridge->layoutFaults(*window()), std::vector<std::string> {});
        // The pane keeps its height, and the window gives way: a pane 300 high needs content 300
        // high and a frame of 300 plus the title bar.
        EXPECT_EQ(NSHeight(pane->frame()), nibHeights[row.pane]);
        EXPECT_EQ(NSHeight(window()->contentView()->frame()), nibHeights[row.pane]);
        EXPECT_EQ(NSHeight(window()->frame()), nibHeights[row.pane] + NSWindow::kTitleBarHeight);
        // One run of the driver does all three steps: it checks the layout, lists the controls'
        // extents for the comparison below, and saves a picture.
        std::string output = drive({ "check", "dump", "shot:" + artifacts + "/" + row.shot + ".png" }, row.shot);
        EXPECT_NE(output.find("layout ok\n"), std::string::npos) << output;
        EXPECT_NE(output.find("shot "), std::string::npos) << output;
        // Each control's middle from the top of the window, as drawn.
        std::map<std::string, double> middles;
        // The groups are the control's name, x, y, width and height; x and y may be negative. The
        // middle is y plus half the height: extents of (10, 40, 80, 20) give 40 + 10 = 50.
        static const std::regex dumped(R"(description='(\w+)' extents=\((-?\d+), (-?\d+), (\d+), (\d+)\))");
        for (auto match = std::sregex_iterator(output.begin(), output.end(), dumped); match != std::sregex_iterator();
             ++match)
            middles[(*match)[1]] = std::stod((*match)[3]) + std::stod((*match)[5]) / 2;
        for (const Row& labelled : row.rows) {
            SCOPED_TRACE(labelled.first);
            // Both names must have been found first, because indexing the map with a missing one
            // would add it as 0, and two missing controls would then seem level.
            ASSERT_TRUE(middles.count(labelled.first) && middles.count(labelled.second)) << output;
            // Allows 3 either way, as a label and its control can differ in height and rounding:
            // middles of 50 and 52.5 pass, 50 and 54 do not.
            EXPECT_NEAR(middles[labelled.first], middles[labelled.second], 3) << labelled.second;
        }
    }
}
