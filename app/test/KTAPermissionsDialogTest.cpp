/*
 * Tests the dialog that asks for Screen Recording, Accessibility, Microphone and Full Disk Access,
 * together with the static checks behind it. The fixture replaces the window list, accessibility
 * trust, microphone and command runner with fakes, and keeps the privacy file and the backup
 * settings under the host root. A test changes one of these, then calls a check, clicks a button
 * or lets the dialog poll, and reads the result from button titles, recorded commands and log
 * lines. Much of this state is shared by the whole process, so SetUp and TearDown both clear it.
 * The last test drops the window-list fake and runs against a live X server.
 */
#include "app/KTAPermissionsDialog.h"

#include "app/KTAAppDelegate.h"
#include "foundation/containers/VArray.h"
#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "host/AVFoundation/fake/VHostAVFake.h"
#include "host/AppKit/NSAlert.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppleEvents/fake/VHostCommandRecorder.h"
#include "host/ApplicationServices/fake/VHostAXFake.h"
#include "host/CoreGraphics/fake/VHostCGFake.h"
#include "host/base/VHostPrivacySettings.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestXvfb.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

// A path as the application names it; hostPath turns it into the file under the host root that the
// tests write and remove.
constexpr const char* kTimeMachine = "/Library/Preferences/com.apple.TimeMachine.plist";
const std::string kScreenPane = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
const std::string kMicrophonePane = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";

VSmartPtr<VString> str(const char* text) { return VString::stringWithUTF8String(text); }

// The backup settings as the system writes them: a binary property list,
// here from python3's plistlib.
void writeTimeMachinePlist()
{
    // The host root may not have this directory yet; the call does nothing when it is already
    // there.
    std::filesystem::create_directories(hostPath("/Library/Preferences"));
    ASSERT_EQ(runTestCommand({ testPython(), "-c",
                  "import plistlib, sys; plistlib.dump({'AutoBackup': True, 'Destinations': [{'ID': 'A1'}]},"
                  " open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)",
                  hostPath(kTimeMachine) }),
        0);
}

// Replaces the whole privacy file with lines such as "ScreenCapture = denied". The stream is a
// temporary, so the file is flushed and closed when the statement ends and the next check reads it
// complete.
void writePrivacy(const std::string& contents)
{
    std::filesystem::create_directories(hostPath("/Library/Preferences"));
    std::ofstream(VHostPrivacySettings::settingsFilePath(), std::ios::binary | std::ios::trunc) << contents;
}

// The last log line holding the fragment, or empty.
std::string lastLogLine(const char* fragment)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    std::string found;
    // Goes through to the end instead of stopping at the first match, because the log may still
    // hold lines from earlier checks and the newest one is wanted. A null list skips the loop and
    // gives an empty result.
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        if (line && line->UTF8String() && std::strstr(line->UTF8String(), fragment))
            found = line->UTF8String();
    }
    return found;
}

VHostCGWindowInfo window(uint32_t number, uint32_t pid, const char* name)
{
    VHostCGWindowInfo info;
    info.number = number;
    info.ownerPID = pid;
    // A null name means the system withheld it, which is kept apart from a window whose name is
    // empty. The string itself is set to "" since it cannot be built from null.
    info.hasName = name != nullptr;
    info.name = name ? name : "";
    return info;
}

class KTAPermissionsDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app = NSApplication::sharedApplication();
        app->resetForTesting();
        // This name appears in the hint texts, which the tests compare word for word.
        app->setLocalizedNameForTesting("KantoroAgent");
        // Other suites of this binary share the host root.
        std::remove(VHostPrivacySettings::settingsFilePath().c_str());
        std::remove(hostPath(kTimeMachine).c_str());
        recorder = std::make_shared<VHostCommandRecorder>();
        // Commands are recorded as "open: " and the address instead of being run, so a click on a
        // link or a settings button opens nothing on the machine.
        VHostCommandRunner::setForTesting(recorder);
        cg = VHostCGFake::install();
        // Another application's window that the system names only with the
        // permission.
        cg->setWindows({ window(7, 4242, "Menubar"), window(8, 4243, "Editor") });
        ax = VHostAXFake::install();
        av = VHostAVFake::install();
        settings = VAppSettings::sharedInstance();
        ASSERT_TRUE(settings);
        // A "don't show" flag left in the shared settings would turn the switch on in a dialog
        // that should start with it off.
        settings->removeObjectForKey(str(KTAPermissionsDialog::kDoNotShowKey));
    }

    void TearDown() override
    {
        // The dialog goes before the fakes it works with are uninstalled.
        dialog.reset();
        if (delegate) {
            // The application lets go of the delegate before it is released, so it does not keep a
            // pointer to a freed object.
            app->setDelegate(nullptr);
            delegate->release();
        }
        VHostPrivacySettings::resetPromptCountsForTesting();
        std::remove(VHostPrivacySettings::settingsFilePath().c_str());
        std::remove(hostPath(kTimeMachine).c_str());
        // The microphone fake answers on a thread of its own, so outstanding answers are awaited
        // before it is uninstalled.
        av->waitForAnswers();
        VHostAVFake::uninstall();
        VHostAXFake::uninstall();
        VHostCGFake::uninstall();
        VHostCommandRunner::setForTesting(nullptr);
        VHostSettings::setMacOSVersionForTesting("");
        settings->removeObjectForKey(str(KTAPermissionsDialog::kDoNotShowKey));
        app->resetForTesting();
        // The dialogs' timers and the microphone's answers drain.
        VHostMainThread::runPending();
    }

    // A dialog with the given states, its window loaded.
    void open(bool screen, bool accessibility, bool microphone, bool disk, bool fromSettings)
    {
        // The states given here are what the dialog starts from, whatever the checks would return.
        // A test can thus show Screen Recording as missing while the fake window list would grant
        // it.
        VSmartPtr<VMutableDictionary> params = VMutableDictionary::dictionary();
        params->setBoolForKey(screen, str("screenRecPerm").get());
        params->setBoolForKey(accessibility, str("accessibilityPerm").get());
        params->setBoolForKey(microphone, str("microphonePerm").get());
        params->setBoolForKey(disk, str("diskPerm").get());
        params->setBoolForKey(fromSettings, str("isOpenedFromSettings").get());
        // Also used to reopen: the previous dialog is destroyed once the new one is in place, so
        // pointers to its buttons must be fetched again.
        dialog = std::make_unique<KTAPermissionsDialog>();
        dialog->initWithParams(params);
        ASSERT_NE(dialog->window(), nullptr);
        dialog->window()->makeKeyAndOrderFront();
    }

    template <class T> T* view(const char* outlet) const { return dialog->window()->outlet<T>(outlet); }
    NSButton* button(const char* outlet) const { return view<NSButton>(outlet); }

    NSApplication* app = nullptr;
    std::shared_ptr<VHostCommandRecorder> recorder;
    std::shared_ptr<VHostCGFake> cg;
    std::shared_ptr<VHostAXFake> ax;
    std::shared_ptr<VHostAVFake> av;
    VSmartPtr<VAppSettings> settings;
    std::unique_ptr<KTAPermissionsDialog> dialog;
    // Created with new by the one test that needs it and released in TearDown, so it is cleaned up
    // even when an assertion ends that test early.
    KTAAppDelegate* delegate = nullptr;
};

}

