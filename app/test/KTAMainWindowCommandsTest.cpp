/*
 * Presses the main window's real buttons against a recording agent and a faked host, and checks
 * which editor opens, what the settings lock refuses and what is logged, sent or copied. SetUp
 * installs the fakes, closes the lock and fills the agent before it attaches the application
 * delegate, through whose controller the tests reach the window. Responders answer alerts and
 * modal windows, so a click runs to its end without a user. Some work is put off: relock() runs
 * the lock's delayed tasks, and pumping the main loop finishes the clean-up of closed editors.
 */
#include "agent/KTASettingsAuthController.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "app/KTAAdvancedSettingsEditor.h"
#include "app/KTAAppDelegate.h"
#include "app/KTAHubPermissionsEditor.h"
#include "app/KTAMainWindowController.h"
#include "app/KTASettingsEditor.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VLogger.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSEvent.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSPasteboard.h"
#include "host/AppKit/NSStatusBar.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostAlert.h"
#include "host/AppKit/fake/VHostTextMeasurerFake.h"
#include "host/AppleEvents/fake/VHostCommandRecorder.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/CoreLocation/fake/VHostLocationFake.h"
#include "host/Pasteboard/VHostPasteboard.h"
#include "host/base/VHostSettings.h"
#include "testing/agent/VTestRecordingAgent.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestXvfb.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

