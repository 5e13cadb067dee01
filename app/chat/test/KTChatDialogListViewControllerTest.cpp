/*
 * Drives the chat list pane in a host window: a chat with Alice (c1, row 0) and Bob (c2, row 1)
 * feeds the list, and a recorder stands in as its delegate. The tests push packets or change the
 * search string, the selection or a cell's dialog, then read back the table, the chat's selected
 * dialog and the recorded calls. Row indexes refer to the filtered table, so one dialog can change
 * rows during a test. Tests that use cell() call titles() first, because titles() is what builds
 * the cells.
 */
#include "app/chat/KTChatDialogListViewController.h"
#include "app/chat/test/KTChatTestFixture.h"
#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppKit/NSWindow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class SelectionRecorder : public KTChatDialogListViewControllerDelegate {
public:
    void dialogSelected(KTChatDialog* dialog, KTChatDialogListViewController*) override
    {
        // A null dialog is recorded as a word of its own, so a reported deselection can be told
        // from no call at all.
        selections.push_back(dialog ? text(dialog->chatUid().get()) : std::string("null"));
    }
    std::vector<std::string> selections;
};

class KTChatDialogListViewControllerTest : public KTChatWindowFixture {
protected:
    void SetUp() override
    {
        KTChatWindowFixture::SetUp();
        attach();
        // Alice is online (no last-seen), Bob was seen; Bob has 3 unread.
        pushChats({ chatElement("c1", { participant("Alice.Smith") }),
            chatElement("c2", { participant("bob", str("never")) }, 3) });
        sent();
        list = std::make_unique<KTChatDialogListViewController>();
        list->setDelegate(&recorder);
        window = NSWindow::create(NSMakeRect(0, 0, 250, 515));
        window->contentView()->addSubview(list->sharedView());
        list->view()->setFrame(NSMakeRect(0, 0, 250, 515));
        // The width of 250 comes back in the tests: the badge must end at 250 - 8 and the hairline
        // must reach x = 250.
        list->scrollView()->setFrame(NSMakeRect(0, 0, 250, 515));
        window->makeKeyAndOrderFront();
        // The chat comes last, when the delegate, the window and the frames that the rows are laid
        // out in are in place.
        list->setChat(chat.get());
    }

    void TearDown() override
    {
        // The list goes first: it was given the addresses of the recorder and of the fixture's
        // chat, and its view sits in the window.
        list.reset();
        window->orderOut();
        window = nullptr;
        KTChatWindowFixture::TearDown();
    }

    std::vector<std::string> titles()
    {
        std::vector<std::string> result;
        for (int row = 0; row < list->tableView()->numberOfRows(); ++row) {
            // The last argument lets the table build a missing cell, so a call to titles() also
            // has the effect of creating the cells of both rows.
            auto* cell = dynamic_cast<KTChatDialogCellView*>(list->tableView()->viewAtColumn(0, row, true));
            result.push_back(cell ? cell->titleField()->stringValue() : "?");
        }
        return result;
    }

    KTChatDialogCellView* cell(int row)
    {
        // Nothing is built here: the result is null for a row whose cell does not exist yet.
        return dynamic_cast<KTChatDialogCellView*>(list->tableView()->viewAtColumn(0, row, false));
    }

    std::unique_ptr<KTChatDialogListViewController> list;
    std::shared_ptr<NSWindow> window;
    SelectionRecorder recorder;
};

TEST_F(KTChatDialogListViewControllerTest, SearchIgnoresCaseAndKeepsTheChatsOrder)
{
    EXPECT_EQ(titles(), (std::vector<std::string> { "Alice.Smith", "bob" }));
    list->setSearchString(str("aLiCe").get());
    EXPECT_EQ(titles(), std::vector<std::string> { "Alice.Smith" });
    list->setSearchString(str("carol").get());
    EXPECT_TRUE(titles().empty());
    list->setSearchString(str("").get());
    EXPECT_EQ(titles(), (std::vector<std::string> { "Alice.Smith", "bob" }));
    // Null lifts the filter just as the empty string does, so both rows are back.
    list->setSearchString(nullptr);
    EXPECT_EQ(list->tableView()->numberOfRows(), 2);
    EXPECT_EQ(NSHeight(list->tableView()->rectOfRow(1)), 60);
}