TEST_F(KTAPermissionsDialogTest, TestsFollowTheSystemVersion)
{
    // Nothing granted: the Screen Recording window list names no one else's
    // window, and neither trust, the microphone nor the backup settings.
    writePrivacy("ScreenCapture = denied\n");
    ax->setTrusted(false);
    av->setStatus(VHostAVCaptureDevice::kAuthorizationStatusDenied);
    // With everything refused, a true result means that this system version does not need the
    // permission. Accessibility and Microphone count from 10.14 and Screen Recording from 10.15.
    // Version 11.2.3 checks that the major number is compared as well.
    struct Case {
        const char* version;
        bool screen;
        bool accessibility;
        bool microphone;
    } cases[] = {
        { "10.13.6", true, true, true },
        { "10.14.6", true, false, false },
        { "10.15.7", false, false, false },
        { "11.2.3", false, false, false },
    };
    for (const Case& test : cases) {
        VHostSettings::setMacOSVersionForTesting(test.version);
        EXPECT_EQ(KTAPermissionsDialog::haveScreenRecordingPermission(), test.screen) << test.version;
        EXPECT_EQ(KTAPermissionsDialog::haveAccessibilityPermission(), test.accessibility) << test.version;
        EXPECT_EQ(KTAPermissionsDialog::haveMicrophonePermission(), test.microphone) << test.version;
        // There is no backup settings file here, so this check fails on every version in the
        // table, 10.13 included.
        EXPECT_FALSE(KTAPermissionsDialog::haveFullDiskAccess()) << test.version;
    }
    // Looking up the trust must not raise the system's prompt; that is left to the button's click.
    EXPECT_EQ(ax->promptCount(), 0);

    // At 10.13 only Full Disk Access is asked for.
    VHostSettings::setMacOSVersionForTesting("10.13.6");
    delegate = new KTAAppDelegate;
    app->setDelegate(delegate);
    delegate->showPermissionsDialog(false);
    ASSERT_NE(delegate->permissionsDialog(), nullptr);
    // The log shows the four states as 1 or 0, and Full Disk Access is the one still missing.
    EXPECT_NE(lastLogLine("perms: screen 1, ax 1, mic 1, disk 0."), "");
    NSWindow* shown = delegate->permissionsDialog()->window();
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->centerCount(), 1);
    for (const char* outlet : { "m_screenRecButton", "m_accessibilityButton", "m_microphoneButton" }) {
        EXPECT_EQ(shown->outlet<NSButton>(outlet)->title(), "Already acquired") << outlet;
        EXPECT_FALSE(shown->outlet<NSButton>(outlet)->isEnabled()) << outlet;
    }
    EXPECT_EQ(shown->outlet<NSButton>("m_diskButton")->title(), "Acquire Full Disk Access Permission");
    EXPECT_TRUE(shown->outlet<NSButton>("m_diskButton")->isEnabled());
}

TEST_F(KTAPermissionsDialogTest, FullDiskAccessReadsTheBackupSettings)
{
    EXPECT_FALSE(KTAPermissionsDialog::haveFullDiskAccess());
    writeTimeMachinePlist();
    EXPECT_TRUE(KTAPermissionsDialog::haveFullDiskAccess());
    struct Case {
        const char* name;
        // None of these may count as access. The truncated file has the binary header but ends
        // right after it, and the XML one is a well-formed property list in the wrong format, so
        // being able to open the file is not enough.
        std::string contents;
    } unreadable[] = {
        { "garbage", "not a property list at all" },
        { "truncated", "bplist00\xd1\x01\x02" },
        { "XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>" },
        { "empty", "" },
    };
    for (const Case& test : unreadable) {
        std::ofstream(hostPath(kTimeMachine), std::ios::binary | std::ios::trunc) << test.contents;
        EXPECT_FALSE(KTAPermissionsDialog::haveFullDiskAccess()) << test.name;
    }
    // A file the application may not read.
    writeTimeMachinePlist();
    chmod(hostPath(kTimeMachine).c_str(), 0);
    // Root can read a file whatever its mode bits say, so the refusal is expected only when the
    // tests run as another user.
    if (geteuid() != 0) {
        EXPECT_FALSE(KTAPermissionsDialog::haveFullDiskAccess());
    }
    chmod(hostPath(kTimeMachine).c_str(), 0600);
}

TEST_F(KTAPermissionsDialogTest, OnlyTheMenuBarAndDesktopPictureNamedIsNoPermission)
{
    uint32_t self = uint32_t(getpid());
    // The log gives the windows counted, then those with and without a name. Our own windows and
    // the system's "Menubar" and "Desktop Picture" are left out. In the second case three windows
    // shrink to one without a name, giving 1, 0 and 1, so no permission. With nothing to count the
    // answer is also no.
    struct Case {
        const char* name;
        std::vector<VHostCGWindowInfo> windows;
        bool granted;
        const char* counts;
    } cases[] = {
        { "another application named", { window(1, 4242, "Editor"), window(2, 88, "Menubar") }, true,
            "screen rec perms check: 1, with: 1, w/o: 0" },
        { "only the system's names",
            { window(1, 88, "Menubar"), window(2, 89, "Desktop Picture - Main"), window(3, 4242, nullptr) }, false,
            "screen rec perms check: 1, with: 0, w/o: 1" },
        { "only our own windows", { window(1, self, "System Permissions"), window(2, self, nullptr) }, false,
            "screen rec perms check: 0, with: 0, w/o: 0" },
        { "no windows", {}, false, "screen rec perms check: 0, with: 0, w/o: 0" },
    };
    for (const Case& test : cases) {
        cg->setWindows(test.windows);
        EXPECT_EQ(KTAPermissionsDialog::haveScreenRecordingPermission(), test.granted) << test.name;
        // If nothing was logged, lastLogLine returns an empty string, the search fails and so does
        // the test.
        EXPECT_NE(lastLogLine("screen rec perms check:").find(test.counts), std::string::npos)
            << test.name << ": " << lastLogLine("screen rec perms check:");
    }
}

