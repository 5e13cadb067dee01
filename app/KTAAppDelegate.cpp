/*
 * Runs the agent process from launch to termination in either of its two roles. The constructor
 * reads the role from the command line; applicationDidFinishLaunching then sets up crash reports
 * and logging, builds the user server and the agent, and starts the agent's session last, once the
 * listeners are attached. From there signals drive everything: the session start builds the GUI
 * role's controllers, and each state update copies the agent's settings and state into the user
 * server, the menus and the updater. Termination first asks the windows, then stops the user
 * server before the agent and detaches from the signals, which has to happen before the class
 * factory is released.
 */
#include "app/KTAAppDelegate.h"

#include "Engine/KTP/Modules/Clipboard/KTAgentUserPBHelper.h"
#include "agent/KTASettingsAuthController.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettingsKeys.h"
#include "agent/client/KTAgentDaemonEndpoint.h"
#include "agent/client/KTAgentRPCClient.h"
#include "agent/client/KTUserServer.h"
#include "agent/client/KTUserServerEndpoint.h"
#include "app/KTAConnectionsInformer.h"
#include "app/KTAMainWindowController.h"
#include "app/KTAMenubarItemController.h"
#include "app/KTAPermissionsDialog.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VConsole.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VFileManager.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/runtime/app/VCommandLine.h"
#include "foundation/runtime/appnap/VAutostartHelperMac.h"
#include "foundation/runtime/crash/VeImmediateCrashHandler.h"
#include "foundation/runtime/device/VDeviceInfo.h"
#include "foundation/runtime/logfile/VOutputStreamFileRotate.h"
#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/system/VLogger.h"
#include "foundation/system/VLoggerOutput.h"
#include "foundation/system/VSystemDirectories.h"
#include "foundation/text/VString.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/VHostInteraction.h"
#include "host/AppKit/NSDelayedPerform.h"
#include "host/AppKit/NSMenu.h"
#include "host/AppKit/NSRunningApplication.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/NSWorkspace.h"
#include "host/AppKit/VHostAlert.h"
#include "host/CoreFoundation/VCFBundle.h"
#include "host/Foundation/NSNotificationCenter.h"
#include "host/XPC/xpc.h"
#include "host/base/VHostSettings.h"
#include "platform/mac/ScreenSharing/VSystemSettingsMac.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"
#include "platform/mac/Updater/VUpdater.h"

#include <unistd.h>

#include <string>

#ifndef KT_AGENT_CRASH_URL
#error "KT_AGENT_CRASH_URL names the crash-report endpoint"
#endif
#ifndef KT_AGENT_DOWNLOADS_URL
#error "KT_AGENT_DOWNLOADS_URL names the downloads page of the Mac agent"
#endif

namespace {

constexpr const char* kModule = "AppDelegate";
constexpr const char* kStandardBundleID = "com.velmor.ktagentmac";
constexpr const char* kNotifydMatchingStream = "com.apple.notifyd.matching";

// The text passes through a C string, so it ends at the first NUL byte.
VSmartPtr<VString> str(const std::string& text) { return VString::stringWithUTF8String(text.c_str()); }

// A null object and a string without a UTF-8 form both become "", so callers can use the result
// without a check.
std::string utf8(const VString* text) { return text && text->UTF8String() ? text->UTF8String() : ""; }

VSmartPtr<VString> mainBundleIdentifier() { return str(VHostSettings::bundleIdentifier()); }

// The main bundle's Info.plist, read once.
VDictionary* mainBundleInfo()
{
    // The static also keeps a failed read: if the file can't be loaded, the result stays null for
    // the life of the process, and both version helpers fall back. Info.plist lies one level above
    // the Resources folder, hence the "..".
    static VSmartPtr<VObject> info = VPropertyList::propertyListWithContentsOfFile(
        str(VCFBundle::mainBundleResourcesPath() + "/../Info.plist"));
    // The pointer is borrowed from the static above; callers must not release it. A property list
    // whose root is not a dictionary gives null.
    return vCast<VDictionary>(info.get());
}

// Gives an empty string, not null, when the plist or the key is missing, so the result can go
// straight to the log and the updater.
VSmartPtr<VString> shortVersionString()
{
    VDictionary* info = mainBundleInfo();
    VSmartPtr<VString> version = info ? info->stringForKey(VSTR("CFBundleShortVersionString")) : nullptr;
    return version ? version : VSmartPtr<VString>(VSTR(""));
}

// A missing plist or key gives 0; a CFBundleVersion of "1234" gives 1234.
int32_t bundleVersion()
{
    VDictionary* info = mainBundleInfo();
    VSmartPtr<VString> version = info ? info->stringForKey(VSTR("CFBundleVersion")) : nullptr;
    return version ? version->intValue() : 0;
}

bool hasText(const VString* text) { return text && text->length() > 0; }

std::string localized(const char* key) { return utf8(VString::localizedString(key).get()); }

// Whether the window belongs to a connections informer (termination asks
// those whether they may close).
bool isConnectionsInformerWindow(NSWindow* window)
{
    // A window without a controller, or with one of another class, casts to null and counts as an
    // ordinary window.
    return dynamic_cast<KTAConnectionsInformer*>(window->windowController()) != nullptr;
}

}

