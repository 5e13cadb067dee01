// The application delegate's menus, windows, Dock icon, about panel, help and
// feedback pages, updates and permissions check.

#include "app/KTAAppDelegate.h"

#include "agent/KTASettingsAuthController.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "app/KTAMainWindowController.h"
#include "app/KTAMenubarItemController.h"
#include "app/KTAPermissionsDialog.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSMenu.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostWorkspace.h"
#include "host/CoreFoundation/VCFBundle.h"
#include "platform/mac/Sessions/VSystemSession.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"
#include "platform/mac/Updater/VUpdater.h"

#include <string>

namespace {

constexpr const char* kModule = "AppDelegate";

// Turns a null string, or one without a UTF-8 form, into empty text, so callers can join or log
// the result without a test.
std::string utf8Of(const VString* text)
{
    return text && text->UTF8String() ? text->UTF8String() : std::string();
}

std::string localizedText(const char* key)
{
    VSmartPtr<VString> text = VString::localizedString(key);
    return text ? utf8Of(text.get()) : key;
}

// A title whose "%@" is the running application's name, formatted in after
// the look-up.
std::string localizedWithName(const char* key)
{
    std::string text = localizedText(key);
    std::string name = NSApplication::sharedApplication()->localizedName();
    // The search goes on behind the inserted name, so a name that itself contains "%@" cannot make
    // the loop endless. With "About %@" and the name "Abc", the mark at 6 is replaced and the next
    // search starts at 9, the end of the text.
    for (size_t at = text.find("%@"); at != std::string::npos; at = text.find("%@", at + name.size()))
        text.replace(at, 2, name);
    return text;
}

// Answers null when the main menu, the item at this position or its submenu is missing, so callers
// have to test the result.
NSMenu* submenuAt(int64_t position)
{
    NSMenu* mainMenu = NSApplication::sharedApplication()->mainMenu();
    NSMenuItem* holder = mainMenu ? mainMenu->itemAtIndex(position) : nullptr;
    return holder ? holder->submenu() : nullptr;
}

VSmartPtr<VString> bundleVersionText()
{
    // Info.plist lies one level above the resources directory of the bundle, hence the step up in
    // the path. If the file gives no dictionary, or the dictionary has no version, the answer is
    // empty text rather than null.
    VSmartPtr<VObject> info = VPropertyList::propertyListWithContentsOfFile(
        VString::stringWithUTF8String((VCFBundle::mainBundleResourcesPath() + "/../Info.plist").c_str()));
    VDictionary* dictionary = vCast<VDictionary>(info.get());
    VSmartPtr<VString> version = dictionary ? dictionary->stringForKey(VSTR("CFBundleVersion")) : nullptr;
    return version ? version : VSmartPtr<VString>(VSTR(""));
}

// Pages come from the hub or from an imported settings file: only web pages
// open, never another scheme's handler.
bool isWebPage(const VURL* url)
{
    VSmartPtr<VString> scheme = url ? url->scheme() : nullptr;
    if (!scheme)
        return false;
    std::string text = utf8Of(scheme.get());
    // Schemes are compared without regard to case, so "HTTPS" passes too. The cast to unsigned
    // char is needed because tolower is undefined for negative values other than EOF.
    for (char& c : text)
        c = char(tolower(static_cast<unsigned char>(c)));
    // A host is required as well, so a text that has only the scheme is turned down.
    return (text == "http" || text == "https") && url->host() && url->host()->length() > 0;
}

}

