/*
 * Drives the application's main window through a recording agent and compares what the window
 * shows with tables of expected texts, colours, constraints and drawing operations. The fixture's
 * SetUp() builds an application delegate around the agent. A test then writes settings with set()
 * or setBool(), calls update() to put the agent in a state and fire its signal, and reads the
 * labels and buttons back by their outlet names. Changed settings are looked for in the window
 * only after such an update. The application, status bar, session table, appearance and text
 * measurer are shared by the whole process, so SetUp() brings them to a known start and TearDown()
 * resets most of them. The drawn tests at the end reuse the same fixture on a real display loop.
 */
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "app/KTAAppDelegate.h"
#include "app/KTAConnectionsInformer.h"
#include "app/KTAMainWindowContentView.h"
#include "app/KTAMainWindowController.h"
#include "app/KTAMenubarItemController.h"
#include "app/test/KTADrawnTestSupport.h"
#include "app/widgets/KTAColor.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketEndpoint.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSImage.h"
#include "host/AppKit/NSImageView.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSStatusBar.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostAlert.h"
#include "host/AppKit/VHostWindowBridge.h"
#include "host/AppKit/fake/VHostTextMeasurerFake.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/CoreLocation/VHostLocation.h"
#include "host/base/VHostSettings.h"
#include "testing/agent/VTestRecordingAgent.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestDesktopSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <string>
#include <vector>

namespace {

VSmartPtr<VString> str(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

// Builds the list in the order given and keeps duplicates. An empty input gives an empty array,
// which is not the same as the null that the trusted-users test passes for "no list".
VSmartPtr<VArray> strings(const std::vector<std::string>& values)
{
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    for (const std::string& value : values)
        array->addObject(str(value));
    return array;
}

// The long name repeats the short one and the session counts as on console, so sessions made here
// differ only in ID, name and uid.
VHostCGSessionInfo session(int32_t id, const char* name, int32_t uid)
{
    VHostCGSessionInfo info;
    info.sessionID = id;
    info.userName = name;
    info.uid = uid;
    info.longUserName = name;
    info.onConsole = true;
    return info;
}

// The colour expected on greyed pieces of text. A piece in the normal colour carries no colour at
// all, which the tests see as an empty optional.
NSColor disabled() { return NSColor::disabledControlTextColor(); }

}

// Owns the delegate and the agent for one test. The accessors go through the delegate on each call
// and cache nothing, so they stay right when a test replaces the delegate.
class KTAMainWindowTest : public testing::Test {
protected:
    // A failure that ends the application releases the class registry, as
    // the program does at its end: the fixture holds one more count of it,
    // given back unless the test used it up, so that the tests after find the
    // registry whole.
    struct KeptClassRegistry {
        // Keeps the live count as it stood just after this extra retain, for the destructor to
        // compare with. The struct is the fixture's first member, so it is destroyed last, after
        // the agent, the defaults and the other members have let go of their objects.
        uint64_t count = VClassFactory::retainSharedFactory();
        ~KeptClassRegistry()
        {
            // An unchanged count means the extra retain is still there to give back. Any other
            // count means a terminating failure took it, and a second release would take a count
            // that belongs to someone else.
            if (VClassFactory::sharedFactoryLiveCount() == count)
                VClassFactory::releaseSharedFactory();
        }
    } keptRegistry;

    // The application is reset before anything is attached to it, and the settings are complete
    // before the delegate is given the agent, so the delegate never meets a half-prepared agent.
    void SetUp() override
    {
        app = NSApplication::sharedApplication();
        app->resetForTesting();
        app->setLocalizedNameForTesting("KantoroAgent");
        VHostSettings::setAppearanceForTesting("light");
        NSStatusBar::systemStatusBar()->removeAllItemsForTesting();
        if (!NSNib::instantiate(KTChatWindowController::kNibName))
            (void)NSNib::registerNib(
                KTChatWindowController::kNibName, [] { return NSWindow::create(NSMakeRect(0, 0, 400, 300)); });
        // Two sessions are on record and the next line makes 257 the current one. The informer
        // test depends on this number: its remote client names the session as "cgssid_257".
        ASSERT_TRUE(VHostCGSessionTable::write({ session(256, "root", 0), session(257, "alice", 501) }));
        VHostSettings::setSessionIDForTesting("257");
        // With the fake measurer text widths do not depend on installed fonts, which is what lets
        // the tests below compute by hand which names and addresses fit.
        measurer = VHostTextMeasurerFake::install();

        defaults = newObject<KTAgentDefaultsAgent>();
        agent = newObject<VTestRecordingAgent>();
        VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(defaults);
        // The help button test relies on this URL: it expects the button to be enabled before it
        // changes the setting.
        settings->setValueForKey(VSTR("https://help.example/"), kKTAgentKey_help_url);
        agent->setSettings(settings);
        agent->setIdentity(VSTR("123456789"), VSTR("Alice's Mac"));
        agent->clearCalls();
        // A raw pointer holding one count, which TearDown() gives back with release(). A test that
        // releases the delegate early must put another in its place.
        delegate = new KTAAppDelegate;
        app->setDelegate(delegate);
        delegate->attachForTesting(agent, defaults);
        // Alerts are answered here with 0 instead of waiting for a person. The lambda captures the
        // fixture, so TearDown() has to remove it before the fixture goes away.
        VHostAlertPanel::setResponderForTesting([this](VHostAlert& alert) {
            alerts.push_back(alert.messageText + " / " + alert.informativeText);
            // Runs while the alert is still being answered, so a test can make things happen
            // during an open alert. The text is already in the list by then.
            if (onAlert)
                onAlert();
            return 0;
        });
    }

