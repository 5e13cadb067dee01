#include "host/AppKit/VHostWindowBridge.h"

#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSDockTile.h"
#include "host/AppKit/NSImageView.h"
#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppKit/NSMenu.h"
#include "host/AppKit/NSPopUpButton.h"
#include "host/AppKit/NSScrollView.h"
#include "host/AppKit/NSStatusBar.h"
#include "host/AppKit/NSTableView.h"
#include "host/AppKit/NSUserNotification.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostAccessibility.h"
#include "host/AppKit/VHostAlert.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestDesktopSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// The windows drawn on a private X server, found through the accessibility
// bus of a private session bus by a client apart from the process, clicked
// and typed into with X input; the model hears what the person did.
class VHostWindowBridgeTest : public ::testing::Test {
protected:
    // GTK takes its display once for the life of the process: one server,
    // bus and bridge for the suite.
    static void SetUpTestSuite()
    {
        desktop = new VTestDesktopSession;
        if (desktop->ready())
            (void)VHostWindowBridge::start();
    }

    static void TearDownTestSuite()
    {
        VHostWindowBridge::stop();
        delete desktop;
        desktop = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(desktop && desktop->ready());
        bridge = VHostWindowBridge::active();
        ASSERT_TRUE(bridge);
        artifacts = std::string(KT_TEST_ARTIFACTS);
        mkdir(artifacts.c_str(), 0755);
    }

    void TearDown() override
    {
        NSApplication::sharedApplication()->resetForTesting();
        VHostSettings::setAppearanceForTesting("");
    }

    // Runs the client's steps on the window of that title while the main
    // loop draws and answers; what it printed.
    std::string drive(const std::string& title, const std::vector<std::string>& steps)
    {
        VTestChildProcess client = start(title, steps);
        pumpUntilExit(client);
        return client.output();
    }

    VTestChildProcess start(const std::string& title, const std::vector<std::string>& steps)
    {
        std::vector<std::string> arguments = { testPython(), KT_ATSPI_DRIVE, std::to_string(getpid()), title };
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        return VTestChildProcess(arguments, {}, hostPath("/tmp/drive-" + std::to_string(++drives) + ".log"));
    }

    void pumpUntilExit(VTestChildProcess& client)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bridge->runUntil([&] { return client.exited() || std::chrono::steady_clock::now() > deadline; });
    }

    static VTestDesktopSession* desktop;
    VHostWindowBridge* bridge = nullptr;
    std::string artifacts;
    int drives = 0;
};

VTestDesktopSession* VHostWindowBridgeTest::desktop = nullptr;

TEST_F(VHostWindowBridgeTest, APersonSeesTypesAndClicksInLightAndDark)
{
    struct Case {
        const char* appearance;
        const char* shade;
    } cases[] = { { "light", "light" }, { "dark", "dark" } };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.appearance);
        VHostSettings::setAppearanceForTesting(test.appearance);
        std::string title = std::string("Share Screen Request ") + test.appearance;
        std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 440, 220), false);
        window->setTitle(title);
        NSView* content = window->contentView();
        auto message = std::make_shared<NSTextField>(NSMakeRect(20, 180, 400, 20));
        message->setIdentifier("m_messageLabel");
        message->setStringValue("ann@example.com would like to observe your screen.");
        auto name = std::make_shared<NSTextField>(NSMakeRect(20, 146, 250, 24));
        name->setIdentifier("m_nameField");
        name->setEditable(true);
        auto password = std::make_shared<NSSecureTextField>(NSMakeRect(20, 114, 250, 24));
        password->setIdentifier("m_passwordField");
        password->setEditable(true);
        auto remember = std::make_shared<NSButton>(NSMakeRect(20, 82, 250, 24));
        remember->setIdentifier("m_rememberBox");
        remember->setButtonType(NSButton::kSwitchButton);
        remember->setTitle("Remember");
        auto hiddenField = std::make_shared<NSTextField>(NSMakeRect(20, 82, 250, 24));
        hiddenField->setIdentifier("m_hiddenLabel");
        hiddenField->setStringValue("hidden");
        hiddenField->setHidden(true);
        auto kind = std::make_shared<NSPopUpButton>(NSMakeRect(290, 146, 130, 28));
        kind->setIdentifier("m_kindPopUp");
        kind->addItemsWithTitles({ "Observe", "Control" });
        kind->selectItemAtIndex(0);
        int allowed = 0;
        int denied = 0;
        auto allow = std::make_shared<NSButton>(NSMakeRect(330, 14, 90, 32));
        allow->setIdentifier("m_allowButton");
        allow->setTitle("Allow");
        allow->setKeyEquivalent("\r");
        allow->setAction("allowAction:", [&](NSButton*) { ++allowed; });
        auto deny = std::make_shared<NSButton>(NSMakeRect(230, 14, 90, 32));
        deny->setIdentifier("m_denyButton");
        deny->setTitle("Deny");
        deny->setKeyEquivalent("\x1b");
        deny->setToolTip("Refuse the request");
        deny->setAction("denyAction:", [&](NSButton*) { ++denied; });
        auto disabled = std::make_shared<NSButton>(NSMakeRect(130, 14, 90, 32));
        disabled->setIdentifier("m_laterButton");
        disabled->setTitle("Later");
        disabled->setEnabled(false);
        disabled->setAction("laterAction:", [&](NSButton*) { ++denied; });
        for (const std::shared_ptr<NSView>& view : std::vector<std::shared_ptr<NSView>> {
                 message, name, password, remember, hiddenField, kind, allow, deny, disabled })
            content->addSubview(view);
        window->makeKeyAndOrderFront();

        std::string shot = artifacts + "/window-" + test.appearance + ".png";
        std::string output = drive(title, { "read:m_messageLabel", "check", "shot:" + shot,
            "type:m_nameField:Ann Smith", "type:m_passwordField:s3cret", "click:m_rememberBox", "click:m_laterButton",
            "click:m_allowButton", "read:m_rememberBox" });
        EXPECT_NE(output.find("read m_messageLabel=ann@example.com would like to observe your screen.\n"),
            std::string::npos) << output;
        EXPECT_NE(output.find("layout ok\n"), std::string::npos) << output;
        EXPECT_NE(output.find(std::string("shade ") + test.shade), std::string::npos) << output;
        EXPECT_NE(output.find("read m_rememberBox=checked\n"), std::string::npos) << output;
        EXPECT_NE(output.find("done\n"), std::string::npos) << output;
        // The hidden label is not drawn, so the client never found it.
        EXPECT_EQ(output.find("m_hiddenLabel"), std::string::npos) << output;
        EXPECT_EQ(name->stringValue(), "Ann Smith");
        EXPECT_EQ(password->stringValue(), "s3cret");
        EXPECT_EQ(remember->state(), NSButton::kOnState);
        EXPECT_EQ(allowed, 1);
        // A disabled button takes no click.
        EXPECT_EQ(denied, 0);

        // What the program changes is drawn: the client reads it back.
        message->setStringValue("Changed by the program.");
        remember->setState(NSButton::kOffState);
        output = drive(title, { "read:m_messageLabel", "read:m_rememberBox", "key:Escape", "wait:m_denyButton" });
        EXPECT_NE(output.find("read m_messageLabel=Changed by the program.\n"), std::string::npos) << output;
        EXPECT_NE(output.find("read m_rememberBox=unchecked\n"), std::string::npos) << output;
        // Escape is the cancel button's key.
        EXPECT_TRUE(bridge && denied == 1) << output;
        window->orderOut();
    }
}

bool sameFrame(const NSRect& frame, const NSRect& expected)
{
    return frame.origin.x == expected.origin.x && frame.origin.y == expected.origin.y
        && frame.size.width == expected.size.width && frame.size.height == expected.size.height;
}

std::string frameText(const NSRect& frame)
{
    return std::to_string(int(frame.origin.x)) + "," + std::to_string(int(frame.origin.y)) + " "
        + std::to_string(int(frame.size.width)) + "x" + std::to_string(int(frame.size.height));
}

