/*
 * Exercises the application delegate with its menus, windows, menu bar item, settings lock, import
 * and export against recording fakes. SetUp() resets the shared application state, writes a
 * session table and a strings file and installs the delegate; attach() then hands it the agent, so
 * tests can also look at the time before. Panels and alerts are answered by responders that must
 * be installed first, and the lock's delayed tasks run when advanceClock() moves the test's own
 * time. TearDown() removes these hooks, which are process-wide. The last test uses an RPC client
 * and a Python service in place of the recording agent.
 */
#include "agent/KTASettingsAuthController.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "agent/client/KTAgentDaemonEndpoint.h"
#include "agent/client/KTAgentRPCClient.h"
#include "app/KTAAppDelegate.h"
#include "app/KTAMainMenu.h"
#include "app/KTAMainWindowController.h"
#include "app/KTAMenubarItemController.h"
#include "app/KTAPermissionsDialog.h"
#include "foundation/containers/VNumber.h"
#include "host/AppKit/NSAlert.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSMenu.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSStatusBar.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostAlert.h"
#include "host/AppleEvents/fake/VHostCommandRecorder.h"
#include "host/CoreFoundation/VCFBundle.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/base/VHostSettings.h"
#include "platform/mac/Updater/VUpdater.h"
#include "platform/mac/Updater/VUpdaterUIController.h"
#include "testing/agent/VTestRecordingAgent.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "host/Foundation/VHostMainThread.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A null string becomes "(null)", so callers can compare results without checking for null first.
std::string text(const VString* string) { return string && string->UTF8String() ? string->UTF8String() : "(null)"; }

// Passes a C string, so a value with a NUL byte inside would end there.
VSmartPtr<VString> str(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

std::shared_ptr<NSWindow> plainWindow(const char* title)
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 400, 300));
    window->setTitle(title);
    return window;
}

// The windows whose own layouts come with their controllers; a plain window
// stands in where none is registered.
void registerMissingNib(const char* name)
{
    // The name is probed by making its window once, and that window is dropped again. The factory
    // keeps the pointer and not a copy of the text, so name must outlive the registration.
    if (!NSNib::instantiate(name))
        (void)NSNib::registerNib(name, [name] { return plainWindow(name); });
}

// Keeps the error codes and ignores the other callbacks, so a test can tell whether the updater
// reported a failure, and which.
class RecordingUpdaterUI : public VUpdaterUIController {
    V_OBJECT(RecordingUpdaterUI, VUpdaterUIController)
public:
    void show() override { }
    void reset() override { }
    void showError(int32_t code, bool) override { errors.push_back(code); }
    void showChecking() override { }
    void showUpToDate(const VSmartPtr<VString>&) override { }
    void showDownloading() override { }
    void setProgress(int64_t, int64_t) override { }
    void showReadyToUpdate(bool) override { }
    void showNewUpdate(const VSmartPtr<VString>&, const VSmartPtr<VString>&) override { }
    void setChangelog(const VSmartPtr<VString>&) override { }
    void openURL(const VSmartPtr<VString>&) override { }
    void setSkippedVersion(int32_t) override { }
    int32_t skippedVersion() override { return 0; }
    std::vector<int32_t> errors;
};

// Binary mode writes the bytes as given and replaces an existing file. A failed ASSERT leaves this
// helper only; the caller goes on.
void writeFile(const std::string& path, const std::string& contents)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_TRUE(file);
    fwrite(contents.data(), 1, contents.size(), file);
    fclose(file);
}

} // namespace

// SetUp() and TearDown() also run in the middle of DockIconFollowsTheWindows, so both must bear
// being repeated on one object. Plain members such as now and panels keep their values across
// that.
class KTAAppDelegateMenusTest : public testing::Test {
protected:
    void SetUp() override
    {
        app = NSApplication::sharedApplication();
        // The application object is shared by the process, so what an earlier test left in it is
        // cleared first.
        app->resetForTesting();
        app->setLocalizedNameForTesting("KantoroAgent");
        NSMenu::clearStandardActionsSentForTesting();
        NSStatusBar::systemStatusBar()->removeAllItemsForTesting();
        // The names have to be registered before a controller asks for its window.
        for (const char* name : { KTAMainWindowController::kNibName, KTChatWindowController::kNibName,
                 KTAPermissionsDialog::kNibName })
            registerMissingNib(name);

        // A user's session and the login window's; this process runs in the
        // user's.
        ASSERT_TRUE(VHostCGSessionTable::write({ session(256, "root", 0), session(257, "alice", 501) }));
        // Selects the row by ID: "257" is alice's session, "256" would be the login window's.
        VHostSettings::setSessionIDForTesting("257");

        resources = VHostSettings::root() + "/Bundle/Resources";
        ASSERT_EQ(runTestCommand({ "mkdir", "-p", resources + "/en.lproj" }), 0);
        // Info.plist lies one level above Resources. Its version 1234 turns up again in the about
        // panel.
        ASSERT_EQ(runTestCommand({ testPython(), "-c",
                      "import plistlib, sys; plistlib.dump({'CFBundleVersion': '1234'}, open(sys.argv[1], 'wb'),"
                      " fmt=plistlib.FMT_BINARY)",
                      resources + "/../Info.plist" }),
            0);
        // Translates only some titles, so that both paths show. "Quit %@" becomes "KantoroAgent
        // beenden" with the name moved to the front, while titles without an entry stay English.
        // "at line" is a fragment used in import errors.
        writeFile(resources + "/en.lproj/Localizable.strings",
            "\"About %@\" = \"Info zu %@\";\n\"Quit %@\" = \"%@ beenden\";\n\"%@ Help\" = \"%@-Hilfe\";\n"
            "\"File\" = \"Ablage\";\n\"Turn Agent On\" = \"Agent einschalten\";\n"
            "\"Preferences...\" = \"Einstellungen ...\";\n\"at line\" = \"in Zeile\";\n");
        // Set before localizeMenu() runs below, since the titles are read from this folder.
        VCFBundle::setMainBundleResourcesPathForTesting(resources);

        // Records commands, such as opening a page, instead of running them.
        recorder = std::make_shared<VHostCommandRecorder>();
        VHostCommandRunner::setForTesting(recorder);

        lock = KTASettingsAuthController::shared();
        ASSERT_TRUE(lock);
        // Each task is queued under its due time on the test's clock: a delay of 60 asked for at
        // 10 is due at 70. No test has to wait for real seconds.
        lock->setSchedulerForTesting([this](std::function<void()> task, double delay) {
            scheduled.push_back({ now + delay, std::move(task) });
        });
        // The lock is shared by the process, so an earlier test could have left it open.
        lock->setLocked(true);

        defaults = newObject<KTAgentDefaultsAgent>();
        agent = newObject<VTestRecordingAgent>();
        agent->setSettings(newObject<KTAgentSettings>(defaults));
        // Storing the settings is recorded as a call too. The log is emptied so that it starts
        // with what the test causes.
        agent->clearCalls();

        app->setMainMenu(KTAMainMenuMake());
        // Made with new, so the fixture holds a reference that TearDown() gives back with
        // release().
        delegate = new KTAAppDelegate;
        app->setDelegate(delegate);
        // Works on the menu already installed, so it has to come after setMainMenu() and after the
        // strings file is in place.
        delegate->localizeMenu();
        // A launched application starts active.
        app->activateIgnoringOtherApps(true);
    }

