/*
 * Runs the preferences window: it finds the controls in the nib, titles them, shows one of three
 * panes at a time and turns clicks into agent settings. Display goes one way: updateControlsState
 * reads the agent's state and settings and repaints the switches, once at load and again on each
 * relay callback. Most switches go the other way through writeSwitch, which stores one key and
 * hands the settings back to the agent. The protection radios follow a separate path, since their
 * value lives in the shared KTASettingsAuthController and a change needs authorization first. The
 * nib must be loaded and its outlets found before the relay is joined, and the destructor cuts
 * each callback that captures this.
 */
#include "app/KTASettingsEditor.h"

#include "agent/KTASettingsAuthController.h"
#include "agent/KTAgentSettingsKeys.h"
#include "app/KTAAppDelegate.h"
#include "app/KTAEditorRelay.h"
#include "app/KTAEditorSupport.h"
#include "app/KTAGSEditor.h"
#include "app/KTAMasterPasswordEditor.h"
#include "app/KTASettingsEditorProxyGroup.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VNumber.h"
#include "host/AppKit/NSAlert.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSColor.h"
#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppKit/NSTextFieldDelegate.h"
#include "host/AppKit/NSToolbar.h"
#include "host/Foundation/VHostMainThread.h"

using namespace KTAEditorSupport;

namespace {

// Null when the application has no delegate or one of another class, so callers test the result
// before using it.
KTAAppDelegate* appDelegate()
{
    return dynamic_cast<KTAAppDelegate*>(NSApplication::sharedApplication()->delegate());
}

// Depth-first search: a view's own constraints are tried before those of its subviews, and the
// first match wins. A null view and an identifier found nowhere both give null. The pointer does
// not own the constraint; the view that holds it does.
NSLayoutConstraint* constraintNamed(NSView* view, const std::string& identifier)
{
    if (!view)
        return nullptr;
    for (const std::shared_ptr<NSLayoutConstraint>& constraint : view->constraints()) {
        if (constraint->identifier() == identifier)
            return constraint.get();
    }
    for (const std::shared_ptr<NSView>& subview : view->subviews()) {
        if (NSLayoutConstraint* found = constraintNamed(subview.get(), identifier))
            return found;
    }
    return nullptr;
}

// Turns the raw result of constraintNamed into a shared pointer the caller can keep. A constraint
// is held by one of its items or by an ancestor of them, so the walk starts at the first item and
// climbs. For a constraint between two labels of a pane, the label's own list lacks it and the
// pane's list has it. The match is by address, so another constraint with the same identifier is
// not returned by mistake.
std::shared_ptr<NSLayoutConstraint> sharedConstraintNamed(NSView* view, const std::string& identifier)
{
    NSLayoutConstraint* found = constraintNamed(view, identifier);
    if (!found)
        return nullptr;
    for (NSView* holder = found->firstItem(); holder; holder = holder->superview()) {
        for (const std::shared_ptr<NSLayoutConstraint>& constraint : holder->constraints()) {
            if (constraint.get() == found)
                return constraint;
        }
    }
    return nullptr;
}

}

// Neither the agent nor the delegate is checked here; the methods that use them cope with null.
KTASettingsEditor::KTASettingsEditor(MKTAgent* agent, KTASettingsEditorDelegate* delegate)
    : NSWindowController(kNibName)
    , m_agent(agent)
    , m_delegate(delegate)
{
    // Called for its effect, not its result: asking for the window loads the nib, which leads to
    // windowDidLoad and awakeFromNib. It has to happen in this body, where the overrides of this
    // class are already in force, and before the relay is joined, so that a callback finds the
    // controls looked up.
    window();
    m_relay = KTAEditorRelay::join(m_agent, [this] { agentDidUpdateState(m_agent); });
}

// Takes apart what the constructor and the actions set up, in an order that keeps callbacks from
// reaching a half-destroyed controller: first the relay, then the proxy group and open sheets,
// then the window and its controls.
KTASettingsEditor::~KTASettingsEditor()
{
    logMessage(kModule, this, 3, "dealloc.");
    KTAEditorRelay::leave(m_relay, m_agent);
    m_relay = nullptr;
    if (m_proxyGroup)
        m_proxyGroup->close();
    // The completion handlers given to beginSheet capture this, so an open sheet is ended while
    // the members still exist. Code 0 is the one beginPasswordSheet takes as a cancel. A window
    // without a sheetParent is not on show as a sheet and is left alone.
    NSWindow* sheet = m_masterPasswordEditor ? m_masterPasswordEditor->window() : nullptr;
    if (sheet && sheet->sheetParent())
        sheet->sheetParent()->endSheet(sheet, 0);
    NSWindow* gsSheet = m_gsEditor ? m_gsEditor->window() : nullptr;
    if (gsSheet && gsSheet->sheetParent())
        gsSheet->sheetParent()->endSheet(gsSheet, 0);
    // Asking an unloaded controller for its window would load the nib during destruction, hence
    // the test first. The window's delegate is cleared only if it is still this object, so that a
    // later owner's delegate survives.
    if (NSWindow* window = isWindowLoaded() ? this->window() : nullptr) {
        if (window->delegate() == this)
            window->setDelegate(nullptr);
    }
    // Someone else may still hold the window: its controls no longer reach
    // this controller.
    if (m_toolbar) {
        // Replacing the handler with null drops the closure that holds this, while the action name
        // stays on the item.
        for (const std::shared_ptr<NSToolbarItem>& item : m_toolbar->items())
            item->setAction(item->actionName(), nullptr);
    }
    // These are the same buttons that bindActions binds. A button bound there has to be listed
    // here too, or its closure would keep a pointer to the destroyed controller. Buttons the nib
    // did not supply are null and skipped.
    for (NSButton* button : { static_cast<NSButton*>(m_menubarIconSwitch),
             static_cast<NSButton*>(m_autoCheckForUpdatesSwitch), static_cast<NSButton*>(m_autoUpdateSwitch),
             m_machineIDRegenButton, m_systemPermissionsButton, static_cast<NSButton*>(m_connInformerSwitch),
             m_settingsPasswordNoneButton, m_settingsPasswordAdminButton, m_settingsPasswordMasterPwdButton,
             m_changeMasterPasswordButton, static_cast<NSButton*>(m_allowTrustedWithoutAuthSwitch),
             static_cast<NSButton*>(m_allowNontrustedToAskPermissionSwitch),
             static_cast<NSButton*>(m_lockScreenOnDisconnectSwitch), static_cast<NSButton*>(m_forceSingleSessionSwitch),
             static_cast<NSButton*>(m_allowAdminToConnectToAnySessionSwitch),
             static_cast<NSButton*>(m_allowSessionCreationSwitch),
             static_cast<NSButton*>(m_enableCloudConnectionsSwitch),
             static_cast<NSButton*>(m_enableDirectConnectionsSwitch), m_gsSetButton }) {
        if (button)
            button->setAction(button->actionName(), nullptr);
    }
}