// The model's constraints (visual formats and constraints made in code) are
// solved on the display; where they leave a view open it keeps its frame;
// the frames GTK gives come back into the model, counted from the bottom
// left; a changed constant lays the window out again. The layout check finds
// a control outside its window and two that overlap.
TEST_F(VHostWindowBridgeTest, ConstraintsLayTheViewsOutAndTheFramesComeBack)
{
    using C = NSLayoutConstraint;
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 400, 200));
    window->setTitle("Layout");
    NSView* content = window->contentView();
    auto label = std::make_shared<NSTextField>(NSMakeRect(0, 0, 10, 10));
    label->setIdentifier("m_nameLabel");
    label->setStringValue("Name:");
    auto field = std::make_shared<NSTextField>(NSMakeRect(0, 0, 10, 10));
    field->setIdentifier("m_nameField");
    field->setEditable(true);
    auto ok = std::make_shared<NSButton>(NSMakeRect(0, 0, 10, 10));
    ok->setIdentifier("m_okButton");
    ok->setTitle("OK");
    auto status = std::make_shared<NSTextField>(NSMakeRect(20, 14, 120, 20));
    status->setIdentifier("m_statusLabel");
    status->setStringValue("Ready");
    // A line that a constraint makes 0 points high shows nothing, and cuts
    // no text short.
    auto collapsed = std::make_shared<NSTextField>(NSMakeRect(20, 60, 200, 17));
    collapsed->setIdentifier("m_collapsedLabel");
    collapsed->setStringValue("Connected to: nobody");
    collapsed->addConstraint(C::create(collapsed.get(), C::kHeight, C::kEqual, nullptr, C::kNotAnAttribute, 1, 0));
    for (const std::shared_ptr<NSView>& view :
        std::vector<std::shared_ptr<NSView>> { label, field, ok, status, collapsed })
        content->addSubview(view);
    content->addConstraints(C::constraintsWithVisualFormat("H:|-20-[m_nameLabel]-8-[m_nameField]-20-|",
        { label.get(), field.get() }));
    std::shared_ptr<C> labelWidth = C::create(label.get(), C::kWidth, C::kEqual, nullptr, C::kNotAnAttribute, 1, 80);
    label->addConstraint(labelWidth);
    content->addConstraints(C::constraintsWithVisualFormat("V:|-20-[m_nameLabel(20)]", { label.get() }));
    content->addConstraints(C::constraintsWithVisualFormat("V:[m_nameField(24)]", { field.get() }));
    content->addConstraint(C::create(field.get(), C::kCenterY, C::kEqual, label.get(), C::kCenterY, 1, 0));
    content->addConstraints(C::constraintsWithVisualFormat("H:[m_okButton(90)]-20-|", { ok.get() }));
    content->addConstraints(C::constraintsWithVisualFormat("V:[m_okButton(32)]-14-|", { ok.get() }));
    window->makeKeyAndOrderFront();

    auto settle = [&](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bridge->runUntil([&] { return done() || std::chrono::steady_clock::now() > deadline; });
    };
    settle([&] { return sameFrame(ok->frame(), NSMakeRect(290, 14, 90, 32)); });
    EXPECT_EQ(frameText(label->frame()), "20,160 80x20");
    EXPECT_EQ(frameText(field->frame()), "108,158 272x24");
    EXPECT_EQ(frameText(ok->frame()), "290,14 90x32");
    // No constraint names the status line: it stays where its frame says.
    EXPECT_EQ(frameText(status->frame()), "20,14 120x20");
    EXPECT_EQ(NSHeight(collapsed->frame()), 0);
    EXPECT_EQ(bridge->layoutFaults(*window), std::vector<std::string> {});

    labelWidth->setConstant(120);
    settle([&] { return field->frame().origin.x == 148; });
    // The chain holds: the field still ends 20 points from the window's edge.
    EXPECT_EQ(field->frame().origin.x + field->frame().size.width + 20, window->frame().size.width)
        << frameText(field->frame()) << " in " << frameText(window->frame());
    EXPECT_EQ(bridge->layoutFaults(*window), std::vector<std::string> {});

    // A control past the right edge, and one over the OK button.
    auto outside = std::make_shared<NSButton>(NSMakeRect(window->frame().size.width - 50, 100, 100, 32));
    outside->setIdentifier("m_outsideButton");
    outside->setTitle("Far");
    auto over = std::make_shared<NSButton>(NSMakeRect(ok->frame().origin.x - 10, 20, 60, 32));
    over->setIdentifier("m_overButton");
    over->setTitle("Over");
    content->addSubview(outside);
    content->addSubview(over);
    bridge->refresh();
    std::vector<std::string> expected = { "m_outsideButton reaches outside the window",
        "m_okButton overlaps m_overButton" };
    settle([&] { return bridge->layoutFaults(*window) == expected; });
    EXPECT_EQ(bridge->layoutFaults(*window), expected);
    window->orderOut();
}

// A spacing with a relation to the superview's top or bottom edge bounds the
// gap as written, from below with ">=" and from above with "<=": the view
// moves only as far as the spacing makes it, and the window keeps its size.
TEST_F(VHostWindowBridgeTest, SpacingsToTheTopAndBottomEdgesBoundTheirGaps)
{
    using C = NSLayoutConstraint;
    struct Case {
        const char* format;
        // Where the box starts, from the bottom, and where the layout puts it.
        double y;
        double laidOutY;
    } cases[] = { { "V:|-(>=20)-[m_box(40)]-(>=20)-|", 100, 100 }, { "V:|-(<=30)-[m_box(40)]", 100, 130 },
        { "V:[m_box(40)]-(>=50)-|", 20, 50 }, { "V:[m_box(40)]-(<=10)-|", 100, 10 } };
    auto settle = [&](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bridge->runUntil([&] { return done() || std::chrono::steady_clock::now() > deadline; });
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.format);
        std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 300, 200));
        window->setTitle("Edges");
        auto box = std::make_shared<NSButton>(NSMakeRect(20, row.y, 80, 40));
        box->setIdentifier("m_box");
        box->setTitle("Box");
        window->contentView()->addSubview(box);
        window->contentView()->addConstraints(C::constraintsWithVisualFormat(row.format, { box.get() }));
        window->makeKeyAndOrderFront();
        NSRect expected = NSMakeRect(20, row.laidOutY, 80, 40);
        settle([&] { return sameFrame(box->frame(), expected); });
        // More passes of the display loop change nothing.
        int passes = 0;
        bridge->runUntil([&] { return ++passes > 50; });
        EXPECT_EQ(frameText(box->frame()), frameText(expected));
        EXPECT_EQ(frameText(window->contentView()->frame()), "0,0 300x200");
        window->orderOut();
        bridge->refresh();
    }

    // The rows of a list in a scrolled area taller than they are, chained
    // from the top and the last at least 0 points above the bottom, keep
    // their heights, one under the other.
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 300, 200));
    window->setTitle("Edges");
    auto scroll = std::make_shared<NSScrollView>(NSMakeRect(0, 0, 300, 200));
    auto list = std::make_shared<NSView>(NSMakeRect(0, 0, 300, 80));
    scroll->setDocumentView(list);
    std::vector<std::shared_ptr<NSButton>> rows;
    for (const char* name : { "m_firstRow", "m_secondRow" }) {
        auto row = std::make_shared<NSButton>(NSMakeRect(0, 40 - 40 * double(rows.size()), 300, 40));
        row->setIdentifier(name);
        row->setTitle(name);
        list->addSubview(row);
        list->addConstraints(C::constraintsWithVisualFormat("H:|-0-[row]-0-|", { row.get() }));
        rows.push_back(row);
    }
    list->addConstraints(C::constraintsWithVisualFormat("V:|-0-[first]", { rows[0].get() }));
    list->addConstraints(C::constraintsWithVisualFormat("V:[first]-0-[second]", { rows[0].get(), rows[1].get() }));
    list->addConstraints(C::constraintsWithVisualFormat("V:[second]-(>=0)-|", { rows[1].get() }));
    window->contentView()->addSubview(scroll);
    window->makeKeyAndOrderFront();
    auto stacked = [&] {
        return NSHeight(rows[0]->frame()) == 40 && NSHeight(rows[1]->frame()) == 40
            && NSMinY(rows[0]->frame()) == NSMaxY(rows[1]->frame());
    };
    settle(stacked);
    int passes = 0;
    bridge->runUntil([&] { return ++passes > 50; });
    EXPECT_TRUE(stacked()) << frameText(rows[0]->frame()) << " " << frameText(rows[1]->frame());
    EXPECT_EQ(bridge->layoutFaults(*window), std::vector<std::string> {});
    window->orderOut();
}

