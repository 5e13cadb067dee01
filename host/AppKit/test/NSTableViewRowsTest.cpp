/*
 * Drives a table inside a scroll view, window delegates and the notification centre through
 * recorders that note what they are asked or told. For the table, a data source counts height
 * requests and cells made, which shows that cells are built for the rows in the clip view and that
 * inserted rows alone are measured. The table keeps plain pointers to its recorder, so the fixture
 * connects the two before each test and parts them afterwards. The application and the
 * notification centre are shared by the whole process, so tests reset them first.
 */
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSScrollView.h"
#include "host/AppKit/NSTableView.h"
#include "host/AppKit/NSUserNotification.h"
#include "host/AppKit/NSWindow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Rows of 10 points (row 3 of 30), each cell a view named by its row.
class Rows final : public NSTableViewDataSource, public NSTableViewDelegate {
public:
    int numberOfRowsInTableView(NSTableView*) override { return count; }
    double heightOfRow(NSTableView*, int row) override
    {
        // Each request is logged, so a test can tell which rows were measured and in what order.
        asked.push_back(row);
        return row == 3 ? 30 : 10;
    }
    std::shared_ptr<NSView> viewForTableColumn(NSTableView* table, const std::string&, int row) override
    {
        // Gives back a cell that scrolled out of view, or null when none is free and a new one
        // must be made.
        std::shared_ptr<NSView> cell = table->makeViewWithIdentifier("cell", this);
        if (cell)
            ++reused;
        else
            cell = std::make_shared<NSView>();
        // Set on new and reused cells alike, since this name is what a later request for a spare
        // cell looks for.
        cell->setIdentifier("cell");
        made.push_back(row);
        return cell;
    }
    int count = 0;
    int reused = 0;
    std::vector<int> asked;
    std::vector<int> made;
};

// With y growing upwards, row 0 lies at the bottom, at y 0, and a scroll to a greater y reaches
// higher row numbers.
class Unflipped final : public NSTableView {
public:
    bool isFlipped() const override { return false; }
};

class NSTableViewRowsTest : public testing::Test {
protected:
    void SetUp() override
    {
        NSApplication::sharedApplication()->resetForTesting();
        scroll = std::make_shared<NSScrollView>(NSMakeRect(0, 0, 200, 50));
        table = std::make_shared<Unflipped>();
        table->addTableColumn("column0");
        // Without spacing a row's position is the plain sum of the heights below it, which the
        // expected numbers rely on.
        table->setIntercellSpacing(0, 0);
        table->setDataSource(&rows);
        table->setDelegate(&rows);
        scroll->setDocumentView(table);
        // The bounds observer of the scrolling test depends on this.
        scroll->contentView()->setPostsBoundsChangedNotifications(true);
    }

    void TearDown() override
    {
        // The table refers to the rows by plain pointer, so both links are cut before the fixture
        // goes.
        table->setDataSource(nullptr);
        table->setDelegate(nullptr);
    }

    Rows rows;
    std::shared_ptr<NSScrollView> scroll;
    std::shared_ptr<Unflipped> table;
};

// Row 3 is 20 points taller than the rest, so each row n above it starts at 10 * n + 20. That
// gives row 48 at 500 and row 60 at 620.
TEST_F(NSTableViewRowsTest, CellsExistOnlyInsideTheClipViewAndAreReused)
{
    rows.count = 100;
    table->reloadData();
    EXPECT_EQ(rows.asked.size(), 100u);
    EXPECT_EQ(NSWidth(table->frame()), 200);
    EXPECT_EQ(NSHeight(table->frame()), 99 * 10 + 30);
    // Rows 0 to 2 and row 3 meet the 50 points from the bottom.
    EXPECT_EQ(rows.made, (std::vector<int> { 0, 1, 2, 3 }));
    EXPECT_NE(table->viewAtColumn(0, 3, false), nullptr);
    EXPECT_EQ(table->viewAtColumn(0, 4, false), nullptr);
    int told = 0;
    scroll->contentView()->addBoundsObserver(this, [&told] { ++told; });
    scroll->contentView()->scrollWithinDocument(NSPoint { 0, 500 });
    EXPECT_EQ(told, 1);
    EXPECT_EQ(table->viewAtColumn(0, 0, false), nullptr);
    EXPECT_GT(rows.reused, 0);
    std::pair<int, int> shown = table->rowsInRect(scroll->contentView()->clipBounds());
    // The clip view covers 500 to 550: row 48 starts at 500 and row 52 ends at 550, so the pair is
    // the first row and a count of five.
    EXPECT_EQ(shown.first, 48);
    EXPECT_EQ(shown.second, 5);
    // Beyond the document the point stays inside it.
    scroll->contentView()->scrollWithinDocument(NSPoint { 0, 5000 });
    // The document is 1020 points high and the clip view 50, so 970 is the furthest the origin can
    // go.
    EXPECT_EQ(scroll->contentView()->scrolledPoint().y, 1020 - 50);
    scroll->contentView()->removeBoundsObservers(this);
    scroll->contentView()->scrollWithinDocument(NSPoint { 0, 0 });
    // The two earlier scrolls were told; the one back to 0 came after the observer was removed
    // under the same key.
    EXPECT_EQ(told, 2);
    // Scrolling a row into view.
    table->scrollRowToVisible(60);
    EXPECT_NE(table->viewAtColumn(0, 60, false), nullptr);
    EXPECT_EQ(table->rowAtPoint(NSPoint { 5, NSMinY(table->rectOfRow(60)) + 9.5 }), 60);
    EXPECT_EQ(NSMinY(table->rectOfRow(60)), 620);
}

