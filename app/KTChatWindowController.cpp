/*
 * Runs the chat window, with the search field and dialog list on the left and the title bar and
 * messages of the selected dialog on the right. The shared chat's signals for state, unread count
 * and received texts become list refreshes, dock badges and notifications. Opening a chat goes
 * through the list: it is told to select a dialog, reports that through dialogSelected, and
 * setSelectedDialog then fills the title bar and message pane. A machine without a dialog is
 * remembered and looked up again on state changes. The constructor loads the window, so the
 * handlers use its views without a check.
 */
#include "app/KTChatWindowController.h"

#include "agent/chat/KTChat.h"
#include "agent/chat/KTChatDialog.h"
#include "app/chat/KTChatDialogView.h"
#include "app/chat/KTChatDialogViewController.h"
#include "app/chat/KTChatText.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSDockTile.h"
#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppKit/NSNib.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

constexpr const char* kModule = "ChatWindow";
constexpr int32_t kDebug = 3;

// These three sizes also stand as numbers in the format strings of setupConstraints; both places
// must change together.
constexpr double kColumnWidth = 250;
constexpr double kBarHeight = 42;
constexpr double kGap = 1;

// The window is built in code: 800 x 600 points, titled, closable,
// miniaturizable and resizable, at least 600 x 400.
const bool kChatWindowNib = NSNib::registerNib(KTChatWindowController::kNibName, [] {
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 800, 600));
    window->setStyleMask(
        NSWindow::kStyleTitled | NSWindow::kStyleClosable | NSWindow::kStyleMiniaturizable | NSWindow::kStyleResizable);
    // At this size the message pane still gets 600 - 251 = 349 points of width and 400 - 43 = 357
    // of height.
    window->setMinSize(NSSize { 600, 400 });
    return window;
});

// The localised text with its one "%@" replaced.
std::string withArgument(const char* key, const std::string& argument)
{
    // Only the first marker is replaced, and the inserted text is not searched again, so a "%@"
    // inside a name stays as it is. A translation without the marker is returned unchanged.
    std::string text = chatLocalized(key);
    size_t place = text.find("%@");
    if (place != std::string::npos)
        text.replace(place, 2, argument);
    return text;
}

}

KTChatWindowController::KTChatWindowController(KTChatWindowControllerDelegate* delegate, MKTChatDelegate* chatDelegate,
    std::string alertTitle, bool shouldShowWindowOnNewMessage)
    : NSWindowController(kNibName)
    , m_delegate(delegate)
    , m_chatDelegate(chatDelegate)
    , m_alertTitle(std::move(alertTitle))
    , m_shouldShowWindowOnNewMessage(shouldShowWindowOnNewMessage)
{
    (void)kChatWindowNib;
    // May be null; m_chat is tested before each call on it, and lookups then count as finding no
    // dialog.
    m_chat = KTChat::sharedChat();
    if (m_chat) {
        m_chat->setDelegate(m_chatDelegate.get());
        // The three listeners added here are taken off again in the destructor, because the shared
        // chat can outlive this window.
        m_chat->stateChanged.addDirectSelectorListener(
            this, V_COCOA_SELECTOR(KTChatWindowController, chatDidUpdateState));
        m_chat->unreadCountChanged.addDirectSelectorListener(
            this, V_COCOA_SELECTOR(KTChatWindowController, chatDidUpdateUnreadCount));
        m_chat->textMessageReceived.addDirectSelectorListener(
            this, V_COCOA_SELECTOR(KTChatWindowController, dialogDidReceiveTextMessage));
    }
    m_unreadCount = 0;
    // Called for its effect: it loads the window and so runs windowDidLoad, without showing
    // anything yet.
    window();
}

// Callbacks are cut before the views go, so that neither the chat, the notification center nor a
// view calls into an object that is half destroyed.
KTChatWindowController::~KTChatWindowController()
{
    logMessage(kModule, this, kDebug, "dealloc.");
    if (m_chat) {
        // The class has several bases, whose addresses can differ; the cast names the one that is
        // passed as the target.
        m_chat->stateChanged.removeTarget(static_cast<NSObject*>(this));
        m_chat->unreadCountChanged.removeTarget(static_cast<NSObject*>(this));
        m_chat->textMessageReceived.removeTarget(static_cast<NSObject*>(this));
        m_chat->setDelegate(nullptr);
    }
    NSUserNotificationCenter* center = NSUserNotificationCenter::defaultUserNotificationCenter();
    // Cleared only if it is still this object, so that a delegate set by someone else in the
    // meantime stays in place.
    if (center->delegate() == this)
        center->setDelegate(nullptr);
    if (m_searchView)
        m_searchView->searchField()->setDelegate(nullptr);
    if (m_dialogListViewController)
        m_dialogListViewController->setDelegate(nullptr);
    // The message pane leaves its dialog before the list lets the dialogs go.
    m_dialogViewController.reset();
    m_dialogListViewController.reset();
}