void KTASettingsEditor::windowDidLoad() { awakeFromNib(); }

// Looks up the controls by identifier, then sets the window up in a fixed order: proxy group,
// actions, titles, state, first pane. If a required outlet is missing it logs and stops before any
// action is bound or pane shown.
void KTASettingsEditor::awakeFromNib()
{
    NSWindow* window = this->window();
    if (!window)
        return;
    // Needed for windowWillClose to be called, which is how the owner learns that the window has
    // closed.
    window->setDelegate(this);
    m_toolbar = window->toolbar();
    m_containerView = window->viewWithIdentifier("m_containerView");
    m_generalPane = window->viewWithIdentifier("m_generalPane");
    m_securityPane = window->viewWithIdentifier("m_securityPane");
    m_networkPane = window->viewWithIdentifier("m_networkPane");
    // The pane members are raw pointers. These shared references keep a pane alive after
    // switchToPane has taken it out of its superview.
    for (NSView* pane : { m_generalPane, m_securityPane, m_networkPane }) {
        if (pane)
            m_panes.push_back(pane->shared_from_this());
    }
    m_generalPaneLabelsWidth = sharedConstraintNamed(m_generalPane, "m_generalPaneLabelsWidth");
    m_networkPaneLabelsWidth = sharedConstraintNamed(m_networkPane, "m_networkPaneLabelsWidth");

    // The panes are found in every tree before the container shows one.
    auto find = [&](auto** slot, const char* name) {
        using T = std::remove_pointer_t<std::remove_reference_t<decltype(*slot)>>;
        // The first pane that has a matching view of the right class fills the slot, and later
        // panes are then skipped. The class comes from the slot's own type: a view with the right
        // identifier but another class casts to null and counts as missing. The name strings must
        // therefore equal the identifiers in the nib.
        for (NSView* pane : { m_generalPane, m_securityPane, m_networkPane }) {
            if (pane && !*slot)
                *slot = dynamic_cast<T*>(pane->viewWithIdentifier(name));
        }
    };
    find(&m_menubarIconLabel, "m_menubarIconLabel");
    find(&m_menubarIconSwitch, "m_menubarIconSwitch");
    find(&m_updatesLabel, "m_updatesLabel");
    find(&m_autoCheckForUpdatesSwitch, "m_autoCheckForUpdatesSwitch");
    find(&m_autoUpdateSwitch, "m_autoUpdateSwitch");
    find(&m_computerIDLabel, "m_computerIDLabel");
    find(&m_machineIDRegenButton, "m_machineIDRegenButton");
    find(&m_systemPermissionsLabel, "m_systemPermissionsLabel");
    find(&m_systemPermissionsButton, "m_systemPermissionsButton");
    find(&m_connInformerLabel, "m_connInformerLabel");
    find(&m_connInformerSwitch, "m_connInformerSwitch");
    find(&m_settingsPasswordTypeLabel, "m_settingsPasswordTypeLabel");
    find(&m_settingsPasswordNoneButton, "m_settingsPasswordNoneButton");
    find(&m_settingsPasswordAdminButton, "m_settingsPasswordAdminButton");
    find(&m_settingsPasswordMasterPwdButton, "m_settingsPasswordMasterPwdButton");
    find(&m_changeMasterPasswordButton, "m_changeMasterPasswordButton");
    find(&m_ziraLabel, "m_ziraLabel");
    find(&m_allowTrustedWithoutAuthSwitch, "m_allowTrustedWithoutAuthSwitch");
    find(&m_allowNontrustedToAskPermissionSwitch, "m_allowNontrustedToAskPermissionSwitch");
    find(&m_lockScreenOnDisconnectSwitch, "m_lockScreenOnDisconnectSwitch");
    find(&m_forceSingleSessionSwitch, "m_forceSingleSessionSwitch");
    find(&m_allowAdminToConnectToAnySessionSwitch, "m_allowAdminToConnectToAnySessionSwitch");
    find(&m_allowSessionCreationSwitch, "m_allowSessionCreationSwitch");
    find(&m_securityComment, "m_securityComment");
    find(&m_connectionsLabel, "m_connectionsLabel");
    find(&m_enableCloudConnectionsSwitch, "m_enableCloudConnectionsSwitch");
    find(&m_enableDirectConnectionsSwitch, "m_enableDirectConnectionsSwitch");
    find(&m_gsLabel, "m_gsLabel");
    find(&m_gsCurrentLabel, "m_gsCurrentLabel");
    find(&m_gsSetButton, "m_gsSetButton");
    find(&m_proxyCheckStatusLabel, "m_proxyCheckStatusLabel");

    // The outlets tested here are those that later code uses without a null check. The others,
    // such as the plain labels, the gateway button and the proxy status label, are optional and
    // are tested where they are used. A new control that is used unchecked belongs in this
    // condition.
    if (!m_toolbar || !m_containerView || !m_generalPane || !m_securityPane || !m_networkPane || !m_menubarIconSwitch
        || !m_autoCheckForUpdatesSwitch || !m_autoUpdateSwitch || !m_connInformerSwitch
        || !m_settingsPasswordNoneButton || !m_settingsPasswordAdminButton || !m_settingsPasswordMasterPwdButton
        || !m_changeMasterPasswordButton || !m_allowTrustedWithoutAuthSwitch
        || !m_allowNontrustedToAskPermissionSwitch || !m_lockScreenOnDisconnectSwitch || !m_forceSingleSessionSwitch
        || !m_allowAdminToConnectToAnySessionSwitch || !m_allowSessionCreationSwitch
        || !m_enableCloudConnectionsSwitch || !m_enableDirectConnectionsSwitch || !m_gsCurrentLabel
        || !m_settingsPasswordTypeLabel) {
        logMessage(kModule, this, 1, "the nib lacks an outlet.");
        return;
    }
    // The proxy group titles its own controls and gives the port field its
    // formatter.
    m_proxyGroup = newObject<KTASettingsEditorProxyGroup>();
    // Comes before updateControlsState, which also refreshes the proxy controls through this
    // group.
    m_proxyGroup->attach(window, m_agent);
    bindActions();
    localizeThis();
    updateControlsState();
    // Selecting the toolbar item and showing the pane are separate steps, so both are set to
    // General to start in agreement.
    m_toolbar->setSelectedItemIdentifier(kGeneralItemIdentifier);
    switchToPane(m_generalPane);
}