    void TearDown() override
    {
        // The application lets go of the delegate before the delegate is released, so it is not
        // left pointing at a destroyed object.
        app->setDelegate(nullptr);
        delegate->release();
        VHostAlertPanel::setResponderForTesting(nullptr);
        VHostTextMeasurerFake::uninstall();
        VHostSettings::setSessionIDForTesting("");
        VHostSettings::setAppearanceForTesting("light");
        NSStatusBar::systemStatusBar()->removeAllItemsForTesting();
        app->resetForTesting();
    }

    KTAMainWindowController* controller() const { return delegate->mainController(); }
    NSWindow* window() const { return controller()->window(); }
    NSTextField* field(const char* name) const { return window()->outlet<NSTextField>(name); }
    NSButton* button(const char* name) const { return window()->outlet<NSButton>(name); }
    std::string text(const char* name) const { return field(name)->stringValue(); }

    // Takes the agent's settings, changes one key and hands them back. A null value is how the
    // tests make a setting absent. Nothing here fires a signal, so update() has to follow before
    // the window is checked.
    void set(const VSmartPtr<VString>& key, const VSmartPtr<VObject>& value)
    {
        VSmartPtr<KTAgentSettings> settings = agent->settings();
        settings->setValueForKey(value, key);
        agent->setSettings(settings);
    }
    void setBool(const VSmartPtr<VString>& key, bool on) { set(key, VNumber::numberWithBool(on)); }

    // Sets the state first, then asks for the window, and fires last. The handlers therefore find
    // both the new state and an existing window, even on the first update of a test.
    void update(KTAgentState state)
    {
        agent->setState(state, true);
        (void)window();
        agent->fireStateUpdated();
    }

    // The shared application object, not owned by the fixture.
    NSApplication* app = nullptr;
    KTAAppDelegate* delegate = nullptr;
    VSmartPtr<VTestRecordingAgent> agent;
    VSmartPtr<MKTAgentDefaults> defaults;
    std::shared_ptr<VHostTextMeasurerFake> measurer;
    // One entry per alert in order of appearance, as "message / informative text". The list is not
    // emptied between steps unless the test does so.
    std::vector<std::string> alerts;
    // Optional hook called from inside the alert responder; empty by default.
    std::function<void()> onAlert;
};

// One row for each agent state with everything the window shows in it. The access code and the
// direct connections are set beforehand, so the differences between rows come from the state
// alone. Only state 2 enables the buttons for name, users, permissions and cloud services, while
// state 12 still shows the access code but "N/A" for the computer ID.
TEST_F(KTAMainWindowTest, EveryStateGivesItsLines)
{
    setBool(kKTAgentKey_enable_direct_connections, true);
    set(kKTAgentAccessCode, VSTR("4242"));
    struct Case {
        KTAgentState state;
        const char* status;
        const char* machineID;
        const char* accessCode;
        const char* name;
        const char* lines; // users, permissions and cloud services
        const char* direct;
        const char* address;
        bool hubButtons;
        bool directButton;
    } cases[] = {
        { 0, "No connection", "------", "----", "----", "----", "ZIRA, File Transfer", "----", false, true },
        { 1, "Connecting...", "------", "----", "----", "----", "ZIRA, File Transfer", "----", false, true },
        { 2, "Ready for connection", "123456789", "4242", "Alice's Mac", "", "ZIRA, File Transfer", "----", true,
            true },
        { 3, "Upgrade required", "xxxxxx", "xxxx", "----", "----", "ZIRA, File Transfer", "----", false, true },
        { 4, "Server Error", "xxxxxx", "xxxx", "----", "----", "ZIRA, File Transfer", "----", false, true },
        { 5, "SSL Error", "xxxxxx", "xxxx", "----", "----", "ZIRA, File Transfer", "----", false, true },
        { 6, "Proxy Error", "------", "----", "----", "----", "ZIRA, File Transfer", "----", false, true },
        { 7, "", "------", "----", "----", "----", "ZIRA, File Transfer", "----", false, true },
        { 10, "Turned Off", "------", "----", "----", "----", "----", "", false, true },
        { 11, "Waiting...", "------", "----", "----", "----", "----", "", false, false },
        { 12, "Ready for connection", "N/A", "4242", "Alice's Mac", "----", "ZIRA, File Transfer", "----", false,
            true },
    };
    // The rows run against the same window one after another, so each also proves that the
    // previous texts are replaced. State 3 follows state 2, for instance, and must turn
    // "123456789" into "xxxxxx".
    for (const Case& test : cases) {
        SCOPED_TRACE(test.state);
        update(test.state);
        EXPECT_EQ(text("m_statusLabel"), test.status);
        EXPECT_EQ(text("m_machineIDField"), test.machineID);
        EXPECT_EQ(text("m_accessCodeField"), test.accessCode);
        EXPECT_EQ(text("m_computerNameField"), test.name);
        // An empty string in this column means "not compared". In state 2 the three fields show
        // real contents, which depend on settings that the other tests cover.
        if (*test.lines) {
            EXPECT_EQ(text("m_usersField"), test.lines);
            EXPECT_EQ(text("m_permissionsField"), test.lines);
            EXPECT_EQ(text("m_remoteDesktopField"), test.lines);
        }
        EXPECT_EQ(text("m_directConnectionsField"), test.direct);
        EXPECT_EQ(text("m_ipAddressField"), test.address);
        for (const char* name : { "m_computerNameEditButton", "m_usersEditButton", "m_permissionsEditButton",
                 "m_remoteDesktopSettingsButton" })
            EXPECT_EQ(button(name)->isEnabled(), test.hubButtons) << name;
        EXPECT_EQ(button("m_directConnectionsSettingsButton")->isEnabled(), test.directButton);
        // The access code can be copied and edited only in the two ready states, and the same two
        // choose the coloured application icon over the grey one.
        bool accessCode = test.state == 2 || test.state == 12;
        EXPECT_EQ(button("m_accessCodeEditButton")->isEnabled(), accessCode);
        EXPECT_EQ(button("m_accessCodeCopyButton")->isEnabled(), accessCode);
        EXPECT_EQ(window()->title(), "KantoroAgent");
        EXPECT_EQ(app->applicationIconImageName(), accessCode ? "AppIcon" : "AppIconGray");
    }
    EXPECT_EQ(text("m_machineIDLabel"), "Computer ID:");
    EXPECT_EQ(button("m_accessCodeCopyButton")->toolTip(), "Copy to Clipboard");
    EXPECT_EQ(button("m_helpButton")->accessibilityDescription(), "Help");
    EXPECT_EQ(window()->firstResponder(), button("m_helpButton"));
    // The label column: the widest label ("Direct Connections:", 19
    // characters of the fake's 7 points) and 30 points.
    EXPECT_EQ(controller()->constraintNamed("m_labelWidthConstraint")->constant(), 19 * 7 + 30);
    EXPECT_EQ(field("m_usersLabel")->textColor(), NSColor::secondaryLabelColor());
    EXPECT_EQ(field("m_statusLabel")->textColor(), NSColor::secondaryLabelColor());
}

// The mode decides whether the code itself, "custom" or "off" is shown, and only the real code can
// be copied. With no service left, "disabled" takes the place of the mode's text and editing is
// closed too, as the last row shows with mode 0.
TEST_F(KTAMainWindowTest, AccessCodeModesAndServices)
{
    set(kKTAgentAccessCode, VSTR("9876"));
    struct Case {
        int mode;
        bool cloudZira;
        bool cloudFT;
        const char* shown;
        bool copy;
        bool edit;
    } cases[] = {
        { 0, true, false, "9876", true, true },
        { 1, true, false, "custom", false, true },
        { 2, false, true, "off", false, true },
        { 0, false, false, "disabled", false, false },
    };
    // Direct connections and screen sharing are off during the table, so the two cloud services in
    // each row are the only ones that can keep the access code in use.
    setBool(kKTAgentKey_enable_direct_connections, false);
    setBool(kKTAgentKey_enableVNC, false);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.shown);
        set(kKTAgentAccessCodeMode, VNumber::numberWithInt(test.mode));
        setBool(kKTAgentSettingKTP2, test.cloudZira);
        setBool(kKTAgentSettingKTPFT, test.cloudFT);
        update(2);
        EXPECT_EQ(text("m_accessCodeField"), test.shown);
        EXPECT_EQ(button("m_accessCodeCopyButton")->isEnabled(), test.copy);
        EXPECT_EQ(button("m_accessCodeEditButton")->isEnabled(), test.edit);
    }
    // Still the state left by the last row: both cloud services and screen sharing are off.
    EXPECT_EQ(text("m_remoteDesktopField"), "disabled");
    // File transfer stays off from the last row, so the expected text has just two items.
    setBool(kKTAgentSettingKTP2, true);
    setBool(kKTAgentKey_enableVNC, true);
    update(2);
    // The system's screen sharing is off: its name is greyed.
    VHostStyledText expected("ZIRA, ");
    // The comparison covers the runs as well as the text: "ZIRA, " including its comma has no
    // colour, and only the second name is greyed.
    expected.append("Apple Screen Sharing", disabled());
    EXPECT_EQ(field("m_remoteDesktopField")->attributedStringValue(), expected);
    // An absent code shows as an empty field.
    set(kKTAgentAccessCode, nullptr);
    set(kKTAgentAccessCodeMode, VNumber::numberWithInt(0));
    update(2);
    EXPECT_EQ(text("m_accessCodeField"), "");
}

