/*
 * Plays the user against menus, status items, alerts, file panels, text fields, colours,
 * activation, drawing and file opening, and checks what the objects report back. Where a person or
 * the system would answer, a test installs a responder or a command recorder, which the code under
 * test calls from inside runModal or openFile. These hooks, like the application, the settings and
 * the refusal counter, are shared by the process, so tests remove the hooks when done and compare
 * counters with a value taken beforehand. Fields and buttons inside panels are reached by outlet
 * name.
 */
#include "host/AppKit/NSAlert.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSApplicationDelegate.h"
#include "host/AppKit/NSColor.h"
#include "host/AppKit/NSFormatter.h"
#include "host/AppKit/NSMenu.h"
#include "host/AppKit/NSSavePanel.h"
#include "host/AppKit/NSStatusBar.h"
#include "host/AppKit/NSTableView.h"
#include "host/AppKit/VHostInteraction.h"
#include "host/AppKit/VHostAlert.h"
#include "host/AppKit/VHostWorkspace.h"
#include "host/AppleEvents/fake/VHostCommandRecorder.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

// Takes at most three characters, and no "x".
class ShortFormatter final : public NSFormatter {
public:
    std::string stringForObjectValue(const std::string& value) const override { return value; }
    // Accepts whatever it gets, so a refusal can only come from isPartialStringValid.
    bool getObjectValue(std::string* value, const std::string& string, std::string*) const override
    {
        *value = string;
        return true;
    }
    bool isPartialStringValid(std::string* partial, size_t, const std::string&, size_t, std::string*,
        std::string*) const override
    {
        // size() counts bytes, not characters: "\xC3\xA9z" is two characters but three bytes and
        // just fits.
        return partial->size() <= 3 && partial->find('x') == std::string::npos;
    }
};

// Target for a menu action; it keeps the sender so the test can check that the clicked item passes
// itself. The pointer is not owned.
class Chooser final : public NSObject {
public:
    void choose(NSMenuItem* sender)
    {
        ++chosen;
        last = sender;
    }
    int chosen = 0;
    NSMenuItem* last = nullptr;

protected:
    // Protected, so an instance must come from new and go through release(); one on the stack
    // would not compile.
    ~Chooser() override = default;
};

// Counts resign callbacks, which lets the test tell a queued notice from a delivered one.
class Resigning final : public NSApplicationDelegate {
public:
    void applicationDidResignActive(NSNotification*) override { ++resigned; }
    int resigned = 0;
};

// Issues two operations in a fixed order, so the display list has the fill at index 0 and the text
// at index 1.
class Painter final : public NSView {
public:
    using NSView::NSView;
    void drawRect(const NSRect& dirty) override
    {
        NSGraphicsContext::currentContext()->fillRect(dirty, NSColor::colorWithWhite(0.5, 1));
        NSGraphicsContext::currentContext()->drawText("hi", dirty, NSColor::blackColor());
    }
};

}