KTAAppDelegate::KTAAppDelegate()
{
    // The screen-sharing settings exist from the start.
    (void)VSystemSettingsMac::sharedInstance();
    // The handler is empty: events of this stream are taken off it on the main queue, and nothing
    // here acts on them.
    xpc_set_event_stream_handler(kNotifydMatchingStream, kXPCMainQueueLabel, [](void*) { });

    if (VSmartPtr<VCommandLine> commandLine = VCommandLine::sharedInstance()) {
        if (VSmartPtr<VMutableArray> arguments = commandLine->arguments()) {
            // The flags are only ever switched on, so the order and repetition of arguments don't
            // matter: "--rc --managed" sets both. The match is exact, and other arguments are
            // ignored.
            for (int64_t index = 0; index < arguments->count(); ++index) {
                const VString* argument = vCast<VString>(arguments->rawObjectAtIndex(index));
                std::string text = utf8(argument);
                if (text == "--managed")
                    m_isManagedLaunch = true;
                else if (text == "--rc")
                    m_isRemoteControl = true;
            }
        }
    }

    // Tells a logout, restart or shutdown apart from an ordinary quit; applicationShouldTerminate
    // depends on the flag that the handler sets.
    NSWorkspace::sharedWorkspace()->notificationCenter()->addObserver(
        this, V_COCOA_SELECTOR(KTAAppDelegate, systemSessionWillClose), NSWorkspaceWillPowerOffNotification, nullptr);
}

KTAAppDelegate::~KTAAppDelegate()
{
    // The delegate lives as long as the process; whoever ends it earlier
    // (a test) gets back objects that no longer call it.
    NSWorkspace::sharedWorkspace()->notificationCenter()->removeObserver(this);
    // A pending checkPermissions or idlePing would otherwise be sent to an object that is gone.
    NSDelayedPerform::cancelPreviousPerformRequestsWithTarget(this);
    leaveSignals();
    // This member is a raw pointer that holds a reference made with new, so it has to be released
    // by hand, unlike the smart pointers beside it.
    NSObject::releaseIfNotNull(m_menubarItemController);
}

// Can run twice, from stopAll and again from the destructor, and also after a start-up that ended
// before the server and the agent were made, hence the null checks.
void KTAAppDelegate::leaveSignals()
{
    // The flag keeps a second pass from asking for the shared updater again, which matters once
    // applicationWillTerminate has released the class factory. It also avoids touching the updater
    // when configureUpdater never ran.
    if (m_isUpdaterListening) {
        if (VSmartPtr<VUpdater> updater = VUpdater::sharedInstance())
            updater->updateFetchedListeners().removeTarget(this);
        m_isUpdaterListening = false;
    }
    if (m_agent) {
        m_agent->sessionStartedSignal().removeTarget(this);
        m_agent->stateUpdatedSignal().removeTarget(this);
        m_agent->settingsRefusedSignal().removeTarget(this);
        m_agent->didFailSignal().removeTarget(this);
    }
    if (m_userServer) {
        m_userServer->authRequest.removeTarget(this);
        m_userServer->clientsChanged.removeTarget(this);
    }
}