// Checks how the list of trusted users is cut to the field. As many names as fit are shown,
// followed by ", ..." and a greyed count of the rest.
TEST_F(KTAMainWindowTest, TrustedUsersFitTheField)
{
    // The fake measures 7 points a character and 16 a line; the field is
    // 238 points wide (34 characters), so two lines fit below 35 points.
    VSmartPtr<VMutableArray> teams = VMutableArray::array();
    // The arguments go value first, then key. An entry "t1" in the user list is looked up by this
    // uid and shown by the team's name.
    teams->addObject(VDictionary::dictionaryWithTwoEntries(str("t1"), VSTR("uid"), str("Sales"), VSTR("name")));
    set(kKTAgentTeams, teams);
    // In the fourth row two of five names are listed, so the tail says 3 more: 39 characters and a
    // tail of 9 make 48, within the 68 of two lines. In the last row the first name alone needs
    // 560 points, more than two lines hold, yet it is shown whole, without dots or a count.
    struct Case {
        const char* name;
        std::vector<std::string> acl;
        std::string text;
        std::string greyed;
    } cases[] = {
        { "none", {}, "none", "" },
        { "one", { "ann@example.com" }, "ann@example.com", "" },
        { "team", { "t1" }, "Team \"Sales\"", "" },
        { "five, two fit", { "anna@example.com", "bert@example.com", "carl@example.com", "dora@example.com",
                               "emil@example.com" },
            "anna@example.com, bert@example.com, ...", " (3 more)" },
        { "none fits", { std::string(80, 'a'), "b@example.com" }, std::string(80, 'a'), "" },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        set(kKTAgentACL, test.acl.empty() ? nullptr : strings(test.acl));
        update(2);
        // The plain string joins all runs, so the greyed tail is part of it. The tail's colour is
        // checked separately below.
        EXPECT_EQ(text("m_usersField"), test.text + test.greyed);
        const auto& runs = field("m_usersField")->attributedStringValue().runs();
        if (!test.greyed.empty()) {
            // Stops here if the number of runs is wrong, since the next checks index the second
            // one.
            ASSERT_EQ(runs.size(), 2u);
            EXPECT_EQ(runs[1].text, test.greyed);
            EXPECT_EQ(runs[1].color, disabled());
        }
    }
    // A long list measures at most the bound of names and still counts all.
    std::vector<std::string> many;
    for (int index = 0; index < 500; ++index)
        many.push_back("u" + std::to_string(index));
    set(kKTAgentACL, strings(many));
    update(2);
    EXPECT_NE(text("m_usersField").find("more)"), std::string::npos);
    std::string shown = text("m_usersField");
    // Each listed name is followed by a comma, the last one by that of ", ...", so the commas
    // equal the names shown. Two names, as in "a, b, ... (3 more)", give two commas.
    size_t listed = size_t(std::count(shown.begin(), shown.end(), ','));
    // The tail "(NNN more)" is exactly 10 characters while the remaining count has three digits,
    // which holds as long as at most 400 of the 500 names are listed.
    EXPECT_EQ(shown.substr(shown.size() - 10), "(" + std::to_string(500 - listed) + " more)");
}