    void TearDown() override
    {
        // The lock closes again, as its timer would.
        advanceClock(KTASettingsAuthController::kUnlockedSeconds);
        // The scheduler and the responders removed below capture this fixture, so they must be
        // gone before it is destroyed.
        lock->setSchedulerForTesting(nullptr);
        lock->setAgent(nullptr);
        // The application lets go of the delegate before the fixture's reference is released, so
        // it is not left with a stale pointer.
        app->setDelegate(nullptr);
        delegate->release();
        app->setModalResponderForTesting(nullptr);
        VHostAlertPanel::setResponderForTesting(nullptr);
        VCFBundle::setMainBundleResourcesPathForTesting("");
        VHostCommandRunner::setForTesting(nullptr);
        VHostSettings::setSessionIDForTesting("");
        NSStatusBar::systemStatusBar()->removeAllItemsForTesting();
        app->resetForTesting();
    }

    // Both rows are marked as on console, so that flag cannot tell the sessions apart; the ID has
    // to.
    static VHostCGSessionInfo session(int32_t id, const char* name, int32_t uid)
    {
        VHostCGSessionInfo info;
        info.sessionID = id;
        info.userName = name;
        info.uid = uid;
        info.longUserName = name;
        info.onConsole = true;
        return info;
    }

    // Until this runs the delegate has no agent, which is the state before a session.
    void attach() { delegate->attachForTesting(agent, defaults); }

    // Changes a setting on the agent's side as test preparation. It wipes all recorded calls,
    // including earlier ones, so a test has to check its counts before calling it.
    void setSetting(const VSmartPtr<VString>& key, const VSmartPtr<VObject>& value)
    {
        VSmartPtr<KTAgentSettings> settings = agent->settings();
        // The value comes first here, the reverse of this helper's own order.
        settings->setValueForKey(value, key);
        agent->setSettings(settings);
        agent->clearCalls();
    }

    // Due tasks are moved out of the list before any of them runs, because a task may schedule
    // another and so change the list being walked. A task due exactly at now runs. Tasks run in
    // the order they were scheduled, and one added meanwhile waits for the next call.
    void advanceClock(double seconds)
    {
        now += seconds;
        std::vector<std::pair<double, std::function<void()>>> due;
        std::erase_if(scheduled, [&](auto& entry) {
            if (entry.first > now)
                return false;
            due.push_back(std::move(entry));
            return true;
        });
        for (auto& entry : due)
            entry.second();
    }

    // Items are found by tag because their titles are translated.
    NSMenuItem* item(int tag) const { return app->mainMenu()->findItemWithTag(tag); }
    NSWindow* mainWindow() const { return delegate->mainController()->window(); }
    NSWindow* chatWindow() const { return delegate->chatWindowController()->window(); }

    // Answers the open and save panels with the folder and name, or cancels
    // them; a password window gets the password. Counts the prompts.
    void answerPanels(const std::string& folder, const std::string& name, bool confirm = true,
        const std::string& password = "secret")
    {
        // Tells the windows apart by their outlets: one with m_passwordField is the password
        // window, anything else is taken for a file panel. The arguments are copied into the
        // lambda because it is called after this function has returned. Password windows are
        // answered whatever confirm says.
        app->setModalResponderForTesting([=, this](NSWindow* window) {
            if (NSSecureTextField* field = window->outlet<NSSecureTextField>("m_passwordField")) {
                ++passwordPrompts;
                field->typeText(password);
                window->outlet<NSButton>("m_okButton")->click();
                // A wrong password leaves the window open. It is cancelled then, or the modal
                // session would not end.
                if (app->modalWindow() == window && window->isVisible())
                    window->outlet<NSButton>("m_cancelButton")->click();
                return;
            }
            // Cancelled panels count too, so panels tells how often a command got past the lock.
            ++panels;
            panelTitles.push_back(window->title());
            if (!confirm) {
                window->outlet<NSButton>("cancel")->click();
                return;
            }
            window->outlet<NSTextField>("directory")->typeText(folder);
            // An empty name keeps the one the panel proposes, which the exports below use.
            if (!name.empty())
                window->outlet<NSTextField>("name")->typeText(name);
            window->outlet<NSButton>("ok")->click();
        });
    }

    // Records the modal alerts' texts and acknowledges them.
    void recordAlerts()
    {
        VHostAlertPanel::setResponderForTesting([this](VHostAlert& alert) {
            // Title and message are joined so that one comparison covers both; alertStyles has the
            // style at the same index.
            alerts.push_back(alert.messageText + " / " + alert.informativeText);
            alertStyles.push_back(alert.style);
            return 0;
        });
    }