// Connects toolbar items and buttons to member functions. Each closure holds a plain pointer to
// this controller and does not keep it alive, which is why the destructor removes them all.
void KTASettingsEditor::bindActions()
{
    // All items share one handler, which tells them apart by tag.
    for (const std::shared_ptr<NSToolbarItem>& item : m_toolbar->items())
        item->setAction("toolbarAction:", [this](NSToolbarItem* sender) { toolbarAction(sender); });
    auto bind = [this](NSButton* button, const char* name, void (KTASettingsEditor::*action)(NSButton*)) {
        if (button)
            button->setAction(name, [this, action](NSButton* sender) { (this->*action)(sender); });
    };
    bind(m_menubarIconSwitch, "menubarIconHideAction:", &KTASettingsEditor::menubarIconHideAction);
    bind(m_autoCheckForUpdatesSwitch, "autoCheckForUpdatesAction:", &KTASettingsEditor::autoCheckForUpdatesAction);
    bind(m_autoUpdateSwitch, "autoInstallUpdatesAction:", &KTASettingsEditor::autoInstallUpdatesAction);
    bind(m_machineIDRegenButton, "machineIDRegenAction:", &KTASettingsEditor::machineIDRegenAction);
    bind(m_systemPermissionsButton, "showSystemPermissionsAction:", &KTASettingsEditor::showSystemPermissionsAction);
    bind(m_connInformerSwitch, "connInformerAction:", &KTASettingsEditor::connInformerAction);
    // The three radios share one action too; the sender's tag says which protection was chosen.
    for (NSButton* radio : { m_settingsPasswordNoneButton,
             m_settingsPasswordAdminButton,
             m_settingsPasswordMasterPwdButton })
        bind(radio, "settingsPasswordTypeAction:", &KTASettingsEditor::settingsPasswordTypeAction);
    bind(m_changeMasterPasswordButton, "changeMasterPasswordAction:", &KTASettingsEditor::changeMasterPasswordAction);
    bind(m_allowTrustedWithoutAuthSwitch, "allowTrustedWithoutAuthAction:",
        &KTASettingsEditor::allowTrustedWithoutAuthAction);
    bind(m_allowNontrustedToAskPermissionSwitch, "allowAskForZIRAorFTAction:",
        &KTASettingsEditor::allowAskForZIRAorFTAction);
    bind(m_lockScreenOnDisconnectSwitch, "lockScreenOnDisconnectAction:",
        &KTASettingsEditor::lockScreenOnDisconnectAction);
    bind(m_forceSingleSessionSwitch, "setForceSingleSessionAction:", &KTASettingsEditor::setForceSingleSessionAction);
    bind(m_allowAdminToConnectToAnySessionSwitch, "setAllowAdminToConnectToAnySession:",
        &KTASettingsEditor::setAllowAdminToConnectToAnySession);
    bind(m_allowSessionCreationSwitch, "setAllowSessionCreation:", &KTASettingsEditor::setAllowSessionCreation);
    bind(m_enableCloudConnectionsSwitch, "enableCloudConnectionsAction:",
        &KTASettingsEditor::enableCloudConnectionsAction);
    bind(m_enableDirectConnectionsSwitch, "enableDirectConnectionsAction:",
        &KTASettingsEditor::enableDirectConnectionsAction);
    bind(m_gsSetButton, "gsSetAction:", &KTASettingsEditor::gsSetAction);
}