// Checks the choice, order, spelling and cutting of the local addresses. The port is a run of its
// own, colon included, and is greyed.
TEST_F(KTAMainWindowTest, AddressLine)
{
    setBool(kKTAgentKey_enable_direct_connections, true);
    uint8_t v6[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    uint8_t v6b[16] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55 };
    // In the second row the IPv4 address is shown although it comes last, the object that is no
    // endpoint is passed over, and the IPv6 address does not even count towards ", ...". In the
    // third row the address listed second leads and the other is only hinted at by the dots.
    struct Case {
        const char* name;
        std::vector<VSmartPtr<VObject>> endpoints;
        std::vector<std::pair<std::string, bool>> runs; // text, greyed
    } cases[] = {
        { "empty", {}, { { "----", false } } },
        { "v4 before v6",
            { VSocketEndpoint::createIPv6(v6, 5850), VSTR("not an endpoint"),
                VSocketEndpoint::createWithIPString(VSTR("192.168.1.5"), 5850) },
            { { "192.168.1.5", false }, { ":5850", true } } },
        { "v6 only", { VSocketEndpoint::createIPv6(v6b, 7), VSocketEndpoint::createIPv6(v6, 9) },
            { { "2001:db8::1", false }, { ":9", true }, { ", ...", false } } },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        VSmartPtr<VMutableArray> list = VMutableArray::array();
        for (const auto& endpoint : test.endpoints)
            list->addObject(endpoint);
        agent->setLocalUDPEndpoints(list);
        update(12);
        const auto& runs = field("m_ipAddressField")->attributedStringValue().runs();
        ASSERT_EQ(runs.size(), test.runs.size());
        for (size_t index = 0; index < runs.size(); ++index) {
            EXPECT_EQ(runs[index].text, test.runs[index].first);
            // Only the presence of a colour is compared, not which one it is.
            EXPECT_EQ(runs[index].color.has_value(), test.runs[index].second);
        }
    }
    // The addresses' texts are the compressed forms of python3's ipaddress.
    std::string out;
    ASSERT_EQ(runTestCommand({ testPython(), "-c",
                  "import ipaddress; print(ipaddress.ip_address('2001:0db8:0:0:0:0:0:1').compressed,"
                  " ipaddress.ip_address('fe80:0:0:0:211:22ff:fe33:4455').compressed)" },
                  &out),
        0);
    EXPECT_EQ(out, "2001:db8::1 fe80::211:22ff:fe33:4455\n");
    // A table of forms, each against python3's own.
    const char* literals[] = { "::1", "fe80::", "1:0:0:2:0:0:0:3", "1:0:2:0:3:0:0:4", "0:1:0:0:0:0:0:0",
        "1:2:3:4:5:6:7:8", "abcd::ef" };
    // The forms cover the choice of the zero run that "::" replaces. In 1:0:0:2:0:0:0:3 the longer
    // run of three goes, giving 1:0:0:2::3; in 1:0:2:0:3:0:0:4 the single zeros stay; and
    // 1:2:3:4:5:6:7:8 has nothing to shorten.
    for (const char* literal : literals) {
        SCOPED_TRACE(literal);
        agent->setLocalUDPEndpoints(VArray::arrayWithObject(VSocketEndpoint::createWithIPString(str(literal), 1).get()));
        update(2);
        std::string python;
        ASSERT_EQ(runTestCommand({ testPython(), "-c",
                      std::string("import ipaddress; print(ipaddress.ip_address('") + literal + "').compressed, end='')" },
                      &python),
            0);
        // The Python call prints without a newline, so its output can be joined directly with the
        // port, which is 1 for all of these endpoints.
        EXPECT_EQ(text("m_ipAddressField"), python + ":1");
    }
    // More addresses than fit on one line end with ", ...".
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    for (int index = 1; index <= 6; ++index)
        list->addObject(VSocketEndpoint::createWithIPString(str("10.0.0." + std::to_string(index)), 5850));
    agent->setLocalUDPEndpoints(list);
    update(2);
    // Two addresses with the dots take 33 characters, or 231 points at the fake's 7 a character. A
    // third would bring the line to 48 characters, or 336 points.
    EXPECT_EQ(text("m_ipAddressField"), "10.0.0.1:5850, 10.0.0.2:5850, ...");
}

