/*
 * Drives a chat window controller with chat and message packets and reads the result from the dock
 * tile, the posted notifications, the delegate's calls and the views. Most tests begin with
 * make(), which builds the controller and pushes two chats, c1 with u1 on machine m1 and c2 with
 * u2. What a new message does depends on whether the window is key, so makeKey() and
 * makeOtherKey() move that status before a message is pushed. The shared chat, the application and
 * its dock tile outlive a single test, so the fixture puts them back around it.
 */
#include "app/KTChatWindowController.h"
#include "app/chat/KTChatDialogView.h"
#include "app/chat/KTChatDialogViewController.h"
#include "app/chat/test/KTChatTestFixture.h"
#include "host/AppKit/NSDockTile.h"
#include "host/AppKit/NSWindow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Turns the callbacks into words in one list, so a test can check their order and number as well
// as which ones came.
class DelegateRecorder : public KTChatWindowControllerDelegate {
public:
    void chatWindowWillClose() override { calls.push_back("close"); }
    void chatWindowDidChangeUnreadMessages(bool hasUnread) override { calls.push_back(hasUnread ? "unread" : "read"); }
    void chatWindowWantsActivation() override { calls.push_back("activate"); }
    std::vector<std::string> calls;
};

class KTChatWindowControllerTest : public KTChatWindowFixture {
protected:
    void SetUp() override
    {
        KTChatWindowFixture::SetUp();
        // The application's dock tile serves the whole process, so a badge set by an earlier test
        // is emptied here.
        NSDockTile::applicationDockTile()->setBadgeLabel(std::string());
        shared = KTChat::sharedChat();
        // A failure here leaves SetUp at once, and GoogleTest then skips the test body, so no test
        // body runs on a null chat.
        ASSERT_TRUE(shared);
        shared->setClock(clock);
        forgetDialogs();
    }

    void TearDown() override
    {
        // The controller was built on a raw agent pointer and works on the shared chat, so it goes
        // first, while both still exist. The base TearDown comes last for the same reason.
        controller.reset();
        forgetDialogs();
        other = nullptr;
        shared = nullptr;
        KTChatWindowFixture::TearDown();
    }

    // The shared chat lets its dialogs and selection go.
    void forgetDialogs()
    {
        // The chat is handed to a fresh agent and then to no delegate at all. The null must be set
        // before returning, because this function's hold on the agent ends here and the chat would
        // keep a delegate that may be gone.
        VSmartPtr<VTestRecordingAgent> away = newObject<VTestRecordingAgent>();
        shared->clearSelectedDialog();
        shared->setDelegate(away.get());
        shared->setDelegate(nullptr);
    }

    void make(KTChatWindowControllerDelegate* delegate, bool showOnNew = true)
    {
        // Only a raw pointer to the agent is passed, so the fixture has to keep the agent for as
        // long as the controller lives.
        controller = std::make_unique<KTChatWindowController>(delegate, agent.get(), "KantoroAgent", showOnNew);
        pushChats({ chatElement("c1", { participant("u1", nullptr, "Alice", "m1") }),
            chatElement("c2", { participant("u2") }) });
        sent();
        // Pushing the first chats may already call the delegate, so the list is emptied and a test
        // sees only what it causes itself. A null delegate makes the cast give null, and the step
        // is skipped.
        if (auto* recorder = dynamic_cast<DelegateRecorder*>(delegate))
            recorder->calls.clear();
    }

    // Two things are needed, an active application and a key window; makeOtherKey() takes both
    // away again.
    void makeKey()
    {
        NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
        controller->window()->makeKeyAndOrderFront();
    }

    // Another application's window in front.
    void makeOtherKey()
    {
        // Kept in a member, because a local pointer would give up its hold on the window as soon
        // as the function returned.
        other = NSWindow::create(NSMakeRect(0, 0, 100, 100));
        other->makeKeyAndOrderFront();
        NSApplication::sharedApplication()->resignActive();
    }

    // Looked up anew on each call, so a test compares with the chat's present object and not with
    // one from before a later push.
    VSmartPtr<KTChatDialog> dialog(const char* uid) { return shared->dialogForChatUid(str(uid)); }
    KTChatDialogView* pane() { return controller->dialogViewController()->dialogView(); }

