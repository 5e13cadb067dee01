/*
 * Lays out the conversation pane in a host window without its controller and checks what the view
 * does by itself: switching between placeholder and dialog, growing the input, turning keys into
 * commands and keeping its scroller and title settings. A key goes from the input to its delegate
 * as a command name, and the delegate's answer decides whether the text view carries it out. A
 * growing input takes its height from the table above it.
 */
#include "app/chat/KTChatDialogView.h"
#include "app/chat/test/KTChatTestFixture.h"
#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppKit/NSWindow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records the commands the input hands its delegate, and performs none.
class CommandRecorder : public NSTextViewDelegate {
public:
    // True means the command is dealt with and the text view does nothing more; false lets it act.
    // So "insertLineBreak:" leaves the text alone here, while the other commands still edit it.
    bool textViewDoCommandBySelector(NSTextView*, const std::string& selector) override
    {
        commands.push_back(selector);
        return selector == "insertLineBreak:";
    }
    std::vector<std::string> commands;
};

class KTChatDialogViewTest : public KTChatWindowFixture {
protected:
    void SetUp() override
    {
        KTChatWindowFixture::SetUp();
        window = NSWindow::create(NSMakeRect(0, 0, 549, 557));
        pane = std::make_shared<KTChatDialogView>();
        window->contentView()->addSubview(pane);
        pane->setFrame(NSMakeRect(0, 0, 549, 557));
        window->makeKeyAndOrderFront();
    }

    void TearDown() override
    {
        // The tests set recorders that live on their own stack and are gone by now, so the input
        // must let go of the pointer first.
        pane->inputView()->textView()->setDelegate(nullptr);
        window->orderOut();
        KTChatWindowFixture::TearDown();
    }

    double inputHeight() const { return pane->inputView()->scrollViewHeightConstraint()->constant(); }

    std::shared_ptr<NSWindow> window;
    std::shared_ptr<KTChatDialogView> pane;
};

TEST_F(KTChatDialogViewTest, ANewPaneShowsTheSelectPlaceholderCentredWithTheInputHidden)
{
    KTChatURLTextField* label = pane->placeholderLabel();
    EXPECT_EQ(label->stringValue(), "Select a chat to start messaging");
    EXPECT_TRUE(label->isVisibleToUser());
    EXPECT_FALSE(pane->inputView()->isVisibleToUser());
    EXPECT_FALSE(pane->scrollView()->isVisibleToUser());
    // The divisor 2.0 keeps the half point: the centre is at 274.5, where integer division would
    // give 274.
    EXPECT_DOUBLE_EQ(NSMinX(label->frame()) + NSWidth(label->frame()) / 2, 549 / 2.0);
    EXPECT_DOUBLE_EQ(NSMinY(label->frame()) + NSHeight(label->frame()) / 2, 557 / 2.0);
    EXPECT_FALSE(label->isClickable());
    label->updateCursorRects();
    EXPECT_TRUE(label->cursorRects().empty());
    // No call to updateCursorRects() follows, so the setter has to renew the cursor areas itself.
    label->setClickable(true);
    ASSERT_EQ(label->cursorRects().size(), 1u);
    EXPECT_EQ(label->cursorRects().front().cursor, NSCursor::pointingHandCursor());

    pane->display();
    ASSERT_FALSE(pane->displayList().empty());
    EXPECT_EQ(pane->displayList().front().color.name(), "controlBackgroundColor");

    // The label was made clickable above; changing the placeholder has to take that back along
    // with the text.
    pane->showNotLoggedInPlaceholder();
    EXPECT_EQ(label->stringValue(), "Please login with your Kantoro account to start messaging");
    EXPECT_FALSE(label->isClickable());
}

TEST_F(KTChatDialogViewTest, ShowingADialogPutsTheInsertionPointInTheInput)
{
    pane->showDialog();
    EXPECT_FALSE(pane->placeholderLabel()->isVisibleToUser());
    EXPECT_TRUE(pane->inputView()->isVisibleToUser());
    EXPECT_EQ(window->firstResponder(), pane->inputView()->textView());
    // The gap above the input shows what lies behind.
    pane->display();
    EXPECT_EQ(pane->displayList().front().color.alphaComponent(), 0);
    // The table lies above the input, 1 point apart, across the pane.
    EXPECT_EQ(NSMinY(pane->scrollView()->frame()), inputHeight() + 1);
    EXPECT_EQ(NSWidth(pane->tableView()->frame()), 549);
}