// A row hidden and the row under it pinned to the top in its place (the
// constraints taken out and others put in): the rows left close up, each
// button keeps its height, and the window keeps the size the constraints
// give it over a second of paints, rather than growing pass after pass.
TEST_F(VHostWindowBridgeTest, AWindowWhoseConstraintsChangeKeepsTheSizeTheyGive)
{
    using C = NSLayoutConstraint;
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 300, 200));
    window->setTitle("Rows");
    NSView* content = window->contentView();
    struct Row {
        std::shared_ptr<NSTextField> label;
        std::shared_ptr<NSButton> button;
    };
    std::vector<Row> rows;
    for (const char* name : { "m_first", "m_second", "m_third" }) {
        double y = 150 - 40 * double(rows.size());
        Row row { std::make_shared<NSTextField>(NSMakeRect(20, y, 150, 17)),
            std::make_shared<NSButton>(NSMakeRect(250, y - 4, 25, 25)) };
        row.label->setIdentifier(std::string(name) + "Label");
        row.label->setStringValue(name);
        row.button->setIdentifier(std::string(name) + "Button");
        row.button->setTitle("E");
        content->addSubview(row.label);
        content->addSubview(row.button);
        content->addConstraint(C::create(row.label.get(), C::kLeading, C::kEqual, content, C::kLeading, 1, 20));
        content->addConstraint(C::create(row.button.get(), C::kTrailing, C::kEqual, content, C::kTrailing, 1, -20));
        content->addConstraint(C::create(row.button.get(), C::kCenterY, C::kEqual, row.label.get(), C::kCenterY, 1, 0));
        rows.push_back(row);
    }
    auto pinned = [&](NSView* first, NSView* second, C::Attribute attribute, double gap) {
        return C::create(first, C::kTop, C::kEqual, second, attribute, 1, gap);
    };
    content->addConstraint(pinned(rows[0].label.get(), content, C::kTop, 20));
    std::shared_ptr<C> underFirst = pinned(rows[1].button.get(), rows[0].button.get(), C::kBottom, 8);
    content->addConstraint(underFirst);
    content->addConstraint(pinned(rows[2].button.get(), rows[1].button.get(), C::kBottom, 8));
    content->addConstraint(
        C::create(content, C::kBottom, C::kGreaterThanOrEqual, rows[2].button.get(), C::kBottom, 1, 20));
    window->makeKeyAndOrderFront();
    auto settle = [&](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bridge->runUntil([&] { return done() || std::chrono::steady_clock::now() > deadline; });
    };
    auto topOf = [&](NSView* view) { return NSHeight(content->frame()) - NSMaxY(view->frame()); };
    settle([&] { return topOf(rows[0].label.get()) == 20 && bridge->layoutFaults(*window).empty(); });
    ASSERT_EQ(topOf(rows[0].label.get()), 20);

    rows[0].label->setHidden(true);
    rows[0].button->setHidden(true);
    content->removeConstraint(underFirst.get());
    content->addConstraint(pinned(rows[1].label.get(), content, C::kTop, 20));
    bridge->refresh();
    settle([&] { return topOf(rows[1].label.get()) == 20; });
    // The display loop runs on until the window's size has held for a second.
    NSSize size = window->frame().size;
    auto steadySince = std::chrono::steady_clock::now();
    auto deadline = steadySince + std::chrono::seconds(20);
    bridge->runUntil([&] {
        auto now = std::chrono::steady_clock::now();
        if (window->frame().size.width != size.width || window->frame().size.height != size.height) {
            size = window->frame().size;
            steadySince = now;
        }
        return now - steadySince > std::chrono::seconds(1) || now > deadline;
    });
    EXPECT_EQ(topOf(rows[1].label.get()), 20);
    for (size_t index : { size_t(1), size_t(2) })
        EXPECT_EQ(NSHeight(rows[index].button->frame()), 25) << frameText(rows[index].button->frame());
    EXPECT_EQ(frameText(window->contentView()->frame()), "0,0 300x200");
    EXPECT_EQ(bridge->layoutFaults(*window), std::vector<std::string> {});
    window->orderOut();
}

// A text field is as wide as its frame says, however few characters that
// holds, and a window made smaller on the model is made smaller on the
// screen, though it was once drawn larger. The window on the screen is the
// content, the frame less its title bar, and the frame read back is the
// model's own.
TEST_F(VHostWindowBridgeTest, FieldsAndWindowsTakeTheSizesTheirFramesSay)
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 300, 120));
    window->setTitle("Sizes");
    auto field = std::make_shared<NSTextField>(NSMakeRect(20, 40, 60, 24));
    field->setIdentifier("m_portField");
    field->setEditable(true);
    field->setStringValue("5938");
    auto secure = std::make_shared<NSSecureTextField>(NSMakeRect(100, 40, 50, 24));
    secure->setIdentifier("m_pinField");
    window->contentView()->addSubview(field);
    window->contentView()->addSubview(secure);
    window->makeKeyAndOrderFront();
    auto settle = [&](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bridge->runUntil([&] { return done() || std::chrono::steady_clock::now() > deadline; });
    };
    settle([&] { return NSWidth(field->frame()) == 60 && NSWidth(secure->frame()) == 50; });
    EXPECT_EQ(frameText(field->frame()), "20,40 60x24");
    EXPECT_EQ(frameText(secure->frame()), "100,40 50x24");
    EXPECT_EQ(NSWidth(window->frame()), 300);
    EXPECT_EQ(NSHeight(window->frame()), 120 + NSWindow::kTitleBarHeight);
    EXPECT_EQ(NSHeight(window->contentView()->frame()), 120);

    // The window's size on the X screen, as a client apart from the process
    // reads it, once it is the size asked for or the reader gives up.
    const std::string script = "import subprocess, sys, time\n"
                               "end = time.monotonic() + 20\n"
                               "seen = 'none'\n"
                               "while time.monotonic() < end and seen != sys.argv[2]:\n"
                               "    ids = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name',\n"
                               "                          '^Sizes$'], capture_output=True,\n"
                               "                         text=True).stdout.split()\n"
                               "    if ids:\n"
                               "        out = subprocess.run(['xdotool', 'getwindowgeometry', '--shell', ids[-1]],\n"
                               "                             capture_output=True, text=True).stdout\n"
                               "        v = dict(l.split('=', 1) for l in out.split() if '=' in l)\n"
                               "        seen = '%sx%s' % (v['WIDTH'], v['HEIGHT'])\n"
                               "    time.sleep(0.05)\n"
                               "print(seen, flush=True)\n";
    struct Case {
        int width;
        int height;
        const char* onScreen;
    } cases[] = { { 300, 142, "300x120" }, { 170, 112, "170x90" } };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.onScreen);
        window->setFrame(NSMakeRect(100, 100, row.width, row.height));
        bridge->refresh();
        VTestChildProcess reader({ testPython(), "-c", script, "Sizes", row.onScreen }, {}, hostPath("/tmp/sizes.log"));
        pumpUntilExit(reader);
        EXPECT_EQ(reader.output(), std::string(row.onScreen) + "\n");
        EXPECT_EQ(NSWidth(window->frame()), row.width);
        EXPECT_EQ(NSHeight(window->frame()), row.height);
        EXPECT_EQ(frameText(field->frame()), "20,40 60x24");
        EXPECT_EQ(frameText(secure->frame()), "100,40 50x24");
        EXPECT_EQ(bridge->layoutFaults(*window), std::vector<std::string> {});
    }
    window->orderOut();
}

// A table's rows from texts: each row a cell of the reuse pool with a label
// and a button named after the row's text; the cells the table had to make
// anew and the rows whose buttons were pressed are counted.
class TextRows : public NSTableViewDataSource, public NSTableViewDelegate {
public:
    int numberOfRowsInTableView(NSTableView*) override { return int(texts.size()); }
    double heightOfRow(NSTableView*, int) override { return 24; }
    void tableViewSelectionDidChange(NSTableView* table) override { selections.push_back(table->selectedRow()); }
    std::shared_ptr<NSView> viewForTableColumn(NSTableView* table, const std::string&, int row) override
    {
        std::shared_ptr<NSView> cell = table->makeViewWithIdentifier("cell", this);
        if (!cell) {
            ++made;
            cell = std::make_shared<NSView>(NSMakeRect(0, 0, 300, 24));
            cell->setIdentifier("cell");
            cell->addSubview(std::make_shared<NSTextField>(NSMakeRect(4, 2, 180, 20)));
            cell->addSubview(std::make_shared<NSButton>(NSMakeRect(220, 0, 70, 24)));
        }
        std::string text = texts[size_t(row)];
        auto* label = static_cast<NSTextField*>(cell->subviews()[0].get());
        label->setIdentifier("label-" + text);
        label->setStringValue(text);
        auto* button = static_cast<NSButton*>(cell->subviews()[1].get());
        button->setIdentifier("open-" + text);
        button->setTitle("Open");
        button->setAction("open:", [this, text](NSButton*) { opened.push_back(text); });
        return cell;
    }

    std::vector<std::string> texts;
    std::vector<std::string> opened;
    std::vector<int> selections;
    int made = 0;
};

// The texts a "texts:" step printed, or none.
std::vector<std::string> printedTexts(const std::string& output, const std::string& prefix)
{
    std::string start = "texts " + prefix + "=";
    size_t found = output.find(start);
    if (found == std::string::npos)
        return {};
    size_t end = output.find('\n', found);
    std::string line = output.substr(found + start.size(), end - found - start.size());
    std::vector<std::string> texts;
    for (size_t from = 0; !line.empty() && from <= line.size();) {
        size_t bar = std::min(line.find('|', from), line.size());
        texts.push_back(line.substr(from, bar - from));
        from = bar + 1;
    }
    return texts;
}

// A table that counts its rows from the bottom, as the chat's messages do.
class BottomUpTable : public NSTableView {
public:
    using NSTableView::NSTableView;
    bool isFlipped() const override { return false; }
};

// A table of those columns, from the rows, in a scroll view of that frame in
// the window: counting from the top, or from the bottom as the chat's
// messages do.
struct ScrolledTable {
    std::shared_ptr<NSScrollView> scroll;
    std::shared_ptr<NSTableView> table;
};

template <class Rows>
ScrolledTable addScrolledTable(NSWindow& window, Rows& rows, bool flipped, const std::vector<std::string>& columns,
    const NSRect& frame = NSMakeRect(0, 0, 320, 200))
{
    ScrolledTable made;
    made.scroll = std::make_shared<NSScrollView>(frame);
    made.scroll->setIdentifier("m_scrollView");
    made.scroll->setHasVerticalScroller(true);
    made.table = flipped ? std::make_shared<NSTableView>() : std::make_shared<BottomUpTable>();
    made.table->setIdentifier("m_tableView");
    for (const std::string& column : columns)
        made.table->addTableColumn(column);
    made.table->setDataSource(&rows);
    made.table->setDelegate(&rows);
    made.scroll->setDocumentView(made.table);
    made.table->reloadData();
    window.contentView()->addSubview(made.scroll);
    return made;
}