    // The sender is u1 and the text is the same whichever chat is named. A message from somebody
    // else has to go through pushPacket() directly, as the notification test does for u2.
    void pushMessage(const char* chatUid, int64_t uid, int64_t status)
    {
        pushPacket("message", chatUid, { received(uid, "u1", "hello there", kStart, num(status)) });
    }

    VSmartPtr<KTChat> shared;
    std::unique_ptr<KTChatWindowController> controller;
    std::shared_ptr<NSWindow> other;
};

TEST_F(KTChatWindowControllerTest, TheWindowIsBuiltInCodeWithItsColumns)
{
    NSApplication::sharedApplication()->setLocalizedNameForTesting("KantoroAgent");
    make(nullptr);
    NSWindow* window = controller->window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title(), "KantoroAgent Chat");
    EXPECT_EQ(window->styleMask(), 15u);
    EXPECT_EQ(window->minSize().width, 600);
    EXPECT_EQ(window->minSize().height, 400);
    EXPECT_EQ(NSWidth(window->frame()), 800);
    EXPECT_EQ(NSWidth(controller->searchView()->frame()), 250);
    EXPECT_EQ(NSHeight(controller->titleView()->frame()), 42);
    // The pane starts one point past the 250-point search column and takes the rest of the width:
    // 800 - 251 = 549, and after the resize below 1000 - 251 = 749.
    EXPECT_EQ(NSMinX(pane()->frame()), 251);
    EXPECT_EQ(NSWidth(pane()->frame()), 549);
    EXPECT_EQ(NSHeight(pane()->frame()), 557);
    EXPECT_EQ(controller->dialogListViewController()->tableView()->numberOfRows(), 2);
    // A resize lays the columns out again.
    window->setFrame(NSMakeRect(0, 0, 1000, 700));
    EXPECT_EQ(NSWidth(pane()->frame()), 749);
    EXPECT_EQ(NSWidth(pane()->tableView()->frame()), 749);
}

TEST_F(KTChatWindowControllerTest, DockBadgeFollowsTheUnreadTotal)
{
    DelegateRecorder delegate;
    make(&delegate);
    // Counts up to 99 are shown as they are and larger ones as "99+", so 99 and 100 stand on the
    // two sides of the switch. Zero gives an empty label, not "0".
    struct Case {
        long long count;
        const char* label;
    };
    for (const Case& c :
        { Case { 0, "" }, Case { 1, "1" }, Case { 99, "99" }, Case { 100, "99+" }, Case { 250, "99+" } }) {
        // Calls the chat's callback on the controller directly, so a count of 250 needs no 250
        // messages.
        controller->chatDidUpdateUnreadCount(shared.get(), c.count);
        EXPECT_EQ(NSDockTile::applicationDockTile()->badgeLabel(), c.label) << c.count;
    }
    // The delegate hears of every count, not only of a change between read and unread: five
    // updates give one "read" and four "unread".
    EXPECT_EQ(delegate.calls, (std::vector<std::string> { "read", "unread", "unread", "unread", "unread" }));
    // A miniaturized window's tile shows the badge too.
    controller->window()->miniaturize();
    // The label comes from the last count of the loop, 250. Restoring the window empties its own
    // tile again.
    EXPECT_EQ(controller->window()->dockTile()->badgeLabel(), "99+");
    EXPECT_TRUE(controller->window()->dockTile()->showsApplicationBadge());
    controller->window()->deminiaturize();
    EXPECT_EQ(controller->window()->dockTile()->badgeLabel(), "");
    EXPECT_FALSE(controller->window()->dockTile()->showsApplicationBadge());
}

TEST_F(KTChatWindowControllerTest, AMessageWhileKeyRaisesNothing)
{
    DelegateRecorder delegate;
    make(&delegate);
    makeKey();
    pushMessage("c1", 10, 0);
    // Not even the unread callback is expected, although no dialog is selected and the message is
    // new.
    EXPECT_TRUE(delegate.calls.empty());
    EXPECT_TRUE(NSUserNotificationCenter::defaultUserNotificationCenter()->deliveredNotifications().empty());
}

