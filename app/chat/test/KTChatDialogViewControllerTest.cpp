/*
 * Tests the conversation pane through its controller: packets pushed into the fixture become table
 * rows, and keys typed into the input become packets, which packets() turns into short strings.
 * Row 0 of the table is the typing row, so the newest message is row 1 there and index 0 in the
 * dialog. The table counts upward from the bottom, which makes a larger scroll offset an older
 * message. The fixture's clock drives the time limits, so the tests advance it instead of waiting.
 */
#include "app/chat/KTChatDialogViewController.h"
#include "app/chat/KTChatMessageCellView.h"
#include "app/chat/test/KTChatTestFixture.h"
#include "host/AppKit/NSWindow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class KTChatDialogViewControllerTest : public KTChatWindowFixture {
protected:
    void SetUp() override
    {
        KTChatWindowFixture::SetUp();
        controller = std::make_unique<KTChatDialogViewController>();
        // The controller shares the fixture's clock, so clock->advance() moves its time too.
        controller->setClock(clock);
        window = NSWindow::create(NSMakeRect(0, 0, 549, 557));
        window->contentView()->addSubview(controller->sharedView());
        controller->view()->setFrame(NSMakeRect(0, 0, 549, 557));
        window->makeKeyAndOrderFront();
    }

    void TearDown() override
    {
        // The controller goes before the window that shows its view and before the fixture that
        // owns what its dialogs came from.
        controller.reset();
        window->orderOut();
        window = nullptr;
        KTChatWindowFixture::TearDown();
    }

    // What went to the network, in short: "message:<body>", "presence:<type>"
    // or "iq:<query>".
    std::vector<std::string> packets()
    {
        std::vector<std::string> result;
        // sent() hands over what went out since the last call, so a bare packets() in a test
        // throws away earlier traffic and the next one shows only what is new.
        for (const VSmartPtr<VDictionary>& packet : sent()) {
            std::string tag = text(packet->rawObjectForKey(VSTR("tag")));
            VSmartPtr<VDictionary> element = firstElement(packet);
            if (tag == "message")
                result.push_back("message:" + text(element->rawObjectForKey(VSTR("body"))));
            else if (tag == "presence")
                result.push_back("presence:" + text(element->rawObjectForKey(VSTR("type"))));
            else
                result.push_back(tag + ":" + text(element ? element->rawObjectForKey(VSTR("query")) : nullptr));
        }
        return result;
    }

    KTChatDialogTableView* table() { return controller->dialogView()->tableView(); }
    KTChatDialogTextView* input() { return controller->dialogView()->inputView()->textView(); }
    void pressReturn(uint64_t modifiers = 0) { input()->keyDown(NSEvent::keyEvent(NSEvent::kKeyDown, 36, modifiers)); }

    // Messages of u1 with uids first, first + 1 ..., all on the same day.
    void pushMessages(int64_t first, int count, const char* from = "u1")
    {
        // All messages travel in one packet and so reach the table as one insertion, which the
        // fade test depends on. Times rise by one second with each uid.
        VSmartPtr<VMutableArray> content = VMutableArray::array();
        for (int index = 0; index < count; ++index)
            content->addObject(received(first + index, from, "text", kStart + index));
        agent->fireChatPacket(dict({ { "msg", str("chatMessage") }, { "tag", str("message") }, { "chatuid", str("c1") },
            { "content", content } }));
    }

    std::unique_ptr<KTChatDialogViewController> controller;
    std::shared_ptr<NSWindow> window;
};

TEST_F(KTChatDialogViewControllerTest, WithoutADialogOnlyTheTypingRowAndThePlaceholder)
{
    controller->setDialog(nullptr);
    // The typing row is there even without a dialog, so the table is not empty here.
    EXPECT_EQ(table()->numberOfRows(), 1);
    auto* typing = dynamic_cast<KTChatMessageTypingCellView*>(table()->viewAtColumn(0, 0, false));
    ASSERT_NE(typing, nullptr);
    EXPECT_FALSE(typing->typing());
    EXPECT_EQ(NSHeight(table()->rectOfRow(0)), 38);
    EXPECT_EQ(controller->dialogView()->placeholderLabel()->stringValue(), "Select a chat to start messaging");
    // Without a dialog nothing is sent.
    input()->typeCharacters("x");
    pressReturn();
    controller->requestHistory();
    EXPECT_TRUE(packets().empty());
}