    NSApplication* app = nullptr;
    KTAAppDelegate* delegate = nullptr;
    VSmartPtr<VTestRecordingAgent> agent;
    VSmartPtr<MKTAgentDefaults> defaults;
    VSmartPtr<KTASettingsAuthController> lock;
    std::shared_ptr<VHostCommandRecorder> recorder;
    std::string resources;
    // The test's own time in seconds; advanceClock() moves it.
    double now = 0;
    // Pairs of due time on that clock and task.
    std::vector<std::pair<double, std::function<void()>>> scheduled;
    int panels = 0;
    int passwordPrompts = 0;
    std::vector<std::string> panelTitles;
    std::vector<std::string> alerts;
    std::vector<int> alertStyles;
};

TEST_F(KTAAppDelegateMenusTest, MenuTitlesComeFromTheStringsFileWithTheName)
{
    EXPECT_EQ(item(101)->title(), "Info zu KantoroAgent");
    // Has no entry in the strings file, so the English title stays, with the application's name
    // still filled in.
    EXPECT_EQ(item(105)->title(), "Hide KantoroAgent");
    EXPECT_EQ(item(108)->title(), "KantoroAgent beenden");
    EXPECT_EQ(item(401)->title(), "KantoroAgent-Hilfe");
    EXPECT_EQ(item(110)->title(), "Einstellungen ...");
    EXPECT_EQ(item(304)->title(), "Delete");
    EXPECT_EQ(app->mainMenu()->itemAtIndex(1)->title(), "Ablage");
    // A top-level item and its submenu have separate titles, and both have to be translated.
    EXPECT_EQ(app->mainMenu()->itemAtIndex(1)->submenu()->title(), "Ablage");
    EXPECT_EQ(app->mainMenu()->itemAtIndex(3)->title(), "Window");
    struct Case {
        int tag;
        const char* action;
    } cases[] = { { 101, "showAboutPanel" }, { 102, "checkForUpdates" }, { 103, "leaveFeedback" },
        { 110, "preferences" }, { 202, "importAction" }, { 203, "exportAction" }, { 501, "mainWindowAction" },
        { 502, "chatAction" }, { 401, "helpAction" } };
    for (const Case& test : cases) {
        ASSERT_TRUE(item(test.tag)->action()) << test.tag;
        EXPECT_STREQ(item(test.tag)->action().name, test.action);
        EXPECT_EQ(item(test.tag)->target(), delegate);
    }
    // The other items keep the application's standard commands.
    EXPECT_TRUE(item(108)->sendsToApplication());
    EXPECT_STREQ(item(108)->action().name, "terminate:");
    EXPECT_STREQ(item(302)->action().name, "copy:");
    EXPECT_EQ(delegate->mainSwitchItem(), item(111));
    EXPECT_EQ(delegate->checkForUpdatesItem(), item(102));
    // No agent is attached yet, so the switch cannot be used.
    EXPECT_FALSE(item(111)->isEnabled());
}

TEST_F(KTAAppDelegateMenusTest, DockIconFollowsTheWindows)
{
    enum Step { kShowMain, kShowChat, kCloseMain, kCloseChat, kInformerOn, kInformerOff };
    // What must hold after the step: whether the icon shows, how often the Dock was activated
    // since the case began, and the title of the front window, where "" skips that check.
    struct Expect {
        Step step;
        bool dock;
        int dockActivations;
        const char* front;
    };
    // In "informer keeps the icon" the main window brings the icon, with count 1. The informer is
    // a second reason for it, so closing the window leaves it. Informer off removes it, on again
    // makes the count 2, and a repeated on changes nothing. In session 256 the informer alone does
    // not bring the icon, but a window does.
    struct Case {
        const char* name;
        const char* sessionID;
        std::vector<Expect> steps;
    } cases[] = {
        { "main window", "257",
            { { kShowMain, true, 1, "MainWindow" }, { kShowMain, true, 1, "MainWindow" }, { kCloseMain, false, 1, "" } } },
        { "chat, then main", "257",
            { { kShowChat, true, 1, "KantoroAgent Chat" }, { kShowMain, true, 1, "MainWindow" }, { kCloseChat, true, 1, "" },
                { kCloseMain, false, 1, "" } } },
        { "main, then chat at once", "257",
            { { kShowMain, true, 1, "MainWindow" }, { kShowChat, true, 1, "KantoroAgent Chat" }, { kCloseChat, true, 1, "" },
                { kCloseMain, false, 1, "" } } },
        { "informer keeps the icon", "257",
            { { kShowMain, true, 1, "MainWindow" }, { kInformerOn, true, 1, "" }, { kCloseMain, true, 1, "" },
                { kInformerOff, false, 1, "" }, { kInformerOn, true, 2, "" }, { kInformerOn, true, 2, "" } } },
        { "login window", "256",
            { { kInformerOn, false, 0, "" }, { kShowMain, true, 1, "MainWindow" }, { kInformerOn, true, 1, "" },
                { kCloseMain, false, 1, "" } } },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // SetUp() has already run once for the test, so each case takes that state down before
        // building its own. The framework's own TearDown() then ends the last case.
        TearDown();
        SetUp();
        // Replaces the ID from SetUp(), and does so before attach() so that the delegate starts in
        // the right session.
        VHostSettings::setSessionIDForTesting(test.sessionID);
        attach();
        EXPECT_FALSE(delegate->isDockIconShown());
        EXPECT_EQ(app->activationPolicy(), NSApplication::kActivationPolicyAccessory);
        for (const Expect& step : test.steps) {
            switch (step.step) {
            case kShowMain:
                delegate->showMainWindow();
                break;
            case kShowChat:
                delegate->showChatWindow();
                break;
            case kCloseMain:
                // Stands for the user closing the window: it leaves the screen, then the delegate
                // is told.
                mainWindow()->orderOut();
                delegate->setMainWindowVisible(false);
                break;
            case kCloseChat:
                chatWindow()->orderOut();
                delegate->chatWindowWillClose();
                break;
            case kInformerOn:
                delegate->setConnectionsInformerVisible(true);
                break;
            case kInformerOff:
                delegate->setConnectionsInformerVisible(false);
                break;
            }
            // The window comes forward only once the application is active
            // again after the Dock's activation.
            if (delegate->reactivateAction() != 0) {
                NSWindow* key = app->keyWindow().get();
                EXPECT_TRUE(!key || key->title() != step.front);
                EXPECT_FALSE(app->isActive());
            }
            // A reactivation finishes in later main-thread work, so that work is run until no
            // action is pending. Steps that started none pass at once, and the check below catches
            // a timeout.
            pumpMainThreadUntil([&] { return delegate->reactivateAction() == 0; }, 10.0);
            EXPECT_EQ(delegate->reactivateAction(), 0);
            EXPECT_EQ(delegate->isDockIconShown(), step.dock) << step.step;
            EXPECT_EQ(app->activationPolicy(),
                step.dock ? NSApplication::kActivationPolicyRegular : NSApplication::kActivationPolicyAccessory);
            EXPECT_EQ(app->dockActivationCount(), step.dockActivations) << step.step;
            if (*step.front) {
                ASSERT_TRUE(app->keyWindow()) << step.step;
                // The main window is titled with the application's name.
                std::string front = std::string(step.front) == "MainWindow" ? app->localizedName() : step.front;
                EXPECT_EQ(app->keyWindow()->title(), front) << step.step;
                EXPECT_TRUE(app->isActive());
            }
        }
    }
}