void KTAAppDelegate::localizeMenu()
{
    // One menu item: the position of its menu in the menu bar, its tag there, the key of its
    // title, whether "%@" in the title is filled with the application's name, and the action to
    // set. An empty SEL leaves the item's action and target alone.
    struct Row {
        int64_t position;
        int tag;
        const char* title;
        bool withName;
        SEL action;
    };
    // Items are found by tag and not by index, so they can be moved within a menu without a change
    // here. The position and the tag have to agree with the main menu; a row that finds no item is
    // skipped without a log line.
    const Row rows[] = {
        { 0, 101, "About %@", true, NS_SELECTOR(KTAAppDelegate, showAboutPanel) },
        { 0, 102, "Check for Updates...", false, NS_SELECTOR(KTAAppDelegate, checkForUpdates) },
        { 0, 103, "Leave Feedback...", false, NS_SELECTOR(KTAAppDelegate, leaveFeedback) },
        { 0, 110, "Preferences...", false, NS_SELECTOR(KTAAppDelegate, preferences) },
        { 0, 104, "Services", false, SEL() },
        { 0, 105, "Hide %@", true, SEL() },
        { 0, 106, "Hide Others", false, SEL() },
        { 0, 107, "Show All", false, SEL() },
        { 0, 108, "Quit %@", true, SEL() },
        { 1, 201, "Close Window", false, SEL() },
        { 1, 202, "Import Settings...", false, NS_SELECTOR(KTAAppDelegate, importAction) },
        { 1, 203, "Export Settings...", false, NS_SELECTOR(KTAAppDelegate, exportAction) },
        { 2, 301, "Cut", false, SEL() },
        { 2, 302, "Copy", false, SEL() },
        { 2, 303, "Paste", false, SEL() },
        { 2, 304, "Delete", false, SEL() },
        { 2, 305, "Select All", false, SEL() },
        { 3, 501, "Main Window", false, NS_SELECTOR(KTAAppDelegate, mainWindowAction) },
        { 3, 502, "Chat", false, NS_SELECTOR(KTAAppDelegate, chatAction) },
        { 4, 401, "%@ Help", true, NS_SELECTOR(KTAAppDelegate, helpAction) },
    };
    for (const Row& row : rows) {
        NSMenu* menu = submenuAt(row.position);
        NSMenuItem* item = menu ? menu->itemWithTag(row.tag) : nullptr;
        if (!item)
            continue;
        item->setTitle(row.withName ? localizedWithName(row.title) : localizedText(row.title));
        // The other items keep the application's standard commands.
        if (row.action) {
            item->setAction(row.action);
            item->setTarget(this);
        }
    }
    // The titles belong to positions 1 to 4, so position 1 reads entry 0, "File". Position 0, the
    // application's own menu, is left out and keeps its title.
    static const char* const kMenuTitles[] = { "File", "Edit", "Window", "Help" };
    NSMenu* mainMenu = NSApplication::sharedApplication()->mainMenu();
    for (int64_t position = 1; position <= 4; ++position) {
        NSMenuItem* holder = mainMenu ? mainMenu->itemAtIndex(position) : nullptr;
        if (!holder)
            continue;
        std::string title = localizedText(kMenuTitles[position - 1]);
        // The title is held both by the item in the menu bar and by the menu that opens from it,
        // so both are set to keep them the same.
        holder->setTitle(title);
        if (holder->submenu())
            holder->submenu()->setTitle(title);
    }
    // These two items are kept because their look changes later, in setShowCheckForUpdatesButtons
    // and setMainSwitchState. Until this has run the pointers have no item to give, and those
    // methods then skip the main menu.
    NSMenu* applicationMenu = submenuAt(0);
    m_checkForUpdatesItem = applicationMenu ? applicationMenu->itemWithTag(kCheckForUpdatesItemTag) : nullptr;
    m_mainSwitchItem = applicationMenu ? applicationMenu->itemWithTag(kMainSwitchItemTag) : nullptr;
    // Its action comes with the first state: only while the agent can be
    // turned off.
    if (m_mainSwitchItem)
        m_mainSwitchItem->setTarget(this);
}

void KTAAppDelegate::mainWindowAction(NSMenuItem*)
{
    logAction(kModule, this, "main window.");
    showMainWindow();
}

void KTAAppDelegate::chatAction(NSMenuItem*)
{
    logAction(kModule, this, "chat.");
    showChatWindow();
}

void KTAAppDelegate::preferences(NSMenuItem*)
{
    logAction(kModule, this, "preferences.");
    if (m_mainController)
        m_mainController->showPreferences();
}

void KTAAppDelegate::showMainWindow()
{
    setMainWindowVisible(true);
}

void KTAAppDelegate::showChatWindow()
{
    setChatWindowVisible(true);
}

// Asks the window to close as its close button would, instead of closing it outright.
// m_isMainWindowVisible is not changed here.
void KTAAppDelegate::closeMainWindow()
{
    if (NSWindow* window = m_mainController ? m_mainController->window() : nullptr)
        window->performClose();
}