TEST_F(KTChatDialogListViewControllerTest, FilteringOutTheSelectedDialogTellsTheDelegateNull)
{
    list->tableView()->selectRow(1);
    EXPECT_EQ(text(chat->selectedDialog()->chatUid().get()), "c2");
    // Only "bob" matches, so its row moves from 1 to 0. The selection follows the dialog and not
    // the index, and the delegate hears nothing, since the dialog stayed the same.
    list->setSearchString(str("BO").get());
    EXPECT_EQ(list->tableView()->selectedRow(), 0);
    list->setSearchString(str("alice").get());
    EXPECT_EQ(list->tableView()->selectedRow(), -1);
    EXPECT_FALSE(chat->selectedDialog());
    EXPECT_EQ(recorder.selections, (std::vector<std::string> { "c2", "null" }));
}

TEST_F(KTChatDialogListViewControllerTest, SelectingAHiddenDialogChangesNothing)
{
    VSmartPtr<KTChatDialog> bob = chat->dialogForChatUid(str("c2"));
    list->setSearchString(str("alice").get());
    // Bob has no row under this filter, so there is nothing to select; the null dialog that
    // follows is ignored too.
    list->selectDialog(bob.get());
    list->selectDialog(nullptr);
    EXPECT_EQ(list->tableView()->selectedRow(), -1);
    EXPECT_TRUE(recorder.selections.empty());
    list->setSearchString(nullptr);
    // With the filter gone the same call finds row 1 and reports once.
    list->selectDialog(bob.get());
    EXPECT_EQ(list->tableView()->selectedRow(), 1);
    EXPECT_EQ(recorder.selections, std::vector<std::string> { "c2" });
}

TEST_F(KTChatDialogListViewControllerTest, BadgeShowsTheUnreadCountAndHidesAtZero)
{
    titles();
    KTChatDialogCellView* alice = cell(0);
    KTChatDialogCellView* bob = cell(1);
    ASSERT_TRUE(alice && bob);
    EXPECT_TRUE(alice->unreadCountBadge()->isHidden());
    // Without a badge the title only has to stay 8 points or more from the edge. With one, the
    // flexible gap moves between title and badge, and the badge keeps a fixed 8 points to the
    // edge.
    EXPECT_EQ(alice->horizontalFormat(), "H:|-13-[m_statusIcon]-12-[m_titleField]-(>=8)-|");
    EXPECT_FALSE(bob->unreadCountBadge()->isHidden());
    EXPECT_EQ(bob->unreadCountBadge()->title(), "3");
    EXPECT_EQ(bob->horizontalFormat(), "H:|-13-[m_statusIcon]-12-[m_titleField]-(>=8)-[m_unreadCountBadge(>=15)]-8-|");
    EXPECT_EQ(NSMaxX(bob->unreadCountBadge()->frame()), 250 - 8);
    EXPECT_EQ(alice->statusIcon()->imageName(), "mark_online");
    EXPECT_EQ(bob->statusIcon()->imageName(), "mark_offline");
    // The signal of the dialog updates the row.
    VSmartPtr<KTChatDialog> dialog = chat->dialogForChatUid(str("c2"));
    bob->dialogDidUpdateUnreadCount(dialog.get(), 0);
    EXPECT_TRUE(bob->unreadCountBadge()->isHidden());
    // This is 2^64 - 1, the largest unsigned 64-bit count; a detour through a signed type would
    // show -1.
    bob->dialogDidUpdateUnreadCount(dialog.get(), 18446744073709551615ull);
    EXPECT_EQ(bob->unreadCountBadge()->title(), "18446744073709551615");
}