TEST_F(KTAPermissionsDialogTest, TextsAndLinks)
{
    // The 10.15 system has a help page of its own, while the older ones share the other page. The
    // link colour changes separately: 10.9.5 gets blueColor and 10.14.6 already systemBlueColor.
    struct Case {
        const char* version;
        const char* page;
        const char* colour;
    } cases[] = {
        { "10.15.7", "catalina-permissions", "systemBlueColor" },
        { "10.14.6", "mojave-permissions", "systemBlueColor" },
        { "10.9.5", "mojave-permissions", "blueColor" },
    };
    for (const Case& test : cases) {
        // Set before the dialog is opened, so that its links and colours are built for this
        // version.
        VHostSettings::setMacOSVersionForTesting(test.version);
        open(false, false, false, false, false);
        EXPECT_EQ(dialog->window()->title(), "System Permissions");
        struct Row {
            const char* prefix;
            const char* label;
            const char* fragment;
            const char* linkText;
        } rows[] = {
            { "m_screenRec", "Screen Recording", "/#screen-recording", "More information about Screen Recording permission." },
            { "m_accessibility", "Accessibility", "/#accessibility", "More information about Accessibility permission." },
            { "m_microphone", "Microphone", "/#microphone", "More information about Microphone permission." },
            { "m_disk", "Full Disk Access", "/#full-disk-access", "More information about Full Disk Access." },
        };
        for (const Row& row : rows) {
            // Outlet names are put together from the row's prefix: "m_disk" gives "m_diskLabel"
            // and "m_diskLinkLabel".
            std::string prefix = row.prefix;
            EXPECT_EQ(view<NSTextField>((prefix + "Label").c_str())->stringValue(), row.label);
            auto* link = view<KTAPermissionsDialogLinkField>((prefix + "LinkLabel").c_str());
            ASSERT_NE(link, nullptr) << row.prefix;
            // One run over the whole text: the link in its colour.
            const VHostStyledText& text = link->attributedStringValue();
            ASSERT_EQ(text.runs().size(), 1u) << row.prefix;
            const VHostStyledText::Run& run = text.runs()[0];
            EXPECT_EQ(run.text, row.linkText);
            std::string tail = std::string("/") + test.page + row.fragment;
            // The address must be longer than the tail, because a scheme and host come before it.
            // Without this guard the unsigned subtraction in the next check could wrap around. The
            // tail is, for example, "/mojave-permissions/#microphone", and the host is left open.
            ASSERT_GT(run.link.size(), tail.size());
            EXPECT_EQ(run.link.substr(run.link.size() - tail.size()), tail) << run.link;
            EXPECT_EQ(run.link.rfind("https://", 0), 0u) << run.link;
            ASSERT_TRUE(run.color.has_value());
            EXPECT_EQ(run.color->name(), test.colour);
            EXPECT_EQ(link->font(), NSFont::systemFontOfSize(13));
            // AppKit follows links in a text field only when it is selectable and allows editing
            // of text attributes.
            EXPECT_TRUE(link->isSelectable());
            EXPECT_TRUE(link->allowsEditingTextAttributes());
        }
    }
    EXPECT_EQ(view<NSTextField>("m_screenRecHint")->stringValue(),
        "KantoroAgent needs special permission to access this Mac\u2019s screen. Until acquired, all remote control "
        "connections will be denied.");
    EXPECT_EQ(view<NSTextField>("m_diskHint")->stringValue(),
        "KantoroAgent needs this permission to provide remote file transfer. Until acquired, you won\u2019t be able to "
        "access any user or system files remotely.");
    EXPECT_EQ(button("m_screenRecButton")->title(), "Request Screen Recording Permission");
    EXPECT_EQ(button("m_accessibilityButton")->title(), "Request Accessibility Permission");
    EXPECT_EQ(button("m_microphoneButton")->title(), "Request Microphone Permission");
    EXPECT_EQ(button("m_dontShowAgainSwitch")->title(), "Don\u2019t show again");
    EXPECT_EQ(button("m_ignoreButton")->title(), "Ignore");

    // The link opens in the browser; the field shows the pointing hand.
    auto* link = view<KTAPermissionsDialogLinkField>("m_microphoneLinkLabel");
    ASSERT_TRUE(link->clickLink());
    // The whole list is compared, so this also shows that opening the dialogs above launched
    // nothing.
    EXPECT_EQ(recorder->calls(), std::vector<std::string> { "open: " + link->attributedStringValue().link() });
    link->updateCursorRects();
    ASSERT_EQ(link->cursorRects().size(), 1u);
    EXPECT_EQ(link->cursorRects()[0].cursor, NSCursor::pointingHandCursor());
    EXPECT_EQ(link->cursorRects()[0].rect.size.width, link->frame().size.width);
}