TEST_F(KTChatDialogViewTest, TheInputGrowsLineByLineAndStopsAt126Points)
{
    pane->showDialog();
    KTChatDialogTextView* input = pane->inputView()->textView();
    double line = VHostTextMeasurerFake::kLineHeight;
    // An empty input already has the height of one line, with 26 points around it.
    EXPECT_EQ(inputHeight(), line + 26);
    CommandRecorder recorder;
    input->setDelegate(&recorder);
    std::vector<double> heights;
    for (int index = 0; index < 8; ++index) {
        ASSERT_TRUE(input->typeCharacters("x"));
        // Shift-Return opens a new line, so the first round leaves "x" and an empty second line,
        // two lines high.
        input->keyDown(NSEvent::keyEvent(NSEvent::kKeyDown, 36, NSEvent::kShiftKeyMask));
        heights.push_back(inputHeight());
    }
    // Each Shift-Return went to the delegate as a new line, and the view
    // performed it.
    EXPECT_EQ(recorder.commands, std::vector<std::string>(8, "insertNewline:"));
    // The cap of 126 leaves 100 points for text. Six lines still fit under it; from the seventh
    // line on the height stands still.
    EXPECT_EQ(heights,
        (std::vector<double> {
            2 * line + 26, 3 * line + 26, 4 * line + 26, 5 * line + 26, 6 * line + 26, 126, 126, 126 }));
    EXPECT_EQ(NSHeight(pane->inputView()->frame()), 126);
    // The table begins 1 point above the input, so it starts at 127 once the input is at its
    // limit.
    EXPECT_EQ(NSMinY(pane->scrollView()->frame()), 127);
}

TEST_F(KTChatDialogViewTest, ReturnSendsShiftReturnAddsALineOptionReturnIsTheTextViews)
{
    pane->showDialog();
    KTChatDialogTextView* input = pane->inputView()->textView();
    CommandRecorder recorder;
    input->setDelegate(&recorder);
    input->typeCharacters("ab");
    // Plain Return arrives as "insertLineBreak:", not as the "insertNewline:" that AppKit sends by
    // default. The recorder claims it, so the text stays "ab".
    input->keyDown(NSEvent::keyEvent(NSEvent::kKeyDown, 36));
    EXPECT_EQ(input->string(), "ab");
    input->keyDown(NSEvent::keyEvent(NSEvent::kKeyDown, 36, NSEvent::kShiftKeyMask));
    EXPECT_EQ(input->string(), "ab\n");
    // The recorder answers false to this one, so the text view adds the line break itself.
    input->keyDown(NSEvent::keyEvent(NSEvent::kKeyDown, 36, NSEvent::kAlternateKeyMask));
    EXPECT_EQ(input->string(), "ab\n\n");
    input->keyDown(NSEvent::keyEvent(NSEvent::kKeyDown, 51));
    EXPECT_EQ(input->string(), "ab\n");
    EXPECT_EQ(recorder.commands,
        (std::vector<std::string> {
            "insertLineBreak:", "insertNewline:", "insertNewlineIgnoringFieldEditor:", "deleteBackward:" }));
}

TEST_F(KTChatDialogViewTest, TheTableNeverHighlightsAndKeepsOverlayScrollers)
{
    EXPECT_EQ(pane->tableView()->selectionHighlightStyle(), NSTableView::kHighlightStyleNone);
    EXPECT_FALSE(pane->tableView()->isFlipped());
    EXPECT_EQ(pane->tableView()->tableColumns(), std::vector<std::string> { "column0" });
    // A request for legacy scrollers is ignored; they would take width away from the table, while
    // overlay scrollers lie on top of it.
    pane->scrollView()->setScrollerStyle(NSScrollView::kScrollerStyleLegacy);
    EXPECT_EQ(pane->scrollView()->scrollerStyle(), NSScrollView::kScrollerStyleOverlay);
    // Scrolling is announced through these notifications, so whoever follows the scroll position
    // needs them on.
    EXPECT_TRUE(pane->scrollView()->contentView()->postsBoundsChangedNotifications());
}

TEST_F(KTChatDialogViewTest, TitleKeepsItsTextsOnNull)
{
    KTChatDialogTitleView title;
    title.setTitle(str("Alice").get());
    title.setSubtitle(str("online").get());
    // Null leaves the old text standing, while the empty string further down does clear it.
    title.setSubtitle(nullptr);
    title.setTitle(nullptr);
    EXPECT_EQ(title.titleField()->stringValue(), "Alice");
    EXPECT_EQ(title.subtitleField()->stringValue(), "online");
    EXPECT_EQ(title.subtitleField()->textColor().name(), "secondaryLabelColor");
    title.setSubtitle(str("").get());
    EXPECT_EQ(title.subtitleField()->stringValue(), "");
}

} // namespace