void KTAAppDelegate::applicationDidFinishLaunching(NSNotification*)
{
    consolePrint("UI starting...\n");

    // Set up before the rest of the start-up so that a crash in any later step is already
    // reported, with the recent log lines attached.
    VeImmediateCrashHandler* crashHandler = VeImmediateCrashHandler::sharedInstance();
    crashHandler->setupCrashHandlerWithFacilityURL(KT_AGENT_CRASH_URL);
    crashHandler->setExtraLogsGenerator(&KTAAppDelegate::appendExtraLogs);

    VSmartPtr<VString> bundleID = mainBundleIdentifier();
    VSmartPtr<VSystemDirectories> directories = VSystemDirectories::systemDirectories();
    VSmartPtr<VString> logsFolder = directories ? directories->logsDirectory() : nullptr;
    // Without a logs directory the folder is the bundle identifier alone, a path relative to the
    // working directory.
    VSmartPtr<VString> logFolder = logsFolder ? logsFolder->stringByAppendingPathComponent(bundleID) : bundleID;
    (void)VFileManager::defaultManager()->createDirectoryAtPath(logFolder, true, nullptr);
    // Each role has its own file name, so a GUI process and a remote-control process of the same
    // bundle don't write to or rotate the same log.
    VSmartPtr<VOutputStreamFileRotate> file = newObject<VOutputStreamFileRotate>();
    (void)file->openFile(
        logFolder->stringByAppendingPathComponent(m_isRemoteControl ? VSTR("agentRC.log") : VSTR("agentGUI.log")),
        kLogFileMaxSize, kLogFileCount);
    VSmartPtr<VLoggerOutputStream> output = newObject<VLoggerOutputStream>(kVLogLevelDebug, file);
    output->m_date = true;
    output->m_time = true;
    output->m_threadId = true;
    output->m_module = true;
    if (VSmartPtr<VLogger> logger = VLogger::sharedLogger())
        (void)logger->addOutput(output);

    // A row of 51 asterisks separates this run from the previous one in a log file that several
    // runs share.
    logMessage(kModule, this, 2, "%s", std::string(51, '*').c_str());
    logMessage(kModule, this, 2, "agent (%s) %s (%d) starting, pid %d.", m_isRemoteControl ? "RC" : "GUI",
        utf8(shortVersionString().get()).c_str(), int(bundleVersion()), int(getpid()));
    if (m_isManagedLaunch)
        logMessage(kModule, this, 3, "managed launch.");

    VSmartPtr<VSystemSessionsManager> sessions = VSystemSessionsManager::shared();
    VSmartPtr<VSystemSession> session = sessions ? sessions->currentSession() : nullptr;
    // With no session to be found, the process is treated as if it ran at the login window: the
    // main window then stays closed at session start, and the login item is left alone.
    if (!session || session->isLoginWindow()) {
        logMessage(kModule, this, 3, "login session.");
        m_isLoginSession = true;
    } else if (VSmartPtr<VAutostartHelperMac> autostart = VAutostartHelperMac::sharedInstance()) {
        // In a user's session the application takes itself out of the login items if it finds
        // itself there, so that this entry doesn't start it at the next login.
        if (autostart->containsMainBundle()) {
            logMessage(kModule, this, 3, "removing login item.");
            (void)autostart->removeMainBundle();
        }
    }

    localizeMenu();

    // One defaults object serves both the agent and the main window controller, so the two work
    // from the same defaults.
    VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
    m_defaults = VSmartPtr<MKTAgentDefaults>(defaults.get());

    VSmartPtr<KTUserServerEndpoint> endpointProvider;
    if (m_isRemoteControl)
        endpointProvider = newObject<KTUserServerEndpointRCMac>();
    else
        endpointProvider = newObject<KTUserServerEndpointGUIMac>();
    // Without an endpoint there is no socket to serve, so start-up ends here. Only the GUI role
    // explains why, as the remote-control role has no windows.
    if (!endpointProvider->endpoint()) {
        if (!m_isRemoteControl) {
            NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
            VHostAlert alert;
            alert.messageText = localized("KantoroAgent initialization error");
            alert.informativeText = localized("KantoroAgent can't access ~/Library/Application Support/");
            alert.buttons = { localized("OK") };
            (void)VHostAlertPanel::runModal(alert);
        }
        consolePrint("terminating (endpoint).\n");
        NSApplication::sharedApplication()->terminate(nullptr);
        // Needed because terminate may come back. The server and the agent are still null at this
        // point, which is why stopAll and leaveSignals check both.
        return;
    }

    // The listeners are attached before start() so that the first client or permission request
    // isn't missed. The server also starts before the agent is built, since the agent is given
    // this server's endpoint string.
    m_userServer = newObject<KTUserServer>(endpointProvider);
    m_userServer->authRequest.addSelectorListener(this, V_COCOA_SELECTOR(KTAAppDelegate, askAuthServer));
    m_userServer->clientsChanged.addSelectorListener(
        this, V_COCOA_SELECTOR(KTAAppDelegate, userServerDidChangeClients));
    (void)m_userServer->start();

    VSmartPtr<VString> role = m_isRemoteControl ? VSTR("remoteControl") : VSTR("task");
    // The role string is how the service tells the two kinds of process apart. The client is kept
    // in m_agent through its base interface, and code that needs the RPC client itself casts it
    // back.
    VSmartPtr<KTAgentRPCClient> client = newObject<KTAgentRPCClient>(newObject<KTAgentDaemonEndpointMac>(),
        m_userServer->localEndpointString(), m_isManagedLaunch, role, m_defaults, nullptr);
    m_agent = VSmartPtr<MKTAgent>(client.get());
    if (m_agentConfigurator)
        m_agentConfigurator(client.get());

    m_agent->sessionStartedSignal().addDirectSelectorListener(
        this, V_COCOA_SELECTOR(KTAAppDelegate, agentDidStartSession));
    m_agent->stateUpdatedSignal().addDirectSelectorListener(
        this, V_COCOA_SELECTOR(KTAAppDelegate, agentDidUpdateState));
    m_agent->didFailSignal().addDirectSelectorListener(this, V_COCOA_SELECTOR(KTAAppDelegate, agentDidFail));
    // What it shows is shown on the main thread.
    m_agent->settingsRefusedSignal().addSelectorListener(
        this, V_COCOA_SELECTOR(KTAAppDelegate, agentDidRefuseSettings));

    // The server has to know its agent before the session starts, because clients may arrive as
    // soon as the service has accepted this process.
    m_userServer->setAgent(VSmartPtr<VObject>(client.get()));
    // Last on purpose: the handlers read m_agent and m_userServer, so both must be set and
    // connected before the first signal can fire.
    m_agent->startSession();
}