// Sets the visible texts, with the English sentence as the lookup key for loc. Changing a sentence
// here therefore changes the key that is looked up. The toolbar must already be found; the labels
// and buttons may be null.
void KTASettingsEditor::localizeThis()
{
    window()->setTitle(loc("Preferences"));
    // Indexed directly by toolbar tag, so the tags from kGeneralTag to kNetworkTag have to stay
    // within 0 to 2 and in this order: tag 1 picks "Security".
    const char* toolbarTexts[] = { "General", "Security", "Network" };
    for (long tag = kGeneralTag; tag <= kNetworkTag; ++tag) {
        if (NSToolbarItem* item = m_toolbar->itemWithTag(tag)) {
            item->setLabel(loc(toolbarTexts[tag]));
            item->setPaletteLabel(loc(toolbarTexts[tag]));
        }
    }
    auto text = [](NSTextField* field, const char* key) {
        if (field)
            field->setStringValue(loc(key));
    };
    auto title = [](NSButton* button, const char* key) {
        if (button)
            button->setTitle(loc(key));
    };
    text(m_menubarIconLabel, "Menubar Icon:");
    title(m_menubarIconSwitch, "Hide when not controlled");
    text(m_updatesLabel, "Updates:");
    title(m_autoCheckForUpdatesSwitch, "Automatically check for updates");
    title(m_autoUpdateSwitch, "Install updates automatically");
    text(m_computerIDLabel, "Computer ID:");
    title(m_machineIDRegenButton, "Change");
    text(m_systemPermissionsLabel, "System Permissions:");
    title(m_systemPermissionsButton, "Show");
    text(m_connInformerLabel, "Connection Notifier:");
    title(m_connInformerSwitch, "Show if remote controlled");
    text(m_settingsPasswordTypeLabel, "Settings Protection:");
    title(m_settingsPasswordNoneButton, "None");
    title(m_settingsPasswordAdminButton, "Administrator password");
    title(m_settingsPasswordMasterPwdButton, "Custom password");
    title(m_changeMasterPasswordButton, "Change custom password");
    // The protocol's name is not translated.
    if (m_ziraLabel)
        m_ziraLabel->setStringValue("ZIRA:");
    title(m_allowTrustedWithoutAuthSwitch, "Allow trusted users to login with ZIRA without authentication");
    title(m_allowNontrustedToAskPermissionSwitch,
        "Allow non-trusted users to ask for permission to connect with ZIRA or do File Transfer");
    title(m_lockScreenOnDisconnectSwitch, "Lock computer when user disconnects from console session");
    title(m_forceSingleSessionSwitch, "Allow only one user to connect with ZIRA or do File Transfer at a time");
    title(m_allowAdminToConnectToAnySessionSwitch,
        "Allow computer administrator to connect to any non-admin user session");
    title(m_allowSessionCreationSwitch, "Allow system session creation");
    text(m_securityComment, "Some options may be unavailable if you have disabled ZIRA or File Transfer.");
    text(m_connectionsLabel, "Connections:");
    title(m_enableCloudConnectionsSwitch, "Enable cloud connections and Kantoro Hub");
    title(m_enableDirectConnectionsSwitch, "Enable direct connections");
    text(m_gsLabel, "Kantoro Gateway:");
    title(m_gsSetButton, "Change");
}

// The argument is ignored: whatever changed, the whole window is read again from m_agent.
void KTASettingsEditor::agentDidUpdateState(MKTAgent*) { updateControlsState(); }

