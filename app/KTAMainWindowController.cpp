#include "app/KTAMainWindowController.h"

#include "foundation/base/VLogMessage.h"

namespace {
constexpr const char* kModule = "MainWndCtrl";
}

KTAMainWindowController::KTAMainWindowController(
    const VSmartPtr<MKTAgent>& agent, const VSmartPtr<MKTAgentDefaults>& defaults)
    : NSWindowController(kNibName)
    , m_agent(agent)
    , m_defaults(defaults)
{
    logMessage(kModule, nullptr, 3, "init.");
}

KTAMainWindowController::~KTAMainWindowController() = default;

void KTAMainWindowController::showPreferences() { }

void KTAMainWindowController::updateConnectionsInformer() { }