// A table of more rows than its scroll view shows is a list that holds
// widgets for about the rows in sight: turned with the wheel to its far end,
// it shows the last rows (the model's clip view scrolled with it, its cells
// reused) and their buttons take clicks for their own rows; a click on a
// row's text selects it in the model. Rows the model removes or inserts
// redraw the texts of the rows now in their places, and a row the model
// scrolls to comes into sight, the row it selects drawn selected. A table
// counting from the bottom shows row 0 lowest and its far end at the top.
TEST_F(VHostWindowBridgeTest, ATableDrawsTheRowsInSightFromItsReusedViews)
{
    constexpr int kRows = 40;
    constexpr int kPitch = 26;
    constexpr int kInSight = 200 / kPitch + 1;
    struct Case {
        bool flipped;
        const char* title;
    } cases[] = { { true, "Rows from the top" }, { false, "Rows from the bottom" } };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.title);
        // The texts in row order from row 0, and the notches that turn the
        // wheel towards the far end.
        auto inRowOrder = [&](std::vector<std::string> texts) {
            if (!test.flipped)
                std::reverse(texts.begin(), texts.end());
            return texts;
        };
        std::string toFarEnd = test.flipped ? "40" : "-40";
        std::string toRowZero = test.flipped ? "-40" : "40";
        TextRows rows;
        for (int row = 0; row < kRows; ++row)
            rows.texts.push_back("r" + std::to_string(row));
        std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 320, 200));
        window->setTitle(test.title);
        ScrolledTable shown = addScrolledTable(*window, rows, test.flipped, { "column0" });
        std::shared_ptr<NSScrollView> scroll = shown.scroll;
        std::shared_ptr<NSTableView> table = shown.table;
        window->makeKeyAndOrderFront();

        std::string output = drive(test.title, { "wait:label-r0", "texts:label-", "scroll:m_tableView:" + toFarEnd,
            "wait:open-r39", "texts:label-", "click:open-r39", "click:label-r38" });
        ASSERT_NE(output.find("done\n"), std::string::npos) << output;
        std::vector<std::string> first = inRowOrder(printedTexts(output, "label-"));
        ASSERT_FALSE(first.empty()) << output;
        EXPECT_EQ(first.front(), "r0") << output;
        EXPECT_LE(first.size(), size_t(kInSight + 1)) << output;
        size_t end = output.find("texts label-=");
        std::vector<std::string> last = inRowOrder(printedTexts(output.substr(output.find('\n', end)), "label-"));
        ASSERT_FALSE(last.empty()) << output;
        EXPECT_EQ(last.back(), "r39") << output;
        EXPECT_LE(last.size(), size_t(kInSight + 1)) << output;
        EXPECT_EQ(scroll->contentView()->scrolledPoint().y, kRows * kPitch - 200);
        EXPECT_LE(rows.made, kInSight + 2);
        EXPECT_EQ(rows.opened, std::vector<std::string> { "r39" });
        EXPECT_EQ(table->selectedRow(), 38);
        EXPECT_EQ(rows.selections, std::vector<int> { 38 });

        // Ten rows go from the far end, then one comes in as row 0: the list
        // shows the rows now there, wherever it was scrolled to.
        rows.texts.resize(30);
        table->reloadData();
        output = drive(test.title, { "wait:label-r29", "texts:label-" });
        std::vector<std::string> shorter = inRowOrder(printedTexts(output, "label-"));
        ASSERT_FALSE(shorter.empty()) << output;
        EXPECT_EQ(shorter.back(), "r29") << output;
        rows.texts.insert(rows.texts.begin(), "new");
        table->insertRowsAtIndexes({ 0 }, NSTableView::kAnimationNone);
        output = drive(test.title, { "scroll:m_tableView:" + toRowZero, "wait:label-new", "texts:label-" });
        std::vector<std::string> longer = inRowOrder(printedTexts(output, "label-"));
        ASSERT_GE(longer.size(), 3u) << output;
        EXPECT_EQ(std::vector<std::string>(longer.begin(), longer.begin() + 3),
            (std::vector<std::string> { "new", "r0", "r1" })) << output;
        EXPECT_EQ(scroll->contentView()->scrolledPoint().y, 0);

        // The model scrolls to its last row and selects the one before it:
        // the list follows.
        table->scrollRowToVisible(table->numberOfRows() - 1);
        table->selectRow(table->numberOfRows() - 2);
        output = drive(test.title, { "wait:label-r29", "texts:label-", "selected:label-r28", "selected:label-r29" });
        EXPECT_NE(output.find("selected label-r28=yes\nselected label-r29=no\n"), std::string::npos) << output;
        std::vector<std::string> scrolled = inRowOrder(printedTexts(output, "label-"));
        ASSERT_FALSE(scrolled.empty()) << output;
        EXPECT_EQ(scrolled.back(), "r29") << output;
        window->orderOut();
    }
}

// Where the driver's "dump" found the control of that name, in window
// points from the top left: x, y, width, height (all -1 if it did not).
std::vector<int> extentsIn(const std::string& output, const std::string& name)
{
    std::string key = "description='" + name + "' extents=(";
    size_t found = output.rfind(key);
    std::vector<int> box(4, -1);
    if (found != std::string::npos)
        (void)sscanf(output.c_str() + found + key.size(), "%d, %d, %d, %d", &box[0], &box[1], &box[2], &box[3]);
    return box;
}

// A table of fewer rows than its scroll view holds shows them at the edge
// where row 0 lies: the top for a flipped table, the bottom for one that
// counts from the bottom, as a chat's latest lines lie beside its input.
// Rows that come in until they fill the view several times still scroll
// there: the row the model scrolls to after the insert is in sight at that
// edge, and the wheel brings the last row to the far one.
TEST_F(VHostWindowBridgeTest, AFewRowsLieAtTheEdgeOfRowZero)
{
    constexpr int kPitch = 26;
    struct Case {
        bool flipped;
        const char* title;
    } cases[] = { { true, "Few rows from the top" }, { false, "Few rows from the bottom" } };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.title);
        TextRows rows;
        rows.texts = { "r0", "r1", "r2" };
        std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 320, 200));
        window->setTitle(test.title);
        ScrolledTable shown = addScrolledTable(*window, rows, test.flipped, { "column0" });
        std::shared_ptr<NSScrollView> scroll = shown.scroll;
        std::shared_ptr<NSTableView> table = shown.table;
        window->makeKeyAndOrderFront();

        // How far the control's edge on row 0's side lies from the scroll
        // view's, or on the far side for the far edge.
        auto gap = [&](const std::string& output, const std::string& name, bool farEdge) {
            std::vector<int> view = extentsIn(output, "m_scrollView");
            std::vector<int> box = extentsIn(output, name);
            if (view[3] <= 0 || box[3] <= 0)
                return -1;
            return test.flipped != farEdge ? box[1] - view[1] : view[1] + view[3] - box[1] - box[3];
        };
        std::string output = drive(test.title, { "wait:label-r2", "dump" });
        ASSERT_NE(output.find("done\n"), std::string::npos) << output;
        EXPECT_GE(gap(output, "label-r0", false), 0) << output;
        EXPECT_LT(gap(output, "label-r0", false), kPitch) << output;
        EXPECT_EQ(gap(output, "label-r2", false), gap(output, "label-r0", false) + 2 * kPitch) << output;

        // Thirty-seven rows come in from row 0, as a chat's messages do, and
        // the model scrolls to row 0.
        for (int row = 36; row >= 0; --row)
            rows.texts.insert(rows.texts.begin(), "n" + std::to_string(row));
        std::vector<int> added;
        for (int row = 0; row < 37; ++row)
            added.push_back(row);
        table->insertRowsAtIndexes(added, NSTableView::kAnimationNone);
        table->scrollRowToVisible(0);
        output = drive(test.title, { "wait:label-n0", "dump" });
        EXPECT_GE(gap(output, "label-n0", false), 0) << output;
        EXPECT_LT(gap(output, "label-n0", false), kPitch) << output;
        output = drive(test.title,
            { "scroll:m_tableView:" + std::string(test.flipped ? "40" : "-40"), "wait:label-r2", "dump" });
        EXPECT_GE(gap(output, "label-r2", true), 0) << output;
        EXPECT_LT(gap(output, "label-r2", true), kPitch) << output;
        EXPECT_EQ(scroll->contentView()->scrolledPoint().y, 40 * kPitch - 200);
        window->orderOut();
    }
}

// A table's rows from texts alone, two columns, as a data source gives them.
class ColumnTexts : public NSTableViewDataSource, public NSTableViewDelegate {
public:
    int numberOfRowsInTableView(NSTableView*) override { return int(names.size()); }
    std::string objectValueForTableColumn(NSTableView*, const std::string& column, int row) override
    {
        const std::string& name = names[size_t(row)];
        return column == "name" ? name : "kind of " + name;
    }
    double heightOfRow(NSTableView*, int) override { return 20; }

