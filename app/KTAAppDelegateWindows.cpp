// The application delegate's menus, windows, Dock icon, updates and
// permissions check.

#include "app/KTAAppDelegate.h"

#include "app/KTAMainWindowController.h"
#include "app/KTAMenubarItemController.h"
#include "host/AppKit/NSMenu.h"

void KTAAppDelegate::loadMainMenu() { }

void KTAAppDelegate::localizeMenu() { }

void KTAAppDelegate::checkPermissions() { }

void KTAAppDelegate::showMainWindow() { m_isMainWindowVisible = true; }

void KTAAppDelegate::showChatWindow() { }

void KTAAppDelegate::setMainSwitchState(bool running)
{
    m_mainSwitchState = running;
    if (m_menubarItemController)
        m_menubarItemController->setMainSwitchState(running);
}

void KTAAppDelegate::setShowCheckForUpdatesButtons(bool show)
{
    if (m_checkForUpdatesItem)
        m_checkForUpdatesItem->setHidden(!show);
    if (m_menubarItemController)
        m_menubarItemController->setShowCheckForUpdatesItem(show);
}

void KTAAppDelegate::mainSwitchAction(NSMenuItem*) { }

void KTAAppDelegate::updateFetched(VString*) { }

void KTAAppDelegate::chatWindowWillClose() { m_isChatWindowVisible = false; }

void KTAAppDelegate::chatWindowDidChangeUnreadMessages(bool hasUnread)
{
    if (m_menubarItemController)
        m_menubarItemController->setShowUnreadMessageIcon(hasUnread);
}

void KTAAppDelegate::chatWindowWantsActivation() { showChatWindow(); }