TEST_F(KTAPermissionsDialogTest, EveryThirdScreenRecordingClickOffersThePane)
{
    writePrivacy("ScreenCapture = notDetermined\n");
    open(false, true, true, true, false);
    NSButton* request = button("m_screenRecButton");
    // Six clicks take the count round twice, so the sheet is due at clicks 3 and 6 and at no
    // other.
    for (int click = 1; click <= 6; ++click) {
        ASSERT_TRUE(request->click()) << click;
        // Each click asks the system through a display stream of its own.
        EXPECT_EQ(cg->streamsCreated(), click);
        EXPECT_EQ(VHostPrivacySettings::promptCount(VHostPrivacySettings::kScreenCapture), uint64_t(click));
        NSWindow* sheet = dialog->window()->attachedSheet();
        if (click % 3 != 0) {
            EXPECT_EQ(sheet, nullptr) << click;
            continue;
        }
        ASSERT_NE(sheet, nullptr) << click;
        EXPECT_EQ(sheet->outlet<NSTextField>("messageText")->stringValue(), "Not working?");
        EXPECT_EQ(sheet->outlet<NSTextField>("informativeText")->stringValue(),
            "Please proceed to Security & Privacy preferences directly:");
        NSButton* openButton = sheet->outlet<NSButton>("button0");
        ASSERT_NE(openButton, nullptr);
        EXPECT_EQ(openButton->title(), "Open System Preferences");
        // The sheet has a single button and no way to cancel.
        EXPECT_EQ(sheet->outlet<NSButton>("button1"), nullptr);
        ASSERT_TRUE(openButton->click());
        // The sheet has to be gone before the next click, which expects none to be attached.
        EXPECT_EQ(dialog->window()->attachedSheet(), nullptr);
        // One command after click 3 and two after click 6, so the clicks in between open nothing.
        EXPECT_EQ(recorder->calls().size(), size_t(click / 3));
        EXPECT_EQ(recorder->calls().back(), "open: " + kScreenPane);
    }
}

TEST_F(KTAPermissionsDialogTest, MicrophoneGrantDisablesTheButtonAtOnce)
{
    av->setStatus(VHostAVCaptureDevice::kAuthorizationStatusNotDetermined);
    open(true, true, false, true, true);
    NSButton* request = button("m_microphoneButton");
    ASSERT_TRUE(request->isEnabled());
    ASSERT_TRUE(request->click());
    EXPECT_EQ(av->promptCount(), 1);
    // The system's answer comes on its own thread and hands the re-test to
    // the main thread, which runs it long before the next poll is due.
    av->waitForAnswers();
    // Must follow waitForAnswers: the re-test is in the main queue only once the answer has come.
    VHostMainThread::runPending();
    EXPECT_FALSE(request->isEnabled());
    EXPECT_EQ(request->title(), "Already acquired");
    EXPECT_TRUE(dialog->haveMicrophonePerm());
    EXPECT_NE(lastLogLine("microphone access granted: 1."), "");
    // Opened from the settings it stays open with everything granted.
    EXPECT_TRUE(dialog->window()->isVisible());

    // A refusal changes nothing; the third click offers the pane.
    av->setStatus(VHostAVCaptureDevice::kAuthorizationStatusNotDetermined);
    av->setGrantOnRequest(false);
    // Calling the timer's method directly stands in for a poll. It sees that the status is
    // undetermined again and enables the button, without which the clicks below would fail.
    dialog->updateTimerFired(nullptr);
    // The click that was granted above counts too, so these are the second and third of this
    // dialog and the sheet appears after the latter.
    ASSERT_TRUE(request->click());
    ASSERT_TRUE(request->click());
    av->waitForAnswers();
    VHostMainThread::runPending();
    EXPECT_TRUE(request->isEnabled());
    EXPECT_EQ(request->title(), "Request Microphone Permission");
    NSWindow* sheet = dialog->window()->attachedSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->outlet<NSButton>("button0")->click());
    EXPECT_EQ(recorder->calls(), std::vector<std::string> { "open: " + kMicrophonePane });
}