void KTAAppDelegate::updateConnectionsInformer()
{
    if (m_mainController)
        m_mainController->updateConnectionsInformer();
}

void KTAAppDelegate::startChatWithServer(VString* userID)
{
    if (!m_chatWindowController)
        return;
    m_chatWindowController->openChatForUserID(userID);
    if (NSWindow* window = m_chatWindowController->window())
        window->makeKeyAndOrderFront();
}

namespace {

// Opens the web page of a settings key ("help_url", "feedback_url"); an
// absent setting does nothing.
void openPageOfSetting(MKTAgent* agent, const void* owner, const VSmartPtr<VString>& key)
{
    // Settings are fetched anew at each click, so a page address that has changed in the meantime
    // is used at once.
    VSmartPtr<KTAgentSettings> settings = agent ? agent->settings() : nullptr;
    VSmartPtr<VString> page = settings ? settings->stringForKey(key) : nullptr;
    if (!page)
        return;
    VSmartPtr<VURL> url = VURL::URLWithString(page);
    if (!isWebPage(url.get())) {
        // The log names the settings key and not the address found under it.
        logMessage(kModule, owner, 1, "not opening %s: not a web page.", utf8Of(key.get()).c_str());
        return;
    }
    if (!VHostWorkspace::openURL(utf8Of(page.get())))
        logMessage(kModule, owner, 1, "can't open %s.", utf8Of(key.get()).c_str());
}

}

void KTAAppDelegate::helpAction(NSMenuItem*)
{
    logAction(kModule, this, "help.");
    openPageOfSetting(m_agent.get(), this, kKTAgentKey_help_url);
}

void KTAAppDelegate::leaveFeedback(NSMenuItem*)
{
    logAction(kModule, this, "leave feedback.");
    openPageOfSetting(m_agent.get(), this, kKTAgentKey_feedback_url);
}

void KTAAppDelegate::checkForUpdates(NSMenuItem*)
{
    logAction(kModule, this, "check for updates.");
    if (VSmartPtr<VUpdater> updater = VUpdater::sharedInstance())
        updater->checkForUpdates(false);
}

void KTAAppDelegate::showAboutPanel(NSMenuItem*)
{
    NSApplication* application = NSApplication::sharedApplication();
    application->activateIgnoringOtherApps(true);
    VSmartPtr<VString> service = m_agent ? m_agent->productVersion() : nullptr;
    // Puts the application's version first and the service's second, as in "1.2; 3.4". With no
    // agent, or no version from it, the second part is "--", as in "1.2; --".
    std::string version = utf8Of(bundleVersionText().get()) + "; " + (service ? utf8Of(service.get()) : "--");
    application->orderFrontStandardAboutPanel({ { "Version", version } });
}

void KTAAppDelegate::crashDaemon()
{
    if (m_agent)
        m_agent->crashDaemon();
}

// Without a menu bar controller the call is dropped and the wish is not remembered, so it has to
// be made again once the controller exists.
void KTAAppDelegate::setShowMenubarIcon(bool show)
{
    if (m_menubarItemController)
        m_menubarItemController->setShowIcon(show);
}

void KTAAppDelegate::setMenubarIconState(bool online)
{
    if (m_menubarItemController)
        m_menubarItemController->setIconType(online ? "online" : "offline");
}

// The command appears both in the application menu and in the menu bar item's menu; both are
// changed here so that they do not differ.
void KTAAppDelegate::setShowCheckForUpdatesButtons(bool show)
{
    if (m_checkForUpdatesItem)
        m_checkForUpdatesItem->setHidden(!show);
    if (m_menubarItemController)
        m_menubarItemController->setShowCheckForUpdatesItem(show);
}

// Regular applications have a Dock icon and accessory ones do not, so the icon is switched through
// the activation policy. m_isDockIconShown has to follow each such change: the three methods below
// compare against it to decide whether anything is to be done.
void KTAAppDelegate::setShowIconInDock(bool show)
{
    logMessage(kModule, this, 3, show ? "showing Dock icon." : "hiding Dock icon.");
    NSApplication::sharedApplication()->setActivationPolicy(
        show ? NSApplication::kActivationPolicyRegular : NSApplication::kActivationPolicyAccessory);
    m_isDockIconShown = show;
}