TEST_F(KTAAppDelegateMenusTest, ReopenAboutPanelAndPages)
{
    // The about panel without an agent that answers.
    item(101)->click();
    // The part after the semicolon is the agent's version, "--" while there is no agent.
    EXPECT_EQ(app->aboutPanelOptions().at("Version"), "1234; --");
    attach();
    item(101)->click();
    EXPECT_EQ(app->aboutPanelOptions().at("Version"), "1234; 1.5.15.22960/D");
    EXPECT_EQ(app->aboutPanelCount(), 2);

    // With a window on screen the delegate opens nothing and returns true.
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(app, true));
    EXPECT_FALSE(delegate->isMainWindowVisible());
    // Reopened with no window on screen: the main window.
    app->reopen();
    pumpMainThreadUntil([&] { return delegate->reactivateAction() == 0; }, 10.0);
    EXPECT_TRUE(delegate->isMainWindowVisible());
    ASSERT_TRUE(app->keyWindow());
    EXPECT_EQ(app->keyWindow().get(), mainWindow());
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(app, false));

    // Only web pages open; an absent page does nothing.
    item(401)->click();
    item(103)->click();
    struct Case {
        const char* page;
        bool opens;
    } cases[] = { { "https://help.example.invalid/agent", true }, { "HTTP://help.example.invalid/", true },
        { "javascript:alert(1)", false }, { "file:///etc/passwd", false }, { "smb://share/x", false },
        { "not a url", false }, { "", false } };
    for (const Case& test : cases) {
        setSetting(kKTAgentKey_help_url, str(test.page));
        setSetting(kKTAgentKey_feedback_url, str(test.page));
        // A new recorder for each page, so calls() holds this page's commands alone.
        recorder = std::make_shared<VHostCommandRecorder>();
        VHostCommandRunner::setForTesting(recorder);
        item(401)->click();
        delegate->leaveFeedback(nullptr);
        std::vector<std::string> expected;
        // Help and feedback have the same page here, so an accepted one is opened twice, with its
        // text unchanged.
        if (test.opens)
            expected = { std::string("open: ") + test.page, std::string("open: ") + test.page };
        EXPECT_EQ(recorder->calls(), expected) << test.page;
    }
}

TEST_F(KTAAppDelegateMenusTest, UpdatesAndPermissions)
{
    VSmartPtr<RecordingUpdaterUI> ui = newObject<RecordingUpdaterUI>();
    VSmartPtr<VUpdater> updater = VUpdater::sharedInstance();
    ASSERT_TRUE(updater);
    // The updater is shared by the process and would keep this controller after the test, so it is
    // taken off again below.
    updater->setUIController(ui);
    std::string package = VHostSettings::root() + "/update.pkg";
    writeFile(package, "package");
    // The application terminates without asking its delegate, whose end
    // would release every shared object of this process.
    app->setDelegate(nullptr);
    delegate->updateFetched(str(package).get());
    // The package is opened first, and the application ends only if that worked. In the second
    // round opening fails, so the application stays and the UI gets an error code.
    ASSERT_EQ(recorder->calls().size(), 1u);
    EXPECT_EQ(recorder->calls()[0], "open: file://" + package);
    EXPECT_TRUE(app->isTerminating());
    EXPECT_TRUE(ui->errors.empty());

    // Clears the terminating state of the first round, which would hide the result of the second.
    app->resetForTesting();
    app->setDelegate(delegate);
    recorder->openResult = false;
    delegate->updateFetched(str(package).get());
    EXPECT_FALSE(app->isTerminating());
    EXPECT_EQ(ui->errors, std::vector<int32_t> { 2007 });
    updater->setUIController(nullptr);

    // Everything granted: nothing at start, the dialog from the settings.
    // The backup settings are readable with Full Disk Access only.
    ASSERT_EQ(runTestCommand({ "mkdir", "-p", VHostSettings::root() + "/Library/Preferences" }), 0);
    ASSERT_EQ(runTestCommand({ testPython(), "-c",
                  "import plistlib, sys; plistlib.dump({'AutoBackup': False}, open(sys.argv[1], 'wb'),"
                  " fmt=plistlib.FMT_BINARY)",
                  VHostSettings::root() + "/Library/Preferences/com.apple.TimeMachine.plist" }),
        0);
    attach();
    // With everything granted the check makes no dialog, so the pointer stays null. Asking from
    // the settings makes one all the same.
    delegate->checkPermissions();
    EXPECT_EQ(delegate->permissionsDialog(), nullptr);
    delegate->showPermissionsDialog(true);
    ASSERT_NE(delegate->permissionsDialog(), nullptr);
    VDictionary* params = delegate->permissionsDialog()->params();
    for (const char* key : { "screenRecPerm", "accessibilityPerm", "microphonePerm", "diskPerm", "isOpenedFromSettings" })
        EXPECT_TRUE(params->boolForKey(str(key).get())) << key;
    EXPECT_TRUE(delegate->permissionsDialog()->window()->isVisible());
    EXPECT_EQ(delegate->permissionsDialog()->window()->centerCount(), 1);
    // Left in place, the file would make disk access look granted to later tests.
    unlink((VHostSettings::root() + "/Library/Preferences/com.apple.TimeMachine.plist").c_str());
}