// Creates the four parts of the window before anything is laid out. The order matters, because a
// list refresh can already report a selection back here.
void KTChatWindowController::windowDidLoad()
{
    NSWindow* chatWindow = window();
    chatWindow->setTitle(withArgument("%@ Chat", NSApplication::sharedApplication()->localizedName()));

    m_titleView = std::make_shared<KTChatDialogTitleView>();
    m_searchView = std::make_shared<KTChatDialogListSearchView>();
    m_searchView->searchField()->setDelegate(this);

    m_dialogListViewController = std::make_unique<KTChatDialogListViewController>();
    m_dialogListViewController->setChat(m_chat.get());
    m_dialogListViewController->setDelegate(this);
    m_dialogViewController = std::make_unique<KTChatDialogViewController>();
    // Comes after the title view and message pane are created: if the refresh reports a selection,
    // setSelectedDialog uses both.
    m_dialogListViewController->updateDialogs();

    NSView* content = chatWindow->contentView();
    content->addSubview(m_titleView);
    content->addSubview(m_searchView);
    content->addSubview(m_dialogListViewController->sharedView());
    content->addSubview(m_dialogViewController->sharedView());
    // Needs the views to be in the content view already, since constraints can only join views of
    // one hierarchy.
    setupConstraints();
    NSUserNotificationCenter::defaultUserNotificationCenter()->setDelegate(this);
}

// Four formats describe a grid: the first two stack each column, a 42 point bar above its content,
// and the last two set the bars and the contents side by side. Each list holds its views in the
// order in which the format names them.
void KTChatWindowController::setupConstraints()
{
    NSView* content = window()->contentView();
    NSView* dialogListView = m_dialogListViewController->view();
    NSView* dialogView = m_dialogViewController->view();
    auto add = [content](const char* format, std::vector<NSView*> views) {
        content->addConstraints(NSLayoutConstraint::constraintsWithVisualFormat(format, std::move(views)));
    };
    add("V:|-0-[m_searchView(==42)]-1-[dialogView]-0-|", { m_searchView.get(), dialogView });
    add("V:|-0-[m_titleView(==42)]-1-[dialogListView]-0-|", { m_titleView.get(), dialogListView });
    add("H:|-0-[m_searchView(==250)]-1-[m_titleView]-0-|", { m_searchView.get(), m_titleView.get() });
    add("H:|-0-[dialogListView(==250)]-1-[dialogView]-0-|", { dialogListView, dialogView });
    // Sets the frames at once, so that the views have their places before the first resize.
    layOut();
}

// Computes the same grid as the constraints, in coordinates that start at the bottom left. For 800
// x 600 the right column starts at 251 and is 549 wide, the contents are 557 high, and the bars
// start at 558, which leaves the gap of 1 point.
void KTChatWindowController::layOut()
{
    NSRect bounds = window()->contentView()->bounds();
    double width = NSWidth(bounds);
    double height = NSHeight(bounds);
    double rightX = kColumnWidth + kGap;
    // Kept at zero or more, because a content view narrower than the left column would give a
    // negative width.
    double rightWidth = std::max(0.0, width - rightX);
    double contentHeight = std::max(0.0, height - kBarHeight - kGap);
    m_searchView->setFrame(NSMakeRect(0, height - kBarHeight, kColumnWidth, kBarHeight));
    m_titleView->setFrame(NSMakeRect(rightX, height - kBarHeight, rightWidth, kBarHeight));
    m_dialogListViewController->view()->setFrame(NSMakeRect(0, 0, kColumnWidth, contentHeight));
    m_dialogListViewController->scrollView()->setFrame(NSMakeRect(0, 0, kColumnWidth, contentHeight));
    m_dialogViewController->view()->setFrame(NSMakeRect(rightX, 0, rightWidth, contentHeight));
}

