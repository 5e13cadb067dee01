#pragma once

#include "agent/MKTAgent.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSWindowController.h"

#include <memory>
#include <string>
#include <vector>

class KTAEditorRelay;
class KTAGSEditor;
class KTAMasterPasswordEditor;
class KTASettingsEditorProxyGroup;
class NSButton;
class NSLayoutConstraint;
class NSSwitchButton;
class NSTextField;
class NSToolbar;
class NSToolbarItem;
class NSView;

// Told when the settings window has closed.
class KTASettingsEditorDelegate {
public:
    virtual ~KTASettingsEditorDelegate() = default;
    virtual void editorDidClose() = 0;
};

// The settings window ("Preferences"), opened from the main window's
// Preferences button and kept by the main window until it reports that it
// closed. Its window comes from the nib "SettingsEditor": a toolbar of three
// panes (General, Security, Network) swapped in one container view. Every
// control writes at once: it takes a fresh copy of the agent settings, sets
// its one key and sends the copy; every state update of the agent redraws
// the controls from the settings again. While the service cannot be reached
// nothing can be changed.
//
// It keeps the agent and the delegate without owning them: the main window
// owns this controller. Sheets it opens (the settings password, the
// gateway) are held until they end. Main thread only.
class KTASettingsEditor : public NSWindowController {
public:
    static constexpr const char* kNibName = "SettingsEditor";
    static constexpr const char* kModule = "Settings";
    static constexpr const char* kGeneralItemIdentifier = "General";
    enum : long { kGeneralTag = 0, kSecurityTag = 1, kNetworkTag = 2 };

    KTASettingsEditor(MKTAgent* agent, KTASettingsEditorDelegate* delegate);
    ~KTASettingsEditor() override;

    MKTAgent* agent() const { return m_agent; }
    KTASettingsEditorProxyGroup* proxyGroup() const { return m_proxyGroup.get(); }
    KTAMasterPasswordEditor* masterPasswordEditor() const { return m_masterPasswordEditor.get(); }
    KTAGSEditor* gsEditor() const { return m_gsEditor.get(); }

    void agentDidUpdateState(MKTAgent* agent);
    void updateControlsState();
    void updatePasswordControlsState();
    void loadPasswordSettings();
    void switchToPane(NSView* pane);
    NSView* currentPane() const;

    void toolbarAction(NSToolbarItem* sender);
    void menubarIconHideAction(NSButton* sender);
    void autoCheckForUpdatesAction(NSButton* sender);
    void autoInstallUpdatesAction(NSButton* sender);
    void machineIDRegenAction(NSButton* sender);
    void showSystemPermissionsAction(NSButton* sender);
    void connInformerAction(NSButton* sender);
    void settingsPasswordTypeAction(NSButton* sender);
    void changeMasterPasswordAction(NSButton* sender);
    void allowTrustedWithoutAuthAction(NSButton* sender);
    void allowAskForZIRAorFTAction(NSButton* sender);
    void lockScreenOnDisconnectAction(NSButton* sender);
    void setForceSingleSessionAction(NSButton* sender);
    void setAllowAdminToConnectToAnySession(NSButton* sender);
    void setAllowSessionCreation(NSButton* sender);
    void enableCloudConnectionsAction(NSButton* sender);
    void enableDirectConnectionsAction(NSButton* sender);
    void gsSetAction(NSButton* sender);

    void windowWillClose(NSWindow* window) override;

protected:
    void windowDidLoad() override;

private:
    struct SwitchRow;

    void awakeFromNib();
    void localizeThis();
    void bindActions();
    // The one-key pattern of the switches.
    void writeSwitch(NSButton* sender, const VSmartPtr<VString>& key, const char* actionText);
    // Asks the settings lock before the lock type changes; within the open
    // period of an earlier authorisation it passes without asking.
    bool authorizeLockChange();
    void beginPasswordSheet(bool reloadOnCancel);

    MKTAgent* m_agent;
    KTASettingsEditorDelegate* m_delegate;
    KTAEditorRelay* m_relay = nullptr;

    NSToolbar* m_toolbar = nullptr;
    NSView* m_containerView = nullptr;
    NSView* m_generalPane = nullptr;
    NSView* m_securityPane = nullptr;
    NSView* m_networkPane = nullptr;
    // Every pane, also while the container does not show it.
    std::vector<std::shared_ptr<NSView>> m_panes;
    std::shared_ptr<NSLayoutConstraint> m_generalPaneLabelsWidth;
    std::shared_ptr<NSLayoutConstraint> m_networkPaneLabelsWidth;

    NSTextField* m_menubarIconLabel = nullptr;
    NSSwitchButton* m_menubarIconSwitch = nullptr;
    NSTextField* m_updatesLabel = nullptr;
    NSSwitchButton* m_autoCheckForUpdatesSwitch = nullptr;
    NSSwitchButton* m_autoUpdateSwitch = nullptr;
    NSTextField* m_computerIDLabel = nullptr;
    NSButton* m_machineIDRegenButton = nullptr;
    NSTextField* m_systemPermissionsLabel = nullptr;
    NSButton* m_systemPermissionsButton = nullptr;
    NSTextField* m_connInformerLabel = nullptr;
    NSSwitchButton* m_connInformerSwitch = nullptr;

    NSTextField* m_settingsPasswordTypeLabel = nullptr;
    NSButton* m_settingsPasswordNoneButton = nullptr;
    NSButton* m_settingsPasswordAdminButton = nullptr;
    NSButton* m_settingsPasswordMasterPwdButton = nullptr;
    NSButton* m_changeMasterPasswordButton = nullptr;
    NSTextField* m_ziraLabel = nullptr;
    NSSwitchButton* m_allowTrustedWithoutAuthSwitch = nullptr;
    NSSwitchButton* m_allowNontrustedToAskPermissionSwitch = nullptr;
    NSSwitchButton* m_lockScreenOnDisconnectSwitch = nullptr;
    NSSwitchButton* m_forceSingleSessionSwitch = nullptr;
    NSSwitchButton* m_allowAdminToConnectToAnySessionSwitch = nullptr;
    NSSwitchButton* m_allowSessionCreationSwitch = nullptr;
    NSTextField* m_securityComment = nullptr;

    NSTextField* m_connectionsLabel = nullptr;
    NSSwitchButton* m_enableCloudConnectionsSwitch = nullptr;
    NSSwitchButton* m_enableDirectConnectionsSwitch = nullptr;
    NSTextField* m_gsLabel = nullptr;
    NSTextField* m_gsCurrentLabel = nullptr;
    NSButton* m_gsSetButton = nullptr;
    NSTextField* m_proxyCheckStatusLabel = nullptr;
    VSmartPtr<KTASettingsEditorProxyGroup> m_proxyGroup;

    VSmartPtr<KTAMasterPasswordEditor> m_masterPasswordEditor;
    // Held while its sheet is up.
    std::unique_ptr<KTAGSEditor> m_gsEditor;
};
