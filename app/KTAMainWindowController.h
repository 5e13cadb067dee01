#pragma once

#include "agent/MKTAgent.h"
#include "agent/MKTAgentDefaults.h"
#include "app/KTALocationManager.h"
#include "app/KTASettingsEditor.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSFont.h"
#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppKit/NSWindowController.h"
#include "host/AppKit/VHostStyledText.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KTAAppDelegate;
class KTAConnectionsInformer;
class KTAMainWindowContentView;
class KTAgentSettings;
class NSBox;
class NSButton;
class NSObject;
class NSTextField;
class NSView;
class VArray;

// The main window of the GUI role: how the Mac can be reached (the state of
// the hub connection, the computer ID and access code, the computer name,
// the trusted users, the hub permissions, the services offered through the
// hub and on direct connections, and the Mac's addresses). Every state
// update of the agent redraws every line from the state, a fresh copy of
// the settings and the agent's lists.
//
// One controller lives for the whole process, made by the application
// delegate when the agent's session starts; it keeps one reference to the
// agent and one to the defaults, owns the connections informer, and leaves
// the agent's signals before it goes. The window and its set-up come with
// the first load of the nib "MainWindow". Main thread only: the agent fires
// its signals there.
class KTAMainWindowController : public NSWindowController, public KTASettingsEditorDelegate {
public:
    static constexpr const char* kNibName = "MainWindow";
    // A users line is measured over at most this many names; the list comes
    // from the service.
    static constexpr int64_t kMaxMeasuredNames = 64;
    // The same bound for the address line.
    static constexpr int64_t kMaxMeasuredAddresses = 64;
    static constexpr double kUsersLineMaxHeight = 35;
    static constexpr double kAddressLineMaxHeight = 18;
    static constexpr double kLabelColumnPadding = 30;
    static constexpr double kFieldsWidthInset = 242;
    static constexpr double kAccessCodeRowTopGap = 27;

    KTAMainWindowController(const VSmartPtr<MKTAgent>& agent, const VSmartPtr<MKTAgentDefaults>& defaults);
    ~KTAMainWindowController() override;

    MKTAgent* agent() const { return m_agent.get(); }
    // The settings window, and the connections informer brought up to date.
    void showPreferences();
    void updateConnectionsInformer();
    KTAConnectionsInformer* connectionsInformer() const { return m_connectionsInformer.get(); }

    // The agent's signals.
    void agentDidUpdateState(MKTAgent* agent);
    void agentDidFail(MKTAgent* agent, int32_t code);
    void agentRequestLocation(MKTAgent* agent);

    // Lines of text: joined with ", ", the first names of a list, and the
    // used size of text laid out at a width in a font.
    static VHostStyledText combinedString(const std::vector<VHostStyledText>& items);
    static VHostStyledText usersString(const std::vector<std::string>& names, size_t count);
    static NSSize stringLayoutSize(const VHostStyledText& text, double containerWidth, const NSFont& font);

    // What tests read back.
    bool didAgentReceiveSettings() const { return m_didAgentReceiveSettings; }
    double bannerImageHeight() const { return m_bannerImageHeight; }
    KTAMainWindowContentView* contentView() const;
    // The nib's constraint of that name, or one made in code
    // ("m_viewTopToACLabelSpaceConstraint" ...).
    NSLayoutConstraint* constraintNamed(const std::string& name) const;
    // The location reporting switch the permissions line greys after: the
    // location manager's, once the window has made it.
    bool isLocationEnabled() const { return m_locationManager ? m_locationManager->isEnabled() : m_isLocationEnabled; }
    KTALocationManager* locationManager() const { return m_locationManager; }

    // The window's commands: the buttons' actions, the settings window's
    // close, the window's own close, the settings lock's two guards and the
    // shake of a refused authorisation. An editor lives in its slot from
    // its command until its sheet ends; the settings window until it closes.
    void accessCodeCopyAction(NSButton* sender);
    void accessCodeEditAction(NSButton* sender);
    void computerNameEditAction(NSButton* sender);
    void usersEditAction(NSButton* sender);
    void permissionsEditAction(NSButton* sender);
    void remoteDesktopSettingsAction(NSButton* sender);
    void directConnectionsSettingsAction(NSButton* sender);
    void settingsAction(NSButton* sender);
    void helpAction(NSButton* sender);
    void editorDidClose() override;
    void windowWillClose(NSWindow* window) override;
    bool checkSettingsChangeAllowed();
    bool requestAuthorization();
    void shake();
    static NSFrameOriginAnimation shakeAnimation(const NSRect& frame);
    static constexpr double kShakeDuration = 0.5;
    static constexpr int kShakeCount = 4;
    static constexpr float kShakeFactor = 0.01f;
    // The Option key among the current modifier flags.
    static constexpr uint64_t kOptionKeyFlag = 0x80000;
    NSWindowController* computerInfoEditor() const { return m_computerInfoEditor.get(); }
    NSWindowController* usersEditor() const { return m_usersEditor.get(); }
    NSWindowController* hubPermissionsEditor() const { return m_hubPermissionsEditor.get(); }
    NSWindowController* connectionsSettingsEditor() const { return m_connectionsSettingsEditor.get(); }
    NSWindowController* directConnectionsEditor() const { return m_directConnectionsEditor.get(); }
    NSWindowController* settingsEditor() const { return m_settingsEditor.get(); }
    NSWindowController* advancedSettingsEditor() const { return m_advancedSettingsEditor.get(); }

protected:
    void windowDidLoad() override;

private:
    class Relay;