// True only if the window has the keyboard and the application is active. This decides whether a
// dialog counts as seen, and whether a message is announced.
bool KTChatWindowController::isWindowKey()
{
    NSWindow* chatWindow = window();
    return chatWindow && chatWindow->isKeyWindow() && NSApplication::sharedApplication()->isActive();
}

// Does not touch the title bar or message pane itself; they follow when the list calls
// dialogSelected.
void KTChatWindowController::selectInList(KTChatDialog* dialog) { m_dialogListViewController->selectDialog(dialog); }

// A user without a dialog is only logged, and the selection stays. Unlike a machine, the user is
// not kept for a later try.
void KTChatWindowController::openChatForUserID(const VString* userID)
{
    logMessage(kModule, this, kDebug, "opening chat for userID: %s.", chatLogUid(userID).c_str());
    VSmartPtr<KTChatDialog> dialog
        = m_chat ? m_chat->dialogForUserUid(VSmartPtr<VString>(const_cast<VString*>(userID))) : nullptr;
    if (!dialog) {
        logMessage(kModule, this, kDebug, "no dialog for userID.");
        return;
    }
    logMessage(kModule, this, kDebug, "selecting dialog: %s.", chatLogUid(dialog->chatUid().get()).c_str());
    selectInList(dialog.get());
}

void KTChatWindowController::openChatForMachineUID(const VString* machineUID)
{
    logMessage(kModule, this, kDebug, "opening chat for machineUID: %s.", chatLogUid(machineUID).c_str());
    // The smart pointer takes a non-const string, hence the cast; it also holds the string in case
    // the request has to wait.
    VSmartPtr<VString> uid(const_cast<VString*>(machineUID));
    VSmartPtr<KTChatDialog> dialog = m_chat ? m_chat->dialogForMachineUid(uid) : nullptr;
    if (!dialog) {
        logMessage(kModule, this, kDebug, "no dialog for machineUID, make pending.");
        // There is one slot, so a later request that has to wait replaces this one.
        // chatDidUpdateState looks it up again.
        m_pendingMachineUID = uid;
        return;
    }
    logMessage(kModule, this, kDebug, "selecting dialog: %s.", chatLogUid(dialog->chatUid().get()).c_str());
    selectInList(dialog.get());
}

// With nothing unread the current selection stays.
void KTChatWindowController::openFirstUnreadChat()
{
    VSmartPtr<KTChatDialog> dialog = m_chat ? m_chat->firstUnreadDialog() : nullptr;
    if (!dialog)
        return;
    logMessage(kModule, this, kDebug, "selecting dialog: %s.", chatLogUid(dialog->chatUid().get()).c_str());
    selectInList(dialog.get());
}

// Switches the controls with the login state, refreshes the list, and then retries a waiting
// machine.
void KTChatWindowController::chatDidUpdateState(KTChat* chat)
{
    NSSearchField* searchField = m_searchView->searchField();
    // A null chat does not count as logged out, so it takes the other branch.
    bool notLoggedIn = chat && chat->isNotLoggedIn();
    if (notLoggedIn) {
        logMessage(kModule, this, kDebug, "chat is not logged in, disabling controls.");
        searchField->setStringValue(std::string());
        searchField->setEnabled(false);
        m_dialogViewController->showNotLoggedInLabel();
    } else {
        // The chat has just become available again.
        if (!searchField->isEnabled())
            setSelectedDialog(nullptr);
        // The disabled field is also the record that the chat was unavailable, so it may be
        // enabled only after the test above. Otherwise the selection would not be reset on return.
        searchField->setEnabled(true);
    }
    m_dialogListViewController->updateDialogs();
    // The refresh may have cleared a selection whose dialog went with the
    // chat; the pane still tells that the chat is not available.
    if (notLoggedIn)
        m_dialogViewController->showNotLoggedInLabel();
    // Comes after the refresh, so that a dialog that has just appeared can already be in the list
    // when it is selected.
    if (m_pendingMachineUID) {
        logMessage(kModule, this, kDebug, "have pending machineUID: %s, checking.",
            chatLogUid(m_pendingMachineUID.get()).c_str());
        VSmartPtr<KTChatDialog> dialog = m_chat ? m_chat->dialogForMachineUid(m_pendingMachineUID) : nullptr;
        if (dialog) {
            logMessage(kModule, this, kDebug, "selecting dialog: %s.", chatLogUid(dialog->chatUid().get()).c_str());
            selectInList(dialog.get());
            // Forgotten only once its dialog was found; until then each state change tries again.
            m_pendingMachineUID = nullptr;
        }
    }
}

