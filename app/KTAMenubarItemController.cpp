/*
 * Puts the application's icon and menu into the system status bar and passes the menu's choices
 * on, mostly to the application delegate. The status item exists only while the icon is shown, so
 * the object's fields hold the lasting state. Setters store their value first and then touch the
 * live item if there is one, which makes them valid to call while the icon is hidden. Showing the
 * icon again builds a new menu, taking the icon name, the switch title and the hidden entries from
 * those fields.
 */
#include "app/KTAMenubarItemController.h"

#include "app/KTAAppDelegate.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/text/VString.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSMenu.h"
#include "host/AppKit/NSStatusBar.h"
#include "platform/mac/Updater/VUpdater.h"

namespace {

constexpr const char* kModule = "MenubarItemCtrl";

// The menu's titles, looked up in the application's strings ("[Mac] Menubar -
// menuitem").
std::string localized(const char* key)
{
    // The result is copied into the returned string before the smart pointer lets go of the text.
    // An untranslated title shows its key.
    VSmartPtr<VString> text = VString::localizedString(key);
    return text && text->UTF8String() ? text->UTF8String() : key;
}

KTAAppDelegate* applicationDelegate()
{
    // Gives null when there is no delegate or it is of another class, so the actions below test
    // the result and otherwise do nothing.
    return dynamic_cast<KTAAppDelegate*>(NSApplication::sharedApplication()->delegate());
}

}

KTAMenubarItemController::KTAMenubarItemController()
    : m_currentIconType("offline")
{
}

KTAMenubarItemController::~KTAMenubarItemController()
{
    // The menu entries target this object, so the item must leave the status bar along with it.
    if (m_menubarItem)
        NSStatusBar::systemStatusBar()->removeStatusItem(m_menubarItem);
}

std::string KTAMenubarItemController::iconImageName() const
{
    // With type "offline" this gives "StatusBarIcon_offlineTemplate", or
    // "StatusBarIcon_offline_messagesTemplate" when there are unread messages. A new type
    // therefore needs images under both names.
    return m_showUnreadMessageIcon ? "StatusBarIcon_" + m_currentIconType + "_messagesTemplate"
                                   : "StatusBarIcon_" + m_currentIconType + "Template";
}

void KTAMenubarItemController::setShowIcon(bool show)
{
    // The presence of the item is itself the shown state. Repeating a request changes nothing, so
    // a second icon is never added.
    if (show == bool(m_menubarItem))
        return;
    if (!show) {
        NSStatusBar::systemStatusBar()->removeStatusItem(m_menubarItem);
        m_menubarItem.reset();
        // These point into the menu that belonged to the released item. Nulling them makes the
        // setters skip the entries until the next show.
        m_mainSwitchItem = nullptr;
        m_checkForUpdatesItem = nullptr;
        m_leaveFeedbackItem = nullptr;
        return;
    }
    m_menubarItem = NSStatusBar::systemStatusBar()->statusItemWithLength(kItemLength);
    // Picks up any icon type or unread mark that was set while the icon was hidden.
    m_menubarItem->setImageName(iconImageName());
    m_menubarItem->setHighlightMode(true);

    auto menu = std::make_shared<NSMenu>();
    NSMenuItem* item = menu->addItemWithTitle(localized("Show Main Window"),
        NS_SELECTOR(KTAMenubarItemController, showWindowAction));
    item->setTarget(this);
    item = menu->addItemWithTitle(localized("Show Chat"), NS_SELECTOR(KTAMenubarItemController, showChatAction));
    item->setTarget(this);
    // Made without a title or an action: the title follows the stored state
    // at once, the action comes with the next setCanTurnAgentOff.
    m_mainSwitchItem = menu->addItemWithTitle(std::string(), SEL());
    m_mainSwitchItem->setTarget(this);
    // Passes the stored value back in just to write the title, so the choice of wording stays in
    // one place.
    setMainSwitchState(m_mainSwitchState);
    m_checkForUpdatesItem = menu->addItemWithTitle(localized("Check for Updates..."),
        NS_SELECTOR(KTAMenubarItemController, checkForUpdatesAction));
    m_checkForUpdatesItem->setTarget(this);
    // Applies the visibility chosen earlier, possibly before this menu existed.
    m_checkForUpdatesItem->setHidden(!m_showCheckForUpdatesItem);
    m_leaveFeedbackItem = menu->addItemWithTitle(localized("Leave Feedback..."),
        NS_SELECTOR(KTAMenubarItemController, leaveFeedbackAction));
    m_leaveFeedbackItem->setTarget(this);
    m_leaveFeedbackItem->setHidden(!m_showLeaveFeedbackItem);
    // Quit goes to the application, not to the controller.
    NSMenuItem* quit = menu->addItemWithTitle(localized("Quit"), SEL());
    quit->setApplicationAction("terminate:");
    quit->setKeyEquivalent("q");
    // The status item takes over the menu here, and with it the entries that the member pointers
    // refer to.
    m_menubarItem->setMenu(std::move(menu));
}