    std::vector<std::string> names;
};

// A table of rows "n0", "n1"... with those columns, from the texts, in a
// scroll view of that frame in the window.
std::shared_ptr<NSTableView> addTextTable(NSWindow& window, ColumnTexts& rows, int count, const NSRect& frame,
    const std::vector<std::string>& columns)
{
    for (int row = 0; row < count; ++row)
        rows.names.push_back("n" + std::to_string(row));
    return addScrolledTable(window, rows, true, columns, frame).table;
}

// A table whose data source gives texts is drawn as a list of its rows, each
// a text per column that assistive software reads by column and row; turned
// to its far end it shows the last rows, and the model's removals and
// insertions are drawn. A click on a text selects its row, and the keys the
// model's table takes (Delete, Forward Delete, Return in a window without a
// default button) reach it, each press and release.
TEST_F(VHostWindowBridgeTest, ATableOfTextsDrawsItsColumnsAndTakesItsKeys)
{
    constexpr int kRows = 30;
    const std::string title = "Texts";
    ColumnTexts rows;
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 320, 200));
    window->setTitle(title);
    std::shared_ptr<NSTableView> table
        = addTextTable(*window, rows, kRows, NSMakeRect(0, 0, 320, 200), { "name", "kind" });
    window->makeKeyAndOrderFront();

    std::string output = drive(title, { "wait:name-0", "texts:name-", "texts:kind-", "scroll:m_tableView:40",
        "wait:name-29", "texts:name-", "click:kind-28", "key:BackSpace", "key:Delete", "key:Return" });
    ASSERT_NE(output.find("done\n"), std::string::npos) << output;
    std::vector<std::string> names = printedTexts(output, "name-");
    std::vector<std::string> kinds = printedTexts(output, "kind-");
    ASSERT_FALSE(names.empty()) << output;
    EXPECT_EQ(names.front(), "n0") << output;
    EXPECT_LE(names.size(), size_t(200 / 22 + 2)) << output;
    ASSERT_EQ(kinds.size(), names.size()) << output;
    EXPECT_EQ(kinds.front(), "kind of n0") << output;
    std::vector<std::string> last = printedTexts(output.substr(output.find("texts kind-=")), "name-");
    ASSERT_FALSE(last.empty()) << output;
    EXPECT_EQ(last.back(), "n29") << output;
    auto keys = [&] {
        std::vector<std::string> seen;
        for (const NSEvent& event : table->handledKeyEvents())
            seen.push_back(std::string(event.type() == NSEvent::kKeyDown ? "down " : "up ")
                + std::to_string(event.keyCode()));
        return seen;
    };
    const std::vector<std::string> expected = { "down 51", "up 51", "down 117", "up 117", "down 36", "up 36" };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bridge->runUntil([&] { return keys() == expected || std::chrono::steady_clock::now() > deadline; });
    EXPECT_EQ(keys(), expected) << output;
    EXPECT_EQ(table->selectedRow(), 28);

    // The model takes the selected row out, then puts a row in at the top.
    rows.names.erase(rows.names.begin() + 28);
    table->reloadData();
    output = drive(title, { "wait:name-28", "texts:name-" });
    std::vector<std::string> shorter = printedTexts(output, "name-");
    ASSERT_FALSE(shorter.empty()) << output;
    EXPECT_EQ(shorter.back(), "n29") << output;
    rows.names.insert(rows.names.begin(), "new");
    table->insertRowsAtIndexes({ 0 }, NSTableView::kAnimationNone);
    output = drive(title, { "scroll:m_tableView:-40", "wait:name-0", "texts:name-", "texts:kind-" });
    std::vector<std::string> longer = printedTexts(output, "name-");
    ASSERT_GE(longer.size(), 2u) << output;
    EXPECT_EQ(std::vector<std::string>(longer.begin(), longer.begin() + 2), (std::vector<std::string> { "new", "n0" }))
        << output;
    std::vector<std::string> longerKinds = printedTexts(output, "kind-");
    ASSERT_FALSE(longerKinds.empty()) << output;
    EXPECT_EQ(longerKinds.front(), "kind of new") << output;
    window->orderOut();
}

// In a window with a default button, Return pressed in a table is that
// button's, as in a field: the list's rows do not take it, and the model's
// table sees no key of it. Delete still reaches the table.
TEST_F(VHostWindowBridgeTest, ReturnInATableIsTheDefaultButtons)
{
    const std::string title = "Default button";
    ColumnTexts rows;
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 320, 240));
    window->setTitle(title);
    std::shared_ptr<NSTableView> table = addTextTable(*window, rows, 20, NSMakeRect(0, 50, 320, 190), { "name" });
    auto ok = std::make_shared<NSButton>(NSMakeRect(220, 10, 90, 32));
    ok->setIdentifier("m_okButton");
    ok->setTitle("OK");
    ok->setKeyEquivalent("\r");
    int clicks = 0;
    ok->setAction("ok:", [&](NSButton*) { ++clicks; });
    window->contentView()->addSubview(ok);
    window->makeKeyAndOrderFront();

    std::string output = drive(title, { "wait:name-0", "click:name-3", "key:Return", "key:Delete" });
    ASSERT_NE(output.find("done\n"), std::string::npos) << output;
    auto keys = [&] {
        std::vector<uint16_t> seen;
        for (const NSEvent& event : table->handledKeyEvents())
            seen.push_back(event.keyCode());
        return seen;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bridge->runUntil([&] { return keys().size() >= 2 || std::chrono::steady_clock::now() > deadline; });
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(keys(), (std::vector<uint16_t> { 117, 117 }));
    EXPECT_EQ(table->selectedRow(), 3);
    window->orderOut();
}

// A scroll view given another table draws that one as a list of its own:
// the new table's rows in its order (this one counts from the bottom), and
// the keys a person presses in the list reach it, not the table shown
// before, which the window's controller still holds.
TEST_F(VHostWindowBridgeTest, AScrollViewGivenAnotherTableDrawsAndKeysThatOne)
{
    const std::string title = "Another table";
    ColumnTexts firstRows;
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 320, 200));
    window->setTitle(title);
    std::shared_ptr<NSTableView> first = addTextTable(*window, firstRows, 5, NSMakeRect(0, 0, 320, 200), { "name" });
    window->makeKeyAndOrderFront();
    std::string output = drive(title, { "wait:name-4" });
    ASSERT_NE(output.find("done\n"), std::string::npos) << output;

    ColumnTexts secondRows;
    secondRows.names = { "o0", "o1", "o2" };
    auto second = std::make_shared<BottomUpTable>();
    second->setIdentifier("m_tableView");
    second->addTableColumn("name");
    second->setDataSource(&secondRows);
    second->setDelegate(&secondRows);
    static_cast<NSScrollView*>(window->contentView()->subviews()[0].get())->setDocumentView(second);
    second->reloadData();
    output = drive(title, { "wait:name-2", "texts:name-", "click:name-1", "key:Delete" });
    ASSERT_NE(output.find("done\n"), std::string::npos) << output;
    EXPECT_EQ(printedTexts(output, "name-"), (std::vector<std::string> { "o2", "o1", "o0" })) << output;
    auto keys = [](NSTableView* table) {
        std::vector<uint16_t> seen;
        for (const NSEvent& event : table->handledKeyEvents())
            seen.push_back(event.keyCode());
        return seen;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bridge->runUntil([&] { return keys(second.get()).size() >= 2 || std::chrono::steady_clock::now() > deadline; });
    EXPECT_EQ(keys(second.get()), (std::vector<uint16_t> { 117, 117 }));
    EXPECT_EQ(keys(first.get()), std::vector<uint16_t> {});
    EXPECT_EQ(second->selectedRow(), 1);
    window->orderOut();
}

// A table the model scrolled before its window was first shown opens where
// the model put it: a list from the top at its last row, a list counting
// from the bottom at its top row (both the far end from where a list
// starts). The model's clip view stays where it was, and the rows drawn are
// those the clip shows.
TEST_F(VHostWindowBridgeTest, ATableOpensWhereTheModelScrolledIt)
{
    constexpr int kRows = 40;
    struct Case {
        bool flipped;
        const char* title;
        // The text drawn at the list's far end: its last text from the top
        // for a table from the top, its first for one from the bottom.
        const char* farEnd;
    } cases[] = { { true, "Opened at the end", "n39" }, { false, "Opened at the top", "n39" } };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.title);
        ColumnTexts rows;
        for (int row = 0; row < kRows; ++row)
            rows.names.push_back("n" + std::to_string(row));
        std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 320, 200));
        window->setTitle(test.title);
        ScrolledTable shown = addScrolledTable(*window, rows, test.flipped, { "name" });
        std::shared_ptr<NSScrollView> scroll = shown.scroll;
        std::shared_ptr<NSTableView> table = shown.table;
        table->scrollRowToVisible(kRows - 1);
        const double scrolled = scroll->contentView()->scrolledPoint().y;
        ASSERT_GT(scrolled, 0);
        window->makeKeyAndOrderFront();

        std::string output = drive(test.title, { "wait:m_tableView", "texts:name-" });
        ASSERT_NE(output.find("done\n"), std::string::npos) << output;
        std::vector<std::string> drawn = printedTexts(output, "name-");
        ASSERT_FALSE(drawn.empty()) << output;
        EXPECT_EQ(test.flipped ? drawn.back() : drawn.front(), test.farEnd) << output;
        EXPECT_NEAR(scroll->contentView()->scrolledPoint().y, scrolled, 2);
        window->orderOut();
    }
}