void KTChatWindowController::setSelectedDialog(KTChatDialog* dialog)
{
    if (dialog) {
        // A dialog picked while the window is in the background is shown but stays unread;
        // windowDidBecomeKey marks it when the user arrives.
        if (isWindowKey()) {
            dialog->setActive(true);
            dialog->markAsRead();
        }
        m_titleView->setTitle(dialog->title().get());
        m_titleView->setSubtitle(dialog->subtitle().get());
    } else {
        m_titleView->setTitle(VSTR(""));
        m_titleView->setSubtitle(VSTR(""));
    }
    // Reached with null as well, which takes the former dialog out of the message pane.
    m_dialogViewController->setDialog(dialog);
}

void KTChatWindowController::dialogSelected(KTChatDialog* dialog, KTChatDialogListViewController*)
{
    setSelectedDialog(dialog);
}

void KTChatWindowController::chatDidUpdateUnreadCount(KTChat*, long long count)
{
    // Kept because updateBadge runs again, without a new count, when the window is miniaturized or
    // restored.
    m_unreadCount = count;
    updateBadge();
    if (m_delegate)
        m_delegate->chatWindowDidChangeUnreadMessages(count > 0);
}

// Builds the label from the stored count: 0 or less gives an empty text, which clears the badge, 7
// gives "7", 99 gives "99", and from 100 on it is "99+".
void KTChatWindowController::updateBadge()
{
    std::string label;
    if (m_unreadCount >= 1 && m_unreadCount < 100) {
        char text[24];
        std::snprintf(text, sizeof(text), "%lld", m_unreadCount);
        label = text;
    } else if (m_unreadCount >= 100) {
        label = "99+";
    }
    NSDockTile::applicationDockTile()->setBadgeLabel(label);
    NSWindow* chatWindow = window();
    if (!chatWindow)
        return;
    // A miniaturized window has a dock tile of its own, so it carries the label too. Once the
    // window is restored, that label is cleared and only the application's tile keeps one.
    if (chatWindow->isMiniaturized()) {
        chatWindow->dockTile()->setBadgeLabel(label);
        chatWindow->dockTile()->setShowsApplicationBadge(true);
    } else {
        chatWindow->dockTile()->setBadgeLabel(std::string());
        chatWindow->dockTile()->setShowsApplicationBadge(false);
    }
}

// Announces a message only if it is new, has a text and a sender, and the window is not in use.
// Depending on the setting, that brings the window forward or posts a notification.
void KTChatWindowController::dialogDidReceiveTextMessage(KTChatDialog* dialog, VDictionary* description)
{
    // Without a description this is false and both strings below are null, so nothing is
    // announced.
    bool isNew = description && description->boolForKey(VSTR("kMessageDescriptionIsNewKey"));
    VSmartPtr<VString> text
        = description ? description->objectForKeyAsString(VSTR("kMessageDescriptionTextKey")) : nullptr;
    VSmartPtr<VString> from
        = description ? description->objectForKeyAsString(VSTR("kMessageDescriptionFromKey")) : nullptr;
    // Read once, before activate() can change the answer.
    bool key = isWindowKey();
    logMessage(kModule, this, kDebug, "didReceiveTextMessage: (isKeyWindow: %d, isNew: %d, shouldShowOnNew: %d).",
        key ? 1 : 0, isNew ? 1 : 0, m_shouldShowWindowOnNewMessage ? 1 : 0);
    if (!key && isNew && text && from) {
        if (m_shouldShowWindowOnNewMessage) {
            logMessage(kModule, this, kDebug, "activating app and focusing chat window.");
            activate();
            // The window comes forward with the dialog selected, but the
            // input takes the keyboard only when the user acts in the window:
            // keys meant for another application must not be sent.
            m_dialogViewController->setDefersInputFocus(true);
            selectInList(dialog);
            // Switched back right after the selection, so that a dialog the user picks later gets
            // the input focus as usual.
            m_dialogViewController->setDefersInputFocus(false);
            KTChatDialogView* pane = m_dialogViewController->dialogView();
            // The input may have held the focus from earlier, and deferring does not take that
            // away; clearing the first responder does.
            if (window()->firstResponder() == pane->inputView()->textView())
                window()->makeFirstResponder(nullptr);
        } else {
            NSUserNotification notification;
            notification.title = m_alertTitle;
            notification.subtitle = withArgument("Message from %@", chatUTF8(from.get()));
            notification.informativeText = chatUTF8(text.get());
            notification.hasActionButton = true;
            notification.actionButtonTitle = chatLocalized("View Message");
            // The activation handler finds the dialog through this entry. Without it, a click on
            // the notification only brings the window forward.
            if (dialog && dialog->chatUid()) {
                notification.identifier = chatUTF8(dialog->chatUid().get());
                notification.userInfo["dialogUid"] = notification.identifier;
            }
            logMessage(kModule, this, kDebug, "posting user notification.");
            NSUserNotificationCenter::defaultUserNotificationCenter()->deliverNotification(notification);
        }
    }
    // Runs for each message, announced or not, so that the list also follows those that arrive
    // while the window is in use.
    m_dialogListViewController->updateDialogs();
}

