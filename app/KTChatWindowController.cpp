#include "app/KTChatWindowController.h"

KTChatWindowController::KTChatWindowController(KTChatWindowControllerDelegate* delegate,
    MKTChatDelegate* chatDelegate, std::string alertTitle, bool shouldShowWindowOnNewMessage)
    : NSWindowController(kNibName)
    , m_delegate(delegate)
    , m_chatDelegate(chatDelegate)
    , m_alertTitle(std::move(alertTitle))
    , m_shouldShowWindowOnNewMessage(shouldShowWindowOnNewMessage)
{
}

KTChatWindowController::~KTChatWindowController() = default;

void KTChatWindowController::openChatForUserID(const VString*) { }