TEST_F(KTChatWindowControllerTest, AMessageWhileNotKeySelectsTheDialogWithoutFocusingTheInput)
{
    DelegateRecorder delegate;
    make(&delegate);
    makeKey();
    // The user was typing in the chat before another application came in
    // front.
    controller->dialogListViewController()->selectDialog(dialog("c2").get());
    // Makes sure the input really had the keyboard; without this the later check that it has lost
    // it would prove nothing.
    ASSERT_EQ(controller->window()->firstResponder(), pane()->inputView()->textView());
    makeOtherKey();
    // Not new (status other than 0): nothing.
    pushMessage("c1", 9, 1);
    EXPECT_TRUE(delegate.calls.empty());
    pushMessage("c1", 10, 0);
    // With showing on, the controller asks its delegate for activation, once, and moves the
    // selection from c2 to c1.
    EXPECT_EQ(delegate.calls, std::vector<std::string> { "activate" });
    EXPECT_EQ(controller->dialogViewController()->dialog(), dialog("c1").get());
    // The message moved the selection, not the user. Had the input kept the keyboard, text meant
    // for c2 would now go to c1.
    EXPECT_NE(controller->window()->firstResponder(), pane()->inputView()->textView());
    // The user's click in the input gives it the keyboard.
    controller->window()->makeKeyAndOrderFront();
    pane()->inputView()->textView()->mouseDown(NSPoint { 1, 1 });
    EXPECT_EQ(controller->window()->firstResponder(), pane()->inputView()->textView());
}

TEST_F(KTChatWindowControllerTest, WithoutShowingANotificationIsPostedAndItsClickSelects)
{
    make(nullptr, false);
    makeKey();
    makeOtherKey();
    pushMessage("c1", 10, 0);
    NSUserNotificationCenter* center = NSUserNotificationCenter::defaultUserNotificationCenter();
    ASSERT_EQ(center->deliveredNotifications().size(), 1u);
    const NSUserNotification& posted = center->deliveredNotifications().front();
    EXPECT_EQ(posted.title, "KantoroAgent");
    // The subtitle gives the sender's user id, while the window title for the same chat, checked
    // at the end, is "Alice (m1)".
    EXPECT_EQ(posted.subtitle, "Message from u1");
    EXPECT_EQ(posted.informativeText, "hello there");
    EXPECT_EQ(posted.actionButtonTitle, "View Message");
    // The chat's uid serves as the identifier, and a notification with a known identifier replaces
    // the older one. Two messages in c1 and one in c2 therefore leave two notifications, not
    // three.
    EXPECT_EQ(posted.identifier, "c1");
    EXPECT_EQ(posted.userInfo.at("dialogUid"), "c1");
    EXPECT_TRUE(posted.presented);
    // A newer message of the same dialog replaces its notification.
    pushMessage("c1", 11, 0);
    EXPECT_EQ(center->deliveredNotifications().size(), 1u);
    pushPacket("message", "c2", { received(12, "u2", "hi", kStart, num(0)) });
    ASSERT_EQ(center->deliveredNotifications().size(), 2u);

    // makeKey() has already activated the application, so the count is compared with this starting
    // value and not with zero.
    int activations = NSApplication::sharedApplication()->activationCount();
    ASSERT_TRUE(center->activate(0, NSUserNotification::kContentsClicked));
    // The click on c1's notification removes the one for c2 as well.
    EXPECT_TRUE(center->deliveredNotifications().empty());
    EXPECT_EQ(NSApplication::sharedApplication()->activationCount(), activations + 1);
    EXPECT_TRUE(controller->window()->isKeyWindow());
    EXPECT_EQ(controller->dialogViewController()->dialog(), dialog("c1").get());
    EXPECT_EQ(controller->titleView()->titleField()->stringValue(), "Alice (m1)");
}

TEST_F(KTChatWindowControllerTest, TheChatBackAfterADisconnectionClearsTheSelection)
{
    make(nullptr);
    makeKey();
    controller->dialogListViewController()->selectDialog(dialog("c2").get());
    // This participant came without a name or machine, so the title falls back to the user id.
    EXPECT_EQ(controller->titleView()->titleField()->stringValue(), "u2");
    // The state is set before it is announced, so whoever reads the agent on the announcement
    // finds the new one.
    agent->setState(kKTAgentStateDisconnected, true);
    agent->fireChatStateChanged();
    EXPECT_FALSE(controller->searchView()->searchField()->isEnabled());
    EXPECT_EQ(pane()->placeholderLabel()->stringValue(), "Please login with your Kantoro account to start messaging");
    agent->setState(kKTAgentStateConnected, true);
    agent->fireChatStateChanged();
    pushChats(
        { chatElement("c1", { participant("u1", nullptr, "Alice", "m1") }), chatElement("c2", { participant("u2") }) });
    EXPECT_TRUE(controller->searchView()->searchField()->isEnabled());
    EXPECT_EQ(controller->titleView()->titleField()->stringValue(), "");
    EXPECT_EQ(controller->titleView()->subtitleField()->stringValue(), "");
    // c2 is in the list again, yet the earlier selection must not come back by itself.
    EXPECT_EQ(controller->dialogViewController()->dialog(), nullptr);
    EXPECT_EQ(pane()->placeholderLabel()->stringValue(), "Select a chat to start messaging");
}