// The Dock icon is shared by the main window, the chat window and the connections informer, and
// stays as long as one of them is visible. Showing the main window with the icon already there
// just brings it forward; otherwise the icon comes first and the window follows through
// applicationDidResignActive.
void KTAAppDelegate::setMainWindowVisible(bool visible)
{
    m_isMainWindowVisible = visible;
    if (visible) {
        if (m_isDockIconShown) {
            NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
            if (NSWindow* window = m_mainController ? m_mainController->window() : nullptr)
                window->makeKeyAndOrderFront();
            return;
        }
        // 1 stands for the main window and 2 for the chat window; 0 means nothing is waiting. It
        // has to be set before the Dock is activated, because applicationDidResignActive reads it
        // and returns at once on 0.
        m_reactivateAction = 1;
        setShowIconInDock(true);
        crutch_doQuickReactivate();
        return;
    }
    // With the chat window still visible, needed is true and the icon stays. With chat and
    // informer both gone it is false, and a shown icon is taken away.
    bool needed = m_isChatWindowVisible || m_isConnectionsInformerVisible;
    if (needed != m_isDockIconShown)
        setShowIconInDock(needed);
}

// Works as setMainWindowVisible does, for the chat window. chatWindowWillClose calls it with
// false, so closing the chat can also take the Dock icon away.
void KTAAppDelegate::setChatWindowVisible(bool visible)
{
    m_isChatWindowVisible = visible;
    bool needed = visible || m_isMainWindowVisible || m_isConnectionsInformerVisible;
    if (visible) {
        // When visible is true needed is true as well, so this asks whether the icon is already
        // shown.
        if (needed == m_isDockIconShown) {
            NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
            if (NSWindow* window = m_chatWindowController ? m_chatWindowController->window() : nullptr)
                window->makeKeyAndOrderFront();
            return;
        }
        m_reactivateAction = 2;
        setShowIconInDock(needed);
        crutch_doQuickReactivate();
        return;
    }
    if (needed != m_isDockIconShown)
        setShowIconInDock(needed);
}

void KTAAppDelegate::setConnectionsInformerVisible(bool visible)
{
    // In the login window's session the informer never keeps a Dock icon.
    VSmartPtr<VSystemSessionsManager> sessions = VSystemSessionsManager::shared();
    VSmartPtr<VSystemSession> session = sessions ? sessions->currentSession() : nullptr;
    // An unknown session is treated like the login window's. The value is overruled before the
    // comparison below, so an informer that was visible is still taken down properly.
    if (!session || session->isLoginWindow())
        visible = false;
    // A repeated value ends here. The two window methods have no such test, because a repeated
    // call there has to bring the window forward again.
    if (visible == m_isConnectionsInformerVisible)
        return;
    m_isConnectionsInformerVisible = visible;
    bool needed = m_isMainWindowVisible || visible || m_isChatWindowVisible;
    if (visible) {
        if (needed == m_isDockIconShown) {
            NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
            return;
        }
        // The informer has no window to bring forward, so a main or chat window still waiting from
        // an earlier call is dropped too.
        m_reactivateAction = 0;
        setShowIconInDock(needed);
        crutch_doQuickReactivate();
        return;
    }
    if (needed != m_isDockIconShown)
        setShowIconInDock(needed);
}

void KTAAppDelegate::crutch_doQuickReactivate()
{
    // Activating the Dock makes this application resign; the window comes
    // forward when it is activated again (applicationDidResignActive).
    NSApplication::sharedApplication()->activateDock();
}

// Second half of the step begun by crutch_doQuickReactivate: the application takes the focus back
// and brings the waiting window forward. An ordinary resign, with no action waiting, is left
// alone.
void KTAAppDelegate::applicationDidResignActive(NSNotification*)
{
    if (m_reactivateAction == 0)
        return;
    logMessage(kModule, this, 3, "reactivate action: %d.", m_reactivateAction);
    NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
    NSWindow* window = nullptr;
    if (m_reactivateAction == 1 && m_mainController)
        window = m_mainController->window();
    else if (m_reactivateAction == 2 && m_chatWindowController)
        window = m_chatWindowController->window();
    if (window)
        window->makeKeyAndOrderFront();
    // The action is used up, even if its window was not there; otherwise the next switch to
    // another application would pull this one back to the front.
    m_reactivateAction = 0;
}