TEST_F(KTAAppDelegateMenusTest, MenubarItem)
{
    KTAMenubarItemController* controller = new KTAMenubarItemController;
    NSStatusBar* bar = NSStatusBar::systemStatusBar();
    // Every setter may run before the item exists.
    controller->setMainSwitchState(true);
    controller->setShowLeaveFeedbackItem(true);
    EXPECT_EQ(controller->iconImageName(), "StatusBarIcon_offlineTemplate");
    controller->setShowIcon(true);
    // Showing an icon that is already shown must not add a second item to the bar.
    controller->setShowIcon(true);
    ASSERT_EQ(bar->items().size(), 1u);
    NSStatusItem* status = controller->menubarItem();
    EXPECT_EQ(status->length(), 30.0);
    EXPECT_TRUE(status->highlightMode());
    // The type and the unread flag together pick one of four images. From one row to the next just
    // one of the two changes.
    struct Icon {
        const char* type;
        bool unread;
        const char* image;
    } icons[] = { { "online", false, "StatusBarIcon_onlineTemplate" },
        { "online", true, "StatusBarIcon_online_messagesTemplate" },
        { "offline", true, "StatusBarIcon_offline_messagesTemplate" },
        { "offline", false, "StatusBarIcon_offlineTemplate" } };
    for (const Icon& icon : icons) {
        controller->setShowUnreadMessageIcon(icon.unread);
        controller->setIconType(icon.type);
        EXPECT_EQ(status->imageName(), icon.image);
    }

    NSMenu* menu = status->menu();
    // Hidden items count as well, so an item's index does not depend on the flags. Index 3 is
    // hidden because its flag was not set, and index 4 shows because its flag was set before the
    // item existed.
    ASSERT_EQ(menu->numberOfItems(), 6);
    const char* titles[] = { "Show Main Window", "Show Chat", "Turn Agent Off", "Check for Updates...",
        "Leave Feedback...", "Quit" };
    for (int index = 0; index < 6; ++index)
        EXPECT_EQ(menu->itemAtIndex(index)->title(), titles[index]);
    EXPECT_TRUE(menu->itemAtIndex(3)->isHidden());
    EXPECT_FALSE(menu->itemAtIndex(4)->isHidden());
    NSMenuItem* mainSwitch = menu->itemAtIndex(2);
    // Whether the switch can be used is separate from its state: setCanTurnAgentOff(true) gives
    // the item its action and false takes it away, while setMainSwitchState() changes the title.
    EXPECT_FALSE(mainSwitch->isEnabled());
    controller->setCanTurnAgentOff(true);
    EXPECT_STREQ(mainSwitch->action().name, "mainSwitchAction");
    EXPECT_EQ(mainSwitch->target(), controller);
    controller->setMainSwitchState(false);
    EXPECT_EQ(mainSwitch->title(), "Agent einschalten");
    controller->setCanTurnAgentOff(false);
    EXPECT_FALSE(mainSwitch->action());
    NSMenuItem* quit = menu->itemAtIndex(5);
    EXPECT_EQ(quit->keyEquivalent(), "q");
    EXPECT_TRUE(quit->sendsToApplication());
    EXPECT_EQ(quit->target(), nullptr);
    for (int index = 0; index < 5; ++index)
        EXPECT_TRUE(menu->itemAtIndex(index)->keyEquivalent().empty());

    // Hidden and shown again: a fresh item and menu that follow the flags
    // stored in between.
    controller->setShowIcon(false);
    EXPECT_TRUE(bar->items().empty());
    controller->setShowCheckForUpdatesItem(true);
    controller->setShowLeaveFeedbackItem(false);
    controller->setMainSwitchState(true);
    controller->setShowIcon(true);
    ASSERT_EQ(bar->items().size(), 1u);
    EXPECT_NE(controller->menubarItem()->menu(), nullptr);
    // The earlier menu belonged to the removed status item, so its pointer must not be used any
    // more.
    menu = controller->menubarItem()->menu();
    EXPECT_FALSE(menu->itemAtIndex(3)->isHidden());
    EXPECT_TRUE(menu->itemAtIndex(4)->isHidden());
    EXPECT_EQ(menu->itemAtIndex(2)->title(), "Turn Agent Off");
    // The false passed to setCanTurnAgentOff() before the icon was hidden still holds for the new
    // item.
    EXPECT_FALSE(menu->itemAtIndex(2)->isEnabled());

    // The commands go to the application's delegate; Quit to the
    // application.
    attach();
    controller->menubarItem()->click();
    controller->closeMenu();
    EXPECT_FALSE(menu->isTracking());
    EXPECT_TRUE(menu->itemAtIndex(0)->click());
    pumpMainThreadUntil([&] { return delegate->reactivateAction() == 0; }, 10.0);
    EXPECT_TRUE(delegate->isMainWindowVisible());
    EXPECT_TRUE(menu->itemAtIndex(1)->click());
    EXPECT_TRUE(delegate->isChatWindowVisible());
    controller->crashDaemonAction(nullptr);
    EXPECT_EQ(agent->countOf("crashDaemon"), 1u);
    EXPECT_TRUE(menu->itemAtIndex(5)->isEnabled());
    // As with the update above, terminating must not reach the delegate, whose end would release
    // the shared objects.
    app->setDelegate(nullptr);
    menu->itemAtIndex(5)->click();
    EXPECT_EQ(NSMenu::standardActionsSent(), std::vector<std::string> { "terminate:" });
    EXPECT_TRUE(app->isTerminating());
    // Gives back the reference from new.
    controller->release();
}