// Static, because the crash handler is given a plain function with no delegate to call it on. It
// adds nothing when there is no report, no logger or no remembered line.
void KTAAppDelegate::appendExtraLogs(VCrashReportText* report)
{
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    VSmartPtr<VMutableArray> lines = logger ? logger->memoryLogLines() : nullptr;
    if (!report || !lines || lines->count() == 0)
        return;
    report->append("\nLog:\n");
    for (int64_t index = 0; index < lines->count(); ++index) {
        if (const VString* line = vCast<VString>(lines->rawObjectAtIndex(index))) {
            if (const char* text = line->UTF8String())
                report->append(text);
        }
        // Written for each entry, so an entry that is not a string, or has no text, still leaves
        // an empty line.
        report->append("\n");
    }
}

void KTAAppDelegate::agentDidStartSession(MKTAgent*)
{
    // Returning here also leaves agentDidFail connected, so in the remote-control role a timeout
    // or a rejection ends the process at any time, not just before the first session.
    if (m_isRemoteControl)
        return;
    KTAgentRPCClient* client = vCast<KTAgentRPCClient>(m_agent.get());

    m_authController = KTASettingsAuthController::shared();
    if (m_authController)
        m_authController->setAgent(m_agent);

    // If the signal comes again, the earlier menu-bar controller is released first; the window
    // controllers below are replaced by assignment, which destroys the old ones.
    NSObject::releaseIfNotNull(m_menubarItemController);
    m_menubarItemController = new KTAMenubarItemController;

    // From now on an agent failure no longer ends the GUI application; the
    // main window shows it.
    m_agent->didFailSignal().removeTarget(this);

    VSmartPtr<KTAgentSettings> settings = client ? client->settings() : m_agent->settings();
    // The icon is hidden only when settings exist and the key is true; with no settings yet it is
    // shown.
    m_menubarItemController->setShowIcon(
        !(settings && settings->boolForKey(kKTAgentKey_hide_tray_icon_if_not_controlled)));

    setMainSwitchState(m_agent->isRunning());

    m_chatWindowController = std::make_unique<KTChatWindowController>(this, m_agent.get(), "KantoroAgent", true);
    if (NSWindow* window = m_chatWindowController->window())
        window->center();

    m_mainController = std::make_unique<KTAMainWindowController>(m_agent, m_defaults);
    if (NSWindow* window = m_mainController->window())
        window->center();

    // At the login window, or when started with "--managed", the controllers exist but nothing
    // comes to the front until someone asks for a window.
    if (!m_isLoginSession && !m_isManagedLaunch) {
        showMainWindow();
        NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
    }

    VSmartPtr<VAppSettings> appSettings = VAppSettings::sharedInstance();
    // A delay of 0.0 doesn't mean at once: the check runs from the run loop after this handler has
    // returned, when the windows are in place. If the application settings are unavailable, the
    // check is made.
    if (!(appSettings && appSettings->boolForKey(VSTR("doNotShowPermsDialog"))))
        NSDelayedPerform::performSelectorAfterDelay(
            this, V_COCOA_SELECTOR(KTAAppDelegate, checkPermissions), nullptr, 0.0);

    consolePrint("UI init done.\n");
    logMessage(kModule, this, 2, "UI init done.");
}

