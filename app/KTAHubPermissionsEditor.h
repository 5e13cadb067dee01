#pragma once

#include "agent/MKTAgent.h"
#include "agent/MKTAgentDefaults.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSWindowController.h"

#include <string>

class KTALocationManager;
class KTAURLTextField;
class NSButton;
class NSImageView;
class NSObject;
class NSTextField;

// The sheet on which the local user allows or forbids what the hub may do
// with this Mac: system reports, remote actions, screenshots and following
// its location. OK stores the four switches in a fresh copy of the settings
// and sends it; Cancel stores nothing. The location switch acts at once on
// the location manager, whose status text, icon and need of the privacy
// settings button the sheet shows. Editing is allowed only while the agent
// is connected to the hub (state 2), and every state update puts the three
// hub switches back to the stored settings.
//
// Made by the main window's command with the agent (not owned), the location
// manager (retained) and the agent defaults (kept for the sheet's life); it
// lives until its sheet has ended. Main thread only: agent state updates are
// queued there, and the location manager's notices are moved there.
class KTAHubPermissionsEditor : public NSWindowController {
public:
    static constexpr const char* kNibName = "HubPermissionsEditor";
    static constexpr const char* kModule = "HubPermissions";
    static constexpr const char* kSecurityPreferencesPath = "/System/Library/PreferencePanes/Security.prefPane";
    static constexpr int kReturnOK = 1;
    static constexpr int kReturnCancel = 0;

    KTAHubPermissionsEditor(
        MKTAgent* agent, KTALocationManager* locationManager, const VSmartPtr<MKTAgentDefaults>& defaults);
    ~KTAHubPermissionsEditor() override;

    // The address behind "What is Kantoro Hub?".
    static std::string hubInfoURL();

    void agentDidUpdateState(MKTAgent* agent);
    void updateControlsState();
    void updateLocationStatus();

    // The controls' actions.
    void enableLocationReportingAction(NSButton* sender);
    void openSecurityPreferencesAction(NSButton* sender);
    void okAction(NSButton* sender);
    void cancelAction(NSButton* sender);

protected:
    void windowDidLoad() override;

private:
    class Relay;

    void awakeFromNib();
    void localizeThis();
    void endSheet(int returnCode);

    MKTAgent* m_agent;
    KTALocationManager* m_locationManager;
    VSmartPtr<MKTAgentDefaults> m_defaults;
    NSObject* m_relay = nullptr;

    NSButton* m_okButton = nullptr;
    NSButton* m_cancelButton = nullptr;
    NSButton* m_enableSystemReportsSwitch = nullptr;
    NSButton* m_enableSystemActionsSwitch = nullptr;
    NSButton* m_enableScreenshotSwitch = nullptr;
    NSButton* m_enableLocationReportingSwitch = nullptr;
    NSImageView* m_locationStatusIcon = nullptr;
    NSTextField* m_locationStatusLabel = nullptr;
    NSTextField* m_enableLocationReportingHint = nullptr;
    NSButton* m_openSecurityPreferencesButton = nullptr;
    KTAURLTextField* m_whatIsTextField = nullptr;
};