TEST_F(KTAAppDelegateMenusTest, DisabledLockRefusesEveryChange)
{
    // Before the session there is no lock: nothing changes, nothing shows.
    EXPECT_FALSE(delegate->checkSettingsChangeAllowed());
    delegate->setMainSwitch(true);
    EXPECT_TRUE(agent->calls().empty());

    attach();
    setSetting(kKTAgentKey_settings_password_type, str("disabled"));
    delegate->showMainWindow();
    pumpMainThreadUntil([&] { return delegate->reactivateAction() == 0; }, 10.0);
    // Installed for its counters: a command that got past the lock would open a panel or a
    // password window, and both counts must still be 0 at the end.
    answerPanels(VHostSettings::root(), "x.ktasettings");
    std::function<void()> commands[] = {
        [&] { delegate->setMainSwitch(false); },
        [&] { item(202)->click(); },
        [&] { item(203)->click(); },
    };
    for (const auto& command : commands) {
        command();
        NSWindow* sheet = mainWindow()->attachedSheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->outlet<NSTextField>("messageText")->stringValue(), "KantoroAgent");
        EXPECT_EQ(sheet->outlet<NSTextField>("informativeText")->stringValue(), "Configuration changes are disabled.");
        EXPECT_EQ(sheet->outlet<NSButton>("button0")->title(), "OK");
        // The sheet has to go before the next command, or the next round would find this one and
        // prove nothing.
        EXPECT_TRUE(sheet->outlet<NSButton>("button0")->click());
        EXPECT_EQ(mainWindow()->attachedSheet(), nullptr);
    }
    EXPECT_TRUE(agent->calls().empty());
    EXPECT_EQ(panels, 0);
    EXPECT_EQ(passwordPrompts, 0);
}

// A change the service refused: with the main window up, a sheet on it says
// so once, however many refusals come while it is up; with no window shown,
// an alert of its own.
TEST_F(KTAAppDelegateMenusTest, SettingsTheServiceRefusedAreTold)
{
    attach();
    delegate->showMainWindow();
    pumpMainThreadUntil([&] { return delegate->reactivateAction() == 0; }, 10.0);
    // Both refusals are fired before the main thread is pumped, so the second has to be absorbed
    // by the sheet that the first one brings.
    agent->fireSettingsRefused();
    agent->fireSettingsRefused();
    ASSERT_TRUE(pumpMainThreadUntil([&] { return mainWindow()->attachedSheet() != nullptr; }, 10.0));
    // The second refusal has been handled too: the sheet stays the only one.
    pumpMainThreadUntil([] { return VHostMainThread::pendingCount() == 0; }, 5.0);
    NSWindow* sheet = mainWindow()->attachedSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->outlet<NSTextField>("messageText")->stringValue(), "KantoroAgent");
    EXPECT_EQ(sheet->outlet<NSTextField>("informativeText")->stringValue(),
        "The settings were not changed: the settings lock keeps this change from you.");
    EXPECT_TRUE(sheet->outlet<NSButton>("button0")->click());
    // No further sheet follows the dismissed one, so the second refusal was not queued behind it.
    EXPECT_EQ(mainWindow()->attachedSheet(), nullptr);

    mainWindow()->orderOut();
    std::vector<std::string> told;
    VHostAlertPanel::setResponderForTesting([&](VHostAlert& alert) {
        told.push_back(alert.informativeText);
        return 0;
    });
    agent->fireSettingsRefused();
    ASSERT_TRUE(pumpMainThreadUntil([&] { return !told.empty(); }, 10.0));
    EXPECT_EQ(told, (std::vector<std::string> { "The settings were not changed: the settings lock keeps this change from you." }));
    // Telling the user must not send anything back to the service.
    EXPECT_TRUE(agent->calls().empty());
}

TEST_F(KTAAppDelegateMenusTest, PasswordLockPromptsOncePerMinute)
{
    attach();
    setSetting(kKTAgentKey_settings_password_type, str("password"));
    // The settings hold a hash and not the password. It is made from "secret", the text that
    // answerPanels() types by default.
    setSetting(kKTAgentKey_settings_password_hash, KTASettingsAuthController::passwordHash(str("secret").get()));
    answerPanels(VHostSettings::root(), "", false);

    // A wrong password changes nothing.
    answerPanels(VHostSettings::root(), "", false, "wrong");
    delegate->setMainSwitch(true);
    EXPECT_EQ(passwordPrompts, 1);
    EXPECT_TRUE(agent->calls().empty());
    EXPECT_FALSE(delegate->mainSwitchState());

    // The count restarts here and then runs on: 1 for this switch, 2 once the lock has closed
    // again, 3 for the export and 5 after two wrong passwords.
    passwordPrompts = 0;
    answerPanels(VHostSettings::root(), "", false);
    delegate->setMainSwitch(true);
    EXPECT_EQ(passwordPrompts, 1);
    EXPECT_EQ(agent->countOf("start"), 1u);
    EXPECT_TRUE(delegate->mainSwitchState());
    EXPECT_EQ(item(111)->title(), "Turn Agent Off");

    // Within 60 s nothing is asked again: the switch, an import, an export.
    advanceClock(59);
    // 59 s after the password the lock is still open, so import and export each reach their panel.
    // Both are cancelled but counted, which makes panels 2.
    item(202)->click();
    item(203)->click();
    delegate->setMainSwitch(false);
    EXPECT_EQ(passwordPrompts, 1);
    EXPECT_EQ(panels, 2);
    EXPECT_EQ(agent->countOf("stop"), 1u);
    EXPECT_EQ(item(111)->title(), "Agent einschalten");

    // Then the lock has closed again.
    advanceClock(2);
    // 61 s after the password the task due at 60 has run. The commands at 59 s did not extend the
    // time: it counts from the password, not from the last use.
    delegate->setMainSwitch(true);
    EXPECT_EQ(passwordPrompts, 2);
    EXPECT_EQ(agent->countOf("start"), 2u);

    // The exported file holds the access code and the proxy password: an
    // export passes the lock as an import does.
    advanceClock(KTASettingsAuthController::kUnlockedSeconds);
    // Moving by exactly kUnlockedSeconds is enough, since a task due at the current time runs.
    item(203)->click();
    EXPECT_EQ(passwordPrompts, 3);
    EXPECT_EQ(panels, 3);
    answerPanels(VHostSettings::root(), "", false, "wrong");
    // The right password for the last export opened the lock, so it has to close before a wrong
    // one can be tried.
    advanceClock(KTASettingsAuthController::kUnlockedSeconds);
    item(203)->click();
    item(202)->click();
    // Two prompts and no new panel: the password is asked for before the file, so a refused user
    // does not get to choose one.
    EXPECT_EQ(passwordPrompts, 5);
    EXPECT_EQ(panels, 3);
}