// Recomputes everything from the agent's present state rather than from what changed, so it can
// run any number of times. It may come before agentDidStartSession or in the role without windows,
// hence the null checks on the controllers and menu items.
void KTAAppDelegate::agentDidUpdateState(MKTAgent*)
{
    KTAgentState state = m_agent->connectionState();
    VSmartPtr<VArray> clients = m_agent->remoteClients();

    // The agent can be switched off only while the service is reachable and no remote client is
    // connected: with one client the answer is no, with an empty or null list it is yes.
    bool canTurnOff = state != kKTAgentStateNoService && (!clients || clients->count() == 0);
    if (m_menubarItemController)
        m_menubarItemController->setCanTurnAgentOff(canTurnOff);
    // An empty selector takes the command away from the menu item, so choosing it can't stop the
    // agent under a connected client.
    if (m_mainSwitchItem)
        m_mainSwitchItem->setAction(canTurnOff ? V_COCOA_SELECTOR(KTAAppDelegate, mainSwitchAction) : SEL {});

    setMainSwitchState(m_agent->isRunning());

    VSmartPtr<KTAgentSettings> settings = m_agent->settings();
    if (m_userServer)
        m_userServer->setSettings(settings);

    VSmartPtr<VString> help = settings ? settings->stringForKey(kKTAgentKey_help_url) : nullptr;
    VSmartPtr<VString> feedback = settings ? settings->stringForKey(kKTAgentKey_feedback_url) : nullptr;
    bool hasHelp = hasText(help.get());
    bool hasFeedback = hasText(feedback.get());

    // Waits for the first state in which the service is reachable, then runs once; the flag is set
    // inside configureUpdater.
    if (state != kKTAgentStateNoService && !m_isUpdaterInitialized)
        configureUpdater();

    if (NSMenu* mainMenu = NSApplication::sharedApplication()->mainMenu()) {
        // Item 0 is the application menu. It and the Help menu are found by position, so
        // reordering the main menu means adjusting these indices.
        NSMenuItem* applicationItem = mainMenu->itemAtIndex(0);
        if (NSMenu* applicationMenu = applicationItem ? applicationItem->submenu() : nullptr) {
            if (NSMenuItem* feedbackItem = applicationMenu->itemWithTag(kLeaveFeedbackItemTag))
                feedbackItem->setHidden(!hasFeedback);
        }
        NSMenuItem* helpItem = mainMenu->itemAtIndex(kHelpMenuIndex);
        if (NSMenu* helpMenu = helpItem ? helpItem->submenu() : nullptr) {
            if (NSMenuItem* first = helpMenu->itemAtIndex(0))
                first->setHidden(!hasHelp);
        }
    }
    if (m_menubarItemController)
        m_menubarItemController->setShowLeaveFeedbackItem(hasFeedback);

    bool autoCheck = settings && settings->boolForKey(kKTAgentKey_check_for_updates_automatically);
    bool autoUpdate = settings && settings->boolForKey(kKTAgentSettingAutoUpdate);
    VSmartPtr<VString> appcastURL = settings ? settings->appcastURL() : nullptr;
    if (VSmartPtr<VUpdater> updater = VUpdater::sharedInstance()) {
        updater->setCheckInterval(double(settings ? settings->appcastCheckInterval() : 0));
        // The updater checks by itself only if checks are wanted and automatic updating is off.
        // With both settings true the result is false, and the manual command below is hidden as
        // well.
        updater->setAutomaticallyChecks(autoCheck && !autoUpdate);
        updater->setAppcastURL(appcastURL);
    }
    // Example: automatic updating off and an appcast address set shows the commands; an empty
    // address or automatic updating hides them.
    setShowCheckForUpdatesButtons(!autoUpdate && hasText(appcastURL.get()));
}

