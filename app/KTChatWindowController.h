#pragma once

#include "agent/MKTChatDelegate.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSWindowController.h"

#include <string>

class VString;

// What the chat window tells the application delegate.
class KTChatWindowControllerDelegate {
public:
    virtual ~KTChatWindowControllerDelegate() = default;
    virtual void chatWindowWillClose() { }
    virtual void chatWindowDidChangeUnreadMessages(bool hasUnread) { (void)hasUnread; }
    virtual void chatWindowWantsActivation() { }
};

// The chat window of the GUI role: the dialogs with the hub's users through
// the agent's chat link. The application delegate makes it when the agent's
// session starts and keeps it for the life of the process; the controller
// keeps its delegate and the chat link without owning them. Main thread only.
class KTChatWindowController : public NSWindowController {
public:
    static constexpr const char* kNibName = "ChatWindow";

    KTChatWindowController(KTChatWindowControllerDelegate* delegate, MKTChatDelegate* chatDelegate,
        std::string alertTitle, bool shouldShowWindowOnNewMessage);
    ~KTChatWindowController() override;

    KTChatWindowControllerDelegate* delegate() const { return m_delegate; }
    MKTChatDelegate* chatDelegate() const { return m_chatDelegate; }
    const std::string& alertTitle() const { return m_alertTitle; }
    bool shouldShowWindowOnNewMessage() const { return m_shouldShowWindowOnNewMessage; }
    // Opens the dialog with the hub user of that id.
    void openChatForUserID(const VString* userID);

private:
    KTChatWindowControllerDelegate* m_delegate;
    MKTChatDelegate* m_chatDelegate;
    std::string m_alertTitle;
    bool m_shouldShowWindowOnNewMessage;
};
