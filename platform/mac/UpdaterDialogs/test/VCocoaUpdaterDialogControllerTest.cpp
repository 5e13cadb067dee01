/*
 * Drives the updater's dialogs from the check to the fetched package. A local test server offers
 * appcasts, release notes and a package; the shared updater reads them, and the tests find the
 * windows by outlet name, read their fields and press their buttons. The plain tests call the
 * window controllers directly, while those on the fixture turn the main loop until the updater
 * reaches a state. The updater, its interface controller, the windows and the settings outlive a
 * single test, so a test has to leave its windows hidden and its settings cleared for the next
 * one.
 */
#include "platform/mac/UpdaterDialogs/VCocoaUpdaterDialogController.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/modules/HTTPProto/VHTTPConnectionManager.h"
#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/text/VString.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppleEvents/fake/VHostCommandRecorder.h"
#include "host/CoreFoundation/VHostPreferences.h"
#include "host/WebKit/WebView.h"
#include "host/base/VHostSettings.h"
#include "platform/mac/Updater/VUpdater.h"
#include "platform/mac/Updater/test/VUpdaterTestServer.h"
#include "platform/mac/UpdaterDialogs/VCocoaUpdaterInfoWindowController.h"
#include "platform/mac/UpdaterDialogs/VCocoaUpdaterStatusWindowController.h"
#include "testing/net/VTestMainLoop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A null string reads as "(null)", so that a failed comparison tells it apart from an empty one.
std::string text(const VString* string) { return string ? std::string(string->UTF8String()) : std::string("(null)"); }
VSmartPtr<VString> str(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

// The windows take the application's name when they load, once.
[[maybe_unused]] const bool gNamed = (NSApplication::sharedApplication()->setLocalizedNameForTesting("KantoroAgent"), true);

// Keeps the path of every package the updater reports as fetched, so a test can check both how
// often that happened and which file was handed over.
class Listener final : public VObject {
    V_OBJECT(Listener, VObject)
public:
    void fetched(VString* path) { paths.push_back(text(path)); }
    std::vector<std::string> paths;
};

// The visible window that has a view of that outlet name, or null.
NSWindow* shownWindowWith(const char* outlet)
{
    // The outlet name serves as the window's identity: "m_progressBar" exists only in the status
    // layout and "m_webView" only in the new-update layout. A window that is loaded but hidden is
    // passed over, so a null answer also proves that a window is not on the screen.
    for (const std::shared_ptr<NSWindow>& window : NSApplication::sharedApplication()->orderedWindows()) {
        if (window->isVisible() && window->viewWithIdentifier(outlet))
            return window.get();
    }
    return nullptr;
}

// A null window or an unknown outlet gives "(none)", so a lookup that failed earlier shows up as a
// readable mismatch instead of a crash. The main-loop conditions below can call this at any moment
// for the same reason.
std::string field(NSWindow* window, const char* outlet)
{
    NSTextField* view = window ? window->outlet<NSTextField>(outlet) : nullptr;
    return view ? view->stringValue() : std::string("(none)");
}

// "title -> action" of a button a user sees, or "-" for a hidden one.
std::string button(NSWindow* window, const char* outlet)
{
    // Title and action are compared as one text because the status window reuses its two buttons:
    // the right one is "Cancel" in one state and "Update" in another, and a new title with the old
    // action would be a fault.
    NSButton* view = window ? window->outlet<NSButton>(outlet) : nullptr;
    if (!view)
        return "(none)";
    return view->isVisibleToUser() ? view->title() + " -> " + view->actionName() : "-";
}

// False when the window or the button is not there, or when the button does not accept the click.
// Callers assert on it, since the checks after a press mean nothing if the press did not happen.
bool press(NSWindow* window, const char* outlet)
{
    NSButton* view = window ? window->outlet<NSButton>(outlet) : nullptr;
    return view && view->click();
}

// Release notes with a script, a frame from another host and three links, of which only the first
// is a web address. The update test below expects the script not to run, the frame not to load and
// just the web link to reach the browser.
const char* kNotes = "<html><body><h1>Kantoro 2.0</h1><script>steal()</script><iframe src=\"https://ads.example/\"></iframe>"
                     "<a href=\"https://www.example.com/notes\">details</a> <a href=\"javascript:steal()\">run</a>"
                     " <a href=\"file:///etc/passwd\">file</a></body></html>";

// The fixture for tests that need the server. The server is made once for the suite; the listener
// and the command recorder are new for each test, while the updater and the controller are shared
// objects that SetUp configures again.
class VCocoaUpdaterDialogTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_server = new VUpdaterTestServer("updater-dialogs");
        const std::string size = std::to_string(s_server->package().size());
        // The installed build is set to 100 in SetUp. Build 200 in the first two appcasts is
        // therefore an update, with and without a notes page, and build 100 in the third is not,
        // although its version text 2.0 differs from the installed 1.5.
        s_server->writeAppcast("notes.xml", "200", s_server->https("/Kantoro-2.0.zip"), size,
            s_server->packageSignature(), s_server->https("/notes.html"));
        s_server->writeAppcast("plain.xml", "200", s_server->https("/Kantoro-2.0.zip"), size, s_server->packageSignature());
        s_server->writeAppcast("current.xml", "100", s_server->https("/Kantoro-2.0.zip"), size, s_server->packageSignature());
        s_server->put("notes.html", kNotes);
    }

    static void TearDownTestSuite()
    {
        // The shared manager's entries go while the server still exists, then the server itself.
        VHTTPConnectionManager::sharedManager()->removeAllEntries();
        delete s_server;
    }

    void SetUp() override
    {
        // A failed assertion here ends SetUp and skips the test body, but TearDown still runs.
        // That is why TearDown checks the updater and the listener before it uses them.
        ASSERT_TRUE(s_server->ready()) << s_server->log();
        mkdir(hostPath("/tmp").c_str(), 01777);
        m_recorder = std::make_shared<VHostCommandRecorder>();
        VHostCommandRunner::setForTesting(m_recorder);
        m_updater = VUpdater::sharedInstance();
        ASSERT_TRUE(m_updater);
        m_controller = VClassFactory::singleton<VUpdaterUIController>().cast<VCocoaUpdaterDialogController>();
        ASSERT_TRUE(m_controller);
        // The shared updater may still carry what an earlier test gave it, so the controller, the
        // key, the application's version and the downloads page are set anew before the test body
        // runs.
        m_updater->setUIController(m_controller);
        m_updater->setPublicKey(s_server->publicKey());
        m_updater->setApplicationInfo(VSTR("com.velmor.ktagentmac"), VSTR("1.5"), 100);
        m_updater->setDownloadsPageURL(nullptr);
        m_listener = newObject<Listener>();
        // The updater outlives this fixture, so TearDown has to take the listener off again.
        m_updater->updateFetchedListeners().addMemberListener(m_listener.get(), &Listener::fetched);
    }

    void TearDown() override
    {
        // A set-up that failed early has no updater or listener to undo.
        if (m_updater && m_listener)
            m_updater->updateFetchedListeners().removeTarget(m_listener.get());
        if (m_updater)
            m_updater->cancelAll();
        // The windows belong to shared controllers and stay loaded between tests. One left visible
        // would be found by shownWindowWith in the next test.
        for (const std::shared_ptr<NSWindow>& window : NSApplication::sharedApplication()->orderedWindows())
            window->orderOut();
        // SkipThisVersion stores build 200 under this key, which would keep a later silent check
        // for the same build quiet.
        VAppSettings::sharedInstance()->removeObjectForKey(VSTR("skippedUpdateVersion"));
        VHostCommandRunner::setForTesting(nullptr);
        VHTTPConnectionManager::sharedManager()->removeAllEntries();
    }

    // An interactive check of the appcast until the new-update window shows
    // the release notes.
    NSWindow* checkUntilOffered(const std::string& appcast, const std::string& notes)
    {
        // The address has to be set before the check starts. The false below asks for an
        // interactive check, the kind that shows windows even when the build was skipped earlier.
        m_updater->setAppcastURL(str(s_server->https(appcast)));
        m_updater->checkForUpdates(false);
        NSWindow* info = nullptr;
        WebView* view = nullptr;
        // Window and view are looked up again on every pass, because the window may not exist
        // until the appcast has been read. Comparing the whole page keeps the wait going while the
        // "Loading..." placeholder is still shown.
        bool offered = runMainLoopUntil([&] {
            info = shownWindowWith("m_webView");
            view = info ? info->outlet<WebView>("m_webView") : nullptr;
            return view && view->mainFrameHTML() == notes;
        }, 20.0);
        // Names the appcast and the updater's state when the wait runs out after 20 seconds; the
        // null result then stops the caller at its own assertion.
        EXPECT_TRUE(offered) << appcast << " state " << m_updater->state();
        return offered ? info : nullptr;
    }

    static VUpdaterTestServer* s_server;
    std::shared_ptr<VHostCommandRecorder> m_recorder;
    VSmartPtr<VUpdater> m_updater;
    VSmartPtr<VCocoaUpdaterDialogController> m_controller;
    VSmartPtr<Listener> m_listener;
};