TEST(NSMenuTest, MenuBarFromResourceTableWithStandardCommands)
{
    // The first number of a row picks the menu. The row with tag -1 gives its menu the title
    // "File" instead of adding an item. The flag on Quit puts a separator before it, so two rows
    // make three items: About, separator, Quit.
    std::shared_ptr<NSMenu> bar = NSMenu::menuBarFromResourceTable({
        { 0, 101, "About", "", "", false },
        { 0, 108, "Quit", "q", "terminate:", true },
        { 1, -1, "File", "", "", false },
        { 1, 201, "Close Window", "w", "performClose:", false },
    });
    ASSERT_EQ(bar->numberOfItems(), 2);
    EXPECT_EQ(bar->itemAtIndex(1)->submenu()->title(), "File");
    NSMenu* app = bar->itemAtIndex(0)->submenu();
    ASSERT_EQ(app->numberOfItems(), 3);
    EXPECT_TRUE(app->itemAtIndex(1)->isSeparatorItem());
    EXPECT_EQ(app->itemWithTag(108)->keyEquivalent(), "q");
    EXPECT_TRUE(app->itemWithTag(108)->sendsToApplication());
    EXPECT_FALSE(app->itemWithTag(101)->isEnabled());
    // The bar itself holds only the two menus, so findItemWithTag has to search the submenus as
    // well.
    EXPECT_EQ(bar->findItemWithTag(201)->title(), "Close Window");
    EXPECT_EQ(bar->findItemWithTag(999), nullptr);

    // The list of sent actions is static and could still hold entries from elsewhere in the
    // process.
    NSMenu::clearStandardActionsSentForTesting();
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 100, 100));
    // performClose: acts on the key window, so the window must be made key before the click.
    window->makeKeyAndOrderFront();
    EXPECT_TRUE(bar->findItemWithTag(201)->click());
    EXPECT_FALSE(window->isVisible());
    bar->findItemWithTag(201)->setHidden(true);
    EXPECT_FALSE(bar->findItemWithTag(201)->click());
    // Of the two clicks only the first was sent; the one on the hidden item left no entry.
    EXPECT_EQ(NSMenu::standardActionsSent(), std::vector<std::string> { "performClose:" });

    Chooser* chooser = new Chooser;
    app->itemWithTag(101)->setAction(NS_SELECTOR(Chooser, choose));
    app->itemWithTag(101)->setTarget(chooser);
    // A click that sends its action also ends tracking, as the check below expects.
    app->beginTracking();
    EXPECT_TRUE(app->itemWithTag(101)->click());
    EXPECT_EQ(chooser->chosen, 1);
    EXPECT_EQ(chooser->last, app->itemWithTag(101));
    EXPECT_FALSE(app->isTracking());
    // Without an action the item refuses clicks even though its target is still set, so nothing
    // can reach chooser once it is released.
    app->itemWithTag(101)->setAction(SEL());
    EXPECT_FALSE(app->itemWithTag(101)->click());
    chooser->release();
}

TEST(NSMenuTest, StatusItemsComeAndGo)
{
    NSStatusBar* bar = NSStatusBar::systemStatusBar();
    bar->removeAllItemsForTesting();
    // Counts every item ever created and does not fall on removal, so only the difference means
    // anything.
    int created = bar->createdCount();
    std::shared_ptr<NSStatusItem> item = bar->statusItemWithLength(30.0);
    item->setImageName("Icon");
    // With no menu set there is nothing to open, and the click reports false.
    EXPECT_FALSE(item->click());
    item->setMenu(std::make_shared<NSMenu>());
    EXPECT_TRUE(item->click());
    EXPECT_TRUE(item->menu()->isTracking());
    item->menu()->cancelTrackingWithoutAnimation();
    EXPECT_FALSE(item->menu()->isTracking());
    EXPECT_EQ(bar->items().size(), 1u);
    bar->removeStatusItem(item);
    EXPECT_TRUE(bar->items().empty());
    EXPECT_EQ(bar->createdCount(), created + 1);
}