void KTChatWindowController::activate()
{
    // A delegate takes over the whole job; the application and window are brought forward here
    // only without one.
    if (m_delegate) {
        m_delegate->chatWindowWantsActivation();
        return;
    }
    NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
    window()->makeKeyAndOrderFront();
}

bool KTChatWindowController::userNotificationCenterShouldPresentNotification(
    NSUserNotificationCenter*, const NSUserNotification&)
{
    logMessage(kModule, this, kDebug, "shouldPresentNotification:");
    // Also true when the application is active but another of its windows has the keyboard, as the
    // chat is then not being read.
    return !isWindowKey();
}

void KTChatWindowController::userNotificationCenterDidActivateNotification(
    NSUserNotificationCenter* center, const NSUserNotification& notification)
{
    logMessage(kModule, this, kDebug, "didActivateNotification: (reason: %d).", int(notification.activationType));
    // The dialog's id is copied before the delivered notifications are removed, since the
    // reference passed in may belong to one of them.
    std::string dialogUid;
    auto entry = notification.userInfo.find("dialogUid");
    bool hasDialogUid = entry != notification.userInfo.end();
    if (hasDialogUid)
        dialogUid = entry->second;
    center->removeAllDeliveredNotifications();
    // Activating comes before selecting, so that the window can already be key when
    // setSelectedDialog decides whether to mark the dialog as read.
    activate();
    if (hasDialogUid) {
        VSmartPtr<KTChatDialog> dialog = m_chat ? m_chat->dialogForChatUid(chatString(dialogUid)) : nullptr;
        // If the dialog is gone by now, null is passed on to the list.
        selectInList(dialog.get());
    }
}

// The list is filtered anew on each change of the text, with no wait for Return.
void KTChatWindowController::controlTextDidChange(NSTextField* field)
{
    m_dialogListViewController->setSearchString(chatString(field->stringValue()).get());
}

void KTChatWindowController::windowDidResize(NSWindow*)
{
    // The frames are set first, because the message pane should react to its new size, not the old
    // one.
    layOut();
    m_dialogViewController->windowDidResize();
}

// Makes up for what setSelectedDialog left out while the window was not key: the selected dialog
// becomes active and is marked as read.
void KTChatWindowController::windowDidBecomeKey(NSWindow*)
{
    VSmartPtr<KTChatDialog> selected = m_chat ? m_chat->selectedDialog() : nullptr;
    if (selected) {
        selected->setActive(true);
        selected->markAsRead();
    }
}

// Only the active state ends here; what was marked as read stays so.
void KTChatWindowController::windowDidResignKey(NSWindow*)
{
    VSmartPtr<KTChatDialog> selected = m_chat ? m_chat->selectedDialog() : nullptr;
    if (selected)
        selected->setActive(false);
}

// The count is unchanged, but the label has to appear on the window's own dock tile, and go again
// when the window is restored.
void KTChatWindowController::windowDidMiniaturize(NSWindow*) { updateBadge(); }

void KTChatWindowController::windowDidDeminiaturize(NSWindow*) { updateBadge(); }

// Only passes the news on; listeners and views stay until the destructor runs, so the window can
// be shown again.
void KTChatWindowController::windowWillClose(NSWindow*)
{
    if (m_delegate)
        m_delegate->chatWindowWillClose();
}
