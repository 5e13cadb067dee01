#pragma once

#include "host/Foundation/NSObject.h"

#include <memory>
#include <string>

class NSMenuItem;
class NSStatusItem;

// The agent's item in the menu bar (GUI role): its icon tells whether the Mac
// is reachable ("online" or "offline") and whether unread chat messages
// wait; its menu opens the main window or the chat, turns the agent on or
// off, checks for updates, opens the feedback page and quits. The
// application delegate makes it when the agent's session starts, keeps it
// for the life of the process and drives it through the setters; the menu's
// commands go back to the application's delegate.
//
// Every setter stores its value first, so that it may run before the item
// exists: the stored values take effect when the item is next made. The
// menu is made anew each time the item is shown. Main thread only.
class KTAMenubarItemController : public NSObject {
public:
    static constexpr double kItemLength = 30.0;

    KTAMenubarItemController();

    // Shows or removes the item.
    void setShowIcon(bool show);
    bool isIconShown() const { return bool(m_menubarItem); }
    // "online" or "offline".
    void setIconType(const std::string& type);
    const std::string& iconType() const { return m_currentIconType; }
    void setShowUnreadMessageIcon(bool show);
    bool showsUnreadMessageIcon() const { return m_showUnreadMessageIcon; }
    void updateMenubarIcon();
    void setCanTurnAgentOff(bool canTurnOff);
    bool canTurnAgentOff() const { return m_canTurnAgentOff; }
    void updateActions();
    void setMainSwitchState(bool running);
    bool mainSwitchState() const { return m_mainSwitchState; }
    void setShowCheckForUpdatesItem(bool show);
    bool showsCheckForUpdatesItem() const { return m_showCheckForUpdatesItem; }
    void setShowLeaveFeedbackItem(bool show);
    bool showsLeaveFeedbackItem() const { return m_showLeaveFeedbackItem; }
    // Closes the open menu at once.
    void closeMenu();

    // The menu's actions.
    void showWindowAction(NSMenuItem* sender);
    void showChatAction(NSMenuItem* sender);
    void mainSwitchAction(NSMenuItem* sender);
    void checkForUpdatesAction(NSMenuItem* sender);
    void leaveFeedbackAction(NSMenuItem* sender);
    void crashDaemonAction(NSMenuItem* sender);

    // The image name that the icon shows for the stored type and flag.
    std::string iconImageName() const;
    NSStatusItem* menubarItem() const { return m_menubarItem.get(); }
    NSMenuItem* mainSwitchItem() const { return m_mainSwitchItem; }

protected:
    ~KTAMenubarItemController() override;

private:
    std::shared_ptr<NSStatusItem> m_menubarItem;
    std::string m_currentIconType;
    bool m_canTurnAgentOff = false;
    bool m_showUnreadMessageIcon = false;
    bool m_mainSwitchState = false;
    bool m_showCheckForUpdatesItem = false;
    bool m_showLeaveFeedbackItem = false;
    NSMenuItem* m_mainSwitchItem = nullptr;
    NSMenuItem* m_checkForUpdatesItem = nullptr;
    NSMenuItem* m_leaveFeedbackItem = nullptr;
};