VSmartPtr<VString> str(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

// Each session made here is on the console and uses its short name as the long one too.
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

std::shared_ptr<NSWindow> plainWindow() { return NSWindow::create(NSMakeRect(0, 0, 400, 300)); }

// The windows of later editors: plain windows where none is registered.
void registerMissingNib(const char* name)
{
    // Instantiating serves as the test for a registered name, and the result is not kept. A nib
    // that is already registered stays as it is, so calling this before each test does no harm.
    if (!NSNib::instantiate(name))
        (void)NSNib::registerNib(name, [] { return plainWindow(); });
}

// Whether the logger's memory holds a line that contains the text.
bool logged(const std::string& text)
{
    // Finds only what the logger still holds in memory. A missing logger or missing lines count as
    // not found, and entries that are not strings are skipped.
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    VSmartPtr<VMutableArray> lines = logger ? logger->memoryLogLines() : nullptr;
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        if (line && line->UTF8String() && std::string(line->UTF8String()).find(text) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

// The window belongs to the delegate's main controller. The accessors look it up at each call, so
// they work only between the creation of the delegate in SetUp and its release in TearDown.
class KTAMainWindowCommandsTest : public testing::Test {
protected:
    void SetUp() override
    {
        app = NSApplication::sharedApplication();
        // The application object is shared by all tests in the process, so state left by an
        // earlier one is dropped before anything is built on it.
        app->resetForTesting();
        app->setLocalizedNameForTesting("KantoroAgent");
        NSStatusBar::systemStatusBar()->removeAllItemsForTesting();
        for (const char* name : { KTChatWindowController::kNibName, KTASettingsEditor::kNibName,
                 KTAAdvancedSettingsEditor::kNibName })
            registerMissingNib(name);
        ASSERT_TRUE(VHostCGSessionTable::write({ session(256, "root", 0), session(257, "alice", 501) }));
        // Picks alice's entry in the table just written, not root's 256.
        VHostSettings::setSessionIDForTesting("257");
        measurer = VHostTextMeasurerFake::install();
        location = std::make_shared<VHostLocationFake>();
        VHostLocationProvider::setForTesting(location);
        recorder = std::make_shared<VHostCommandRecorder>();
        VHostCommandRunner::setForTesting(recorder);
        // The flags are global, and a held Alternate key changes which editor m_settingsButton
        // opens.
        NSEvent::setCurrentModifierFlags(0);

        lock = KTASettingsAuthController::shared();
        ASSERT_TRUE(lock);
        // Keeps the lock's delayed work in a list and ignores the delay, so that it runs when
        // relock() says so and not when a timer fires.
        lock->setSchedulerForTesting([this](std::function<void()> task, double) { pending.push_back(task); });
        lock->setLocked(true);

        defaults = newObject<KTAgentDefaultsAgent>();
        agent = newObject<VTestRecordingAgent>();
        agent->setState(kKTAgentStateConnected, true);
        VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(defaults);
        settings->setValueForKey(VSTR("https://help.example/"), kKTAgentKey_help_url);
        // With this type each command passes without a prompt. Tests that need another lock call
        // setLock().
        settings->setValueForKey(VSTR("none"), kKTAgentKey_settings_password_type);
        settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_enable_direct_connections);
        agent->setSettings(settings);
        agent->setIdentity(VSTR("123 456 789"), VSTR("Alice's Mac"));
        // Drops the calls made by the set-up itself, so that a later count of setSettings shows
        // only what the test caused.
        agent->clearCalls();
        delegate = new KTAAppDelegate;
        app->setDelegate(delegate);
        // The agent already has its state, settings and identity when the delegate gets it.
        delegate->attachForTesting(agent, defaults);
        // An alert with entry fields is answered 1, others 0. This is why the "admin" case of the
        // lock test ends in a refusal.
        VHostAlertPanel::setResponderForTesting([this](VHostAlert& alert) {
            alerts.push_back(alert.messageText);
            // An administrator's prompt is cancelled.
            return alert.fields.empty() ? 0 : 1;
        });
        // Plays the user at a password window: types the current password and clicks OK. A wrong
        // password leaves the window open, so Cancel is clicked then; otherwise the modal session
        // would not end. Windows without an m_passwordField outlet are left alone.
        app->setModalResponderForTesting([this](NSWindow* window) {
            if (NSSecureTextField* field = window->outlet<NSSecureTextField>("m_passwordField")) {
                ++passwordPrompts;
                field->typeText(password);
                window->outlet<NSButton>("m_okButton")->click();
                if (app->modalWindow() == window && window->isVisible())
                    window->outlet<NSButton>("m_cancelButton")->click();
            }
        });
        ASSERT_TRUE(window());
        window()->makeKeyAndOrderFront();
        // Sent once the window exists, because the agent's state was set before there was a window
        // to show it.
        agent->fireStateUpdated();
    }

    void TearDown() override
    {
        // The lock closes again, as its timer would.
        relock();
        // Comes after relock(), which still needs the pending tasks. The scheduler captures this
        // fixture, and the shared lock can outlive it, so it must not stay installed.
        lock->setSchedulerForTesting(nullptr);
        lock->setAgent(nullptr);
        // Lets work waiting for the main loop run while the delegate and the fakes are still
        // there.
        pumpMainThreadFor(0);
        app->setDelegate(nullptr);
        delegate->release();
        // The responders capture this fixture as well, so both are taken out before it is
        // destroyed.
        app->setModalResponderForTesting(nullptr);
        VHostAlertPanel::setResponderForTesting(nullptr);
        VHostCommandRunner::setForTesting(nullptr);
        VHostLocationProvider::setForTesting(nullptr);
        VHostTextMeasurerFake::uninstall();
        VHostSettings::setSessionIDForTesting("");
        NSEvent::setCurrentModifierFlags(0);
        NSStatusBar::systemStatusBar()->removeAllItemsForTesting();
        app->resetForTesting();
    }

    // Runs the lock's delayed tasks, then closes the lock whether or not there were any. The list
    // is swapped out first because a task may schedule another: that would grow the vector during
    // the loop and invalidate its iterators. Tasks added meanwhile wait for the next call.
    void relock()
    {
        std::vector<std::function<void()>> due;
        due.swap(pending);
        for (auto& task : due)
            task();
        lock->setLocked(true);
    }

    // Stores the hash of "secret" whatever the type, though only the "password" cases depend on
    // it. relock() comes last, so that a password accepted in one case does not open the lock for
    // the next.
    void setLock(const char* type)
    {
        VSmartPtr<KTAgentSettings> settings = agent->settings();
        settings->setValueForKey(str(type), kKTAgentKey_settings_password_type);
        settings->setValueForKey(KTASettingsAuthController::passwordHash(str("secret").get()),
            kKTAgentKey_settings_password_hash);
        agent->setSettings(settings);
        agent->clearCalls();
        relock();
    }

    KTAMainWindowController* controller() const { return delegate->mainController(); }
    // The controller's editor slots in one list, so that a test can check that none is occupied.
    // An editor fills its slot only while it is open.
    std::vector<NSWindowController*> slots() const
    {
        return { controller()->computerInfoEditor(), controller()->usersEditor(), controller()->hubPermissionsEditor(),
            controller()->connectionsSettingsEditor(), controller()->directConnectionsEditor(),
            controller()->settingsEditor(), controller()->advancedSettingsEditor() };
    }
    NSWindow* window() const { return controller()->window(); }
    NSButton* button(const char* name) const { return window()->outlet<NSButton>(name); }
    NSTextField* field(const char* name) const { return window()->outlet<NSTextField>(name); }

    NSApplication* app = nullptr;
    KTAAppDelegate* delegate = nullptr;
    VSmartPtr<KTASettingsAuthController> lock;
    VSmartPtr<VTestRecordingAgent> agent;
    VSmartPtr<MKTAgentDefaults> defaults;
    std::shared_ptr<VHostTextMeasurerFake> measurer;
    std::shared_ptr<VHostLocationFake> location;
    std::shared_ptr<VHostCommandRecorder> recorder;
    std::vector<std::function<void()>> pending;
    std::vector<std::string> alerts;
    // What the modal responder types. The default matches the hash that setLock() stores; the lock
    // test changes it for each case.
    std::string password = "secret";
    int passwordPrompts = 0;
};

// The two commands of this window under each kind of lock: "disabled"
// shows its sheet, a refusal shakes the window and opens nothing, and an
// allowed command opens its sheet until the sheet ends.
TEST_F(KTAMainWindowCommandsTest, EditorCommandsPassTheSettingsLock)
{
    struct Command {
        const char* button;
        uint64_t modifiers;
        // A function and not a pointer, because the slot is filled by the click and has to be read
        // after it. Null where there is no slot to compare with the sheet.
        std::function<NSWindowController*()> slot;
        // A printf format whose one argument is the code the sheet ended with.
        const char* doneLine;
    };
    // The access-code editor is no window controller: the sheet keeps it.
    const Command commands[] = {
        { "m_accessCodeEditButton", 0, nullptr, "access code editor done: %d." },
        { "m_computerNameEditButton", 0, [this] { return controller()->computerInfoEditor(); },
            "computer info editor done: %d." },
        { "m_usersEditButton", 0, [this] { return controller()->usersEditor(); }, "users editor done: %d." },
        { "m_permissionsEditButton", 0, [this] { return controller()->hubPermissionsEditor(); },
            "permissions editor done: %d." },
        { "m_remoteDesktopSettingsButton", 0, [this] { return controller()->connectionsSettingsEditor(); },
            "remote desktop settings editor done: %d." },
        { "m_directConnectionsSettingsButton", 0, [this] { return controller()->directConnectionsEditor(); },
            "direct connections settings editor done: %d." },
        { "m_settingsButton", NSEvent::kAlternateKeyMask, [this] { return controller()->advancedSettingsEditor(); },
            "advanced settings editor done: %d." },
    };
    // The typed text matters only when a password prompt appears. No case sets both flags; with
    // neither set, the command must be refused with a shake.
    struct Lock {
        const char* type;
        const char* typed;
        bool allowed;
        bool disabledSheet;
    };
    const Lock locks[] = {
        { "none", "", true, false },
        { "admin", "", false, false },
        { "password", "wrong", false, false },
        { "password", "secret", true, false },
        { "disabled", "", false, true },
    };
    // Counts the sheets that opened, and its parity is the end code. Two of the five locks allow a
    // command, so for each command "none" ends its sheet with 1 and the right password ends it
    // with 0. Both results are thus seen in every done line.
    int code = 0;
    for (const Command& command : commands) {
        for (const Lock& lockCase : locks) {
            SCOPED_TRACE(std::string(command.button) + " " + lockCase.type + " " + lockCase.typed);
            setLock(lockCase.type);
            password = lockCase.typed;
            // A shake from the case before would spoil the checks for exactly one animation or
            // none.
            window()->removeAllAnimations();
            // A fresh log memory, so each case reads only its own lines.
            VLogger::sharedLogger()->setMemoryLogLines(500);
            // Set for the click alone. Left on, the flags would carry over into the next case.
            NSEvent::setCurrentModifierFlags(command.modifiers);
            ASSERT_TRUE(button(command.button)->click());
            NSEvent::setCurrentModifierFlags(0);
            // This is the editor m_settingsButton opens without Alternate, so it must stay closed
            // for every command here.
            EXPECT_EQ(controller()->settingsEditor(), nullptr);
            if (lockCase.disabledSheet) {
                NSWindow* sheet = window()->attachedSheet();
                ASSERT_TRUE(sheet);
                EXPECT_EQ(sheet->outlet<NSTextField>("informativeText")->stringValue(),
                    "Configuration changes are disabled.");
                // Clicking the button ends the sheet, which the check for no attached sheet below
                // depends on.
                EXPECT_TRUE(sheet->outlet<NSButton>("button0")->click());
                EXPECT_TRUE(logged("settings change not allowed."));
            }
            if (!lockCase.allowed) {
                for (NSWindowController* slot : slots())
                    EXPECT_EQ(slot, nullptr);
                EXPECT_EQ(window()->attachedSheet(), nullptr);
                if (!lockCase.disabledSheet) {
                    EXPECT_TRUE(logged("not authorized."));
                    ASSERT_EQ(window()->animations().size(), 1u);
                    const NSFrameOriginAnimation& shake = window()->animations()[0];
                    EXPECT_EQ(shake.duration, 0.5);
                    // One starting point, four swings of two points each and one end point: 1 + 4
                    // * 2 + 1 = 10.
                    ASSERT_EQ(shake.path.size(), 10u);
                    NSRect frame = window()->frame();
                    // One hundredth of the width, about 5 points for a window 500 wide. The
                    // comparisons below are exact and 0.01f widened to double is not 0.01, so the
                    // factor has to keep its float form.
                    CGFloat swing = frame.size.width * CGFloat(0.01f);
                    EXPECT_EQ(shake.path.front().x, frame.origin.x);
                    // Points 1, 3, 5 and 7 lie to the left of the frame's origin, points 2, 4, 6
                    // and 8 to the right.
                    for (int i = 0; i < 4; ++i) {
                        EXPECT_EQ(shake.path[size_t(1 + 2 * i)].x, frame.origin.x - swing);
                        EXPECT_EQ(shake.path[size_t(2 + 2 * i)].x, frame.origin.x + swing);
                        EXPECT_EQ(shake.path[size_t(1 + 2 * i)].y, frame.origin.y);
                    }
                    EXPECT_EQ(shake.path.back().x, frame.origin.x);
                } else {
                    EXPECT_FALSE(logged("not authorized."));
                    EXPECT_TRUE(window()->animations().empty());
                }
                // The rest needs an open sheet, which a refused command does not have.
                continue;
            }
            EXPECT_TRUE(window()->animations().empty());
            NSWindow* sheet = window()->attachedSheet();
            ASSERT_TRUE(sheet);
            if (command.slot) {
                NSWindowController* editor = command.slot();
                ASSERT_TRUE(editor);
                EXPECT_EQ(sheet, editor->window());
            }
            ++code;
            // Ends the sheet directly and not through an editor's own button, so the same step
            // serves every editor and both codes.
            window()->endSheet(sheet, code % 2);
            // The slots are checked before the main loop runs: they must be empty as soon as the
            // sheet ends, not one turn later.
            for (NSWindowController* slot : slots())
                EXPECT_EQ(slot, nullptr);
            pumpMainThreadFor(0);
            char line[80];
            // For example "users editor done: 1." for the first sheet of m_usersEditButton.
            snprintf(line, sizeof line, command.doneLine, code % 2);
            EXPECT_TRUE(logged(line)) << line;
            EXPECT_EQ(window()->attachedSheet(), nullptr);
        }
    }
}

// The lock type is "none" here, so the click opens the sheet at once. Unlike the lock test, this
// one ends it through the editor's own OK button, which must give the code 1.
TEST_F(KTAMainWindowCommandsTest, OKOnTheHubPermissionsSheetSendsTheSettingsAndEndsIt)
{
    ASSERT_TRUE(button("m_permissionsEditButton")->click());
    NSWindow* sheet = window()->attachedSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(sheet->outlet<NSButton>("m_okButton")->click());
    EXPECT_EQ(controller()->hubPermissionsEditor(), nullptr);
    EXPECT_EQ(window()->attachedSheet(), nullptr);
    EXPECT_EQ(agent->countOf("setSettings"), 1u);
    EXPECT_TRUE(logged("permissions editor done: 1."));
    // The editor itself goes on the next turn of the main loop.
    pumpMainThreadFor(0);
}

// Without Alternate the button opens a separate window and no sheet. The number of times it was
// centred tells whether a command reached the same window again.
TEST_F(KTAMainWindowCommandsTest, PreferencesOpensOneSettingsWindowUntilItCloses)
{
    int centred = 0;
    ASSERT_TRUE(button("m_settingsButton")->click());
    NSWindowController* first = controller()->settingsEditor();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->window());
    EXPECT_EQ(first->window()->centerCount(), ++centred);
    EXPECT_TRUE(first->window()->isVisible());
    EXPECT_EQ(window()->attachedSheet(), nullptr);

    // Again, and from the application's menu: the same window comes forward.
    ASSERT_TRUE(button("m_settingsButton")->click());
    controller()->showPreferences();
    EXPECT_EQ(controller()->settingsEditor(), first);
    // One centring for the first opening and one for each of the two further commands: 3 in all.
    EXPECT_EQ(first->window()->centerCount(), centred + 2);

    first->window()->close();
    EXPECT_EQ(controller()->settingsEditor(), nullptr);
    EXPECT_TRUE(logged("settings editor done."));
    // Lets the closed editor go before a new one is opened.
    pumpMainThreadFor(0);
    ASSERT_TRUE(button("m_settingsButton")->click());
    ASSERT_TRUE(controller()->settingsEditor());
    // A count of 1 shows that this is a new window. Comparing pointers would not, since a new
    // object may get the old one's address.
    EXPECT_EQ(controller()->settingsEditor()->window()->centerCount(), 1);
}

TEST_F(KTAMainWindowCommandsTest, HelpOpensTheHelpPageAndClosingHidesTheWindow)
{
    ASSERT_TRUE(button("m_helpButton")->click());
    // The recorder notes the command in place of running it, so no browser opens.
    EXPECT_EQ(recorder->calls(), std::vector<std::string> { "open: https://help.example/" });
    delegate->setMainWindowVisible(true);
    pumpMainThreadFor(0);
    EXPECT_TRUE(delegate->isMainWindowVisible());
    // Closes the window itself and not through the delegate, which must still report it as hidden.
    window()->close();
    EXPECT_FALSE(delegate->isMainWindowVisible());
}

// The copied text read back by xclip, an independent X client, from the
// CLIPBOARD selection this process owns.
TEST_F(KTAMainWindowCommandsTest, CopyPutsWhatTheWindowShowsOnTheClipboard)
{
    // Declared first, so the X server is up before the pasteboard backend is created and goes away
    // after the backend is reset at the end.
    VTestXvfb xvfb;
    ASSERT_TRUE(xvfb.running());
    VHostPasteboardBackend::setForTesting(VHostPasteboardBackend::createDefault());
    VSmartPtr<KTAgentSettings> settings = agent->settings();
    settings->setValueForKey(VSTR("k3xq9z"), kKTAgentAccessCode);
    agent->setSettings(settings);
    struct Case {
        KTAgentState state;
        const char* expected;
    };
    // With a connection the text names the computer by its ID, in the direct-only state by its
    // name. The access code is in both.
    const Case cases[] = {
        { kKTAgentStateConnected, "Computer ID: 123 456 789, Access Code: k3xq9z" },
        { kKTAgentStateDirectOnly, "Computer Name: Alice's Mac, Access Code: k3xq9z" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.state));
        agent->setState(c.state, true);
        agent->fireStateUpdated();
        button("m_accessCodeCopyButton")->performClick();
        std::string read;
        // xclip waits for this process's selection thread to answer.
        ASSERT_EQ(runTestCommand({ "xclip", "-o", "-selection", "clipboard" }, &read), 0);
        EXPECT_EQ(read, c.expected);
        // The same text must come back inside the process as xclip read from outside.
        EXPECT_EQ(NSPasteboard::generalPasteboard()->stringForType(NSStringPboardType), c.expected);
    }
    VHostPasteboardBackend::setForTesting(nullptr);
}