// Each window opens where its frame puts it on the screen (the model counts
// from the bottom left, X from the top left; a window's own menu bar stands
// above its content), so that windows opened one after another do not all
// lie at the top left, one over the other; a frame moved later moves the
// window. Read by an X client apart from the process: the window's left
// edge and the bottom of its content, on the X screen.
TEST_F(VHostWindowBridgeTest, WindowsOpenWhereTheirFramesSay)
{
    NSApplication* application = NSApplication::sharedApplication();
    application->setMainMenu(NSMenu::menuBarFromResourceTable({ { 0, -1, "File", "", "", false },
        { 0, 1, "Close", "w", "performClose:", true } }));
    // The X screen's size, as a client apart from the process reads it.
    VTestChildProcess size({ "/usr/bin/xdotool", "getdisplaygeometry" }, {}, hostPath("/tmp/display-size.log"));
    pumpUntilExit(size);
    int screenWidth = 0;
    int screenHeight = 0;
    ASSERT_EQ(sscanf(size.output().c_str(), "%d %d", &screenWidth, &screenHeight), 2) << size.output();
    ASSERT_GT(screenHeight, 400);
    const std::string script = "import subprocess, sys, time\n"
                               "end = time.monotonic() + 20\n"
                               "seen = 'none'\n"
                               "while time.monotonic() < end and seen.split(' ')[0] != sys.argv[2]:\n"
                               "    ids = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name',\n"
                               "                          '^' + sys.argv[1] + '$'], capture_output=True,\n"
                               "                         text=True).stdout.split()\n"
                               "    if ids:\n"
                               "        out = subprocess.run(['xdotool', 'getwindowgeometry', '--shell', ids[-1]],\n"
                               "                             capture_output=True, text=True).stdout\n"
                               "        v = dict(l.split('=', 1) for l in out.split() if '=' in l)\n"
                               "        seen = '%s,%d %sx%s' % (v['X'], int(v['Y']) + int(v['HEIGHT']), v['WIDTH'],\n"
                               "                                 v['HEIGHT'])\n"
                               "    time.sleep(0.05)\n"
                               "print(seen, flush=True)\n";
    struct Place {
        NSRect frame;
        // Where the window's left edge is expected (a window reaching past
        // the screen's edge is moved in).
        int left;
    };
    struct Case {
        const char* title;
        bool menus;
        std::vector<Place> places;
    } cases[] = {
        { "Placed Bottom Left", false,
            { { NSMakeRect(40, 40, 300, 120), 40 }, { NSMakeRect(500, 200, 300, 120), 500 } } },
        { "Placed With Menus", true,
            { { NSMakeRect(200, 300, 320, 140), 200 }, { NSMakeRect(260, 100, 320, 140), 260 } } },
        { "Placed Past The Edge", false,
            { { NSMakeRect(screenWidth - 100, 200, 300, 120), screenWidth - 300 } } },
    };
    std::vector<std::shared_ptr<NSWindow>> windows;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.title);
        ASSERT_TRUE(application->setActivationPolicy(
            test.menus ? NSApplication::kActivationPolicyRegular : NSApplication::kActivationPolicyAccessory));
        std::shared_ptr<NSWindow> window = NSWindow::create(test.places[0].frame);
        window->setTitle(test.title);
        window->makeKeyAndOrderFront();
        windows.push_back(window);
        for (const Place& step : test.places) {
            const NSRect& frame = step.frame;
            window->setFrame(frame);
            bridge->refresh();
            std::string place = std::to_string(step.left) + "," + std::to_string(screenHeight - int(frame.origin.y));
            VTestChildProcess reader({ testPython(), "-c", script, test.title, place }, {},
                hostPath("/tmp/placed.log"));
            pumpUntilExit(reader);
            std::string output = reader.output();
            int width = -1;
            int height = -1;
            EXPECT_EQ(output.substr(0, output.find(' ')), place) << output;
            ASSERT_EQ(sscanf(output.c_str(), "%*d,%*d %dx%d", &width, &height), 2) << output;
            // The window is the content, under the title bar, and the menu
            // bar is all it has beyond its content.
            int content = int(frame.size.height - NSWindow::kTitleBarHeight);
            EXPECT_EQ(width, int(frame.size.width)) << output;
            EXPECT_EQ(height > content, test.menus) << output;
            if (!test.menus) {
                EXPECT_EQ(height, content) << output;
            }
        }
    }
    for (const std::shared_ptr<NSWindow>& window : windows)
        window->orderOut();
    application->setMainMenu(nullptr);
    (void)application->setActivationPolicy(NSApplication::kActivationPolicyAccessory);
}

// An image button and an image view draw their template image (the
// desktop theme's icon for it) in light and dark: the pixels inside each
// show strokes; a button whose image has no icon stays blank.
// Radio buttons of one group are radio buttons to assistive software as
// well as on the screen, and a click on one turns its partner off in the
// model as the group's action says; a check box stays a check box.
TEST_F(VHostWindowBridgeTest, RadioButtonsAreRadiosToAssistiveSoftware)
{
    std::string title = "Lock Type";
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 300, 140), false);
    window->setTitle(title);
    int chosen = 0;
    std::vector<std::shared_ptr<NSButton>> buttons;
    const char* names[] = { "m_noneRadio", "m_adminRadio", "m_rememberBox" };
    for (int index = 0; index < 3; ++index) {
        auto button = std::make_shared<NSButton>(NSMakeRect(20, 100 - 36 * index, 260, 24));
        button->setIdentifier(names[index]);
        button->setTitle(names[index] + 2);
        button->setButtonType(index < 2 ? NSButton::kRadioButton : NSButton::kSwitchButton);
        if (index < 2)
            button->setAction("lockTypeAction:", [&](NSButton* clicked) {
                // As the settings window's lock radios do: the clicked one's
                // action sets its partners' states.
                ++chosen;
                for (const std::shared_ptr<NSButton>& other : buttons) {
                    if (other.get() != clicked && other->buttonType() == NSButton::kRadioButton)
                        other->setState(NSButton::kOffState);
                }
            });
        window->contentView()->addSubview(button);
        buttons.push_back(button);
    }
    buttons[0]->setState(NSButton::kOnState);
    window->makeKeyAndOrderFront();

    std::string output = drive(title, { "dump", "click:m_adminRadio", "read:m_noneRadio", "read:m_adminRadio" });
    for (const char* radio : { "m_noneRadio", "m_adminRadio" })
        EXPECT_NE(output.find("node radio button name='" + std::string(radio + 2) + "' description='" + radio + "'"),
            std::string::npos)
            << radio << "\n" << output;
    EXPECT_NE(output.find("node check box name='rememberBox' description='m_rememberBox'"), std::string::npos) << output;
    EXPECT_NE(output.find("read m_noneRadio=unchecked\n"), std::string::npos) << output;
    EXPECT_NE(output.find("read m_adminRadio=checked\n"), std::string::npos) << output;
    EXPECT_EQ(buttons[0]->state(), NSButton::kOffState);
    EXPECT_EQ(buttons[1]->state(), NSButton::kOnState);
    EXPECT_EQ(chosen, 1);
    window->orderOut();
}

TEST_F(VHostWindowBridgeTest, ImageButtonsAndViewsDrawTheirImages)
{
    struct Control {
        const char* identifier;
        const char* image;
        bool drawn;
    } controls[] = { { "m_copyButton", "CopyTemplate", true }, { "m_editButton", "EditTemplate", true },
        { "m_gearButton", "NSActionTemplate", true }, { "m_helpButton", "HelpTemplate", true },
        { "m_userIcon", "CIUser", true }, { "m_unknownButton", "NoSuchImage", false } };
    for (const char* appearance : { "light", "dark" }) {
        SCOPED_TRACE(appearance);
        VHostSettings::setAppearanceForTesting(appearance);
        std::string title = std::string("Images ") + appearance;
        std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 300, 80));
        window->setTitle(title);
        std::vector<std::string> steps;
        double x = 20;
        for (const Control& control : controls) {
            std::shared_ptr<NSView> view;
            if (std::string(control.identifier) == "m_userIcon") {
                auto icon = std::make_shared<NSImageView>(NSMakeRect(x, 24, 32, 32));
                icon->setImageName(control.image);
                view = icon;
            } else {
                auto button = std::make_shared<NSButton>(NSMakeRect(x, 24, 32, 32));
                button->setImageName(control.image);
                view = button;
            }
            view->setIdentifier(control.identifier);
            window->contentView()->addSubview(view);
            steps.push_back(std::string("ink:") + control.identifier);
            x += 44;
        }
        window->makeKeyAndOrderFront();
        steps.push_back("shot:" + artifacts + "/images-" + appearance + ".png");
        std::string output = drive(title, steps);
        EXPECT_NE(output.find("done\n"), std::string::npos) << output;
        for (const Control& control : controls) {
            std::string line = std::string("ink ") + control.identifier + "=";
            size_t at = output.find(line);
            ASSERT_NE(at, std::string::npos) << output;
            int strokes = atoi(output.c_str() + at + line.size());
            if (control.drawn)
                EXPECT_GE(strokes, 15) << control.identifier << "\n" << output;
            else
                EXPECT_EQ(strokes, 0) << control.identifier << "\n" << output;
        }
        window->orderOut();
    }
}