TEST(NSMenuTest, AlertsModalAndAsSheets)
{
    std::shared_ptr<NSAlert> alert = NSAlert::create();
    alert->setAlertStyle(NSAlert::kCriticalStyle);
    alert->setMessageText("Title");
    alert->setInformativeText("Details");
    alert->addButtonWithTitle("OK");
    alert->addButtonWithTitle("Cancel");
    // Unanswered, it is refused: the cancelling (last) button ends it, never
    // the default one.
    uint64_t refusals = VHostInteraction::refusalCount();
    // Button codes count up from kFirstButtonReturn in the order added, so + 1 is "Cancel".
    EXPECT_EQ(alert->runModal(), NSAlert::kFirstButtonReturn + 1);
    EXPECT_EQ(VHostInteraction::refusalCount(), refusals + 1);
    EXPECT_EQ(VHostInteraction::lastRefusal(), "the alert \"Title\"");
    int style = -1;
    // The responder returns a button index from zero: 1 becomes kFirstButtonReturn + 1. It holds a
    // reference to the local style, so it must be removed before the test ends.
    VHostAlertPanel::setResponderForTesting([&style](VHostAlert& shown) {
        style = shown.style;
        return 1;
    });
    EXPECT_EQ(alert->runModal(), NSAlert::kFirstButtonReturn + 1);
    EXPECT_EQ(style, 2);
    VHostAlertPanel::setResponderForTesting(nullptr);

    std::shared_ptr<NSWindow> parent = NSWindow::create(NSMakeRect(0, 0, 400, 300));
    parent->makeKeyAndOrderFront();
    int response = 0;
    std::shared_ptr<NSAlert> sheet = NSAlert::create();
    sheet->setInformativeText("Configuration changes are disabled.");
    sheet->beginSheetModalForWindow(parent.get(), [&response](int code) { response = code; });
    // Drops the caller's only reference while the sheet is showing; the sheet must stay alive
    // until a button is clicked for the completion to run.
    sheet.reset();
    NSWindow* attached = parent->attachedSheet();
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(attached->outlet<NSTextField>("informativeText")->stringValue(), "Configuration changes are disabled.");
    // No button was added to this alert, so it supplies an "OK" of its own.
    EXPECT_EQ(attached->outlet<NSButton>("button0")->title(), "OK");
    EXPECT_TRUE(attached->outlet<NSButton>("button0")->click());
    EXPECT_EQ(response, NSAlert::kFirstButtonReturn);
    EXPECT_EQ(parent->attachedSheet(), nullptr);
    parent->orderOut();
}

TEST(NSMenuTest, PanelsAnsweredInTheModalSession)
{
    std::string folder = VHostSettings::root() + "/panels";
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    std::ofstream(folder + "/a.ktasettings") << "x";
    std::ofstream(folder + "/b.txt") << "x";
    NSApplication* app = NSApplication::sharedApplication();

    // An empty name means that the name field is left as it is; expected is the full path after
    // the panel closes.
    struct Case {
        const char* name;
        bool confirm;
        std::string expected;
    };
    NSSavePanel save;
    save.setAllowedFileTypes({ "ktasettings" });
    save.setAllowsOtherFileTypes(true);
    save.setNameFieldStringValue("config.ktasettings");
    // The empty name keeps the preset "config.ktasettings". "mine" has no extension and gets the
    // allowed one, while "mine.ini" keeps its own because other types are allowed. Cancelling
    // leaves an empty path, even though earlier rounds had set one.
    for (const Case& test : { Case { "", true, folder + "/config.ktasettings" }, Case { "mine", true, folder + "/mine.ktasettings" },
             Case { "mine.ini", true, folder + "/mine.ini" }, Case { "mine", false, "" } }) {
        // Called within runModal, when the panel is already the modal window, so it must be
        // installed before the panel is run.
        app->setModalResponderForTesting([&](NSWindow* window) {
            EXPECT_EQ(app->modalWindow(), window);
            window->outlet<NSTextField>("directory")->typeText(folder);
            if (*test.name)
                window->outlet<NSTextField>("name")->typeText(test.name);
            window->outlet<NSButton>(test.confirm ? "ok" : "cancel")->click();
        });
        EXPECT_EQ(save.runModal(), test.confirm ? NSSavePanel::kOK : NSSavePanel::kCancel) << test.name;
        EXPECT_EQ(save.path(), test.expected);
    }

    NSOpenPanel open;
    open.setAllowedFileTypes({ "ktasettings" });
    // The first exists but has the wrong type, the second has the right type but does not exist;
    // only the third satisfies both.
    for (const char* name : { "b.txt", "missing.ktasettings", "a.ktasettings" }) {
        app->setModalResponderForTesting([&](NSWindow* window) {
            window->outlet<NSTextField>("directory")->typeText(folder);
            window->outlet<NSTextField>("name")->typeText(name);
            window->outlet<NSButton>("ok")->click();
            // A refused choice leaves the panel open; the user cancels.
            if (open.path().empty())
                window->outlet<NSButton>("cancel")->click();
        });
        int result = open.runModal();
        EXPECT_EQ(result == NSSavePanel::kOK, std::string(name) == "a.ktasettings") << name;
    }
    EXPECT_EQ(open.paths(), std::vector<std::string> { folder + "/a.ktasettings" });
    // With no responder nobody can answer, so the panel is refused: it returns cancel, clears the
    // path chosen before and raises the refusal count.
    app->setModalResponderForTesting(nullptr);
    uint64_t refusals = VHostInteraction::refusalCount();
    EXPECT_EQ(open.runModal(), NSSavePanel::kCancel);
    EXPECT_TRUE(open.paths().empty());
    EXPECT_EQ(VHostInteraction::refusalCount(), refusals + 1);
}