// A click on the Dock icon with no window open shows the main window. True lets the usual handling
// go on as well.
bool KTAAppDelegate::applicationShouldHandleReopen(NSApplication*, bool hasVisibleWindows)
{
    if (!hasVisibleWindows)
        showMainWindow();
    return true;
}

// The application quits only after the update file was opened. If that fails it keeps running and
// the updater is told, so the failure does not go unnoticed.
void KTAAppDelegate::updateFetched(VString* path)
{
    logMessage(kModule, this, 3, "installing update.");
    if (VHostWorkspace::openFile(utf8Of(path))) {
        NSApplication::sharedApplication()->terminate(nullptr);
        return;
    }
    if (VSmartPtr<VUpdater> updater = VUpdater::sharedInstance())
        updater->reportInstallFailure();
}

// In a login session no dialog is shown and the permissions are not even looked up.
void KTAAppDelegate::checkPermissions()
{
    if (m_isLoginSession)
        return;
    showPermissionsDialog(false);
}

void KTAAppDelegate::showPermissionsDialog(bool openedFromSettings)
{
    bool screen = KTAPermissionsDialog::haveScreenRecordingPermission();
    bool ax = KTAPermissionsDialog::haveAccessibilityPermission();
    bool mic = KTAPermissionsDialog::haveMicrophonePermission();
    bool disk = KTAPermissionsDialog::haveFullDiskAccess();
    logMessage(kModule, this, 2, "perms: screen %d, ax %d, mic %d, disk %d.", screen ? 1 : 0, ax ? 1 : 0, mic ? 1 : 0,
        disk ? 1 : 0);
    // The check at start stays quiet when all four permissions are there; one missing is enough
    // for the dialog. Opened from the settings, it is shown in any case, so the user can see the
    // present state.
    if (screen && ax && mic && disk && !openedFromSettings)
        return;
    VSmartPtr<VMutableDictionary> params = VMutableDictionary::dictionary();
    params->setBoolForKey(screen, VSTR("screenRecPerm"));
    params->setBoolForKey(ax, VSTR("accessibilityPerm"));
    params->setBoolForKey(mic, VSTR("microphonePerm"));
    params->setBoolForKey(disk, VSTR("diskPerm"));
    params->setBoolForKey(openedFromSettings, VSTR("isOpenedFromSettings"));
    // A dialog still held from an earlier call is destroyed here, so at most one exists, and it
    // shows the permissions as just read.
    m_permsDialog = std::make_unique<KTAPermissionsDialog>();
    m_permsDialog->initWithParams(params);
    if (NSWindow* window = m_permsDialog->window()) {
        window->center();
        window->makeKeyAndOrderFront();
    }
    NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
}

void KTAAppDelegate::chatWindowWillClose()
{
    setChatWindowVisible(false);
}

void KTAAppDelegate::chatWindowDidChangeUnreadMessages(bool hasUnread)
{
    if (m_menubarItemController)
        m_menubarItemController->setShowUnreadMessageIcon(hasUnread);
}

void KTAAppDelegate::chatWindowWantsActivation()
{
    showChatWindow();
}

// Sets up the delegate's parts around a given agent and defaults. Both are stored first, because
// the controllers made below are built from the members.
void KTAAppDelegate::attachForTesting(const VSmartPtr<MKTAgent>& agent, const VSmartPtr<MKTAgentDefaults>& defaults)
{
    m_agent = agent;
    m_defaults = defaults;
    m_authController = KTASettingsAuthController::shared();
    if (m_authController)
        m_authController->setAgent(m_agent);
    // This controller is a plain pointer with a counted reference, so an earlier one has to be
    // released by hand. The chat and main controllers are held by unique_ptr, which frees the old
    // ones on assignment.
    NSObject::releaseIfNotNull(m_menubarItemController);
    m_menubarItemController = new KTAMenubarItemController;
    m_chatWindowController = std::make_unique<KTChatWindowController>(this, m_agent.get(), "KantoroAgent", true);
    m_mainController = std::make_unique<KTAMainWindowController>(m_agent, m_defaults);
    if (m_agent)
        m_agent->settingsRefusedSignal().addSelectorListener(
            this, V_COCOA_SELECTOR(KTAAppDelegate, agentDidRefuseSettings));
}
