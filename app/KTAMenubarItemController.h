#pragma once

#include "host/Foundation/NSObject.h"

// The agent's item in the menu bar (GUI role): its icon, its menu with the
// main switch, the update and feedback items. The application delegate makes
// it when the agent's session starts and keeps it for the life of the
// process; what the item shows follows the delegate's calls. Main thread
// only.
class KTAMenubarItemController : public NSObject {
public:
    KTAMenubarItemController() = default;

    // Shows or removes the item.
    void setShowIcon(bool show);
    bool isIconShown() const { return m_showIcon; }
    void setCanTurnAgentOff(bool canTurnOff);
    bool canTurnAgentOff() const { return m_canTurnAgentOff; }
    void setMainSwitchState(bool running);
    bool mainSwitchState() const { return m_mainSwitchState; }
    void setShowCheckForUpdatesItem(bool show);
    bool showsCheckForUpdatesItem() const { return m_showCheckForUpdatesItem; }
    void setShowLeaveFeedbackItem(bool show);
    bool showsLeaveFeedbackItem() const { return m_showLeaveFeedbackItem; }
    void setShowUnreadMessageIcon(bool show);
    bool showsUnreadMessageIcon() const { return m_showUnreadMessageIcon; }

protected:
    ~KTAMenubarItemController() override = default;

private:
    bool m_showIcon = false;
    bool m_canTurnAgentOff = false;
    bool m_mainSwitchState = false;
    bool m_showCheckForUpdatesItem = false;
    bool m_showLeaveFeedbackItem = false;
    bool m_showUnreadMessageIcon = false;
};