// The indexes are positions after the insertion: with 0 and 6 new among seven rows, the old rows 0
// to 4 become 1 to 5.
TEST_F(NSTableViewRowsTest, InsertedRowsAreMeasuredAloneAndShiftTheShownOnes)
{
    rows.count = 5;
    table->reloadData();
    table->selectRow(1);
    NSView* second = table->viewAtColumn(0, 1, false);
    rows.asked.clear();
    // The data source must report the new count before the table is told of the insertion.
    rows.count = 7;
    table->insertRowsAtIndexes({ 0, 6 }, NSTableView::kAnimationFade);
    EXPECT_EQ(rows.asked, (std::vector<int> { 0, 6 }));
    EXPECT_EQ(table->numberOfRows(), 7);
    EXPECT_EQ(table->selectedRow(), 2);
    // The same view object moved along with its row, so the shown cell was not made again.
    EXPECT_EQ(table->viewAtColumn(0, 2, false), second);
    EXPECT_EQ(table->insertAnimations(), std::vector<NSTableView::Animation> { NSTableView::kAnimationFade });
    rows.asked.clear();
    table->noteHeightOfRowsWithIndexesChanged({ 2, 3 });
    EXPECT_EQ(rows.asked, (std::vector<int> { 2, 3 }));
    // Five requests from the reload, two for the inserted rows and two for the rows noted as
    // changed.
    EXPECT_EQ(table->heightRequests(), 5u + 2u + 2u);
    // A click in a row selects it.
    table->mouseDown(NSPoint { 3, NSMinY(table->rectOfRow(0)) + 1 });
    EXPECT_EQ(table->selectedRow(), 0);
    EXPECT_TRUE(table->rowViewAtRow(0, false)->isSelected());
}

// Notes each notice under a short name, so that one list shows both which notices came and their
// order.
class KeyRecorder final : public NSWindowDelegate {
public:
    void windowDidBecomeKey(NSWindow*) override { events.push_back("key"); }
    void windowDidResignKey(NSWindow*) override { events.push_back("resign"); }
    void windowDidResize(NSWindow*) override { events.push_back("resize"); }
    void windowDidMiniaturize(NSWindow*) override { events.push_back("mini"); }
    void windowDidDeminiaturize(NSWindow*) override { events.push_back("demini"); }
    std::vector<std::string> events;
};

// The second makeKeyAndOrderFront gives no notice, as the window is key already, and the second
// setFrame gives none, as it moves the window without changing its size. Coming back from the Dock
// makes the window key before it reports the return.
TEST(NSWindowNotices, KeyChangesResizesAndTheDock)
{
    NSApplication::sharedApplication()->resetForTesting();
    KeyRecorder recorder;
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 100, 100));
    window->setStyleMask(NSWindow::kStyleTitled | NSWindow::kStyleMiniaturizable);
    window->setDelegate(&recorder);
    window->makeKeyAndOrderFront();
    window->makeKeyAndOrderFront();
    std::shared_ptr<NSWindow> other = NSWindow::create(NSMakeRect(0, 0, 10, 10));
    other->makeKeyAndOrderFront();
    window->setFrame(NSMakeRect(0, 0, 120, 100));
    window->setFrame(NSMakeRect(5, 5, 120, 100));
    window->miniaturize();
    window->deminiaturize();
    window->setDelegate(nullptr);
    EXPECT_EQ(recorder.events, (std::vector<std::string> { "key", "resign", "resize", "mini", "key", "demini" }));
}

class Clicks final : public NSUserNotificationCenterDelegate {
public:
    bool userNotificationCenterShouldPresentNotification(NSUserNotificationCenter*, const NSUserNotification&) override
    {
        return true;
    }
    void userNotificationCenterDidActivateNotification(
        NSUserNotificationCenter*, const NSUserNotification& clicked) override
    {
        // Joins the identifier and the number of the activation type, so "b/2" stands for the
        // action button clicked on notification b.
        identifiers.push_back(clicked.identifier + "/" + std::to_string(int(clicked.activationType)));
    }
    std::vector<std::string> identifiers;
};

TEST(NSUserNotificationCenterRecorder, DeliversReplacesByIdentifierAndClicks)
{
    NSUserNotificationCenter* center = NSUserNotificationCenter::defaultUserNotificationCenter();
    center->resetForTesting();
    Clicks clicks;
    center->setDelegate(&clicks);
    NSUserNotification first;
    first.identifier = "a";
    first.title = "one";
    center->deliverNotification(first);
    // The same identifier with a new title takes the place of the first delivery, so the list
    // holds two notifications after three deliveries.
    first.title = "two";
    center->deliverNotification(first);
    NSUserNotification second;
    second.identifier = "b";
    center->deliverNotification(second);
    ASSERT_EQ(center->deliveredNotifications().size(), 2u);
    EXPECT_EQ(center->deliveredNotifications().front().title, "two");
    EXPECT_TRUE(center->deliveredNotifications().front().presented);
    EXPECT_TRUE(center->activate(1, NSUserNotification::kActionButtonClicked));
    // Indexes count from 0, so 2 is past the end of two notifications and the delegate is not
    // called.
    EXPECT_FALSE(center->activate(2, NSUserNotification::kContentsClicked));
    EXPECT_EQ(clicks.identifiers, std::vector<std::string> { "b/2" });
    center->resetForTesting();
}

} // namespace
