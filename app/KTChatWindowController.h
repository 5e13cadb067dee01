#pragma once

#include "agent/MKTChatDelegate.h"
#include "app/chat/KTChatDialogListViewController.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSTextView.h"
#include "host/AppKit/NSUserNotification.h"
#include "host/AppKit/NSWindowController.h"
#include "host/Foundation/NSObject.h"

#include <memory>
#include <string>

class KTChat;
class KTChatDialog;
class KTChatDialogListSearchView;
class KTChatDialogTitleView;
class KTChatDialogViewController;
class VDictionary;
class VString;

// What the chat window tells the application delegate.
class KTChatWindowControllerDelegate {
public:
    virtual ~KTChatWindowControllerDelegate() = default;
    virtual void chatWindowWillClose() { }
    virtual void chatWindowDidChangeUnreadMessages(bool hasUnread) { (void)hasUnread; }
    virtual void chatWindowWantsActivation() { }
};

// The chat window of the GUI role: the search field and the dialog list on
// the left, the title and the message pane of the selected dialog on the
// right. It attaches the process-wide chat model to the agent's chat link,
// follows the model's state, unread total and new messages, keeps the Dock
// badge at the unread total, and brings the window forward (or posts a user
// notification) when a message arrives while the window is not key.
//
// The application delegate makes it when the agent's session starts and
// keeps it for the life of the process; the controller keeps the delegate
// without owning it and one reference to the chat link, and leaves the
// model's signals and the link before it goes. Main thread only.
class KTChatWindowController : public NSWindowController,
                               public NSObject,
                               public NSControlTextEditingDelegate,
                               public KTChatDialogListViewControllerDelegate,
                               public NSUserNotificationCenterDelegate {
public:
    static constexpr const char* kNibName = "ChatWindow";

    KTChatWindowController(KTChatWindowControllerDelegate* delegate, MKTChatDelegate* chatDelegate,
        std::string alertTitle, bool shouldShowWindowOnNewMessage);
    ~KTChatWindowController() override;

    KTChatWindowControllerDelegate* delegate() const { return m_delegate; }
    MKTChatDelegate* chatDelegate() const { return m_chatDelegate.get(); }
    const std::string& alertTitle() const { return m_alertTitle; }
    bool shouldShowWindowOnNewMessage() const { return m_shouldShowWindowOnNewMessage; }
    void setShouldShowWindowOnNewMessage(bool show) { m_shouldShowWindowOnNewMessage = show; }

    // Opens the dialog with the hub user of that id.
    void openChatForUserID(const VString* userID);
    // Opens the dialog of that machine, or once it exists.
    void openChatForMachineUID(const VString* machineUID);
    void openFirstUnreadChat();

    void updateBadge();
    void setupConstraints();
    void setSelectedDialog(KTChatDialog* dialog);

    // The chat model's signals.
    void chatDidUpdateState(KTChat* chat);
    void chatDidUpdateUnreadCount(KTChat* chat, long long count);
    void dialogDidReceiveTextMessage(KTChatDialog* dialog, VDictionary* description);

    // KTChatDialogListViewControllerDelegate.
    void dialogSelected(KTChatDialog* dialog, KTChatDialogListViewController* list) override;
    // NSControlTextEditingDelegate: the search field.
    void controlTextDidChange(NSTextField* field) override;
    // NSWindowDelegate.
    void windowDidResize(NSWindow* window) override;
    void windowDidBecomeKey(NSWindow* window) override;
    void windowDidResignKey(NSWindow* window) override;
    void windowDidMiniaturize(NSWindow* window) override;
    void windowDidDeminiaturize(NSWindow* window) override;
    void windowWillClose(NSWindow* window) override;
    // NSUserNotificationCenterDelegate.
    bool userNotificationCenterShouldPresentNotification(
        NSUserNotificationCenter* center, const NSUserNotification& notification) override;
    void userNotificationCenterDidActivateNotification(
        NSUserNotificationCenter* center, const NSUserNotification& notification) override;

    long long unreadCount() const { return m_unreadCount; }
    const VString* pendingMachineUID() const { return m_pendingMachineUID.get(); }
    KTChatDialogTitleView* titleView() const { return m_titleView.get(); }
    KTChatDialogListSearchView* searchView() const { return m_searchView.get(); }
    KTChatDialogListViewController* dialogListViewController() const { return m_dialogListViewController.get(); }
    KTChatDialogViewController* dialogViewController() const { return m_dialogViewController.get(); }

protected:
    void windowDidLoad() override;

private:
    void activate();
    void selectInList(KTChatDialog* dialog);
    bool isWindowKey();
    void layOut();

    KTChatWindowControllerDelegate* m_delegate;
    VSmartPtr<MKTChatDelegate> m_chatDelegate;
    std::string m_alertTitle;
    VSmartPtr<KTChat> m_chat;
    std::shared_ptr<KTChatDialogTitleView> m_titleView;
    std::shared_ptr<KTChatDialogListSearchView> m_searchView;
    std::unique_ptr<KTChatDialogListViewController> m_dialogListViewController;
    std::unique_ptr<KTChatDialogViewController> m_dialogViewController;
    long long m_unreadCount = 0;
    VSmartPtr<VString> m_pendingMachineUID;
    bool m_shouldShowWindowOnNewMessage;
};