// Starts from "none" and adds permissions step by step. The items keep the same order, and
// location is greyed while the system cannot deliver it.
TEST_F(KTAMainWindowTest, PermissionsLine)
{
    for (const auto& key : { kKTAgentSystemReporting, kKTAgentSettingSystemActions, kKTAgentSettingScreenshot,
             kKTAgentLocationReporting })
        setBool(key, false);
    update(2);
    EXPECT_EQ(text("m_permissionsField"), "none");
    setBool(kKTAgentSystemReporting, true);
    setBool(kKTAgentSettingScreenshot, true);
    update(2);
    EXPECT_EQ(text("m_permissionsField"), "reports & monitoring, screenshots");
    // Location services switched off in the system: the location manager
    // cannot start, and the item is greyed.
    setBool(kKTAgentLocationReporting, true);
    update(2);
    EXPECT_EQ(text("m_permissionsField"), "reports & monitoring, screenshots, location");
    EXPECT_FALSE(controller()->isLocationEnabled());
    // back() on an empty list is undefined, so the test stops here if there are no runs.
    ASSERT_FALSE(field("m_permissionsField")->attributedStringValue().runs().empty());
    EXPECT_EQ(field("m_permissionsField")->attributedStringValue().runs().back().color, disabled());
    // On, with a fix in the host's location settings.
    writeTestFile("location.conf", "Latitude = 52.52\nLongitude = 13.405\n");
    std::string settingsFile = VHostLocationSettings::settingsFilePath();
    // The directory is the settings path up to its last slash. It is created first because cp does
    // not make missing directories.
    ASSERT_EQ(runTestCommand({ "mkdir", "-p", settingsFile.substr(0, settingsFile.rfind('/')) }), 0);
    ASSERT_EQ(runTestCommand({ "cp", VHostSettings::hostPath("/tmp/location.conf"), settingsFile }), 0);
    update(2);
    EXPECT_TRUE(controller()->isLocationEnabled());
    // No colour means the normal one: location is still the last item but no longer greyed.
    EXPECT_EQ(field("m_permissionsField")->attributedStringValue().runs().back().color, std::nullopt);
}

// Checks which rows are hidden when cloud or direct connections are off, and that the layout
// constraints change along with them.
TEST_F(KTAMainWindowTest, CloudAndDirectViews)
{
    setBool(kKTAgentKey_enable_cloud_connections, false);
    setBool(kKTAgentKey_enable_direct_connections, true);
    update(11);
    // Before the first settings the cloud views stay.
    EXPECT_FALSE(field("m_usersField")->isHidden());
    EXPECT_TRUE(controller()->contentView()->isCloudEnabled());
    update(12);
    // Counts the hidden views, so a mismatch reports how many there were. The list has 17 names,
    // so each of them must be hidden.
    int hidden = 0;
    for (const char* name : { "m_machineIDLabel", "m_machineIDField", "m_computerNameLabel", "m_computerNameField",
             "m_computerNameEditButton", "m_usersSeparator", "m_usersField", "m_usersLabel", "m_usersEditButton",
             "m_permissionsSeparator", "m_permissionsLabel", "m_permissionsField", "m_permissionsEditButton",
             "m_cloudSeparator", "m_remoteDesktopLabel", "m_remoteDesktopField", "m_remoteDesktopSettingsButton" })
        hidden += window()->viewWithIdentifier(name)->isHidden() ? 1 : 0;
    EXPECT_EQ(hidden, 17);
    EXPECT_FALSE(field("m_accessCodeField")->isHidden());
    EXPECT_FALSE(controller()->contentView()->isCloudEnabled());
    NSView* content = window()->contentView();
    // The constraint can be fetched by name whether it is installed or not; hasConstraint() tells
    // whether it is in force. This one ties the access-code label to the top of the content, in
    // place of the one below the computer-ID label.
    NSLayoutConstraint* top = controller()->constraintNamed("m_viewTopToACLabelSpaceConstraint");
    ASSERT_TRUE(top);
    EXPECT_TRUE(content->hasConstraint(top));
    // The banner is 60 points high and the row starts 27 below it, the same 87 points the
    // computer-ID row has when the cloud is on.
    EXPECT_EQ(top->constant(), 60 + 27);
    EXPECT_FALSE(content->hasConstraint(controller()->constraintNamed("m_uidLabelToACLabelSpaceConstraint")));
    EXPECT_TRUE(content->hasConstraint(controller()->constraintNamed("m_directButtonToHelpButtonSpaceConstraint")));
    EXPECT_TRUE(window()->viewWithIdentifier("m_directSeparator")->isHidden());

    // Cloud back, direct off.
    setBool(kKTAgentKey_enable_cloud_connections, true);
    setBool(kKTAgentKey_enable_direct_connections, false);
    // Goes back in the same window, so the swap of constraints has to work in both directions: the
    // top one must leave when the one below the computer-ID label returns.
    update(2);
    EXPECT_FALSE(field("m_usersField")->isHidden());
    EXPECT_TRUE(field("m_ipAddressField")->isHidden());
    EXPECT_FALSE(content->hasConstraint(top));
    EXPECT_TRUE(content->hasConstraint(controller()->constraintNamed("m_uidLabelToACLabelSpaceConstraint")));
    EXPECT_TRUE(content->hasConstraint(controller()->constraintNamed("m_cloudButtonToHelpButtonSpaceConstraint")));
    // Direct on without a direct service hides the address line.
    setBool(kKTAgentKey_enable_direct_connections, true);
    setBool(kKTAgentKey_allow_direct_zira_rc, false);
    setBool(kKTAgentKey_allow_direct_zira_ft, false);
    // The direct row itself stays visible and says "disabled"; only the address line goes, as
    // there is no service to reach at that address.
    update(2);
    EXPECT_FALSE(field("m_directConnectionsField")->isHidden());
    EXPECT_TRUE(field("m_ipAddressField")->isHidden());
    EXPECT_EQ(text("m_directConnectionsField"), "disabled");
}