TEST_F(KTAPermissionsDialogTest, AnAnswerAfterTheDialogWentDoesNothing)
{
    av->setStatus(VHostAVCaptureDevice::kAuthorizationStatusNotDetermined);
    open(true, true, false, true, false);
    ASSERT_TRUE(button("m_microphoneButton")->click());
    // The dialog is destroyed with its request still under way. Whenever the answer arrives, the
    // work it hands to the main thread runs only in runPending below, when the dialog no longer
    // exists.
    dialog.reset();
    av->waitForAnswers();
    // At least one piece of work must have run; otherwise the test would pass without exercising
    // the late answer.
    EXPECT_GE(VHostMainThread::runPending(), 1u);
}

TEST_F(KTAPermissionsDialogTest, PollingClosesTheDialogOnceEverythingIsGranted)
{
    ax->setTrusted(false);
    // There is no backup settings file in this test, yet the dialog closes below: polling does not
    // take back the Full Disk Access it was opened with.
    open(true, false, true, true, false);
    ASSERT_TRUE(dialog->isPolling());
    ASSERT_TRUE(button("m_accessibilityButton")->click());
    EXPECT_EQ(ax->promptCount(), 1);
    // Asking alone changes nothing on the button, since the trust is still missing.
    EXPECT_TRUE(button("m_accessibilityButton")->isEnabled());
    // The user allows it in the system settings; the timer's next firing sees it.
    ax->setTrusted(true);
    // Waits for the dialog's own timer instead of calling updateTimerFired, so this also shows
    // that the timer runs.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return !dialog->window()->isVisible(); }, 10.0));
    EXPECT_FALSE(button("m_accessibilityButton")->isEnabled());
    EXPECT_FALSE(dialog->isPolling());

    // From the settings the dialog offers Close and stays.
    open(true, true, true, true, true);
    EXPECT_EQ(button("m_ignoreButton")->title(), "Close");
    // With everything granted, this poll would close a dialog that was not opened from the
    // settings.
    dialog->updateTimerFired(nullptr);
    EXPECT_TRUE(dialog->window()->isVisible());
    EXPECT_TRUE(dialog->isPolling());
    ASSERT_TRUE(button("m_ignoreButton")->click());
    EXPECT_FALSE(dialog->window()->isVisible());
    EXPECT_FALSE(dialog->isPolling());

    // Full Disk Access has no prompt: its button opens the pane.
    open(true, true, true, false, false);
    ASSERT_TRUE(button("m_diskButton")->click());
    EXPECT_EQ(recorder->calls(),
        std::vector<std::string> { "open: x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles" });
    // A poll with Full Disk Access still missing leaves the dialog open.
    dialog->updateTimerFired(nullptr);
    EXPECT_TRUE(dialog->window()->isVisible());
}

TEST_F(KTAPermissionsDialogTest, IgnoreStoresOrRemovesTheSwitch)
{
    VSmartPtr<VString> key = str(KTAPermissionsDialog::kDoNotShowKey);
    open(false, true, true, true, false);
    NSButton* dontShow = button("m_dontShowAgainSwitch");
    EXPECT_EQ(dontShow->state(), NSButton::kOffState);
    ASSERT_TRUE(dontShow->click());
    ASSERT_TRUE(button("m_ignoreButton")->click());
    EXPECT_FALSE(dialog->window()->isVisible());
    EXPECT_TRUE(settings->boolForKey(key));

    // The switch shows the setting; turned off, Ignore removes the key
    // rather than storing NO.
    open(false, true, true, true, false);
    dontShow = button("m_dontShowAgainSwitch");
    EXPECT_EQ(dontShow->state(), NSButton::kOnState);
    ASSERT_TRUE(dontShow->click());
    ASSERT_TRUE(button("m_ignoreButton")->click());
    // Asks whether the key is there, because boolForKey could not tell a stored NO from a missing
    // key.
    EXPECT_FALSE(settings->hasObjectForKey(key));
    EXPECT_EQ(settings->objectForKey(key), nullptr);
}

