/*
 * Checks styled text, the controls that show it and the order in which a nib's views wake. The nib
 * test instantiates a registered builder and reads a shared list of woken views. The control tests
 * put a button or text field in a window, click it through the model and compare what its action
 * or a command recorder saw. The other tests read the text's runs and link, and the system colour,
 * directly.
 */
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSColor.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostStyledText.h"
#include "host/AppleEvents/fake/VHostCommandRecorder.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

namespace {

// A view that records that it woke, and the order views woke in.
class WakingView final : public NSView {
public:
    using NSView::NSView;
    void awakeFromNib() override { order().push_back(identifier()); }
    // The list is a static inside the function, so it is built on first use; the views of this
    // class share it and it outlives a single test.
    static std::vector<std::string>& order()
    {
        static std::vector<std::string> woken;
        return woken;
    }
};

std::shared_ptr<NSWindow> wakingNib()
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 200, 100));
    auto outer = std::make_shared<WakingView>(NSMakeRect(0, 0, 200, 100));
    outer->setIdentifier("outer");
    auto inner = std::make_shared<WakingView>(NSMakeRect(0, 0, 50, 50));
    inner->setIdentifier("inner");
    outer->addSubview(inner);
    window->contentView()->addSubview(outer);
    return window;
}

// The initialiser runs before the tests start, so the name is registered by the time one asks for
// it; nothing reads the flag itself.
[[maybe_unused]] const bool gWakingNib = NSNib::registerNib("Waking", wakingNib);

}

TEST(VHostStyledTextTest, NibViewsWakeParentsFirst)
{
    // Entries from an earlier run in this process, as with repeated tests, would break the exact
    // comparison below.
    WakingView::order().clear();
    std::shared_ptr<NSWindow> window = NSNib::instantiate("Waking");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(WakingView::order(), (std::vector<std::string> { "outer", "inner" }));
}

TEST(VHostStyledTextTest, SwitchesFlipOnAUsersClick)
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 200, 100));
    auto box = std::make_shared<NSButton>(NSMakeRect(10, 10, 120, 18));
    window->contentView()->addSubview(box);
    window->orderFront();
    std::vector<int> seen;
    // The handler stores the state at the moment the action is sent, which shows that a switch
    // flips before its action goes out.
    box->setAction("toggle:", [&](NSButton* sender) { seen.push_back(sender->state()); });
    // A push button keeps no state.
    ASSERT_TRUE(box->click());
    box->setButtonType(NSButton::kSwitchButton);
    ASSERT_TRUE(box->click());
    ASSERT_TRUE(box->click());
    box->setEnabled(false);
    EXPECT_FALSE(box->click());
    // The program's own click sends the action without flipping.
    box->performClick();
    // The push button gives 0, the two switch clicks give 1 and 0, the refused click on the
    // disabled box adds nothing, and performClick adds the last 0 although the box is still
    // disabled.
    EXPECT_EQ(seen, (std::vector<int> { 0, 1, 0, 0 }));
    window->orderOut();
    NSApplication::sharedApplication()->resetForTesting();
}

TEST(VHostStyledTextTest, LinksOpenOnlyInSelectableStyledFields)
{
    auto recorder = std::make_shared<VHostCommandRecorder>();
    VHostCommandRunner::setForTesting(recorder);
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 200, 100));
    auto field = std::make_shared<NSTextField>(NSMakeRect(10, 10, 180, 18));
    window->contentView()->addSubview(field);
    window->orderFront();
    VHostStyledText text;
    text.append("Help", NSColor::systemBlueColor(), "https://help.example.invalid/page/#part");
    field->setAttributedStringValue(text);
    EXPECT_EQ(field->stringValue(), "Help");
    EXPECT_FALSE(field->clickLink());
    field->setSelectable(true);
    EXPECT_FALSE(field->clickLink());
    // Both flags are needed: selectable alone was refused just above.
    field->setAllowsEditingTextAttributes(true);
    EXPECT_TRUE(field->clickLink());
    EXPECT_EQ(recorder->calls(), std::vector<std::string> { "open: https://help.example.invalid/page/#part" });
    // Plain text drops the link.
    field->setStringValue("Plain");
    EXPECT_EQ(field->attributedStringValue(), VHostStyledText("Plain"));
    EXPECT_EQ(field->attributedStringValue().link(), "");
    EXPECT_FALSE(field->clickLink());
    window->orderOut();
    VHostCommandRunner::setForTesting(nullptr);
    NSApplication::sharedApplication()->resetForTesting();
}

TEST(VHostStyledTextTest, RunsJoinOnlyWithTheSameColourAndLink)
{
    const NSColor blue = NSColor::blueColor();
    VHostStyledText text;
    text.append("More ", blue, "https://a.example.invalid/");
    text.append("help", blue, "https://a.example.invalid/");
    // The colour matches the run before it but there is no link, so the full stop starts a run of
    // its own; the four appends give three runs.
    text.append(".", blue);
    text.append(" Elsewhere", blue, "https://b.example.invalid/");
    const std::vector<VHostStyledText::Run> expected {
        { "More help", blue, "https://a.example.invalid/" },
        { ".", blue, "" },
        { " Elsewhere", blue, "https://b.example.invalid/" },
    };
    EXPECT_EQ(text.runs(), expected);
    EXPECT_EQ(text.string(), "More help. Elsewhere");
    // The text's link is its first one; plain text has none.
    EXPECT_EQ(text.link(), "https://a.example.invalid/");
    EXPECT_EQ(VHostStyledText("plain").link(), "");
}

TEST(VHostStyledTextTest, SystemBlueFollowsTheAppearance)
{
    EXPECT_EQ(NSColor::blueColor().blueComponent(), 1.0);
    EXPECT_EQ(NSColor::blueColor().greenComponent(), 0.0);
    VHostSettings::setAppearanceForTesting("dark");
    EXPECT_EQ(NSColor::systemBlueColor().redComponent(), 10 / 255.0);
    VHostSettings::setAppearanceForTesting("light");
    EXPECT_EQ(NSColor::systemBlueColor().redComponent(), 0.0);
    EXPECT_EQ(NSColor::systemBlueColor().name(), "systemBlueColor");
    VHostSettings::setAppearanceForTesting("");
}