// Checks the effects outside the labels: the help button, the menu bar icon and the connections
// window, which depend on settings and on connected clients together.
TEST_F(KTAMainWindowTest, HelpButtonMenubarIconAndInformer)
{
    update(2);
    EXPECT_TRUE(button("m_helpButton")->isEnabled());
    set(kKTAgentKey_help_url, VSTR(""));
    update(2);
    EXPECT_FALSE(button("m_helpButton")->isEnabled());

    update(2);
    EXPECT_TRUE(delegate->menubarItemController()->isIconShown());
    setBool(kKTAgentKey_hide_tray_icon_if_not_controlled, true);
    setBool(kKTAgentKey_enable_connection_informer, true);
    update(2);
    // The setting alone is not enough: the informer stays hidden until a remote client is there.
    EXPECT_FALSE(delegate->isConnectionsInformerVisible());
    // Hidden while no one is connected.
    EXPECT_FALSE(delegate->menubarItemController()->isIconShown());

    // Again value first, then key. The session named here is the one SetUp() made current.
    VSmartPtr<VMutableDictionary> client = VMutableDictionary::dictionary();
    client->setObjectForKey(VSTR("s1"), VSTR("sessionID"));
    client->setObjectForKey(VSTR("ktp"), VSTR("serviceType"));
    client->setObjectForKey(VSTR("cgssid_257"), VSTR("systemSessionID"));
    agent->setRemoteClients(VArray::arrayWithObject(client.get()));
    update(2);
    // The agent is still in state 2, so the connected client is what replaces "Ready for
    // connection".
    EXPECT_EQ(text("m_statusLabel"), "Controlled remotely");
    EXPECT_TRUE(delegate->menubarItemController()->isIconShown());
    EXPECT_TRUE(delegate->isConnectionsInformerVisible());
    EXPECT_TRUE(controller()->connectionsInformer()->window()->isVisible());

    // The client stays connected, so it is the setting alone that closes the informer now.
    setBool(kKTAgentKey_enable_connection_informer, false);
    update(2);
    EXPECT_FALSE(delegate->isConnectionsInformerVisible());
    EXPECT_FALSE(controller()->connectionsInformer()->window()->isVisible());
}

// Separates three kinds of failure: a service timeout changes nothing, an ordinary error code
// raises an alert and ends the application, and a rejected service ends it without an alert.
TEST_F(KTAMainWindowTest, FailuresAndTheOutdatedAlert)
{
    update(11);
    agent->didFailSignal().invoke(VSmartPtr<MKTAgent>(agent.get()), MKTAgent::kFailServiceTimeout);
    EXPECT_FALSE(app->isTerminating());
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(text("m_statusLabel"), "Waiting...");

    agent->didFailSignal().invoke(VSmartPtr<MKTAgent>(agent.get()), -7);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "KantoroAgent Error / Error: -7.\nPlease restart KantoroAgent.");
    EXPECT_TRUE(app->isTerminating());
    // Takes back the termination, so that the next failure has to ask for it again before the
    // check can pass.
    app->resetForTesting();
    alerts.clear();

    agent->didFailSignal().invoke(VSmartPtr<MKTAgent>(agent.get()), MKTAgent::kFailServiceRejected);
    EXPECT_TRUE(alerts.empty());
    EXPECT_TRUE(app->isTerminating());
    app->resetForTesting();

    // Updates that arrive while the alert is up open no second one.
    onAlert = [this] {
        onAlert = nullptr;
        agent->fireStateUpdated();
    };
    update(3);
    // The signal fired from inside the alert reached a window still in state 3, yet the list has
    // one entry: an open alert blocks another.
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "KantoroAgent is outdated / Please update KantoroAgent!");
    // The block ends with the alert. The same state reported again opens a new one, and as the
    // list was not cleared its size becomes 2.
    update(3);
    EXPECT_EQ(alerts.size(), 2u);
    EXPECT_EQ(text("m_statusLabel"), "Upgrade required");
}

// Paints the content view on its own, without window or controller, and checks the recorded
// operations by position. The order in the list is the painting order, so it is part of what is
// checked.
TEST_F(KTAMainWindowTest, ContentViewPaintsTheZones)
{
    // In a view 300 high with a banner of 60, the box starts 20 points below the banner, at 220.
    // Rows are 33 high, so two reach down to 154 and one to 187. The width is 400 less 20 on
    // either side.
    struct Case {
        const char* appearance;
        bool cloud;
        NSRect box;
    } cases[] = {
        { "light", true, NSMakeRect(20, 154, 360, 66) },
        { "light", false, NSMakeRect(20, 187, 360, 33) },
        { "dark", true, NSMakeRect(20, 154, 360, 66) },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.appearance) + (test.cloud ? " two rows" : " one row"));
        VHostSettings::setAppearanceForTesting(test.appearance);
        auto view = std::make_shared<KTAMainWindowContentView>();
        ASSERT_TRUE(NSImage::registerImage("TestBanner", NSSize { 120, 60 }));
        view->setBannerImage("TestBanner");
        view->setFrame(NSMakeRect(0, 0, 400, 300));
        // The origin is at the bottom left, so a banner of 60 at the top of 300 starts at 240.
        EXPECT_TRUE(NSEqualRects(view->bannerView()->frame(), NSMakeRect(0, 240, 120, 60)));
        view->setCloudEnabled(test.cloud);
        view->display();
        const auto& list = view->displayList();
        // The second row adds one operation, the line between the rows at index 6. The footer and
        // its upper edge come last in both cases, hence the indexes counted from the end below.
        size_t expected = test.cloud ? 9 : 8;
        ASSERT_EQ(list.size(), expected);
        EXPECT_TRUE(NSEqualRects(list[0].rect, NSMakeRect(0, 46, 400, 254)));
        EXPECT_EQ(list[0].color, KTAColor::mainBodyColor());
        EXPECT_EQ(list[1].kind, NSDrawOperation::kFillRoundedRect);
        EXPECT_TRUE(NSEqualRects(list[1].rect, test.box));
        EXPECT_EQ(list[1].xRadius, 3);
        EXPECT_EQ(list[1].color, KTAColor::mainInfoBoxColor());
        // The button zone belongs to the lower row only and ends at the box's right edge, 326 + 54
        // = 380. Its two upright lines stand at the left edge and in the middle, 326 + 27 = 353.
        EXPECT_TRUE(NSEqualRects(list[2].rect, NSMakeRect(326, test.box.origin.y, 54, 33)));
        EXPECT_EQ(list[2].color, KTAColor::mainInfoBoxButtonsColor());
        EXPECT_EQ(list[3].kind, NSDrawOperation::kStrokeRoundedRect);
        EXPECT_EQ(list[4].from.x, 326);
        EXPECT_EQ(list[5].from.x, 353);
        EXPECT_EQ(list[5].to.y, test.box.origin.y + 33);
        if (test.cloud) {
            // The line between the rows lies one row above the bottom of the box, 154 + 33.
            EXPECT_EQ(list[6].from.y, 187);
            EXPECT_EQ(list[6].to.x, 380);
        }
        const NSDrawOperation& footer = list[expected - 2];
        EXPECT_TRUE(NSEqualRects(footer.rect, NSMakeRect(0, 0, 400, 46)));
        EXPECT_EQ(footer.color, KTAColor::mainFooterColor());
        EXPECT_EQ(list[expected - 1].from.y, 46);
        EXPECT_EQ(list[expected - 1].to.x, 400);
        EXPECT_EQ(list[3].color, KTAColor::mainInfoBoxFrameColor());
        // Registered anew for each row, so it is taken out again at the end of each.
        NSImage::unregisterImageForTesting("TestBanner");
    }
    // Without a banner the box starts 20 points below the top.
    auto view = std::make_shared<KTAMainWindowContentView>();
    view->setFrame(NSMakeRect(0, 0, 400, 300));
    view->display();
    EXPECT_EQ(view->bannerView()->frame().size.width, 0);
    EXPECT_EQ(view->bannerView()->frame().size.height, 0);
    // No call to setCloudEnabled() came first, so this also shows that a new view starts with a
    // single row.
    EXPECT_EQ(view->displayList()[1].rect.origin.y, 300 - 33 - 20);
}