TEST_F(KTChatDialogListViewControllerTest, TypingIconStandsRightOfTheTitleAndAlittleLower)
{
    titles();
    pushPacket("presence", "c1", { dict({ { "type", str("typing") } }) });
    KTChatDialogCellView* alice = cell(0);
    ASSERT_NE(alice, nullptr);
    EXPECT_FALSE(alice->typingIcon()->isHidden());
    EXPECT_EQ(alice->horizontalFormat(), "H:|-13-[m_statusIcon]-12-[m_titleField]-8-[m_typingIcon(==11)]-(>=8)-|");
    NSRect title = alice->titleField()->frame();
    NSRect icon = alice->typingIcon()->frame();
    EXPECT_EQ(NSMinX(icon), NSMaxX(title) + 8);
    EXPECT_EQ(NSWidth(icon), 11);
    // Two points lower, in the row's upward coordinates.
    EXPECT_EQ(NSMinY(icon) + NSHeight(icon) / 2, NSMinY(title) + NSHeight(title) / 2 - 2);
    bool centred = false;
    // Auto Layout counts vertical offsets downward, so the constant is +2 where the frames above
    // differ by -2.
    for (const auto& constraint : alice->constraints())
        centred |= constraint->firstItem() == alice->typingIcon() && constraint->constant() == 2;
    EXPECT_TRUE(centred);
    clock->advance(KTChatDialog::kTypingTimeout + 1);
    EXPECT_TRUE(alice->typingIcon()->isHidden());
}

TEST_F(KTChatDialogListViewControllerTest, ABadgeClickSelectsItsRow)
{
    titles();
    KTChatDialogCellView* bob = cell(1);
    ASSERT_NE(bob, nullptr);
    // The point lies in the badge's own coordinates. The click has to end in the same selection
    // and delegate call as selecting the row in the table.
    bob->unreadCountBadge()->mouseDown(NSPoint { 3, 3 });
    EXPECT_EQ(list->tableView()->selectedRow(), 1);
    EXPECT_EQ(recorder.selections, std::vector<std::string> { "c2" });
    EXPECT_EQ(text(chat->selectedDialog()->chatUid().get()), "c2");
}

TEST_F(KTChatDialogListViewControllerTest, RowsEndInAHairlineSelectedOrNot)
{
    titles();
    list->tableView()->selectRow(0);
    for (int row = 0; row < 2; ++row) {
        NSTableRowView* rowView = list->tableView()->rowViewAtRow(row, false);
        ASSERT_NE(dynamic_cast<KTChatDialogListRowView*>(rowView), nullptr);
        EXPECT_EQ(rowView->isSelected(), row == 0);
        rowView->setEmphasized(false);
        rowView->display();
        int lines = 0;
        for (const NSDrawOperation& operation : rowView->displayList()) {
            // The row is 60 points high, so 59.5 is half a point inside its edge.
            if (operation.kind == NSDrawOperation::kStrokeLine && operation.from.y == 59.5 && operation.to.x == 250)
                ++lines;
        }
        // The background's line, and the selection's over it.
        EXPECT_EQ(lines, row == 0 ? 2 : 1) << row;
    }
    // The emphasized look is never taken off or put on.
    EXPECT_EQ(list->tableView()->rowViewAtRow(0, false)->isEmphasized(), true);
}

TEST_F(KTChatDialogListViewControllerTest, AReusedRowLeavesItsFormerDialog)
{
    titles();
    VSmartPtr<KTChatDialog> alice = chat->dialogForChatUid(str("c1"));
    VSmartPtr<KTChatDialog> bob = chat->dialogForChatUid(str("c2"));
    // The count is compared with its own start value, since others may listen to the same dialog.
    uint64_t aliceListeners = alice->typingChanged.count();
    KTChatDialogCellView* row = cell(0);
    // Alice's cell is handed Bob. It must drop its connection to Alice, or her typing would go on
    // changing a row that shows Bob.
    row->setDialog(bob.get());
    EXPECT_EQ(alice->typingChanged.count(), aliceListeners - 1);
    list->setChat(nullptr);
    EXPECT_EQ(list->tableView()->numberOfRows(), 0);
}

} // namespace