TEST(NSMenuTest, FormattersVetEachKeystrokeAndSecureFieldsStaySecret)
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 200, 100));
    auto field = std::make_shared<NSTextField>(NSMakeRect(0, 0, 100, 20));
    field->setEditable(true);
    field->setFormatter(std::make_shared<ShortFormatter>());
    auto secret = std::make_shared<NSSecureTextField>(NSMakeRect(0, 30, 100, 20));
    secret->setIdentifier("password");
    secret->setEditable(true);
    window->contentView()->addSubview(field);
    window->contentView()->addSubview(secret);
    // The window is not key yet, so the field cannot take typing and reports -1 rather than a
    // count.
    EXPECT_EQ(field->typeCharacters("a"), -1);
    window->makeKeyAndOrderFront();
    // Each character is vetted on its own: a, b and c are taken, x is refused, and d would make
    // four. The result is the number accepted, 3.
    EXPECT_EQ(field->typeCharacters("axbcd"), 3);
    EXPECT_EQ(field->stringValue(), "abc");
    // Replaces the old contents rather than adding to them; appended to "abc" it would be too
    // long.
    EXPECT_TRUE(field->typeText("\xC3\xA9z"));
    EXPECT_EQ(field->stringValue(), "\xC3\xA9z");
    EXPECT_TRUE(secret->typeText("hunter2"));
    EXPECT_EQ(secret->stringValue(), "hunter2");
    // The value stays readable through stringValue, but the description must not carry it, while
    // an ordinary field does show its text.
    EXPECT_EQ(secret->description().find("hunter2"), std::string::npos);
    EXPECT_NE(field->description().find("\xC3\xA9z"), std::string::npos);
    field->updateCursorRects();
    ASSERT_EQ(field->cursorRects().size(), 1u);
    EXPECT_EQ(field->cursorRects()[0].cursor, NSCursor::IBeamCursor());
    EXPECT_TRUE(NSFormatter::isDecimalDigit(U'7'));
    // U+0668 is the Arabic-Indic digit eight, so digits outside ASCII count as well.
    EXPECT_TRUE(NSFormatter::isDecimalDigit(U'\u0668'));
    EXPECT_FALSE(NSFormatter::isDecimalDigit(U'a'));
    window->orderOut();
}

TEST(NSMenuTest, SystemColoursFollowTheAppearance)
{
    VHostSettings::setMacOSVersionForTesting("10.15.7");
    VHostSettings::setAppearanceForTesting("dark");
    NSColor dark = NSColor::windowBackgroundColor();
    VHostSettings::setAppearanceForTesting("light");
    NSColor light = NSColor::windowBackgroundColor();
    EXPECT_EQ(dark.name(), "windowBackgroundColor");
    // Both colours are read after the switch to light, so a colour must keep the components it had
    // when it was made.
    EXPECT_LT(dark.redComponent(), light.redComponent());
    EXPECT_EQ(NSColor::lightGrayColor().redComponent(), 2 / 3.0);
    EXPECT_EQ(NSColor::colorWithWhite(0.25, 1).blueComponent(), 0.25);
    VHostSettings::setAppearanceForTesting("");
}