TEST_F(KTChatDialogViewControllerTest, ReselectingTheSameChatKeepsScrollInputAndListeners)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    // Sixty messages make the table taller than the 557 point pane, so that it can be scrolled to
    // 300.
    pushMessages(1, 60);
    controller->setDialog(dialog.get());
    uint64_t listeners = dialog->rowsInserted.count();
    input()->typeCharacters("draft");
    NSClipView* clip = controller->dialogView()->scrollView()->contentView();
    clip->scrollWithinDocument(NSPoint { 0, 300 });
    // The same dialog comes in again. Connecting a second time would raise the listener count, and
    // a reset would lose the draft and the scroll position.
    controller->setDialog(dialog.get());
    EXPECT_EQ(input()->string(), "draft");
    EXPECT_EQ(clip->scrolledPoint().y, 300);
    EXPECT_EQ(dialog->rowsInserted.count(), listeners);
    // Another chat resets them.
    controller->setDialog(nullptr);
    EXPECT_EQ(input()->string(), "");
    EXPECT_EQ(dialog->rowsInserted.count(), listeners - 1);
}

TEST_F(KTChatDialogViewControllerTest, HistoryIsAskedOncePerApproachToTheTop)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    // The uids start at 100 to leave room below for the older page pushed later.
    pushMessages(100, 3);
    packets();
    // Three messages do not fill the pane: one request.
    controller->setDialog(dialog.get());
    EXPECT_EQ(packets(), std::vector<std::string> { "iq:get-history" });
    // Close to the top nothing more is asked.
    controller->boundsDidChange();
    EXPECT_TRUE(packets().empty());
    // A page of older rows arrives above the visible ones, which stay where
    // they are: the top is far again.
    clock->advance(11);
    // Uids 20 to 59 lie below 100 to 102, so these rows go above the ones already there.
    pushMessages(20, 40);
    packets();
    NSClipView* clip = controller->dialogView()->scrollView()->contentView();
    // Offset 0 is the bottom of the table, where the newest messages are; rows added at the top do
    // not move it.
    EXPECT_EQ(clip->scrolledPoint().y, 0);
    controller->boundsDidChange();
    // Being far from the top clears the flag, and that is what allows the next approach to ask
    // again.
    EXPECT_FALSE(controller->historyRequestedByScrolling());
    EXPECT_TRUE(packets().empty());
    // Scrolling up to within 40 points asks once, staying there asks no more.
    double top = NSHeight(table()->frame()) - NSHeight(clip->frame());
    clip->scrollWithinDocument(NSPoint { 0, top - 39 });
    EXPECT_EQ(packets(), std::vector<std::string> { "iq:get-history" });
    clip->scrollWithinDocument(NSPoint { 0, top });
    EXPECT_TRUE(packets().empty());
    // Away by 40 points and back asks again.
    clock->advance(11);
    clip->scrollWithinDocument(NSPoint { 0, top - 40 });
    EXPECT_FALSE(controller->historyRequestedByScrolling());
    EXPECT_TRUE(packets().empty());
    clip->scrollWithinDocument(NSPoint { 0, top - 39 });
    EXPECT_EQ(packets(), std::vector<std::string> { "iq:get-history" });
}

TEST_F(KTChatDialogViewControllerTest, TwoRowsFadeInThreeDoNot)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    controller->setDialog(dialog.get());
    // Selecting the dialog has measured rows already, so only the difference from here on counts.
    uint64_t requests = table()->heightRequests();
    // One packet for each batch: the two rows fade in, the three appear at once.
    pushMessages(1, 2);
    pushMessages(10, 3);
    EXPECT_EQ(table()->insertAnimations(),
        (std::vector<NSTableView::Animation> { NSTableView::kAnimationFade, NSTableView::kAnimationNone }));
    // Only the new rows were measured.
    EXPECT_EQ(table()->heightRequests() - requests, 5u);
    // Five messages and the typing row.
    EXPECT_EQ(table()->numberOfRows(), 6);
}