// Repaints the window from the agent's current state and settings and writes nothing back, so it
// can run as often as the agent reports a change. Without an agent or settings the controls keep
// what they show.
void KTASettingsEditor::updateControlsState()
{
    if (!m_menubarIconSwitch || !m_agent)
        return;
    KTAgentState state = m_agent->connectionState();
    // Two levels of access: most switches need just a state other than NoService, while automatic
    // installation needs the full connected state.
    bool reachable = state != kKTAgentStateNoService;
    bool connected = state == kKTAgentStateConnected;
    VSmartPtr<KTAgentSettings> settings = m_agent->settings();
    if (!settings)
        return;
    bool rc = settings->boolForKey(kKTAgentSettingKTP2);
    bool ft = settings->boolForKey(kKTAgentSettingKTPFT);
    bool cloud = settings->boolForKey(kKTAgentKey_enable_cloud_connections);
    bool direct = settings->boolForKey(kKTAgentKey_enable_direct_connections);

    // The stored value is shown even when the switch is disabled, so a user who cannot change an
    // option still sees how it is set.
    auto show = [&settings](NSButton* button, const VSmartPtr<VString>& key, bool enabled) {
        button->setState(settings->boolForKey(key) ? NSButton::kOnState : NSButton::kOffState);
        button->setEnabled(enabled);
    };
    show(m_menubarIconSwitch, kKTAgentKey_hide_tray_icon_if_not_controlled, reachable);
    show(m_autoCheckForUpdatesSwitch, kKTAgentKey_check_for_updates_automatically, reachable);
    // Reads the state of the check-for-updates switch that the line above has just set, so the two
    // calls must stay in this order. Installing updates is offered only while checking for them is
    // on.
    show(m_autoUpdateSwitch, kKTAgentSettingAutoUpdate,
        connected && m_autoCheckForUpdatesSwitch->state() == NSButton::kOnState);
    show(m_connInformerSwitch, kKTAgentKey_enable_connection_informer, reachable);
    // The access options matter to either kind of session, so one of the two being enabled is
    // enough. Locking the screen on disconnect is tied to the first kind alone and tests rc
    // instead.
    bool access = reachable && (rc || ft);
    show(m_allowTrustedWithoutAuthSwitch, kKTAgentKey_allow_trusted_without_auth, access);
    show(m_allowNontrustedToAskPermissionSwitch, kKTAgentKey_allow_ask_for_zira_or_ft, access);
    show(m_forceSingleSessionSwitch, kKTAgentKey_force_single_zira_session, access);
    show(m_allowAdminToConnectToAnySessionSwitch, kKTAgentKey_allow_admin_connect_any_zira_session, access);
    show(m_allowSessionCreationSwitch, kKTAgentKey_allow_zira_session_creation, access);
    show(m_lockScreenOnDisconnectSwitch, kKTAgentKey_lock_screen_on_console_session_disconnect, reachable && rc);
    // Only switching off the last kind that is on is refused; a kind that is
    // off can always come back, even when a settings file turned both off.
    show(m_enableCloudConnectionsSwitch, kKTAgentKey_enable_cloud_connections, reachable && (direct || !cloud));
    // With cloud on and direct off, the cloud switch gets false || !true and is disabled, while
    // the direct switch gets true and can be turned on. With both on or both off, both switches
    // are enabled as long as the agent is reachable.
    show(m_enableDirectConnectionsSwitch, kKTAgentKey_enable_direct_connections, reachable && (cloud || !direct));

    updatePasswordControlsState();
    if (m_proxyGroup)
        m_proxyGroup->updateProxyControlsState();

    // The gateway is shown as a kind, not as its address: equal to the default value it reads as
    // the standard one, otherwise as custom. If there are no defaults, or they lack this key,
    // there is nothing to compare with and it also reads as custom. Only a missing gateway value
    // leaves the placeholder text.
    VSmartPtr<VString> gateway = settings->stringForKey(kKTAgentSettingGSURL1New);
    std::string shown = "xxxxxx";
    if (gateway) {
        const MKTAgentDefaults* defaults = settings->defaults().get();
        const VDictionary* values = defaults ? defaults->defaults() : nullptr;
        VSmartPtr<VObject> standard = values ? values->objectForKey(kKTAgentSettingGSURL1New) : nullptr;
        shown = standard && standard->isEqual(gateway.get()) ? loc("Kantoro Cloud") : loc("Custom");
    }
    m_gsCurrentLabel->setStringValue(shown);
}

// Enables the protection controls only while the service is reachable. When it is not, the method
// returns before the lock is read, so the radios keep their last marks, greyed out.
void KTASettingsEditor::updatePasswordControlsState()
{
    bool reachable = m_agent && m_agent->connectionState() != kKTAgentStateNoService;
    // The caption is a text field, so it is greyed by colour to match the disabled radios below
    // it.
    m_settingsPasswordTypeLabel->setTextColor(
        reachable ? NSColor::controlTextColor() : NSColor::disabledControlTextColor());
    for (NSButton* radio : { m_settingsPasswordNoneButton,
             m_settingsPasswordAdminButton,
             m_settingsPasswordMasterPwdButton })
        radio->setEnabled(reachable);
    if (!reachable) {
        m_changeMasterPasswordButton->setEnabled(false);
        return;
    }
    loadPasswordSettings();
}

// Sets the radios from the type the lock really has. Besides the normal refresh, this is how a
// refused, failed or cancelled change is undone on screen, since a click moves the radio before
// anything is applied.
void KTASettingsEditor::loadPasswordSettings()
{
    if (!m_settingsPasswordNoneButton)
        return;
    VSmartPtr<KTASettingsAuthController> lock = KTASettingsAuthController::shared();
    // A missing lock, like a type other than password or admin, is shown as None.
    int32_t type = lock ? lock->authType() : KTASettingsAuthController::kAuthTypeNone;
    NSButton* on = type == KTASettingsAuthController::kAuthTypePassword ? m_settingsPasswordMasterPwdButton
        : type == KTASettingsAuthController::kAuthTypeAdmin            ? m_settingsPasswordAdminButton
                                                                       : m_settingsPasswordNoneButton;
    for (NSButton* radio : { m_settingsPasswordNoneButton,
             m_settingsPasswordAdminButton,
             m_settingsPasswordMasterPwdButton })
        radio->setState(radio == on ? NSButton::kOnState : NSButton::kOffState);
    // There is a custom password to change only when that is the type in force.
    m_changeMasterPasswordButton->setEnabled(type == KTASettingsAuthController::kAuthTypePassword);
}