TEST(NSMenuTest, DockActivationMakesTheApplicationResign)
{
    NSApplication* app = NSApplication::sharedApplication();
    app->resetForTesting();
    EXPECT_EQ(app->activationPolicy(), NSApplication::kActivationPolicyAccessory);
    Resigning delegate;
    int& resigned = delegate.resigned;
    app->setDelegate(&delegate);
    app->activateIgnoringOtherApps(true);
    app->setActivationPolicy(NSApplication::kActivationPolicyRegular);
    app->activateDock();
    EXPECT_FALSE(app->isActive());
    EXPECT_EQ(resigned, 0);
    // activateDock clears the active state at once but only queues the delegate's notice, so the
    // count stays 0 until pending work runs.
    VHostMainThread::runPending();
    EXPECT_EQ(resigned, 1);
    // Not active, nothing to resign.
    app->activateDock();
    VHostMainThread::runPending();
    EXPECT_EQ(resigned, 1);
    // Counts calls, including the second one, which had nothing to resign.
    EXPECT_EQ(app->dockActivationCount(), 2);
    app->orderFrontStandardAboutPanel({ { "Version", "1; 2" } });
    EXPECT_EQ(app->aboutPanelOptions().at("Version"), "1; 2");
    // The delegate lives on the stack, so the application is reset before it goes out of scope.
    app->resetForTesting();
}

TEST(NSMenuTest, DisplayListsAndTableKeys)
{
    auto painter = std::make_shared<Painter>(NSMakeRect(5, 5, 40, 30));
    auto child = std::make_shared<Painter>(NSMakeRect(0, 0, 10, 10));
    child->setHidden(true);
    painter->addSubview(child);
    // The hidden child is skipped, so its list stays empty and its operations do not appear in the
    // parent's two.
    painter->display();
    ASSERT_EQ(painter->displayList().size(), 2u);
    EXPECT_EQ(painter->displayList()[0].kind, NSDrawOperation::kFillRect);
    EXPECT_EQ(NSWidth(painter->displayList()[0].rect), 40);
    EXPECT_EQ(painter->displayList()[1].text, "hi");
    EXPECT_TRUE(child->displayList().empty());
    // A context exists only while display() is drawing; drawRect relies on that and does not check
    // for null.
    EXPECT_EQ(NSGraphicsContext::currentContext(), nullptr);

    NSTableView table;
    table.keyDown(NSEvent::keyEvent(NSEvent::kKeyDown, 51, NSEvent::kShiftKeyMask, true));
    ASSERT_EQ(table.handledKeyEvents().size(), 1u);
    EXPECT_TRUE(table.handledKeyEvents()[0].isARepeat());
    EXPECT_EQ(table.handledKeyEvents()[0].modifierFlags(), uint64_t(NSEvent::kShiftKeyMask));
}

TEST(NSMenuTest, WorkspaceOpensFilesThroughTheRunner)
{
    auto recorder = std::make_shared<VHostCommandRecorder>();
    // From here on open requests go to the recorder, so nothing is really opened.
    VHostCommandRunner::setForTesting(recorder);
    std::string path = VHostSettings::root() + "/an update.pkg";
    std::ofstream(path) << "x";
    EXPECT_TRUE(VHostWorkspace::openFile(path));
    // A missing file and a relative path are both turned down before the runner is asked, which is
    // why four attempts leave only two calls.
    EXPECT_FALSE(VHostWorkspace::openFile(path + ".missing"));
    EXPECT_FALSE(VHostWorkspace::openFile("relative.pkg"));
    // The request is still recorded, but the runner's failure comes back as false from openFile.
    recorder->openResult = false;
    EXPECT_FALSE(VHostWorkspace::openFile(path));
    std::vector<std::string> calls = recorder->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].find("open: file://"), 0u);
    // The path travels as a file URL, so the space in the name must be escaped as %20.
    EXPECT_NE(calls[0].find("an%20update.pkg"), std::string::npos);
    VHostCommandRunner::setForTesting(nullptr);
}