TEST_F(KTChatDialogViewControllerTest, ReturnSendsTheUntrimmedTextBlanksStay)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    controller->setDialog(dialog.get());
    packets();
    // Spaces and tabs alone are not sent, and they stay in the input after Return.
    input()->typeCharacters(" \t ");
    pressReturn();
    EXPECT_EQ(input()->string(), " \t ");
    std::vector<std::string> sentNow = packets();
    // The keystrokes may have sent a typing presence, so the test looks for the message itself and
    // not for an empty list.
    EXPECT_EQ(std::count(sentNow.begin(), sentNow.end(), std::string("message: \t ")), 0);
    input()->setString(std::string());
    pressReturn(NSEvent::kShiftKeyMask);
    pressReturn(NSEvent::kShiftKeyMask);
    EXPECT_EQ(input()->scrolledLocation(), 1u);
    // Two line breaks do count as a message, unlike the spaces and tabs above, and they go out
    // unchanged.
    pressReturn();
    EXPECT_EQ(input()->string(), "");
    sentNow = packets();
    // back() on an empty vector is undefined, so the test has to stop here if nothing was sent.
    ASSERT_FALSE(sentNow.empty());
    EXPECT_EQ(sentNow.back(), "message:\n\n");
    input()->typeCharacters("  hi  ");
    controller->sendMessage(nullptr);
    sentNow = packets();
    ASSERT_FALSE(sentNow.empty());
    EXPECT_EQ(sentNow.back(), "message:  hi  ");
    // The typing row and the two messages that were sent; the blank text left no row.
    EXPECT_EQ(table()->numberOfRows(), 3);
}

TEST_F(KTChatDialogViewControllerTest, TypingNotificationsAtMostOnceASecond)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    controller->setDialog(dialog.get());
    packets();
    std::vector<int> typedAt;
    // The keys fall at 0, 0.5, 1.0, 1.01, 1.31 and 2.31. The one at 1.0 is exactly a second after
    // the first and is still held back, so more than a second has to pass.
    const std::vector<double> steps = { 0, 0.5, 0.5, 0.01, 0.3, 1.0 };
    for (double step : steps) {
        clock->advance(step);
        input()->typeCharacters("a");
    }
    // At 0, 1.01 and 2.31.
    EXPECT_EQ(packets(), std::vector<std::string>(3, "presence:typing"));
    // The first keystroke after selecting a dialog always sends.
    controller->setDialog(nullptr);
    // The clock has not moved since the last notification, so the next key gets through only
    // because selecting a dialog starts the limit afresh.
    controller->setDialog(dialog.get());
    packets();
    input()->typeCharacters("b");
    EXPECT_EQ(packets(), std::vector<std::string> { "presence:typing" });
}

TEST_F(KTChatDialogViewControllerTest, APendingFirstMessageKeepsItsHeightOnceConfirmed)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    controller->setDialog(dialog.get());
    input()->typeCharacters("hello");
    pressReturn();
    packets();
    double line = VHostTextMeasurerFake::kLineHeight;
    // A first message takes 51 points beside its text, a follower 20.
    EXPECT_EQ(NSHeight(table()->rectOfRow(1)), 51 + line);
    // Confirmed as uid 100, then an older own message makes it a follower.
    pushPacket("presence", "c1",
        { dict({ { "type", str("sent") }, { "uids", numbers({ 100 }) }, { "tmpuids", numbers({ 1 }) } }) });
    pushPacket("message", "c1", { received(90, "self-1", "older", kStart - 60, num(0)) });
    // Index 0 is "hello", the message in table row 1. It is a follower now, yet the resize below
    // must leave it at the first-message height it was shown with.
    ASSERT_FALSE(dialog->isFirstMessage(0));
    controller->windowDidResize();
    EXPECT_EQ(NSHeight(table()->rectOfRow(1)), 51 + line);
    // A follower that was never first is 20 + h.
    input()->typeCharacters("again");
    pressReturn();
    ASSERT_FALSE(dialog->isFirstMessage(0));
    EXPECT_EQ(NSHeight(table()->rectOfRow(1)), 20 + line);
    auto* cell = dynamic_cast<KTChatMessageCellView*>(table()->viewAtColumn(0, 1, false));
    ASSERT_NE(cell, nullptr);
    EXPECT_FALSE(cell->isFirstMessageLayout());
    // The rows are now typing, "again", "hello" and "older", so the oldest message is row 3. It is
    // a first message and has a sender line.
    auto* older = dynamic_cast<KTChatMessageCellView*>(table()->viewAtColumn(0, 3, false));
    ASSERT_NE(older, nullptr);
    EXPECT_EQ(older->fromTextField()->stringValue(), "You");
}

