#pragma once

#include "agent/MKTAgent.h"
#include "agent/MKTAgentDefaults.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSWindowController.h"

// The main window of the GUI role: how the Mac can be reached. One
// controller lives for the whole process, made by the application delegate
// when the agent's session starts; it keeps one reference to the agent and
// one to the defaults. Main thread only.
class KTAMainWindowController : public NSWindowController {
public:
    static constexpr const char* kNibName = "MainWindow";

    KTAMainWindowController(const VSmartPtr<MKTAgent>& agent, const VSmartPtr<MKTAgentDefaults>& defaults);
    ~KTAMainWindowController() override;

    MKTAgent* agent() const { return m_agent.get(); }
    // The settings window, and the connections informer brought up to date.
    void showPreferences();
    void updateConnectionsInformer();

private:
    VSmartPtr<MKTAgent> m_agent;
    VSmartPtr<MKTAgentDefaults> m_defaults;
};