// switchToPane keeps at most one pane in the container, so the first subview is the pane on show.
// Null before the first switch or without a container.
NSView* KTASettingsEditor::currentPane() const
{
    if (!m_containerView || m_containerView->subviews().empty())
        return nullptr;
    return m_containerView->subviews().front().get();
}

// Swaps the pane in the container and resizes the window to fit. The order matters: both panes are
// out of the container during the resize, so neither is stretched by it, and the new pane is added
// before constraints that name it.
void KTASettingsEditor::switchToPane(NSView* pane)
{
    NSWindow* window = this->window();
    if (!pane || !window || !m_containerView)
        return;
    // A result from an earlier proxy check would be stale by the time the user comes back to this
    // pane.
    if (pane == m_networkPane && m_proxyCheckStatusLabel)
        m_proxyCheckStatusLabel->setStringValue("");
    // The pane stays alive while it is out of the container: the window's
    // nib keeps every pane.
    std::shared_ptr<NSView> kept = pane->shared_from_this();
    if (!m_containerView->subviews().empty()) {
        // The shared pointer is copied, not referenced, because removing the view also removes the
        // entry it came from.
        std::shared_ptr<NSView> old = m_containerView->subviews().front();
        old->removeFromSuperview();
    }
    // The pane may still sit under some other parent, for instance the one it had when the nib was
    // loaded. If it was the pane already on show, the step above has detached it and this does
    // nothing.
    if (kept->superview())
        kept->removeFromSuperview();

    NSRect oldFrame = window->frame();
    // The pane's size is taken as the content size and converted to a window size that includes
    // the frame around it. Only the size of the result is used, not its origin.
    NSRect sized = window->frameRectForContentRect(pane->frame());
    // AppKit measures a window from its bottom left corner, so a height change has to move the
    // origin. A window at y 300 and 400 high has its top at 700; growing to 550 subtracts 150, and
    // 150 + 550 is 700 again.
    NSRect frame = oldFrame;
    frame.size = sized.size;
    // The top edge stays where it was.
    frame.origin.y -= NSHeight(sized) - NSHeight(oldFrame);
    window->setFrame(frame, true, false);

    // Constraints made for the previous pane are cleared, or they would pile up with each switch.
    // They are copied into a separate list first, so that the removal does not walk the list it is
    // shrinking.
    m_containerView->removeConstraints(std::vector<std::shared_ptr<NSLayoutConstraint>>(
        m_containerView->constraints().begin(), m_containerView->constraints().end()));
    m_containerView->addSubview(kept);
    // Sideways the pane only has to fit inside the container, which leaves room for the centring
    // below; vertically it fills the container from edge to edge.
    m_containerView->addConstraints(
        NSLayoutConstraint::constraintsWithVisualFormat("H:|-(>=0)-[view]-(>=0)-|", { pane }));
    m_containerView->addConstraints(NSLayoutConstraint::constraintsWithVisualFormat("V:|-0-[view]-0-|", { pane }));
    // The multiplier scales the container's centre. In a container 600 wide the centre is 300: at
    // 1.0 the pane is centred there, and at 0.8 the security pane is centred at 240, a little to
    // the left.
    double multiplier = pane == m_securityPane ? 0.8 : 1.0;
    m_containerView->addConstraint(NSLayoutConstraint::create(pane, NSLayoutConstraint::kCenterX,
        NSLayoutConstraint::kEqual, m_containerView, NSLayoutConstraint::kCenterX, multiplier, 0));
    // The controls in the window have changed, so the Tab order is built again to cover the new
    // pane.
    window->recalculateKeyViewLoop();
}

// Any tag other than General or Security leads to the network pane, and so does a null sender.
void KTASettingsEditor::toolbarAction(NSToolbarItem* sender)
{
    long tag = sender ? sender->tag() : kNetworkTag;
    logAction(kModule, this, "toolbar: %lu.", static_cast<unsigned long>(tag));
    if (tag == kGeneralTag)
        switchToPane(m_generalPane);
    else if (tag == kSecurityTag)
        switchToPane(m_securityPane);
    else
        switchToPane(m_networkPane);
}

// Shared by the actions that store one boolean. The button has already flipped when its action
// runs, so its state is the new value; a null sender counts as off. The text must hold exactly one
// %d, which receives 1 or 0. Without an agent or settings the click is logged but nothing is
// stored.
void KTASettingsEditor::writeSwitch(NSButton* sender, const VSmartPtr<VString>& key, const char* actionText)
{
    bool on = sender && sender->state() == NSButton::kOnState;
    logAction(kModule, this, actionText, on ? 1 : 0);
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    if (!settings)
        return;
    settings->setValueForKey(VNumber::numberWithBool(on), key);
    // Setting the key changes the settings object; this call is what hands the change to the
    // agent.
    m_agent->setSettings(settings);
}

void KTASettingsEditor::menubarIconHideAction(NSButton* sender)
{
    writeSwitch(sender, kKTAgentKey_hide_tray_icon_if_not_controlled, "menubar icon hide: %d.");
}

void KTASettingsEditor::autoInstallUpdatesAction(NSButton* sender)
{
    writeSwitch(sender, kKTAgentSettingAutoUpdate, "autoUpdate: %d.");
}

// The setting is written before the app delegate is told, so that the notifier is updated after
// the new value has been handed over.
void KTASettingsEditor::connInformerAction(NSButton* sender)
{
    writeSwitch(sender, kKTAgentKey_enable_connection_informer, "connInformer: %d.");
    if (KTAAppDelegate* delegate = appDelegate())
        delegate->updateConnectionsInformer();
}