TEST_F(KTChatWindowControllerTest, APendingMachineIsSelectedAtTheNextState)
{
    // make() is not used because it pushes the chats at once; here the machine must still be
    // unknown when its chat is asked for.
    controller = std::make_unique<KTChatWindowController>(nullptr, agent.get(), "KantoroAgent", true);
    controller->openChatForMachineUID(str("m1").get());
    ASSERT_NE(controller->pendingMachineUID(), nullptr);
    // The participant of c1 is on m1, so this push settles the waiting request and clears it.
    pushChats({ chatElement("c1", { participant("u1", nullptr, "Alice", "m1") }) });
    EXPECT_EQ(controller->pendingMachineUID(), nullptr);
    EXPECT_EQ(controller->dialogViewController()->dialog(), dialog("c1").get());
    // A user's dialog opens at once; an unknown user changes nothing.
    controller->openChatForUserID(str("nobody").get());
    EXPECT_EQ(controller->dialogViewController()->dialog(), dialog("c1").get());
}

TEST_F(KTChatWindowControllerTest, TheSearchFieldFiltersAndKeyChangesActivateTheSelectedDialog)
{
    DelegateRecorder delegate;
    make(&delegate);
    controller->window()->makeKeyAndOrderFront();
    NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
    // The capital letter still finds u2, so the filter ignores case; one of the two rows is left.
    ASSERT_TRUE(controller->searchView()->searchField()->typeText("U2"));
    EXPECT_EQ(controller->dialogListViewController()->tableView()->numberOfRows(), 1);
    controller->openChatForUserID(str("u2").get());
    EXPECT_EQ(controller->dialogViewController()->dialog(), dialog("c2").get());
    EXPECT_TRUE(dialog("c2")->isActive());
    makeOtherKey();
    // The dialog stays selected but counts as active only while the window is key, and making the
    // window key again is enough to restore it.
    EXPECT_FALSE(dialog("c2")->isActive());
    controller->window()->makeKeyAndOrderFront();
    EXPECT_TRUE(dialog("c2")->isActive());
    controller->window()->performClose();
    // Only the last call is checked, since the key changes before it may have added calls of their
    // own.
    EXPECT_EQ(delegate.calls.back(), "close");
}

} // namespace

namespace {

TEST_F(KTChatWindowControllerTest, TheFirstUnreadChatOpensAndTheShowingRuleCanChange)
{
    controller = std::make_unique<KTChatWindowController>(nullptr, agent.get(), "KantoroAgent", true);
    pushChats({ chatElement("c1", { participant("u1") }) });
    // Nothing unread: nothing opens.
    controller->openFirstUnreadChat();
    EXPECT_EQ(controller->dialogViewController()->dialog(), nullptr);
    // The 2 makes c2 the unread chat, so it is opened although c1 comes first in the list.
    pushChats({ chatElement("c1", { participant("u1") }), chatElement("c2", { participant("u2") }, 2) });
    controller->openFirstUnreadChat();
    EXPECT_EQ(controller->dialogViewController()->dialog(), dialog("c2").get());
    // Without showing, a message posts a notification instead.
    controller->setShouldShowWindowOnNewMessage(false);
    makeOtherKey();
    pushMessage("c1", 10, 0);
    EXPECT_EQ(NSUserNotificationCenter::defaultUserNotificationCenter()->deliveredNotifications().size(), 1u);
    // With showing off the selection stays on c2; with it on, the message would have moved it to
    // c1.
    EXPECT_EQ(controller->dialogViewController()->dialog(), dialog("c2").get());
}

} // namespace