VUpdaterTestServer* VCocoaUpdaterDialogTest::s_server;

}

TEST(VCocoaUpdaterDialogController, RegisteredAsTheUpdatersInterface)
{
    // The updater finds its interface through the class registry, so a second registered class
    // would make the choice ambiguous.
    EXPECT_EQ(VClassFactory::count<VUpdaterUIController>(), 1);
    VSmartPtr<VUpdaterUIController> controller = VClassFactory::singleton<VUpdaterUIController>();
    ASSERT_TRUE(controller);
    EXPECT_STREQ(controller->className(), "VCocoaUpdaterDialogController");
    EXPECT_TRUE(vCast<VUpdaterDialogController>(controller.get()));
    EXPECT_TRUE(vCast<VUpdaterUIController>(controller.get()));
}

TEST(VCocoaUpdaterDialogController, SizesAndProgress)
{
    struct Case {
        int64_t bytes;
        const char* text;
    };
    // The unit is chosen from the byte count before rounding. 1048575 is one byte short of a
    // megabyte and stays in KB, where 1023.999 rounds to "1024.0 KB"; one byte more gives "1.0
    // MB". KB and MB carry one decimal, GB two.
    const Case cases[] = {
        { 0, "0.0 KB" },
        { 1536, "1.5 KB" },
        { 1048575, "1024.0 KB" },
        { 1048576, "1.0 MB" },
        { 1073741823, "1024.0 MB" },
        { 1073741824, "1.00 GB" },
        { 3221225472, "3.00 GB" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(VCocoaUpdaterDialogController::sizeDescription(c.bytes), c.text) << c.bytes;

    VSmartPtr<VCocoaUpdaterDialogController> controller = VClassFactory::singleton<VUpdaterUIController>().cast<VCocoaUpdaterDialogController>();
    controller->showDownloading();
    NSWindow* status = shownWindowWith("m_progressBar");
    ASSERT_TRUE(status);
    // Before the first progress report no size is known, so the field holds a text of its own.
    EXPECT_EQ(field(status, "m_downloadSizeField"), "Starting...");
    controller->setProgress(1536, 3221225472);
    EXPECT_EQ(field(status, "m_downloadSizeField"), "1.5 KB of 3.00 GB");
    NSProgressIndicator* bar = status->outlet<NSProgressIndicator>("m_progressBar");
    EXPECT_FALSE(bar->isIndeterminate());
    // The bar runs from 0 to 100. Here 1536 * 100 / 3221225472 is about 0.00005, a share so small
    // that the comparison has to allow for rounding.
    EXPECT_FLOAT_EQ(float(bar->doubleValue()), 1536.0f * 100.0f / 3221225472.0f);
    // A server that sends no length: what arrived, and no share of a whole.
    controller->setProgress(512, -1);
    EXPECT_EQ(field(status, "m_downloadSizeField"), "0.5 KB");
    EXPECT_EQ(bar->doubleValue(), 0);
    // This test does not use the fixture, so nothing else hides the window afterwards.
    status->orderOut();
}

// Sets the states directly, without an updater run, and checks buttons, bar and size field for
// each. The numbers 0 to 5 are those of the controller's State enumeration; 9 lies outside it and
// has to look like the finished state, with nothing but "Close".
TEST(VCocoaUpdaterDialogController, StatusWindowStates)
{
    VSmartPtr<VCocoaUpdaterDialogController> controller = VClassFactory::singleton<VUpdaterUIController>().cast<VCocoaUpdaterDialogController>();
    VCocoaUpdaterStatusWindowController* status = controller->statusWindowController();
    NSWindow* window = status->window();
    ASSERT_TRUE(window);
    window->orderFront();
    EXPECT_EQ(window->title(), "KantoroAgent Update");
    struct Case {
        int state;
        const char* left;
        const char* right;
        bool bar;
        bool size;
    };
    const Case cases[] = {
        { 0, "-", "Cancel -> cancelAction:", true, false },
        { 1, "-", "Cancel -> cancelAction:", true, true },
        { 2, "Cancel -> cancelAction:", "Update -> updateAction:", false, false },
        { 3, "-", "Update -> updateAction:", false, false },
        { 4, "Close -> cancelAction:", "Manual Update -> manualUpdateAction:", false, false },
        { 5, "-", "Close -> cancelAction:", false, false },
        { 9, "-", "Close -> cancelAction:", false, false },
    };
    for (const Case& c : cases) {
        // A known title goes in before each state, so the last check in the loop can tell whether
        // setState replaced it. States 2 and 3 write "Ready to update"; the others leave the title
        // to the caller.
        status->setTitle(VSTR("Before"));
        status->setState(c.state);
        EXPECT_EQ(button(window, "m_leftButton"), c.left) << c.state;
        EXPECT_EQ(button(window, "m_rightButton"), c.right) << c.state;
        NSProgressIndicator* bar = window->outlet<NSProgressIndicator>("m_progressBar");
        EXPECT_EQ(bar->isVisibleToUser(), c.bar) << c.state;
        EXPECT_EQ(window->outlet<NSTextField>("m_downloadSizeField")->isVisibleToUser(), c.size) << c.state;
        // While checking there is no amount to show, so the bar has to move without a value.
        if (c.state == 0) {
            EXPECT_TRUE(bar->isIndeterminate() && bar->isAnimating());
        }
        EXPECT_EQ(field(window, "m_titleField"), c.state == 2 || c.state == 3 ? "Ready to update" : "Before") << c.state;
    }
    window->orderOut();
}

TEST(VCocoaUpdaterDialogController, DarkAppearanceDropsTheNotesBackground)
{
    struct Case {
        const char* appearance;
        const char* version;
        bool drawsBackground;
    };
    // The web view gives up its background only when the appearance is dark and the system is
    // recent enough: dark on 10.15.7 does, dark on 10.13.6 does not, and light does not either.
    const Case cases[] = { { "dark", "10.15.7", false }, { "light", "10.15.7", true }, { "dark", "10.13.6", true } };
    for (const Case& c : cases) {
        // Both overrides have to be in place before the controller exists, since its window takes
        // the appearance when it loads. A new controller for each case makes it load again.
        VHostSettings::setAppearanceForTesting(c.appearance);
        VHostSettings::setMacOSVersionForTesting(c.version);
        VCocoaUpdaterInfoWindowController info;
        ASSERT_TRUE(info.window());
        WebView* view = info.window()->outlet<WebView>("m_webView");
        EXPECT_EQ(view->drawsBackground(), c.drawsBackground) << c.appearance << " " << c.version;
        EXPECT_NE(view->mainFrameHTML().find("Loading..."), std::string::npos);
        EXPECT_NE(view->mainFrameHTML().find("font-size: 16px"), std::string::npos);
    }
    VHostSettings::setAppearanceForTesting("");
    VHostSettings::setMacOSVersionForTesting("");
    // A web page address needs the scheme http or https, in either case, and a host. A user name,
    // a port and a bracketed IPv6 host are accepted; an empty host, a line break, a scheme that
    // merely begins like https, and other schemes are refused.
    EXPECT_TRUE(VCocoaUpdaterInfoWindowController::isWebPageURL("https://www.example.com/notes"));
    EXPECT_TRUE(VCocoaUpdaterInfoWindowController::isWebPageURL("HTTP://user@[::1]:8080/"));
    for (const char* refused : { "https:///path", "http://:80/", "javascript:alert(1)", "file:///etc/passwd",
             "about:blank", "https://a.example/\n", "data:text/html,x", "httpss://a.example/" })
        EXPECT_FALSE(VCocoaUpdaterInfoWindowController::isWebPageURL(refused)) << refused;
}

TEST_F(VCocoaUpdaterDialogTest, ErrorsOfferManualUpdateWhenADownloadsPageIsKnown)
{
    m_updater->setDownloadsPageURL(VSTR("https://downloads.kantoro.invalid/mac"));
    // No such file is put on the server, so the fetch fails and the status window ends in its
    // error state.
    m_updater->setAppcastURL(str(s_server->https("/missing.xml")));
    m_updater->checkForUpdates(false);
    // Looked up before the main loop turns: the window has to be on the screen as soon as
    // checkForUpdates returns.
    NSWindow* status = shownWindowWith("m_progressBar");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->title(), "KantoroAgent Update");
    EXPECT_EQ(field(status, "m_titleField"), "Retrieving information about latest update...");
    EXPECT_EQ(button(status, "m_rightButton"), "Cancel -> cancelAction:");
    EXPECT_EQ(status->centerCount(), 1);
    ASSERT_TRUE(runMainLoopUntil([&] { return field(status, "m_titleField") == "Error: 2000"; }, 20.0));
    EXPECT_EQ(button(status, "m_leftButton"), "Close -> cancelAction:");
    EXPECT_EQ(button(status, "m_rightButton"), "Manual Update -> manualUpdateAction:");
    EXPECT_TRUE(status->isKeyWindow());
    EXPECT_TRUE(NSApplication::sharedApplication()->isActive());
    ASSERT_TRUE(press(status, "m_rightButton"));
    EXPECT_FALSE(status->isVisible());
    EXPECT_EQ(m_recorder->calls(), std::vector<std::string> { "open: https://downloads.kantoro.invalid/mac" });

    // Without a downloads page only "Close".
    m_updater->setDownloadsPageURL(nullptr);
    m_updater->checkForUpdates(false);
    // The window was hidden by the button above and may still carry the old error title, so the
    // wait asks for visibility as well.
    ASSERT_TRUE(runMainLoopUntil([&] { return status->isVisible() && field(status, "m_titleField") == "Error: 2000"; }, 20.0));
    EXPECT_EQ(button(status, "m_leftButton"), "-");
    EXPECT_EQ(button(status, "m_rightButton"), "Close -> cancelAction:");
    ASSERT_TRUE(press(status, "m_rightButton"));
    EXPECT_FALSE(status->isVisible());

    // Up to date.
    m_updater->setAppcastURL(str(s_server->https("/current.xml")));
    m_updater->checkForUpdates(false);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_updater->state() == VUpdater::kStateIdle; }, 20.0));
    // The version shown is the one in the appcast, 2.0 (100). Builds decide: 100 against 100 is no
    // update, whatever the version texts say.
    EXPECT_EQ(field(status, "m_titleField"), "KantoroAgent 2.0 (100) is currently the newest version available");
    EXPECT_EQ(button(status, "m_rightButton"), "Close -> cancelAction:");
}

