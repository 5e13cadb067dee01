/*
 * Checks two things: a toolbar that selects an item and sends its action when clicked, and the
 * sums that turn a window's content rectangle into its frame and back. The toolbar test logs the
 * tags of sent actions, so a refused click shows as a missing entry. The window test depends on
 * the style mask, because the title bar's height counts while the window has one.
 */
#include "host/AppKit/NSToolbar.h"
#include "host/AppKit/NSWindow.h"

#include <gtest/gtest.h>

#include <vector>

TEST(NSToolbarTest, AClickSelectsTheItemAndSendsItsAction)
{
    NSToolbar toolbar("Panes");
    std::vector<long> sent;
    for (long tag : { 0, 1, 2 }) {
        auto item = std::make_shared<NSToolbarItem>("item" + std::to_string(tag), tag);
        item->setAction("toolbarAction:", [&sent](NSToolbarItem* sender) { sent.push_back(sender->tag()); });
        toolbar.addItem(item);
    }
    toolbar.itemWithTag(2)->setEnabled(false);
    EXPECT_TRUE(toolbar.clickItemWithTag(1));
    EXPECT_EQ(toolbar.selectedItemIdentifier(), "item1");
    // Neither a disabled item nor an unknown tag changes the selection or sends an action.
    EXPECT_FALSE(toolbar.clickItemWithTag(2));
    EXPECT_FALSE(toolbar.clickItemWithTag(7));
    EXPECT_EQ(toolbar.selectedItemIdentifier(), "item1");
    EXPECT_EQ(sent, (std::vector<long> { 1 }));
    EXPECT_EQ(toolbar.itemWithIdentifier("item0"), toolbar.itemWithTag(0));
    EXPECT_EQ(toolbar.itemWithIdentifier("none"), nullptr);
}

TEST(NSToolbarTest, FrameOfAContentRectAddsTheTitleBarOfATitledWindow)
{
    // A window is made from its content rectangle, under its title bar; the
    // content view has the content's size whatever frame the window takes.
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(10, 20, 300, 200));
    // The title bar adds 22 points to the content's 200; the origin and the width stay.
    EXPECT_TRUE(NSEqualRects(window->frame(), NSMakeRect(10, 20, 300, 222)));
    EXPECT_TRUE(NSEqualRects(window->contentView()->frame(), NSMakeRect(0, 0, 300, 200)));
    window->setFrame(NSMakeRect(10, 20, 320, 122));
    EXPECT_TRUE(NSEqualRects(window->contentView()->frame(), NSMakeRect(0, 0, 320, 100)));
    NSRect content = NSMakeRect(10, 20, 400, 250);
    NSRect frame = window->frameRectForContentRect(content);
    EXPECT_EQ(NSHeight(frame), 250 + NSWindow::kTitleBarHeight);
    EXPECT_EQ(NSWidth(frame), 400);
    EXPECT_EQ(NSHeight(window->contentRectForFrameRect(frame)), 250);
    // From here on the frame and the content have the same height.
    window->setStyleMask(0);
    EXPECT_EQ(NSHeight(window->frameRectForContentRect(content)), 250);
    window->setFrame(frame, true, false);
    EXPECT_EQ(NSHeight(window->frame()), NSHeight(frame));
    // Without a title bar the content is the whole frame.
    EXPECT_EQ(NSHeight(window->contentView()->frame()), NSHeight(frame));
    // Counts the calls to recalculateKeyViewLoop, so nothing done to the window so far has made
    // one.
    EXPECT_EQ(window->keyViewLoopCount(), 0);
    window->recalculateKeyViewLoop();
    EXPECT_EQ(window->keyViewLoopCount(), 1);
}