    KTAAppDelegate* appDelegate() const;
    void awakeFromNib();
    void localizeThis();
    void updateWindowTitle(const std::string* subtitle);
    void updateStatusIcon();
    void updateMachineIDAndAccessCodeStrings();
    void updateComputerNameString();
    void updateUsersString();
    void validatePermissions();
    void updatePermissionsString();
    void updateConnectionsString();
    void updateDirectConnectionsString();
    void updateIPAddressString();
    void updateCloudViews();
    void updateDirectView();
    void updateConstraints();
    void updateMenubarIcon(bool haveClients);
    void updateBanner();
    bool isAccessCodeEnabled();
    void appearanceChanged();
    void showOutdatedAlert();
    bool cloudShown() const;
    bool settingOn(const VString* key) const;
    void setFieldText(NSTextField* field, const std::string& text);

    VSmartPtr<MKTAgent> m_agent;
    VSmartPtr<MKTAgentDefaults> m_defaults;
    NSObject* m_relay = nullptr;
    KTALocationManager* m_locationManager = nullptr;
    KTAMainWindowContentView* m_contentView = nullptr;
    std::unique_ptr<KTAConnectionsInformer> m_connectionsInformer;

    // The latest state and the settings copy of the update under way.
    KTAgentState m_state = kKTAgentStateNoService;
    VSmartPtr<KTAgentSettings> m_settings;

    // Outlets of the information box and the footer.
    NSTextField* m_machineIDLabel = nullptr;
    NSTextField* m_machineIDField = nullptr;
    NSTextField* m_accessCodeLabel = nullptr;
    NSTextField* m_accessCodeField = nullptr;
    NSButton* m_accessCodeCopyButton = nullptr;
    NSButton* m_accessCodeEditButton = nullptr;
    NSTextField* m_computerNameLabel = nullptr;
    NSTextField* m_computerNameField = nullptr;
    NSButton* m_computerNameEditButton = nullptr;
    NSBox* m_usersSeparator = nullptr;
    NSTextField* m_usersLabel = nullptr;
    NSTextField* m_usersField = nullptr;
    NSButton* m_usersEditButton = nullptr;
    NSBox* m_permissionsSeparator = nullptr;
    NSTextField* m_permissionsLabel = nullptr;
    NSTextField* m_permissionsField = nullptr;
    NSButton* m_permissionsEditButton = nullptr;
    NSBox* m_cloudSeparator = nullptr;
    NSTextField* m_remoteDesktopLabel = nullptr;
    NSTextField* m_remoteDesktopField = nullptr;
    NSButton* m_remoteDesktopSettingsButton = nullptr;
    NSBox* m_directSeparator = nullptr;
    NSTextField* m_directConnectionsLabel = nullptr;
    NSTextField* m_directConnectionsField = nullptr;
    NSButton* m_directConnectionsSettingsButton = nullptr;
    NSTextField* m_ipAddressField = nullptr;
    NSTextField* m_statusLabel = nullptr;
    NSButton* m_settingsButton = nullptr;
    NSButton* m_helpButton = nullptr;

    // Constraints of the nib, and those made on first use.
    std::shared_ptr<NSLayoutConstraint> m_labelWidthConstraint;
    std::shared_ptr<NSLayoutConstraint> m_uidLabelToACLabelSpaceConstraint;
    std::shared_ptr<NSLayoutConstraint> m_computerNameButtonToSeparatorBottomSpaceConstraint;
    std::shared_ptr<NSLayoutConstraint> m_usersButtonToSeparatorTopSpaceConstraint;
    std::shared_ptr<NSLayoutConstraint> m_usersButtonToSeparatorBottomSpaceConstraint;
    std::shared_ptr<NSLayoutConstraint> m_directButtonToHelpButtonSpaceConstraint;
    std::shared_ptr<NSLayoutConstraint> m_viewTopToACLabelDefaultSpaceConstraint;
    std::shared_ptr<NSLayoutConstraint> m_fieldsWidthConstraint;
    std::shared_ptr<NSLayoutConstraint> m_viewTopToACLabelSpaceConstraint;
    std::shared_ptr<NSLayoutConstraint> m_cloudButtonToHelpButtonSpaceConstraint;
    std::shared_ptr<NSLayoutConstraint> m_editACButtonToDirectButtonSpaceConstraint;

    std::vector<NSView*> m_cloudControls;
    std::vector<NSView*> m_directControls;
    std::vector<std::shared_ptr<NSLayoutConstraint>> m_cloudConstraints;

    double m_bannerImageHeight = 0;
    bool m_didAgentReceiveSettings = false;
    bool m_isLocationEnabled = false;
    bool m_isOutdatedAlertShown = false;
    bool m_observing = false;

    // The editor slots.
    using EditorSlot = std::shared_ptr<NSWindowController>;
    void bindCommands();
    bool passSettingsLock();
    void beginEditorSheet(EditorSlot* slot, EditorSlot editor, const char* doneLine);
    EditorSlot m_computerInfoEditor;
    EditorSlot m_usersEditor;
    EditorSlot m_hubPermissionsEditor;
    EditorSlot m_connectionsSettingsEditor;
    EditorSlot m_directConnectionsEditor;
    EditorSlot m_settingsEditor;
    EditorSlot m_advancedSettingsEditor;
};