// The close box of the status window cancels the updater's work as
// "Cancel" does.
TEST_F(VCocoaUpdaterDialogTest, StatusCloseBoxCancels)
{
    m_updater->setAppcastURL(str(s_server->https("/plain.xml")));
    m_updater->checkForUpdates(false);
    // The main loop has not turned since the check began, so the close box is pressed while the
    // appcast is still being fetched.
    EXPECT_EQ(m_updater->state(), VUpdater::kStateFetchingAppcast);
    NSWindow* status = shownWindowWith("m_progressBar");
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->hasCloseBox());
    EXPECT_TRUE(status->performClose());
    EXPECT_EQ(m_updater->state(), VUpdater::kStateIdle);
    EXPECT_FALSE(status->isVisible());
}

// The new-update window: versions, buttons, the notes and their links;
// "Update" downloads, the status window follows, and its "Update" hands the
// package to the listener.
TEST_F(VCocoaUpdaterDialogTest, UpdateFromTheNewUpdateWindow)
{
    NSWindow* info = checkUntilOffered("/notes.xml", kNotes);
    ASSERT_TRUE(info);
    // The status window of the check has to be gone once the offer is shown.
    EXPECT_FALSE(shownWindowWith("m_progressBar"));
    EXPECT_TRUE(info->isKeyWindow());
    EXPECT_EQ(info->title(), "KantoroAgent Update");
    EXPECT_EQ(field(info, "m_titleField"), "A new version of KantoroAgent is available!");
    EXPECT_EQ(field(info, "m_versionHint"),
        "KantoroAgent 2.0 (200) is now available, you have 1.5 (100). Would you like to download it now?");
    EXPECT_EQ(button(info, "m_installButton"), "Update -> installAction:");
    EXPECT_EQ(button(info, "m_cancelButton"), "Remind later -> cancelAction:");
    EXPECT_EQ(button(info, "m_skipButton"), "Skip this version -> skipAction:");
    NSButton* install = info->outlet<NSButton>("m_installButton");
    NSButton* later = info->outlet<NSButton>("m_cancelButton");
    EXPECT_EQ(NSMinY(install->frame()), 13);
    // The nib places this button's right edge at 510 + 96 = 606 and leaves no gap to its
    // neighbour. The values expected here, 600 in a window 620 wide and a gap of 8, come from the
    // layout made after the titles are set.
    EXPECT_EQ(NSMaxX(install->frame()), NSWidth(info->frame()) - 20);
    EXPECT_EQ(NSMinY(later->frame()), 13);
    EXPECT_EQ(NSMaxX(later->frame()), NSMinX(install->frame()) - 8);

    // Only the placeholder and the notes loaded; nothing in them ran.
    WebView* view = info->outlet<WebView>("m_webView");
    // Two loads, the placeholder and then the notes. The same count is checked again after the
    // links are clicked, to show that none of them replaced the page.
    ASSERT_EQ(view->loads().size(), 2u);
    EXPECT_NE(view->loads()[0].html.find("Loading..."), std::string::npos);
    EXPECT_FALSE(view->preferences().javaScriptEnabled);
    EXPECT_FALSE(view->preferences().plugInsEnabled);
    EXPECT_EQ(view->scriptsRun(), 0);
    // The frame in the notes asked for its own address and was turned down.
    ASSERT_EQ(view->ignoredNavigations().size(), 1u);
    EXPECT_EQ(view->ignoredNavigations()[0].url, "https://ads.example/");
    // A web link opens in the browser and the notes stay; others are refused.
    EXPECT_FALSE(view->clickLink("https://www.example.com/notes"));
    EXPECT_EQ(view->mainFrameHTML(), kNotes);
    EXPECT_FALSE(view->clickLink("javascript:steal()"));
    EXPECT_FALSE(view->clickLink("file:///etc/passwd"));
    EXPECT_EQ(view->scriptsRun(), 0);
    EXPECT_EQ(view->loads().size(), 2u);
    EXPECT_EQ(m_recorder->calls(), std::vector<std::string> { "open: https://www.example.com/notes" });

    ASSERT_TRUE(press(info, "m_installButton"));
    EXPECT_FALSE(info->isVisible());
    NSWindow* status = shownWindowWith("m_progressBar");
    ASSERT_TRUE(status);
    EXPECT_EQ(field(status, "m_titleField"), "Downloading update...");
    // The state is waited for rather than the title, because kStateWritten means that the package
    // is complete on disk.
    ASSERT_TRUE(runMainLoopUntil([&] { return m_updater->state() == VUpdater::kStateWritten; }, 20.0))
        << m_updater->state() << " " << field(status, "m_titleField");
    EXPECT_EQ(field(status, "m_titleField"), "Ready to update");
    // The last progress report covers the whole package, so both amounts agree. 195.3 KB is about
    // 200000 bytes: 200000 / 1024 = 195.31.
    EXPECT_EQ(field(status, "m_downloadSizeField"), "195.3 KB of 195.3 KB");
    EXPECT_EQ(button(status, "m_leftButton"), "Cancel -> cancelAction:");
    EXPECT_EQ(button(status, "m_rightButton"), "Update -> updateAction:");
    EXPECT_TRUE(status->isKeyWindow());
    ASSERT_TRUE(press(status, "m_rightButton"));
    EXPECT_FALSE(status->isVisible());
    // Exactly one path: the package is handed over by the button in the status window, and once
    // only. Its bytes are then compared with what the server sent.
    ASSERT_EQ(m_listener->paths.size(), 1u);
    EXPECT_EQ(VUpdaterTestServer::readFile(m_listener->paths[0]), s_server->package());
    // The file stays on disk after it is handed over, so the test removes it.
    unlink(m_listener->paths[0].c_str());
}