// Checks the banner chosen at the start and the one chosen after each change of appearance, and
// the constraints that depend on the banner's size.
TEST_F(KTAMainWindowTest, BannerFollowsTheAppearance)
{
    update(2);
    NSView* banner = window()->viewWithIdentifier("m_bannerView");
    ASSERT_TRUE(banner);
    EXPECT_EQ(static_cast<NSImageView*>(banner)->imageName(), "Banner");
    EXPECT_EQ(controller()->bannerImageHeight(), 60);
    // The banner is 480 wide, which leaves 238 points for the fields, the width the trusted-users
    // test calculates with.
    EXPECT_EQ(controller()->constraintNamed("m_fieldsWidthConstraint")->constant(), 480 - 242);
    EXPECT_EQ(controller()->constraintNamed("m_viewTopToACLabelDefaultSpaceConstraint")->constant(), 87);
    // From macOS 10.14 on a dark appearance takes the dark banner; before,
    // the appearance is not asked.
    struct SystemVersion {
        // Runs even when a failed ASSERT leaves the test early, so that the pretended system
        // version does not reach later tests.
        ~SystemVersion() { VHostSettings::setMacOSVersionForTesting(""); }
    } restoreVersion;
    struct Case {
        const char* version;
        const char* appearance;
        const char* banner;
    };
    const Case cases[] = {
        { "10.15.7", "dark", "BannerDark" },
        { "10.15.7", "light", "Banner" },
        { "10.13.6", "dark", "Banner" },
        { "10.13.6", "light", "Banner" },
        { "10.14.0", "dark", "BannerDark" },
        { "10.14.0", "light", "Banner" },
    };
    for (const Case& row : cases) {
        VHostSettings::setMacOSVersionForTesting(row.version);
        // No update() follows, so the banner has to change through the observer of the appearance.
        // The version is set first because it is read when the appearance changes.
        app->setAppearanceForTesting(row.appearance);
        EXPECT_EQ(static_cast<NSImageView*>(banner)->imageName(), row.banner) << row.version << " " << row.appearance;
    }
    VHostSettings::setMacOSVersionForTesting("");
    // Without a dark banner the light one stays.
    NSImage::unregisterImageForTesting("BannerDark");
    app->setAppearanceForTesting("dark");
    EXPECT_EQ(static_cast<NSImageView*>(banner)->imageName(), "Banner");
    // The image registry is shared with the other tests, so the dark banner is put back at its
    // size.
    ASSERT_TRUE(NSImage::registerImage("BannerDark", NSSize { 480, 60 }));
    app->setAppearanceForTesting("light");
}

// Makes sure a destroyed controller leaves no observer or signal handler behind, which would
// otherwise be called on freed memory.
TEST_F(KTAMainWindowTest, TheControllerLeavesItsSignals)
{
    update(2);
    EXPECT_EQ(app->effectiveAppearanceObserverCount(), 1u);
    app->setDelegate(nullptr);
    delegate->release();
    // Puts a fresh delegate in place, because TearDown() releases whatever the member holds. It
    // has no observer yet, so the count of 0 speaks for the old one.
    delegate = new KTAAppDelegate;
    app->setDelegate(delegate);
    EXPECT_EQ(app->effectiveAppearanceObserverCount(), 0u);
    // Firing after the window has gone reaches no one.
    agent->fireStateUpdated();
    // An ordinary error code would raise an alert if anyone were still listening, so the empty
    // list proves that nobody is. The agent itself is alive, since the fixture holds it.
    agent->didFailSignal().invoke(VSmartPtr<MKTAgent>(agent.get()), -9);
    EXPECT_TRUE(alerts.empty());
    delegate->attachForTesting(agent, defaults);
}