TEST_F(KTAAppDelegateMenusTest, MainSwitchFollowsTheState)
{
    attach();
    // With "none" no password is asked for, so the clicks reach the agent directly.
    setSetting(kKTAgentKey_settings_password_type, str("none"));
    KTAMenubarItemController* menubar = delegate->menubarItemController();
    menubar->setShowIcon(true);
    // Without this the menu bar's switch has no action, and the click on it below would do
    // nothing.
    menubar->setCanTurnAgentOff(true);
    // The clicks on the main menu's item below need this action to reach mainSwitchAction().
    item(111)->setAction(NS_SELECTOR(KTAAppDelegate, mainSwitchAction));

    item(111)->click();
    EXPECT_EQ(agent->countOf("start"), 1u);
    EXPECT_EQ(item(111)->title(), "Turn Agent Off");
    // The click was on the main menu's item, but the delegate keeps both menus on the same state.
    EXPECT_EQ(menubar->mainSwitchItem()->title(), "Turn Agent Off");
    // The service's next report overrides the switch.
    agent->setState(kKTAgentStateStopped, false);
    // The test hands the agent's new state to the delegate itself.
    delegate->setMainSwitchState(agent->isRunning());
    EXPECT_EQ(item(111)->title(), "Agent einschalten");
    EXPECT_EQ(menubar->mainSwitchItem()->title(), "Agent einschalten");
    menubar->mainSwitchItem()->click();
    EXPECT_EQ(agent->countOf("start"), 2u);
    // The action reverses the current state. The click before turned the switch on, so this one
    // sends a stop.
    delegate->mainSwitchAction(nullptr);
    EXPECT_EQ(agent->countOf("stop"), 1u);
    EXPECT_FALSE(delegate->mainSwitchState());
}

TEST_F(KTAAppDelegateMenusTest, ImportAndExport)
{
    attach();
    setSetting(kKTAgentKey_settings_password_type, str("none"));
    recordAlerts();
    std::string folder = VHostSettings::root() + "/files";
    ASSERT_EQ(runTestCommand({ "mkdir", "-p", folder }), 0);
    writeFile(folder + "/good.ktasettings", "; from another Mac\nenable_vnc=true\nvnc_port=5901\n");
    writeFile(folder + "/bad.ktasettings", "a=1\n\n\n\n\n\n=value\n");
    writeFile(folder + "/empty.ktasettings", "");

    // Cancelled: nothing.
    answerPanels(folder, "", false);
    item(202)->click();
    EXPECT_TRUE(alerts.empty());

    answerPanels(folder, "good.ktasettings");
    item(202)->click();
    ASSERT_EQ(agent->callsNamed("setSettings").size(), 1u);
    auto* sent = vCast<KTAgentSettings>(agent->callsNamed("setSettings")[0].first.get());
    ASSERT_TRUE(sent);
    // An import sends just the settings the file holds, not a full set. The comment line adds
    // nothing.
    EXPECT_EQ(sent->props()->count(), 2);
    EXPECT_TRUE(sent->boolForKey(kKTAgentKey_enableVNC));
    EXPECT_EQ(text(sent->props()->objectForKey(kKTAgentKey_vncPort)->description().get()), "5901");
    EXPECT_EQ(panelTitles.back(), "Import settings");
    // The file had no lock, so the service now asks for an administrator;
    // these tests keep the lock open.
    setSetting(kKTAgentKey_settings_password_type, str("none"));

    // A parse error is followed by the line number if there is one, with "at line" translated to
    // "in Zeile". The empty file has no line to name, so its message ends earlier.
    struct Case {
        const char* file;
        const char* alert;
    } cases[] = { { "bad.ktasettings", "Import settings / Error while parsing .ini file in Zeile 7" },
        { "empty.ktasettings", "Import settings / Error while parsing .ini file" } };
    for (const Case& test : cases) {
        answerPanels(folder, test.file);
        item(202)->click();
        EXPECT_EQ(alerts.back(), test.alert);
        EXPECT_EQ(alertStyles.back(), NSAlert::kCriticalStyle);
    }
    // The first alert came from the good file, before the loop added its two.
    EXPECT_EQ(alerts[0], "Import settings / Import successful.");
    EXPECT_EQ(alertStyles[0], NSAlert::kInformationalStyle);
    // The setSetting() after the good import emptied the log, so a call found here would come from
    // one of the bad files.
    EXPECT_TRUE(agent->callsNamed("setSettings").empty());
    EXPECT_EQ(text(KTAAppDelegate::importErrorMessageForError(str("Bad").get(), 0).get()), "Bad");
    EXPECT_EQ(text(KTAAppDelegate::importErrorMessageForError(str("Bad").get(), -1).get()), "Bad");
    EXPECT_EQ(text(KTAAppDelegate::importErrorMessageForError(nullptr, 3).get()), " in Zeile 3");

    // Export under the proposed name, private to the user.
    alerts.clear();
    alertStyles.clear();
    setSetting(kKTAgentKey_enableVNC, VNumber::numberWithBool(true));
    answerPanels(folder, "");
    item(203)->click();
    EXPECT_EQ(panelTitles.back(), "Export settings");
    struct stat info;
    ASSERT_EQ(stat((folder + "/config.ktasettings").c_str(), &info), 0);
    // The mask keeps the permission bits, and 0600 means read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // An export that worked is silent, unlike an import, which reports success.
    EXPECT_TRUE(alerts.empty());

    // An export that cannot be written.
    answerPanels(folder + "/missing/folder", "");
    // The target folder does not exist and the export does not create it, so writing fails.
    item(203)->click();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Export settings / Export failed.");
    EXPECT_EQ(alertStyles[0], NSAlert::kCriticalStyle);
}