void KTASettingsEditor::allowTrustedWithoutAuthAction(NSButton* sender)
{
    writeSwitch(sender, kKTAgentKey_allow_trusted_without_auth, "allow trusted without auth: %d.");
}

void KTASettingsEditor::allowAskForZIRAorFTAction(NSButton* sender)
{
    writeSwitch(sender, kKTAgentKey_allow_ask_for_zira_or_ft, "allow ask for ZIRA or FT: %d.");
}

void KTASettingsEditor::lockScreenOnDisconnectAction(NSButton* sender)
{
    writeSwitch(sender, kKTAgentKey_lock_screen_on_console_session_disconnect, "lock screen on disconnect: %d.");
}

void KTASettingsEditor::setForceSingleSessionAction(NSButton* sender)
{
    writeSwitch(sender, kKTAgentKey_force_single_zira_session, "force single session: %d.");
}

void KTASettingsEditor::setAllowAdminToConnectToAnySession(NSButton* sender)
{
    writeSwitch(sender, kKTAgentKey_allow_admin_connect_any_zira_session, "allow admin to connect to any session: %d.");
}

void KTASettingsEditor::setAllowSessionCreation(NSButton* sender)
{
    writeSwitch(sender, kKTAgentKey_allow_zira_session_creation, "allow session creation: %d.");
}

// The rule that one kind of connection stays on is kept by updateControlsState, which disables the
// switch of the last one. This action, like its direct counterpart, writes whatever the switch
// says.
void KTASettingsEditor::enableCloudConnectionsAction(NSButton* sender)
{
    writeSwitch(sender, kKTAgentKey_enable_cloud_connections, "enable cloud connections: %d.");
}

void KTASettingsEditor::enableDirectConnectionsAction(NSButton* sender)
{
    writeSwitch(sender, kKTAgentKey_enable_direct_connections, "enable direct connections: %d.");
}

// Does not use writeSwitch because two settings are linked: turning checks off also turns
// automatic installation off, and both changes go to the agent in one setSettings call. Turning
// checks back on does not restore installation; the user has to choose it again.
void KTASettingsEditor::autoCheckForUpdatesAction(NSButton*)
{
    bool check = m_autoCheckForUpdatesSwitch->state() == NSButton::kOnState;
    bool install = m_autoUpdateSwitch->state() == NSButton::kOnState;
    logAction(kModule, this, "auto check for updates: %d, autoUpdate: %d.", check ? 1 : 0, install ? 1 : 0);
    if (!m_agent)
        return;
    bool connected = m_agent->connectionState() == kKTAgentStateConnected;
    // Done at once, without waiting for the agent to report the new settings, so the two switches
    // agree right after the click.
    m_autoUpdateSwitch->setEnabled(connected && check);
    VSmartPtr<KTAgentSettings> settings = m_agent->settings();
    if (!settings)
        return;
    // Installation is cleared only if it was on and the agent is connected. In other states its
    // stored value is left as it is.
    if (!check && install && connected) {
        logMessage(kModule, this, 3, "disabling autoUpdate.");
        m_autoUpdateSwitch->setState(NSButton::kOffState);
        settings->setValueForKey(VNumber::numberWithBool(false), kKTAgentSettingAutoUpdate);
    }
    settings->setValueForKey(VNumber::numberWithBool(check), kKTAgentKey_check_for_updates_automatically);
    m_agent->setSettings(settings);
}

// Asks before changing the ID. The alert is a sheet, so this method returns while it is still
// open, and the change is made in the completion handler.
void KTASettingsEditor::machineIDRegenAction(NSButton*)
{
    logAction(kModule, this, "machineID regen.");
    std::shared_ptr<NSAlert> alert = NSAlert::create();
    alert->setMessageText(loc("New Computer ID"));
    alert->setInformativeText(loc("This will regenerate your Computer ID. Please do this only if you have cloned VM "
                                  "and now have two VMs with duplicate Computer IDs. Continue?"));
    // The order of the buttons decides their meaning: the handler takes the first one added as
    // consent, so Regenerate must stay ahead of Cancel.
    alert->addButtonWithTitle(loc("Regenerate"));
    alert->addButtonWithTitle(loc("Cancel"));
    alert->beginSheetModalForWindow(window(), [this](int response) {
        if (response == NSAlert::kFirstButtonReturn) {
            logMessage(kModule, this, 3, "regenerating machineID.");
            if (m_agent)
                m_agent->changeComputerID();
            return;
        }
        logMessage(kModule, this, 3, "cancel.");
    });
}

void KTASettingsEditor::showSystemPermissionsAction(NSButton*)
{
    logAction(kModule, this, "show system permissions.");
    if (KTAAppDelegate* delegate = appDelegate())
        delegate->showPermissionsDialog(true);
}

// Asks whoever is in front of the lock to open it. The app delegate is preferred, and the shared
// controller is asked directly when there is no such delegate. Only kVResultOK counts as a yes; a
// missing controller means refusal.
bool KTASettingsEditor::authorizeLockChange()
{
    if (KTAAppDelegate* delegate = appDelegate())
        return delegate->requestAuthorization();
    VSmartPtr<KTASettingsAuthController> lock = KTASettingsAuthController::shared();
    return lock && lock->requestAuthorization(nullptr) == kVResultOK;
}