// The main window drawn on a display of the test's own, laid out from its
// constraints in light and dark: every control inside the window, no two
// overlapping, every text whole. With connections through the hub off, the
// computer-ID row hides and the access-code row moves up to where that row
// was, its label still at the head of the label column.
std::string frameText(const NSRect& frame)
{
    // Fractions are cut off, which is good enough for messages; the checks themselves compare the
    // full values.
    return std::to_string(int(frame.origin.x)) + "," + std::to_string(int(frame.origin.y)) + " "
        + std::to_string(int(frame.size.width)) + "x" + std::to_string(int(frame.size.height));
}

// Adds a display loop to the fixture above. The bridge and settle() come from the base class.
class KTAMainWindowDrawnTest : public KTADrawnTest<KTAMainWindowTest> {
protected:
    // Runs the display loop on until the window's frame has stayed the same
    // for a second of paints (a layout that passes a check once may still
    // be climbing), then answers the faults the settled window shows, a
    // frame other than the one it had when this began among them.
    std::vector<std::string> faultsOnceSettled()
    {
        NSRect laidOut = window()->frame();
        NSRect last = laidOut;
        auto steadySince = std::chrono::steady_clock::now();
        // An upper limit for a window that never comes to rest, counted from the start and not
        // renewed when the size changes.
        auto deadline = steadySince + std::chrono::seconds(20);
        bridge->runUntil([&] {
            auto now = std::chrono::steady_clock::now();
            NSRect frame = window()->frame();
            // Only the size is followed, so a window that merely moves counts as steady.
            if (frame.size.width != last.size.width || frame.size.height != last.size.height) {
                last = frame;
                steadySince = now;
            }
            // Reaching the deadline is no failure in itself: the window is then judged as it
            // stands, and the size comparison below reports any growth.
            return now - steadySince > std::chrono::seconds(1) || now > deadline;
        });
        std::vector<std::string> faults = bridge->layoutFaults(*window());
        if (last.size.width != laidOut.size.width || last.size.height != laidOut.size.height)
            faults.push_back("the window went from " + frameText(laidOut) + " to " + frameText(last));
        return faults;
    }
};

TEST_F(KTAMainWindowDrawnTest, TheLayoutHoldsAndTheAccessCodeRowMovesUpWithoutTheCloud)
{
    // Both passes use the same window and agent. The first ends with the cloud off, so each pass
    // switches it on again before measuring.
    for (const char* appearance : { "light", "dark" }) {
        SCOPED_TRACE(appearance);
        VHostSettings::setAppearanceForTesting(appearance);
        setBool(kKTAgentKey_enable_cloud_connections, true);
        setBool(kKTAgentKey_enable_direct_connections, true);
        update(12);
        window()->makeKeyAndOrderFront();
        NSTextField* machineLabel = field("m_machineIDLabel");
        NSTextField* label = field("m_accessCodeLabel");
        NSTextField* code = field("m_accessCodeField");
        NSLayoutConstraint* column = controller()->constraintNamed("m_labelWidthConstraint");
        ASSERT_TRUE(column);
        // Laid out: the label column is as wide as its constraint says.
        settle([&] { return NSWidth(label->frame()) == column->constant(); });
        // The result of settle() is not used, so the condition is checked again here, where a
        // failure also prints both values.
        EXPECT_EQ(NSWidth(label->frame()), column->constant());
        EXPECT_EQ(NSMinX(code->frame()), NSMaxX(label->frame()));
        settle([&] { return bridge->layoutFaults(*window()).empty(); });
        EXPECT_EQ(bridge->layoutFaults(*window()), std::vector<std::string> {});
        // The first row lies as far under the content's top as the nib's
        // constraint says; the title bar is over the content, not in it.
        NSLayoutConstraint* top = controller()->constraintNamed("m_viewTopToACLabelDefaultSpaceConstraint");
        ASSERT_TRUE(top);
        // Coordinates grow upwards, so the content's height is its top edge and the distance of a
        // row from the top is this value less the row's NSMaxY. It is a lambda because the window
        // may change its height when the rows hide.
        auto contentTop = [&] { return NSHeight(window()->contentView()->frame()); };
        EXPECT_EQ(NSHeight(window()->frame()) - contentTop(), NSWindow::kTitleBarHeight);
        double machineTop = NSMaxY(machineLabel->frame());
        EXPECT_EQ(contentTop() - machineTop, top->constant());
        EXPECT_LT(NSMaxY(label->frame()), machineTop);
        EXPECT_EQ(faultsOnceSettled(), std::vector<std::string> {}) << "with the cloud";

        setBool(kKTAgentKey_enable_cloud_connections, false);
        update(12);
        ASSERT_TRUE(machineLabel->isHidden());
        // The access-code label must now stand at the distance the computer-ID label had before,
        // although another constraint holds it there.
        settle([&] { return contentTop() - NSMaxY(label->frame()) == top->constant(); });
        EXPECT_EQ(contentTop() - NSMaxY(label->frame()), top->constant());
        EXPECT_EQ(NSHeight(window()->frame()) - contentTop(), NSWindow::kTitleBarHeight);
        EXPECT_EQ(NSMinX(code->frame()), NSMaxX(label->frame()));
        settle([&] { return bridge->layoutFaults(*window()).empty(); });
        EXPECT_EQ(bridge->layoutFaults(*window()), std::vector<std::string> {})
            << frameText(window()->frame()) << " label " << frameText(label->frame()) << " help "
            << frameText(button("m_helpButton")->frame()) << " edit "
            << frameText(button("m_accessCodeEditButton")->frame()) << " direct "
            << frameText(button("m_directConnectionsSettingsButton")->frame());
        EXPECT_EQ(faultsOnceSettled(), std::vector<std::string> {})
            << "without the cloud: edit " << frameText(button("m_accessCodeEditButton")->frame());
        // Takes the window off the display before the next pass changes the appearance and shows
        // it again.
        window()->orderOut();
        bridge->refresh();
    }
}
