#include "app/KTAMenubarItemController.h"

void KTAMenubarItemController::setShowIcon(bool show) { m_showIcon = show; }

void KTAMenubarItemController::setCanTurnAgentOff(bool canTurnOff) { m_canTurnAgentOff = canTurnOff; }

void KTAMenubarItemController::setMainSwitchState(bool running) { m_mainSwitchState = running; }

void KTAMenubarItemController::setShowCheckForUpdatesItem(bool show) { m_showCheckForUpdatesItem = show; }

void KTAMenubarItemController::setShowLeaveFeedbackItem(bool show) { m_showLeaveFeedbackItem = show; }

void KTAMenubarItemController::setShowUnreadMessageIcon(bool show) { m_showUnreadMessageIcon = show; }