// Changes the kind of protection. The click has already marked the new radio, so each path that
// ends without a change calls loadPasswordSettings to put the old mark back.
void KTASettingsEditor::settingsPasswordTypeAction(NSButton* sender)
{
    long tag = sender ? long(sender->tag()) : 0;
    logAction(kModule, this, "settings pwd type: %ld.", tag);
    // The radios are one group.
    for (NSButton* radio : { m_settingsPasswordNoneButton, m_settingsPasswordAdminButton,
             m_settingsPasswordMasterPwdButton }) {
        if (radio != sender)
            radio->setState(NSButton::kOffState);
    }
    // The lock's type is the lock itself: it is changed only by someone who
    // can open it now.
    if (!authorizeLockChange()) {
        logMessage(kModule, this, 3, "not authorized.");
        loadPasswordSettings();
        return;
    }
    // Choosing a password applies no type here: the sheet opens first, and if it ends with code 0
    // the radios go back to the stored type.
    if (tag == KTASettingsAuthController::kAuthTypePassword) {
        beginPasswordSheet(true);
        return;
    }
    VSmartPtr<KTASettingsAuthController> lock = KTASettingsAuthController::shared();
    // The radio tags from the nib select the type: 1 is the administrator password, and what
    // remains, including the 0 of a null sender, is no protection. A negative result from
    // applyAuthType means that the change failed.
    int32_t type = tag == 1 ? KTASettingsAuthController::kAuthTypeAdmin : KTASettingsAuthController::kAuthTypeNone;
    if (!lock || lock->applyAuthType(type, nullptr) < 0)
        loadPasswordSettings();
}

void KTASettingsEditor::changeMasterPasswordAction(NSButton*)
{
    logAction(kModule, this, "change custom password.");
    if (!authorizeLockChange()) {
        logMessage(kModule, this, 3, "not authorized.");
        return;
    }
    // This button does not move the radios, so there is nothing to restore when the sheet is
    // cancelled.
    beginPasswordSheet(false);
}

// Opens the password editor as a sheet. reloadOnCancel is true when a radio click led here and its
// mark must be undone if no password is set.
void KTASettingsEditor::beginPasswordSheet(bool reloadOnCancel)
{
    NSWindow* window = this->window();
    // m_masterPasswordEditor doubles as the busy flag: while it is set, a second sheet is refused,
    // and the radios are restored if the caller asked for that.
    if (!window || m_masterPasswordEditor) {
        if (reloadOnCancel)
            loadPasswordSettings();
        return;
    }
    VSmartPtr<KTAMasterPasswordEditor> editor = newObject<KTAMasterPasswordEditor>();
    editor->initWithAgent(m_agent);
    m_masterPasswordEditor = editor;
    std::shared_ptr<NSWindow> sheet = editor->sharedWindow();
    auto done = [this, reloadOnCancel](int returnCode) {
        logMessage(kModule, this, 3, "password editor done: %d.", returnCode);
        // The sheet may end from one of the editor's own actions, which is
        // still running: the editor goes on the next turn of the main loop.
        VSmartPtr<KTAMasterPasswordEditor> finished = std::move(m_masterPasswordEditor);
        m_masterPasswordEditor = nullptr;
        // The closure does nothing when it runs; its captured reference is what keeps the editor
        // alive until then.
        VHostMainThread::perform([finished] { });
        if (reloadOnCancel && returnCode == 0)
            loadPasswordSettings();
    };
    // If there is no sheet or it cannot be shown, done(0) is called by hand. That clears the busy
    // flag and restores the radios just as a cancel would; otherwise no later click could open the
    // editor.
    if (!sheet || !window->beginSheet(sheet, done)) {
        logMessage(kModule, this, 1, "no sheet to show.");
        done(0);
    }
}

// Follows the same pattern as beginPasswordSheet, with m_gsEditor as both owner and busy flag.
// There are no radios to restore, so the return code is only logged.
void KTASettingsEditor::gsSetAction(NSButton*)
{
    logAction(kModule, this, "GS set.");
    NSWindow* window = this->window();
    if (!window || m_gsEditor)
        return;
    m_gsEditor = std::make_unique<KTAGSEditor>(m_agent);
    std::shared_ptr<NSWindow> sheet = m_gsEditor->sharedWindow();
    auto done = [this](int returnCode) {
        logMessage(kModule, this, 3, "GS editor done: %d.", returnCode);
        // The sheet may end from one of the editor's own actions, which is
        // still running: the editor goes on the next turn of the main loop.
        std::shared_ptr<KTAGSEditor> finished(m_gsEditor.release());
        // Ownership was moved from the unique pointer to a shared one, which a copyable closure
        // can hold. The release also emptied m_gsEditor, so the button works again at once.
        VHostMainThread::perform([finished] { });
    };
    if (!sheet || !window->beginSheet(sheet, done)) {
        logMessage(kModule, this, 1, "no sheet to show.");
        done(0);
    }
}

// The delegate is notified at most once: the member is cleared before the call, and a second close
// finds null. Nothing may touch a member after editorDidClose, because this object may be gone by
// then.
void KTASettingsEditor::windowWillClose(NSWindow*)
{
    // The delegate may free this controller when it hears of the close.
    if (KTASettingsEditorDelegate* delegate = m_delegate) {
        m_delegate = nullptr;
        delegate->editorDidClose();
    }
}
