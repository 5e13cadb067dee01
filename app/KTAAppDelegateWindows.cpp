// The application delegate's menus, windows, Dock icon, updates and
// permissions check.

#include "app/KTAAppDelegate.h"

#include "app/KTAMainWindowController.h"
#include "app/KTAMenubarItemController.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSMenu.h"

void KTAAppDelegate::localizeMenu()
{
    NSMenu* mainMenu = NSApplication::sharedApplication()->mainMenu();
    NSMenuItem* applicationItem = mainMenu ? mainMenu->itemAtIndex(0) : nullptr;
    NSMenu* applicationMenu = applicationItem ? applicationItem->submenu() : nullptr;
    if (!applicationMenu)
        return;
    m_checkForUpdatesItem = applicationMenu->itemWithTag(kCheckForUpdatesItemTag);
    m_mainSwitchItem = applicationMenu->itemWithTag(kMainSwitchItemTag);
    if (m_mainSwitchItem)
        m_mainSwitchItem->setTarget(this);
}

void KTAAppDelegate::checkPermissions() { }

void KTAAppDelegate::showMainWindow() { m_isMainWindowVisible = true; }

void KTAAppDelegate::showChatWindow() { }

void KTAAppDelegate::setMainSwitchState(bool running)
{
    m_mainSwitchState = running;
    if (m_menubarItemController)
        m_menubarItemController->setMainSwitchState(running);
    if (m_mainSwitchItem)
        m_mainSwitchItem->setTitle(running ? "Turn Agent Off" : "Turn Agent On");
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