// Windows of two other X clients on an Xvfb screen: the window-list test
// counts what xwininfo and xprop report of them.
TEST_F(KTAPermissionsDialogTest, ScreenRecordingOverTheX11WindowList)
{
    // Takes out the fake that SetUp installed, so that the window list comes from the X server
    // started below.
    VHostCGFake::uninstall();
    VTestXvfb server;
    ASSERT_TRUE(server.running());
    // Clears the backend even when an assertion leaves the test early. Locals are destroyed in
    // reverse order, so the two clients go first, then this, and the server last.
    struct BackendReset {
        ~BackendReset() { VHostCGBackend::setForTesting(nullptr); }
    } reset;
    VHostCGBackend::setForTesting(nullptr);
    VTestXClient logo({ "xlogo", "-geometry", "100x100+20+20" });
    VTestXClient message({ "xmessage", "-geometry", "+400+300", "permissions" });
    // The clients open their windows in their own time, so the test waits until both names show up
    // in the list before it counts.
    ASSERT_TRUE(waitUntil([&] {
        std::vector<VHostCGWindowInfo> windows;
        VHostCGWindowListCopyWindowInfo(kVHostCGWindowListOptionOnScreenOnly, &windows);
        int named = 0;
        for (const VHostCGWindowInfo& info : windows)
            named += info.name == "xlogo" || info.name == "xmessage";
        return named == 2;
    }));

    // The viewable top-level windows, their names (xwininfo) and programs
    // (xprop's WM_CLASS, started by this test and so not this process).
    std::string tree;
    ASSERT_EQ(runTestCommand({ "xwininfo", "-root", "-children" }, &tree), 0);
    uint64_t viewable = 0;
    uint64_t named = 0;
    // Group 1 is the window id and group 2 its name. A line saying "(has no name)" matches as well
    // but leaves group 2 unset, and lines that do not start with an id are skipped.
    std::regex child(R"(^\s+(0x[0-9a-f]+) (?:\"([^\"]*)\"|\(has no name\)))");
    std::istringstream lines(tree);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, child))
            continue;
        std::string attributes;
        ASSERT_EQ(runTestCommand({ "xwininfo", "-id", match[1] }, &attributes), 0);
        // Windows that are not on screen, or that take input without drawing, are left out of the
        // expected count.
        if (attributes.find("Map State: IsViewable") == std::string::npos
            || attributes.find("Class: InputOutput") == std::string::npos)
            continue;
        std::string wmClass;
        ASSERT_EQ(runTestCommand({ "xprop", "-id", match[1], "WM_CLASS" }, &wmClass), 0);
        // A window of some other program would shift the counts, so it is reported here by its
        // class.
        EXPECT_TRUE(wmClass.find("\"xlogo\"") != std::string::npos || wmClass.find("\"xmessage\"") != std::string::npos)
            << wmClass;
        ++viewable;
        // An empty name counts as none, just like an unset group.
        named += match[2].matched && match[2].length() > 0;
    }
    ASSERT_EQ(viewable, 2u) << tree;
    std::ostringstream granted;
    // Built from what the X tools reported: with both windows named, the line reads 2, with 2 and
    // without 0.
    granted << "screen rec perms check: " << viewable << ", with: " << named << ", w/o: " << viewable - named;
    EXPECT_TRUE(KTAPermissionsDialog::haveScreenRecordingPermission());
    EXPECT_NE(lastLogLine("screen rec perms check:").find(granted.str()), std::string::npos)
        << lastLogLine("screen rec perms check:");

    // The same two windows stay on screen, but their names are now withheld. The count is still 2,
    // with 0 named and 2 unnamed, and the check turns to false.
    writePrivacy("ScreenCapture = denied\n");
    std::ostringstream denied;
    denied << "screen rec perms check: " << viewable << ", with: 0, w/o: " << viewable;
    EXPECT_FALSE(KTAPermissionsDialog::haveScreenRecordingPermission());
    EXPECT_NE(lastLogLine("screen rec perms check:").find(denied.str()), std::string::npos)
        << lastLogLine("screen rec perms check:");
}