// A badge asks the window manager for the person's attention: the window's
// urgency hint (WM_HINTS, read by an X client apart from the process) is on
// while the badge is set and off once it is cleared.
TEST_F(VHostWindowBridgeTest, TheBadgeSetsTheUrgencyHint)
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 300, 120));
    window->setTitle("Attention");
    window->makeKeyAndOrderFront();
    struct Case {
        const char* badge;
        const char* title;
        const char* expected;
    } cases[] = { { "3", "Attention (3)", "urgent 1\n" }, { "", "Attention", "urgent 0\n" } };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.badge);
        NSDockTile::applicationDockTile()->setBadgeLabel(test.badge);
        bridge->refresh();
        std::string script = std::string("import subprocess, sys, time\n"
                                         "import re\n"
                                         "from Xlib import display, Xutil\n"
                                         "d = display.Display()\n"
                                         "end = time.monotonic() + 20\n"
                                         "urgent = -1\n"
                                         "while time.monotonic() < end:\n"
                                         "    ids = subprocess.run(['xdotool', 'search', '--name', '^' + re.escape('")
            + test.title + "') + '$'], capture_output=True, text=True).stdout.split()\n"
                           "    if ids:\n"
                           "        hints = d.create_resource_object('window', int(ids[-1])).get_wm_hints()\n"
                           "        urgent = 1 if hints and hints.flags & Xutil.UrgencyHint else 0\n"
                           "        if urgent == "
            + (test.badge[0] ? "1" : "0") + ":\n"
                                            "            break\n"
                                            "    time.sleep(0.05)\n"
                                            "print('urgent %d' % urgent, flush=True)\n";
        VTestChildProcess reader({ testPython(), "-c", script }, {}, hostPath("/tmp/urgency.log"));
        pumpUntilExit(reader);
        EXPECT_EQ(reader.output(), test.expected);
    }
    window->orderOut();
}

// The Dock's badge shows in the windows' titles while it is set; a label
// keeps its font and colour.
TEST_F(VHostWindowBridgeTest, TheDockBadgeCountsInTheTitles)
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 300, 120));
    window->setTitle("Chat");
    auto label = std::make_shared<NSTextField>(NSMakeRect(20, 60, 260, 20));
    label->setIdentifier("m_unreadLabel");
    label->setStringValue("Two new messages");
    label->setFont(NSFont::systemFontOfSize(15));
    label->setTextColor(NSColor::colorWithRed(0.8, 0.1, 0.1, 1));
    window->contentView()->addSubview(label);
    window->makeKeyAndOrderFront();
    NSDockTile::applicationDockTile()->setBadgeLabel("2");
    std::string output = drive("Chat (2)", { "read:m_unreadLabel", "shot:" + artifacts + "/badge.png" });
    EXPECT_NE(output.find("read m_unreadLabel=Two new messages\n"), std::string::npos) << output;
    // The label's own colour is drawn.
    EXPECT_NE(output.find("shade light red\n"), std::string::npos) << output;
    EXPECT_NE(output.find("done\n"), std::string::npos) << output;
    NSDockTile::applicationDockTile()->setBadgeLabel("");
    output = drive("Chat", { "read:m_unreadLabel" });
    EXPECT_NE(output.find("done\n"), std::string::npos) << output;
    window->orderOut();
}

// A regular application's windows carry its menu bar; a person chooses an
// item with the keyboard (F10 opens the bar) and the item's action is sent.
TEST_F(VHostWindowBridgeTest, TheMenuBarIsChosenFromWithTheKeys)
{
    NSApplication* application = NSApplication::sharedApplication();
    application->setMainMenu(NSMenu::menuBarFromResourceTable({ { 0, -1, "File", "", "", false },
        { 0, 1, "Hide KantoroAgent", "h", "hide:", false }, { 0, 2, "Close", "w", "performClose:", true } }));
    ASSERT_TRUE(application->setActivationPolicy(NSApplication::kActivationPolicyRegular));
    NSMenu::clearStandardActionsSentForTesting();
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(100, 100, 300, 120));
    window->setTitle("Menus");
    window->makeKeyAndOrderFront();
    std::string output = drive("Menus", { "key:F10", "key:Return" });
    EXPECT_NE(output.find("done\n"), std::string::npos) << output;
    EXPECT_EQ(NSMenu::standardActionsSent(), std::vector<std::string> { "hide:" }) << output;
    window->orderOut();
    application->setMainMenu(nullptr);
    (void)application->setActivationPolicy(NSApplication::kActivationPolicyAccessory);
}

// The status item goes to the tray (a watcher stand-in on the session bus)
// with its icon and menu; the tray's click on "Quit" is the person's choice.
TEST_F(VHostWindowBridgeTest, TheTraySeesTheStatusItemAndItsMenu)
{
    NSApplication* application = NSApplication::sharedApplication();
    application->setLocalizedNameForTesting("KantoroAgent");
    std::shared_ptr<NSMenu> menu = NSMenu::menuBarFromResourceTable({ { 0, -1, "Status", "", "", false },
        { 0, 1, "Open KantoroAgent", "", "hide:", false }, { 0, 2, "Quit", "q", "terminate:", true } });
    std::shared_ptr<NSStatusItem> item = NSStatusBar::systemStatusBar()->statusItemWithLength(24);
    item->setImageName("StatusIcon");
    item->setMenu(std::shared_ptr<NSMenu>(menu, menu->items().at(0)->submenu()));
    NSMenu::clearStandardActionsSentForTesting();
    VTestChildProcess watcher({ testPython(), KT_STATUS_WATCHER, "Quit" }, {}, hostPath("/tmp/status-watcher.log"));
    ASSERT_TRUE(waitUntil([&] { return watcher.output().find("ready\n") != std::string::npos; }, 20.0))
        << watcher.output();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bridge->refresh();
    bridge->runUntil([&] { return watcher.exited() || std::chrono::steady_clock::now() > deadline; });
    std::string output = watcher.output();
    EXPECT_NE(output.find("item KantoroAgent icon StatusIcon\n"), std::string::npos) << output;
    EXPECT_NE(output.find("menu Open KantoroAgent, -, Quit\n"), std::string::npos) << output;
    EXPECT_NE(output.find("clicked Quit\n"), std::string::npos) << output;
    EXPECT_EQ(NSMenu::standardActionsSent(), std::vector<std::string> { "terminate:" }) << output;
    NSStatusBar::systemStatusBar()->removeAllItemsForTesting();
    application->setLocalizedNameForTesting("");
}