void KTAMenubarItemController::setIconType(const std::string& type)
{
    m_currentIconType = type;
    updateMenubarIcon();
}

void KTAMenubarItemController::setShowUnreadMessageIcon(bool show)
{
    m_showUnreadMessageIcon = show;
    updateMenubarIcon();
}

void KTAMenubarItemController::updateMenubarIcon()
{
    // With the icon hidden there is nothing to redraw; the next show works out the name from the
    // stored fields.
    if (m_menubarItem)
        m_menubarItem->setImageName(iconImageName());
}

void KTAMenubarItemController::setCanTurnAgentOff(bool canTurnOff)
{
    m_canTurnAgentOff = canTurnOff;
    updateActions();
}

void KTAMenubarItemController::updateActions()
{
    // The empty selector takes the action away, leaving the entry in the menu with nothing to
    // send.
    if (m_mainSwitchItem)
        m_mainSwitchItem->setAction(m_canTurnAgentOff ? NS_SELECTOR(KTAMenubarItemController, mainSwitchAction) : SEL());
}

void KTAMenubarItemController::setMainSwitchState(bool running)
{
    m_mainSwitchState = running;
    // The title names what a click will do, not the present state: a running agent gives "Turn
    // Agent Off".
    if (m_mainSwitchItem)
        m_mainSwitchItem->setTitle(localized(running ? "Turn Agent Off" : "Turn Agent On"));
}

void KTAMenubarItemController::setShowCheckForUpdatesItem(bool show)
{
    m_showCheckForUpdatesItem = show;
    if (m_checkForUpdatesItem)
        m_checkForUpdatesItem->setHidden(!show);
}

void KTAMenubarItemController::setShowLeaveFeedbackItem(bool show)
{
    m_showLeaveFeedbackItem = show;
    if (m_leaveFeedbackItem)
        m_leaveFeedbackItem->setHidden(!show);
}

void KTAMenubarItemController::closeMenu()
{
    logMessage(kModule, this, 3, "closing");
    // Closes the menu if it is open at the moment; the icon and its entries stay.
    if (m_menubarItem && m_menubarItem->menu())
        m_menubarItem->menu()->cancelTrackingWithoutAnimation();
}

void KTAMenubarItemController::showWindowAction(NSMenuItem*)
{
    logAction(kModule, this, "show window.");
    // Picking an entry in a status bar menu does not by itself bring the application forward, so
    // it is activated before its window is shown.
    NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
    if (KTAAppDelegate* delegate = applicationDelegate())
        delegate->showMainWindow();
}

void KTAMenubarItemController::showChatAction(NSMenuItem*)
{
    logAction(kModule, this, "show chat.");
    NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
    if (KTAAppDelegate* delegate = applicationDelegate())
        delegate->showChatWindow();
}

void KTAMenubarItemController::mainSwitchAction(NSMenuItem*)
{
    logAction(kModule, this, "main switch: %d.", m_mainSwitchState ? 1 : 0);
    // Asks for the opposite of the stored state but does not change it here. The title moves only
    // when setMainSwitchState is called with the new state.
    if (KTAAppDelegate* delegate = applicationDelegate())
        delegate->setMainSwitch(!m_mainSwitchState);
}

void KTAMenubarItemController::checkForUpdatesAction(NSMenuItem*)
{
    logAction(kModule, this, "check for updates.");
    // Goes straight to the shared updater rather than through the delegate, and does nothing if
    // there is none.
    if (VSmartPtr<VUpdater> updater = VUpdater::sharedInstance())
        updater->checkForUpdates(false);
}

void KTAMenubarItemController::leaveFeedbackAction(NSMenuItem* sender)
{
    logAction(kModule, this, "leave feedback.");
    if (KTAAppDelegate* delegate = applicationDelegate())
        delegate->leaveFeedback(sender);
}

void KTAMenubarItemController::crashDaemonAction(NSMenuItem*)
{
    logAction(kModule, this, "crash daemon.");
    if (KTAAppDelegate* delegate = applicationDelegate())
        delegate->crashDaemon();
}
