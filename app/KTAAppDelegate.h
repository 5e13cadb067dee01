#pragma once

#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Server/KTPServerAuthCredentials.h"
#include "agent/MKTAgent.h"
#include "agent/MKTAgentDefaults.h"
#include "app/KTAAskAuthDialogController.h"
#include "app/KTChatWindowController.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSApplicationDelegate.h"
#include "host/Foundation/NSObject.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class KTAConnectionsInformer;
class KTAgentRPCClient;
class KTAMainWindowController;
class KTAMenubarItemController;
class KTAPermissionsDialog;
class KTASettingsAuthController;
class KTUserServer;
class NSMenuItem;
class NSNotification;
struct VCrashReportText;
class VString;

// The application delegate of the agent application, in both of its roles:
// the GUI role (windows, menu-bar item, chat; checks in as "task") and the
// remote-control role ("--rc": no windows; checks in as "remoteControl",
// serves the remote sessions the service proxies into it and quits 5.0 s
// after its last client has gone).
//
// At start-up it makes the two links with the service, the user server on
// the socket of its role and the agent (the RPC client on the service's
// socket), and owns them, the settings lock and every window for the life of
// the process. The agent's signals reach it directly (the agent fires them on
// the main thread); the user server's and the updater's are queued to the
// main thread. Every method runs on the main thread.
class KTAAppDelegate : public NSObject,
                       public NSApplicationDelegate,
                       public KTAAskAuthDialogDelegate,
                       public KTChatWindowControllerDelegate {
public:
    static constexpr int kLogFileMaxSize = 2097152;
    static constexpr int kLogFileCount = 5;
    static constexpr double kIdleQuitDelay = 5.0;
    static constexpr int kMainSwitchItemTag = 111;
    static constexpr int kCheckForUpdatesItemTag = 102;
    static constexpr int kLeaveFeedbackItemTag = 103;
    // The main menu's item whose submenu is the Help menu.
    static constexpr int64_t kHelpMenuIndex = 4;

    // The delegate's init: the arguments of the process's command line
    // ("--managed", "--rc"), the screen-sharing settings, the XPC event
    // stream and the workspace's power-off notification.
    KTAAppDelegate();

    // NSApplicationDelegate.
    void applicationDidFinishLaunching(NSNotification* notification) override;
    NSApplicationTerminateReply applicationShouldTerminate(NSApplication* application) override;
    void applicationWillTerminate(NSNotification* notification) override;

    // The agent's signals.
    void agentDidStartSession(MKTAgent* agent);
    void agentDidUpdateState(MKTAgent* agent);
    // The service kept the settings it has: the user is told so, once for
    // refusals that come while the telling is up.
    void agentDidRefuseSettings(MKTAgent* agent);
    void agentDidFail(MKTAgent* agent, int32_t code);

    // The user server's signals and the remote-control role's idle quit.
    void userServerDidChangeClients(KTUserServer* server);
    void idlePing();
    void askAuthServer(KTUserServer* server, KTPServer* ktp, KTPServerAuthCredentials* credentials);

    // KTAAskAuthDialogDelegate.
    void askAuthDialogControllerDidFinish(KTAAskAuthDialogController* controller) override;

    // KTChatWindowControllerDelegate.
    void chatWindowWillClose() override;
    void chatWindowDidChangeUnreadMessages(bool hasUnread) override;
    void chatWindowWantsActivation() override;

    void systemSessionWillClose(NSNotification* notification);
    void stopAll();
    bool isOnlyInstance();

    // The main menu's and the menu-bar item's commands, the windows and the
    // Dock icon that follows them, the about panel, the help and feedback
    // pages, updates and the permissions check.
    void mainWindowAction(NSMenuItem* sender);
    void chatAction(NSMenuItem* sender);
    void preferences(NSMenuItem* sender);
    void closeMainWindow();
    void updateConnectionsInformer();
    void startChatWithServer(VString* userID);
    void helpAction(NSMenuItem* sender);
    void leaveFeedback(NSMenuItem* sender);
    void checkForUpdates(NSMenuItem* sender);
    void showAboutPanel(NSMenuItem* sender);
    void crashDaemon();
    void setShowMenubarIcon(bool show);
    void setMenubarIconState(bool online);
    void setShowIconInDock(bool show);
    void setMainWindowVisible(bool visible);
    void setChatWindowVisible(bool visible);
    void setConnectionsInformerVisible(bool visible);
    void crutch_doQuickReactivate();
    void applicationDidResignActive(NSNotification* notification) override;
    bool applicationShouldHandleReopen(NSApplication* application, bool hasVisibleWindows) override;
    void showPermissionsDialog(bool openedFromSettings);
    KTAPermissionsDialog* permissionsDialog() const { return m_permsDialog.get(); }
    bool isDockIconShown() const { return m_isDockIconShown; }
    bool isChatWindowVisible() const { return m_isChatWindowVisible; }
    bool isConnectionsInformerVisible() const { return m_isConnectionsInformerVisible; }
    int32_t reactivateAction() const { return m_reactivateAction; }

    // The settings lock's two guards that every change made from the
    // application passes, the main switch, and settings import and export.
    bool checkSettingsChangeAllowed();
    bool requestAuthorization();
    void setMainSwitch(bool on);
    void importAction(NSMenuItem* sender);
    void exportAction(NSMenuItem* sender);
    static VSmartPtr<VString> importErrorMessageForError(const VString* error, int64_t badLineIndex);

    // Tests: the agent and the defaults as start-up makes them, then the
    // settings lock, the menu-bar item and the windows as the session's start
    // makes them, without showing anything.
    void attachForTesting(const VSmartPtr<MKTAgent>& agent, const VSmartPtr<MKTAgentDefaults>& defaults);

    // The application menus, windows, Dock icon, updates and permissions.
    void localizeMenu();
    void checkPermissions();
    void showMainWindow();
    void showChatWindow();
    void setMainSwitchState(bool running);
    void setShowCheckForUpdatesButtons(bool show);
    void mainSwitchAction(NSMenuItem* sender);
    void updateFetched(VString* path);

    // Appends the recent log lines to a crash report's text.
    static void appendExtraLogs(VCrashReportText* report);

    // Runs on the agent right after it is made, before it starts (tests set
    // its clock and retry pause).
    using AgentConfigurator = std::function<void(KTAgentRPCClient*)>;
    void setAgentConfiguratorForTesting(AgentConfigurator configurator) { m_agentConfigurator = std::move(configurator); }

    // What tests read back.
    bool isRemoteControl() const { return m_isRemoteControl; }
    bool isManagedLaunch() const { return m_isManagedLaunch; }
    bool isLoginSession() const { return m_isLoginSession; }
    bool isUpdaterInitialized() const { return m_isUpdaterInitialized; }
    bool isSystemSessionClosing() const { return m_isSystemSessionClosing; }
    bool mainSwitchState() const { return m_mainSwitchState; }
    MKTAgent* agent() const { return m_agent.get(); }
    KTUserServer* userServer() const { return m_userServer.get(); }
    KTAMenubarItemController* menubarItemController() const { return m_menubarItemController; }
    KTAMainWindowController* mainController() const { return m_mainController.get(); }
    KTChatWindowController* chatWindowController() const { return m_chatWindowController.get(); }
    const std::vector<std::shared_ptr<KTAAskAuthDialogController>>& askAuthDialogControllers() const
    {
        return m_askAuthDialogControllers;
    }
    NSMenuItem* mainSwitchItem() const { return m_mainSwitchItem; }
    NSMenuItem* checkForUpdatesItem() const { return m_checkForUpdatesItem; }
    bool isMainWindowVisible() const { return m_isMainWindowVisible; }

protected:
    ~KTAAppDelegate() override;

private:
    void configureUpdater();
    // Leaves the agent's, the user server's and the updater's signals.
    void leaveSignals();

    KTAMenubarItemController* m_menubarItemController = nullptr;
    std::unique_ptr<KTAMainWindowController> m_mainController;
    std::unique_ptr<KTChatWindowController> m_chatWindowController;
    std::unique_ptr<KTAPermissionsDialog> m_permsDialog;
    VSmartPtr<MKTAgent> m_agent;
    VSmartPtr<KTUserServer> m_userServer;
    VSmartPtr<KTASettingsAuthController> m_authController;
    bool m_isRemoteControl = false;
    bool m_isManagedLaunch = false;
    bool m_isLoginSession = false;
    bool m_isUpdaterInitialized = false;
    bool m_isUpdaterListening = false;
    bool m_showingSettingsRefusal = false;
    bool m_isDockIconShown = false;
    bool m_isMainWindowVisible = false;
    bool m_isChatWindowVisible = false;
    bool m_isConnectionsInformerVisible = false;
    int32_t m_reactivateAction = 0;
    std::vector<std::shared_ptr<KTAAskAuthDialogController>> m_askAuthDialogControllers;
    NSMenuItem* m_checkForUpdatesItem = nullptr;
    NSMenuItem* m_mainSwitchItem = nullptr;
    VSmartPtr<MKTAgentDefaults> m_defaults;
    bool m_isSystemSessionClosing = false;
    bool m_mainSwitchState = false;
    AgentConfigurator m_agentConfigurator;
};