// Without a session bus (no address, nothing in the runtime folder) GLib
// would run dbus-launch for each ask of it; the status item waiting for a
// bus asks now and then, not on every turn of the display loop. Here a
// dbus-launch that counts its runs and finds no bus.
TEST_F(VHostWindowBridgeTest, WithoutASessionBusTheStatusItemAsksForOneOnlyNowAndThen)
{
    std::string folder = hostPath("/tmp/no-bus");
    mkdir(folder.c_str(), 0755);
    std::string runs = folder + "/runs";
    std::string launcher = writeTestFile("no-bus/dbus-launch", "#!/bin/sh\necho run >> " + runs + "\nexit 1\n");
    chmod(launcher.c_str(), 0755);
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    std::string address = getenv("DBUS_SESSION_BUS_ADDRESS") ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    std::string runtime = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    setenv("PATH", (folder + ":" + path).c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);

    std::shared_ptr<NSStatusItem> item = NSStatusBar::systemStatusBar()->statusItemWithLength(24);
    item->setImageName("StatusIcon");
    // A second of the display loop with an owner's run loop, as in the
    // programs: a refresh after each of its passes, about a hundred.
    int passes = 0;
    bridge->setRunLoopPass([&] { ++passes; });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bridge->runUntil([&] { return std::chrono::steady_clock::now() > end; });
    bridge->setRunLoopPass(nullptr);
    NSStatusBar::systemStatusBar()->removeAllItemsForTesting();
    setenv("PATH", path.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    EXPECT_GT(passes, 10);
    // Once at most (none when an earlier test of this process found a bus).
    std::string counted = readTestFile(runs);
    EXPECT_LE(std::count(counted.begin(), counted.end(), '\n'), 1) << counted;
}

// A delivered notification goes to the desktop's notification server (a
// stand-in on the session bus) with its texts and buttons; the person's
// click there reaches the centre's delegate as the activation, and a click
// forged by another client of the bus does not.
TEST_F(VHostWindowBridgeTest, NotificationsGoToTheServerAndTheirClicksComeBack)
{
    struct Delegate final : NSUserNotificationCenterDelegate {
        void userNotificationCenterDidActivateNotification(NSUserNotificationCenter*,
            const NSUserNotification& notification) override
        {
            clicked.push_back(notification.identifier + " " + std::to_string(int(notification.activationType)));
        }
        std::vector<std::string> clicked;
    };
    struct Case {
        const char* action;
        const char* expected;
    } cases[] = { { "default", "chat-1 1" }, { "action", "chat-1 2" } };
    NSApplication::sharedApplication()->setLocalizedNameForTesting("KantoroAgent");
    for (const Case& test : cases) {
        SCOPED_TRACE(test.action);
        Delegate delegate;
        NSUserNotificationCenter* center = NSUserNotificationCenter::defaultUserNotificationCenter();
        center->resetForTesting();
        center->setDelegate(&delegate);
        VTestChildProcess server({ testPython(), KT_NOTIFICATION_SERVER, test.action }, {},
            hostPath(std::string("/tmp/notifications-") + test.action + ".log"));
        ASSERT_TRUE(waitUntil([&] { return server.output().find("ready\n") != std::string::npos; }, 20.0))
            << server.output();
        NSUserNotification notification;
        notification.title = "Ann";
        notification.informativeText = "Hello there";
        notification.actionButtonTitle = "Reply";
        notification.identifier = "chat-1";
        center->deliverNotification(notification);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bridge->runUntil([&] { return !delegate.clicked.empty() || std::chrono::steady_clock::now() > deadline; });
        EXPECT_EQ(delegate.clicked, std::vector<std::string> { test.expected }) << server.output();
        EXPECT_NE(server.output().find("forged\n"), std::string::npos) << server.output();
        EXPECT_NE(server.output().find("notify KantoroAgent | Ann | Hello there | default,Show,action,Reply\n"),
            std::string::npos) << server.output();
        center->setDelegate(nullptr);
        int status = -1;
        EXPECT_TRUE(server.waitForExit(20, &status));
    }
    NSApplication::sharedApplication()->setLocalizedNameForTesting("");
}

// The display's loop is the main thread's one loop: the executor's tasks run
// from it in their order (performs as queued, delayed ones by due time),
// work queued on another thread wakes it, the owner's run loop gets its
// passes, and the application runs on it until terminated from any thread.
TEST_F(VHostWindowBridgeTest, TheDisplayLoopDrivesTheExecutorAndTheOwnersLoop)
{
    std::vector<int> order;
    VHostMainThread::performAfterDelay([&] { order.push_back(4); }, 0.05);
    VHostMainThread::performAfterDelay([&] { order.push_back(3); }, 0.02);
    VHostMainThread::perform([&] { order.push_back(1); });
    std::thread([&] { VHostMainThread::perform([&] { order.push_back(2); }); }).join();
    int passes = 0;
    bridge->setRunLoopPass([&] { ++passes; });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bridge->runUntil([&] { return (order.size() == 4 && passes > 0) || std::chrono::steady_clock::now() > deadline; });
    bridge->setRunLoopPass(nullptr);
    EXPECT_EQ(order, (std::vector<int> { 1, 2, 3, 4 }));
    EXPECT_GT(passes, 0);

    NSApplication* application = NSApplication::sharedApplication();
    std::thread terminator;
    application->setDidFinishLaunchingHandler([&] {
        terminator = std::thread([application] { application->terminate(); });
    });
    EXPECT_EQ(application->run(), 0);
    terminator.join();
    EXPECT_TRUE(application->isTerminating());
}

// Modal interactions run a nested main loop until the person answers: an
// alert's button, a modal window's OK after typing; the executor's work goes
// on meanwhile.
TEST_F(VHostWindowBridgeTest, ModalAlertsAndSessionsWaitForThePerson)
{
    NSApplication* application = NSApplication::sharedApplication();
    struct Case {
        const char* step;
        int pressed;
    } cases[] = { { "click:button1", 1 }, { "click:button0", 0 }, { "key:Escape", 1 } };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.step);
        VHostAlert alert;
        alert.messageText = "Active Connections";
        alert.informativeText = "This will disconnect Ann. Continue?";
        alert.buttons = { "Disconnect", "Cancel" };
        alert.defaultIsFirst = true;
        VTestChildProcess client = start("Active Connections", { "check", "read:informativeText", test.step });
        // Should the client fail, the person's Escape ends the alert rather
        // than a wait for ever.
        auto answered = std::make_shared<bool>(false);
        VHostMainThread::performAfterDelay([answered] {
            if (!*answered)
                (void)runTestCommand({ "xdotool", "key", "Escape" });
        }, 60);
        int performed = 0;
        VHostMainThread::perform([&] { ++performed; });
        EXPECT_EQ(VHostAlertPanel::runModal(alert), test.pressed) << client.output();
        *answered = true;
        EXPECT_EQ(performed, 1);
        pumpUntilExit(client);
        EXPECT_NE(client.output().find("read informativeText=This will disconnect Ann. Continue?\n"),
            std::string::npos) << client.output();
        EXPECT_NE(client.output().find("layout ok\n"), std::string::npos) << client.output();
    }

    // Return in an alert's password field is the default button, as in its
    // plain fields: a person types the password and presses Return.
    {
        VHostAlert alert;
        alert.messageText = "Settings Password Return";
        alert.fields = { { "Password", true, "" } };
        alert.buttons = { "OK", "Cancel" };
        alert.defaultIsFirst = true;
        VTestChildProcess client = start(alert.messageText, { "type:field0:open sesame", "key:Return" });
        auto answered = std::make_shared<bool>(false);
        VHostMainThread::performAfterDelay([answered] {
            if (!*answered)
                (void)runTestCommand({ "xdotool", "key", "Escape" });
        }, 60);
        EXPECT_EQ(VHostAlertPanel::runModal(alert), 0) << client.output();
        *answered = true;
        pumpUntilExit(client);
        EXPECT_EQ(alert.fields[0].value, "open sesame") << client.output();
    }

    // Assistive software answers the drawn alert through the accessibility
    // socket: the dialog ends with its answer and texts.
    {
        ASSERT_TRUE(VHostAccessibility::start());
        VHostAlert alert;
        alert.messageText = "Settings Password";
        alert.fields = { { "Password", true, "" } };
        alert.buttons = { "OK", "Cancel" };
        alert.defaultIsFirst = true;
        std::atomic<int64_t> result { 99 };
        std::thread client([&] {
            std::string socket = VHostAccessibility::socketPath(getpid());
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            VHostPlistValue request = VHostPlistValue::makeDictionary();
            request.set("command", VHostPlistValue::makeString("windows"));
            VHostPlistValue listed;
            while (std::chrono::steady_clock::now() < deadline && VHostAccessibility::request(socket, request, &listed)) {
                const VHostPlistValue* alerts = listed.find("alerts");
                if (alerts && !alerts->array.empty())
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            VHostPlistValue answer = VHostPlistValue::makeDictionary();
            answer.set("command", VHostPlistValue::makeString("answerAlert"));
            answer.set("button", VHostPlistValue::makeInteger(0));
            VHostPlistValue values = VHostPlistValue::makeArray();
            values.array.push_back(VHostPlistValue::makeString("open sesame"));
            answer.set("values", std::move(values));
            VHostPlistValue reply;
            int64_t code = 98;
            if (VHostAccessibility::request(socket, answer, &reply))
                (void)reply.integerForKey("result", &code);
            result = code;
        });
        auto answered = std::make_shared<bool>(false);
        VHostMainThread::performAfterDelay([answered] {
            if (!*answered)
                (void)runTestCommand({ "xdotool", "key", "Escape" });
        }, 60);
        EXPECT_EQ(VHostAlertPanel::runModal(alert), 0);
        *answered = true;
        client.join();
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(alert.fields[0].value, "open sesame");
        VHostAccessibility::stop();
    }

    std::shared_ptr<NSWindow> prompt = NSWindow::create(NSMakeRect(200, 200, 300, 120), false);
    prompt->setTitle("Settings Password");
    auto field = std::make_shared<NSSecureTextField>(NSMakeRect(20, 70, 260, 24));
    field->setIdentifier("passwordField");
    field->setEditable(true);
    auto ok = std::make_shared<NSButton>(NSMakeRect(190, 14, 90, 32));
    ok->setIdentifier("okButton");
    ok->setTitle("OK");
    ok->setKeyEquivalent("\r");
    ok->setAction("ok:", [&](NSButton*) { application->stopModalWithCode(1); });
    prompt->contentView()->addSubview(field);
    prompt->contentView()->addSubview(ok);
    VTestChildProcess client = start("Settings Password", { "type:passwordField:open sesame", "key:Return" });
    // Should the client fail, the session ends rather than waiting for ever.
    VHostMainThread::performAfterDelay([&] { application->stopModalWithCode(-7); }, 60);
    EXPECT_EQ(application->runModalForWindow(prompt), 1) << client.output();
    EXPECT_EQ(field->stringValue(), "open sesame");
    pumpUntilExit(client);
    prompt->orderOut();
}

}