TEST_F(KTChatDialogViewControllerTest, AResizeMeasuresAgainAtTheNewWidth)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    // 100 characters: 2 lines at 433 points of text (61 characters), 4 at
    // 234 (33 characters).
    std::string body(100, 'w');
    pushPacket("message", "c1", { received(1, "u1", body.c_str(), kStart) });
    controller->setDialog(dialog.get());
    double line = VHostTextMeasurerFake::kLineHeight;
    EXPECT_EQ(NSHeight(table()->rectOfRow(1)), 51 + 2 * line);
    // Both widths leave 116 points for the rest of the row: 549 - 116 = 433 and 350 - 116 = 234.
    // Three lines of 33 characters hold 99, one short of the 100, hence the fourth line.
    controller->view()->setFrame(NSMakeRect(0, 0, 350, 557));
    controller->windowDidResize();
    EXPECT_EQ(NSHeight(table()->rectOfRow(1)), 51 + 4 * line);
}

TEST_F(KTChatDialogViewControllerTest, UpdatedRowsRefreshShownCellsAndTypingAnimatesTheLabel)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    controller->setDialog(dialog.get());
    input()->typeCharacters("mine");
    pressReturn();
    auto* cell = dynamic_cast<KTChatMessageCellView*>(table()->viewAtColumn(0, 1, false));
    ASSERT_NE(cell, nullptr);
    EXPECT_TRUE(cell->sendingIndicator()->isAnimating());
    // The temporary uid 1 names the message just sent, and 7 becomes its real uid. The cell
    // fetched above is checked again, so the update has to reach the shown cell and not a new one.
    pushPacket("presence", "c1",
        { dict({ { "type", str("sent") }, { "uids", numbers({ 7 }) }, { "tmpuids", numbers({ 1 }) } }) });
    EXPECT_FALSE(cell->sendingIndicator()->isAnimating());

    pushPacket("presence", "c1", { dict({ { "type", str("typing") } }) });
    auto* typing = dynamic_cast<KTChatMessageTypingCellView*>(table()->viewAtColumn(0, 0, false));
    ASSERT_NE(typing, nullptr);
    EXPECT_TRUE(typing->typing());
    clock->advance(KTChatDialog::kTypingTimeout + 1);
    EXPECT_FALSE(typing->typing());
}

TEST_F(KTChatDialogViewControllerTest, CellsExistOnlyForRowsOnScreen)
{
    VSmartPtr<KTChatDialog> dialog = oneDialog();
    // With 200 messages row 150 lies far above the visible part, so asking without creating must
    // give null.
    pushMessages(1, 200);
    controller->setDialog(dialog.get());
    EXPECT_NE(table()->viewAtColumn(0, 1, false), nullptr);
    EXPECT_EQ(table()->viewAtColumn(0, 150, false), nullptr);
    // Row 0 at the bottom: the newest message lies right above the typing
    // row.
    EXPECT_EQ(NSMinY(table()->rectOfRow(0)), 0);
    EXPECT_EQ(NSMinY(table()->rectOfRow(1)), 38);
}

} // namespace