namespace {

// Gives the RPC client the socket path chosen by the test.
class FixedDaemonEndpoint : public KTAgentDaemonEndpoint {
    V_OBJECT(FixedDaemonEndpoint, KTAgentDaemonEndpoint)
public:
    explicit FixedDaemonEndpoint(const std::string& path) : m_path(path) { }
    VSmartPtr<VSocketEndpoint> endpoint() override { return VSocketEndpoint::createUnix(str(m_path)); }

private:
    std::string m_path;
};

} // namespace

// A python3 service on the RPC socket reads what the switch and an import
// send, and python3's configparser reads an export made through the save
// panel: the settings the service pushed.
TEST_F(KTAAppDelegateMenusTest, PythonServiceAndConfigParserReadWhatTheApplicationSends)
{
    std::string socketPath = VHostSettings::root() + "/service.sock";
    // These settings are what the export has to contain. The password type "none" also keeps the
    // lock from asking during the commands below.
    std::string messages = R"([{"msg": "updateState", "isRunning": false, "connectionState": 2,
        "agentSettings": {"enableVNC": true, "vncPort": 5901, "settings_password_type": "none"}, "productVersion": "1.5.15.22960/D"}])";
    VTestChildProcess service({ testPython(), KT_RPC_SERVICE_SCRIPT, socketPath, messages, "30" }, {},
        VHostSettings::root() + "/service.log");
    ASSERT_TRUE(waitUntil([&] { return service.output().find("listening") != std::string::npos; }, 30.0));
    VSmartPtr<KTAgentRPCClient> client = newObject<KTAgentRPCClient>(newObject<FixedDaemonEndpoint>(socketPath),
        str("unix:///tmp/agent_gui.sock"), false, str("task"), defaults, nullptr);
    client->startSession();
    ASSERT_TRUE(pumpMainThreadUntil([&] { return client->connectionState() == 2; }, 30.0)) << service.output();
    // Attached once the first state is in, so the delegate works with the settings the service
    // pushed.
    delegate->attachForTesting(VSmartPtr<MKTAgent>(client.get()), defaults);

    // The order of the commands is checked at the end: start, stop, then the imported settings.
    delegate->setMainSwitch(true);
    delegate->setMainSwitch(false);
    std::string folder = VHostSettings::root() + "/exchange";
    ASSERT_EQ(runTestCommand({ "mkdir", "-p", folder }), 0);
    answerPanels(folder, "");
    // Exported before the import, so the file holds the pushed port 5901 and not the imported
    // 5999.
    item(203)->click();
    writeFile(folder + "/in.ktasettings", "enable_vnc=false\nvnc_port=5999\n");
    answerPanels(folder, "in.ktasettings");
    item(202)->click();
    // What was sent is written on the RPC client's thread.
    EXPECT_TRUE(pumpMainThreadUntil(
        [&] { return service.output().find("\"msg\": \"kKTAgentRPCMessageSetSettings\"") != std::string::npos; }, 30.0));
    client->stopSession();
    int status = -1;
    ASSERT_TRUE(service.waitForExit(30.0, &status));
    // Copied after the process has ended, so the three positions below refer to one complete text.
    std::string output = service.output();
    EXPECT_EQ(status, 0) << output;
    size_t start = output.find("recv {\"msg\": \"start\"}");
    size_t stop = output.find("recv {\"msg\": \"stop\"}");
    // The pattern covers the types too: the text from the file has become a JSON boolean and a
    // number, without quotes.
    size_t set = output.find("recv {\"kKTAgentRPCMessageSetSettingsParamSettings\": {\"enableVNC\": false, "
                             "\"vncPort\": 5999}, \"msg\": \"kKTAgentRPCMessageSetSettings\"}");
    EXPECT_NE(start, std::string::npos) << output;
    EXPECT_NE(stop, std::string::npos) << output;
    EXPECT_NE(set, std::string::npos) << output;
    // A position further back in the output means a later arrival.
    EXPECT_LT(start, stop);
    EXPECT_LT(stop, set);

    std::string read;
    // configparser wants a section, which the exported file does not have, so "[s]" is put in
    // front. optionxform = str keeps it from lowering the names, and without interpolation a % in
    // a value is plain text. An absent name prints as (none), so the comparison shows which one it
    // was.
    ASSERT_EQ(runTestCommand({ testPython(), "-c",
                  "import configparser, sys\n"
                  "p = configparser.ConfigParser(delimiters=('=',), comment_prefixes=(';',), interpolation=None)\n"
                  "p.optionxform = str\n"
                  "p.read_string('[s]\\n' + open(sys.argv[1], encoding='utf-8').read())\n"
                  "for k in ('enable_vnc', 'vnc_port', 'settings_password_type'):\n"
                  "    print(k + '=' + p['s'].get(k, '(none)'))\n",
                  folder + "/config.ktasettings" },
                  &read),
        0)
        << read;
    EXPECT_EQ(read, "enable_vnc=true\nvnc_port=5901\nsettings_password_type=none\n");
    // The shared lock outlives this test's client, so its agent is cleared while the client still
    // exists.
    lock->setAgent(nullptr);
}