void KTAAppDelegate::configureUpdater()
{
    VSmartPtr<VUpdater> updater = VUpdater::sharedInstance();
    // Leaves before the initialized flag is set, so the next state update tries again.
    if (!updater)
        return;
    updater->setDownloadsPageURL(VSTR(KT_AGENT_DOWNLOADS_URL));
    // The updater is given the fixed standard identifier, not the running bundle's own, so a build
    // with another identifier still presents itself under the standard one.
    updater->setApplicationInfo(str(kStandardBundleID), shortVersionString(), bundleVersion());
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
    if (VSmartPtr<VDeviceInfo> device = VDeviceInfo::sharedInstance())
        device->getOSVersion(&major, &minor, &patch);
    // Version 14.2.1 becomes "OSX_14.2.1"; without device information the zeros above give
    // "OSX_0.0.0".
    updater->setSystemInfo(
        VString::stringWithCStringFormat("OSX_%u.%u.%u", unsigned(major), unsigned(minor), unsigned(patch)));
    updater->updateFetchedListeners().addSelectorListener(this, V_COCOA_SELECTOR(KTAAppDelegate, updateFetched));
    m_isUpdaterListening = true;
    m_isUpdaterInitialized = true;
}

// Only these two codes end the process; any other code is ignored.
void KTAAppDelegate::agentDidFail(MKTAgent*, int32_t code)
{
    if (code == MKTAgent::kFailServiceTimeout) {
        logMessage(kModule, this, 3, "timeout connecting to daemon, terminating.");
        NSApplication::sharedApplication()->terminate(nullptr);
    } else if (code == MKTAgent::kFailServiceRejected) {
        logMessage(kModule, this, 3, "server rejects us, terminating.");
        NSApplication::sharedApplication()->terminate(nullptr);
    }
}

void KTAAppDelegate::userServerDidChangeClients(KTUserServer* server)
{
    consolePrint("number of clients change\n");
    if (!m_isRemoteControl)
        return;
    // Each change in the number of clients restarts the wait: if the count goes from 0 to 1 and
    // back to 0 within 5 s, the full delay is counted again from the last change. The call cancels
    // every delayed call to this object, which is harmless to checkPermissions because that one is
    // scheduled only in the GUI role.
    NSDelayedPerform::cancelPreviousPerformRequestsWithTarget(this);
    if (server && server->clientCount() == 0)
        NSDelayedPerform::performSelectorAfterDelay(
            this, V_COCOA_SELECTOR(KTAAppDelegate, idlePing), nullptr, kIdleQuitDelay);
}

void KTAAppDelegate::idlePing()
{
    consolePrint("idle ping\n");
    // The count is read again because a client may have connected after the timer was set while
    // its change signal is still waiting in the main queue.
    if (m_userServer && m_userServer->clientCount() != 0)
        return;
    consolePrint("zero clients, stopping\n");
    NSApplication::sharedApplication()->terminate(nullptr);
}