TEST_F(VCocoaUpdaterDialogTest, RemindLaterAndTheCloseBoxCancel)
{
    // This appcast names no notes page, so the window shows a fixed sentence in its place.
    NSWindow* info = checkUntilOffered("/plain.xml", "No release notes available.");
    ASSERT_TRUE(info);
    EXPECT_EQ(m_updater->state(), VUpdater::kStateFound);
    ASSERT_TRUE(press(info, "m_cancelButton"));
    EXPECT_FALSE(info->isVisible());
    EXPECT_EQ(m_updater->state(), VUpdater::kStateIdle);
    // Zero means that no build is stored: putting the update off must not skip it. The second
    // offer below relies on this as well.
    EXPECT_EQ(VAppSettings::sharedInstance()->intForKey(VSTR("skippedUpdateVersion")), 0);

    info = checkUntilOffered("/plain.xml", "No release notes available.");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->performClose());
    EXPECT_FALSE(info->isVisible());
    EXPECT_EQ(m_updater->state(), VUpdater::kStateIdle);
    EXPECT_TRUE(m_listener->paths.empty());
}

// "Skip this version" stores the build; a later silent check that finds it
// stays quiet, an interactive one still offers it.
TEST_F(VCocoaUpdaterDialogTest, SkipThisVersion)
{
    NSWindow* info = checkUntilOffered("/plain.xml", "No release notes available.");
    ASSERT_TRUE(info);
    std::string preferences = VHostPreferences::domainPath(VHostSettings::bundleIdentifier());
    // The file is removed first, so that its presence after the press proves that skipping wrote
    // it.
    unlink(preferences.c_str());
    ASSERT_TRUE(press(info, "m_skipButton"));
    EXPECT_FALSE(info->isVisible());
    EXPECT_EQ(m_updater->state(), VUpdater::kStateIdle);
    // The build number is stored, not the version text 2.0.
    EXPECT_EQ(VAppSettings::sharedInstance()->intForKey(VSTR("skippedUpdateVersion")), 200);
    EXPECT_EQ(m_controller->skippedVersion(), 200);
    // Synchronised: the user's preference file holds it.
    struct stat file {};
    EXPECT_EQ(stat(preferences.c_str(), &file), 0);

    NSApplication* app = NSApplication::sharedApplication();
    // Counted before the silent check, because a check that stays quiet must not bring the
    // application to the front either.
    int activations = app->activationCount();
    m_updater->checkForUpdates(true);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_updater->state() == VUpdater::kStateIdle; }, 20.0));
    EXPECT_EQ(app->activationCount(), activations);
    EXPECT_TRUE(app->orderedWindows().empty());

    info = checkUntilOffered("/plain.xml", "No release notes available.");
    EXPECT_TRUE(info);
}