void KTAAppDelegate::askAuthServer(KTUserServer*, KTPServer* ktp, KTPServerAuthCredentials* credentials)
{
    consolePrint("ask auth\n");
    logObject(kModule, this, 3, credentials ? credentials->userInfo().get() : nullptr);
    // Shared ownership: the local reference keeps the dialog alive to the end of this method even
    // if denying it below takes it out of the list.
    auto controller = std::make_shared<KTAAskAuthDialogController>(
        this, VSmartPtr<KTPServer>(ktp), VSmartPtr<KTPServerAuthCredentials>(credentials));
    if (NSWindow* window = controller->window()) {
        window->center();
        window->makeKeyAndOrderFront();
    }
    NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
    // Added before a possible denial so that the finish callback finds the entry to remove.
    // Several requests can be open at once, each with its own dialog.
    m_askAuthDialogControllers.push_back(controller);
    // Only the person at the screen may let the party in: with no one to see
    // the dialog the request is denied, never left to a default.
    if (!VHostInteraction::personCanAnswer()) {
        VHostInteraction::refuse("the request for permission");
        controller->denyAction(nullptr);
    }
}

// Removing the entry may drop the last reference, so the controller must not be used after this
// call. An entry already cleared by stopAll matches nothing, and the list stays as it is.
void KTAAppDelegate::askAuthDialogControllerDidFinish(KTAAskAuthDialogController* controller)
{
    std::erase_if(m_askAuthDialogControllers,
        [controller](const std::shared_ptr<KTAAskAuthDialogController>& entry) { return entry.get() == controller; });
}

void KTAAppDelegate::systemSessionWillClose(NSNotification*)
{
    logMessage(kModule, this, 1, "system session closing.");
    m_isSystemSessionClosing = true;
}

NSApplicationTerminateReply KTAAppDelegate::applicationShouldTerminate(NSApplication* application)
{
    logMessage(kModule, this, 3, "applicationShouldTerminate, isSystemSessionClosing: %d.", int(m_isSystemSessionClosing));
    // While the system is logging out or shutting down, nothing is asked, so an open session can't
    // hold it up.
    if (m_isSystemSessionClosing)
        return NSTerminateNow;
    NSApplication* app = application ? application : NSApplication::sharedApplication();
    // Goes through the windows from front to back. Connections informers may veto the quit; other
    // windows are closed directly, since close() doesn't consult the delegate. A veto stops the
    // loop, so the windows behind the informer stay open.
    for (const std::shared_ptr<NSWindow>& window : app->orderedWindows()) {
        if (isConnectionsInformerWindow(window.get())) {
            logMessage(kModule, this, 3, "asking window to close: {%p}.", static_cast<void*>(window.get()));
            if (NSWindowDelegate* delegate = window->delegate()) {
                // Asked without a sender: the informer then asks only when a
                // session could be disconnected, and never just hides.
                if (!delegate->windowShouldClose(nullptr)) {
                    consolePrint("appShouldTerminate: can't close window! %s\n", window->title().c_str());
                    return NSTerminateCancel;
                }
            } else {
                logMessage(kModule, this, 1, "stale window: {%p}!", static_cast<void*>(window.get()));
            }
        }
        window->close();
    }
    return NSTerminateNow;
}

void KTAAppDelegate::applicationWillTerminate(NSNotification*)
{
    logMessage(kModule, this, 3, "applicationWillTerminate:.");
    // Must come first: it uses shared objects and detaches the signals, while releaseSharedFactory
    // below ends the class registry.
    stopAll();
    m_authController = nullptr;
    VClassFactory::releaseSharedFactory();
    consolePrint("application terminated.\n");
}

void KTAAppDelegate::stopAll()
{
    NSWorkspace::sharedWorkspace()->notificationCenter()->removeObserver(this);
    // Open permission dialogs go before the server whose requests they answer.
    m_askAuthDialogControllers.clear();
    // The socket closes before the check-out reaches the service: a viewer the
    // service hands over in between would find an agent that still looks
    // checked in and be dropped, where a closed socket tells the service to
    // wait for this agent's end and start a fresh one.
    if (m_userServer)
        m_userServer->stop();
    if (m_agent)
        m_agent->stopSession();
    if (VSmartPtr<KTAgentUserPBHelper> helper = KTAgentUserPBHelper::shared())
        helper->stopPromiseKeeping();
    // Before the class registry goes at termination: nothing stopped calls
    // back, and nothing of the registry is needed afterwards.
    leaveSignals();
}

bool KTAAppDelegate::isOnlyInstance()
{
    // The running process is itself in the list, so a count of 1 means it is alone; 2 or more
    // means that another instance with the same identifier is running.
    return NSRunningApplication::runningApplicationsWithBundleIdentifier(VHostSettings::bundleIdentifier()).size() < 2;
}
