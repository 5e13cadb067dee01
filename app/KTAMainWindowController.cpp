/*
 * Keeps the main window in step with the agent: a state change, a failure or a system notification
 * arrives at the relay object, which passes it to the controller while that still exists.
 * awakeFromNib looks up the views, creates the relay and the location manager, registers for the
 * signals and then does a first update by hand. From there agentDidUpdateState takes the agent's
 * state and settings into members, and the update methods turn these into texts, button states,
 * visibility and constraints. Those methods read the members, so state and settings must be stored
 * before they run. The destructor undoes the registrations before it lets the relay go.
 */
#include "app/KTAMainWindowController.h"

#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "app/KTAAppDelegate.h"
#include "app/KTAConnectionsInformer.h"
#include "app/KTAMainWindowContentView.h"
#include "app/widgets/KTAColor.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VString.h"
#include "host/AppKit/NSAlert.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSImage.h"
#include "host/AppKit/NSImageView.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/VHostTextMeasurer.h"
#include "host/Foundation/NSNotificationCenter.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"
#include "platform/mac/ScreenSharing/VSystemSettingsMac.h"
#include "platform/mac/Updater/VUpdater.h"

#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cstdio>

namespace {

constexpr const char* kModule = "MainWndCtrl";
constexpr const char* kLocationStateNotification = "locManStateChanged";

std::string utf8(const VString* string) { return string && string->UTF8String() ? string->UTF8String() : std::string(); }

std::string loc(const char* key) { return utf8(VString::localizedString(key).get()); }

// The first "%@" of a localised format filled with the text.
std::string fillObject(std::string format, const std::string& text)
{
    // Replaces one placeholder and does not scan the inserted text. Without a placeholder the
    // format comes back unchanged.
    size_t at = format.find("%@");
    if (at != std::string::npos)
        format.replace(at, 2, text);
    return format;
}

// The first integer directive ("%d", "%u") filled with the number.
std::string fillNumber(std::string format, int64_t number)
{
    // "%d" is looked for in the whole format before "%u" is tried, and one directive is replaced.
    // " (%u more)" with 3 becomes " (3 more)".
    for (const char* directive : { "%d", "%u" }) {
        size_t at = format.find(directive);
        if (at != std::string::npos) {
            format.replace(at, 2, std::to_string(number));
            break;
        }
    }
    return format;
}

bool hasText(const VString* text) { return text && text->length() > 0; }

// An IPv6 address as people read it: groups without leading zeros and the
// longest run of two or more zero groups (the first of equal runs) as "::".
std::string compressedIPv6Text(const uint8_t* bytes)
{
    uint16_t groups[8];
    // Two bytes in network order make one group: 0x12 and 0x34 give 0x1234. The caller must supply
    // 16 bytes.
    for (int index = 0; index < 8; ++index)
        groups[index] = uint16_t(bytes[2 * index] << 8 | bytes[2 * index + 1]);
    int bestStart = -1;
    // Starting at 1 and comparing with ">" leaves a single zero group written out as "0" and keeps
    // the first of two equally long runs.
    int bestLength = 1;
    for (int index = 0; index < 8;) {
        if (groups[index] != 0) {
            ++index;
            continue;
        }
        int start = index;
        while (index < 8 && groups[index] == 0)
            ++index;
        if (index - start > bestLength) {
            bestStart = start;
            bestLength = index - start;
        }
    }
    std::string text;
    char group[8];
    // Groups 1, 0, 0, 2, 0, 0, 0, 3 have zero runs of length 2 at index 1 and length 3 at index 4.
    // The longer one is shortened, which gives "1:0:0:2::3". Eight zero groups give just "::".
    for (int index = 0; index < 8; ++index) {
        if (index == bestStart) {
            text += "::";
            // One less than the run, because the loop's own increment steps over its last group.
            index += bestLength - 1;
            continue;
        }
        // No colon is added at the start or directly after "::", which already separates the
        // groups.
        if (!text.empty() && text.back() != ':')
            text += ':';
        snprintf(group, sizeof group, "%x", unsigned(groups[index]));
        text += group;
    }
    return text;
}

}

// Receives the agent's signals, the screen-sharing signal, the location
// notification and the appearance change for the controller, which is no
// Cocoa object of its own.
class KTAMainWindowController::Relay : public NSObject {
public:
    // The owner is a plain back pointer and is not retained: the controller holds the relay, not
    // the other way round.
    explicit Relay(KTAMainWindowController* owner) : m_owner(owner) { }
    // After this, signals and tasks that still reach the relay are ignored. The controller's
    // destructor calls it before giving up its reference.
    void detach() { m_owner = nullptr; }

    void agentDidUpdateState(MKTAgent* agent)
    {
        if (m_owner)
            m_owner->agentDidUpdateState(agent);
    }
    void agentDidFail(MKTAgent* agent, int32_t code)
    {
        if (m_owner)
            m_owner->agentDidFail(agent, code);
    }
    void agentRequestLocation(MKTAgent* agent)
    {
        if (m_owner)
            m_owner->agentRequestLocation(agent);
    }
    void screenSharingStateChanged()
    {
        if (m_owner)
            m_owner->updateConnectionsString();
    }
    void locationStateChanged(NSObject*)
    {
        // Handed to the main thread without waiting; the relay outlives the
        // task.
        retain();
        // The owner is tested inside the task, not when it is posted, because the controller may
        // detach in between.
        VHostMainThread::perform([this] {
            if (m_owner)
                m_owner->updatePermissionsString();
            // Balances the retain above and comes last, since it may destroy the relay and with it
            // m_owner.
            release();
        });
    }

private:
    // Private, so that a relay's life ends through release() and not through a direct delete or
    // the end of a scope.
    ~Relay() override = default;
    KTAMainWindowController* m_owner;
};

// Stores the agent and the defaults. Views, signals and the location manager wait for the window
// to load and awakeFromNib to run.
KTAMainWindowController::KTAMainWindowController(
    const VSmartPtr<MKTAgent>& agent, const VSmartPtr<MKTAgentDefaults>& defaults)
    : NSWindowController(kNibName)
    , m_agent(agent)
    , m_defaults(defaults)
{
    logMessage(kModule, this, 3, "init.");
}

// The relay is taken off each sender before it is detached and released, so none of them is left
// with a target that may be gone. If the window was not loaded there is no relay, and that whole
// part is skipped.
KTAMainWindowController::~KTAMainWindowController()
{
    logMessage(kModule, this, 3, "fini.");
    NSApplication::sharedApplication()->removeEffectiveAppearanceObserver(this);
    if (m_relay) {
        NSNotificationCenter::defaultCenter()->removeObserver(m_relay);
        if (m_agent) {
            m_agent->stateUpdatedSignal().removeTarget(m_relay);
            m_agent->didFailSignal().removeTarget(m_relay);
            m_agent->locationRequestedSignal().removeTarget(m_relay);
        }
        if (VSmartPtr<VSystemSettingsMac> screenSharing = VSystemSettingsMac::sharedInstance())
            screenSharing->stateListeners().removeTarget(m_relay);
        // Detaching comes before the release because a posted location task can hold its own
        // reference and outlive this controller.
        static_cast<Relay*>(m_relay)->detach();
        m_relay->release();
        m_relay = nullptr;
    }
    m_connectionsInformer.reset();
    // Gives back the reference that came from the new in awakeFromNib.
    if (m_locationManager)
        m_locationManager->release();
    m_locationManager = nullptr;
}

KTAAppDelegate* KTAMainWindowController::appDelegate() const
{
    // Null when there is no delegate or it is of another class, so the callers test the result
    // before using it.
    return dynamic_cast<KTAAppDelegate*>(NSApplication::sharedApplication()->delegate());
}

KTAMainWindowContentView* KTAMainWindowController::contentView() const
{
    return m_contentView;
}

// Finds a constraint by its member name in two ways. The three that updateConstraints builds in
// code are matched against the name table here; those from the nib are matched by their own
// identifier. A known name whose constraint has not been built yet gives null, as does an unknown
// name.
NSLayoutConstraint* KTAMainWindowController::constraintNamed(const std::string& name) const
{
    const std::shared_ptr<NSLayoutConstraint>* made[] = { &m_viewTopToACLabelSpaceConstraint,
        &m_cloudButtonToHelpButtonSpaceConstraint, &m_editACButtonToDirectButtonSpaceConstraint };
    const char* madeNames[] = { "m_viewTopToACLabelSpaceConstraint", "m_cloudButtonToHelpButtonSpaceConstraint",
        "m_editACButtonToDirectButtonSpaceConstraint" };
    for (size_t index = 0; index < 3; ++index) {
        if (name == madeNames[index])
            return made[index]->get();
    }
    for (const std::shared_ptr<NSLayoutConstraint>* own :
        { &m_labelWidthConstraint, &m_uidLabelToACLabelSpaceConstraint,
            &m_computerNameButtonToSeparatorBottomSpaceConstraint, &m_usersButtonToSeparatorTopSpaceConstraint,
            &m_usersButtonToSeparatorBottomSpaceConstraint, &m_directButtonToHelpButtonSpaceConstraint,
            &m_viewTopToACLabelDefaultSpaceConstraint, &m_fieldsWidthConstraint }) {
        if (*own && (*own)->identifier() == name)
            return own->get();
    }
    return nullptr;
}

// Calls awakeFromNib itself once the window is there. Without a window it returns early, and no
// view is looked up and no signal registered.
void KTAMainWindowController::windowDidLoad()
{
    NSWindow* window = this->window();
    if (!window)
        return;
    window->setDelegate(this);
    window->setWindowController(this);
    awakeFromNib();
}

// The order matters. Outlets come first, then the localised texts, because the label column is
// measured from them. The banner height must be known before the first agent update builds
// constraints from it, and the relay must exist before it is registered anywhere.
void KTAMainWindowController::awakeFromNib()
{
    NSWindow* window = this->window();
    NSView* content = window->contentView();
    m_contentView = dynamic_cast<KTAMainWindowContentView*>(content);
    m_machineIDLabel = outlet<NSTextField>("m_machineIDLabel");
    m_machineIDField = outlet<NSTextField>("m_machineIDField");
    m_accessCodeLabel = outlet<NSTextField>("m_accessCodeLabel");
    m_accessCodeField = outlet<NSTextField>("m_accessCodeField");
    m_accessCodeCopyButton = outlet<NSButton>("m_accessCodeCopyButton");
    m_accessCodeEditButton = outlet<NSButton>("m_accessCodeEditButton");
    m_computerNameLabel = outlet<NSTextField>("m_computerNameLabel");
    m_computerNameField = outlet<NSTextField>("m_computerNameField");
    m_computerNameEditButton = outlet<NSButton>("m_computerNameEditButton");
    m_usersSeparator = outlet<NSBox>("m_usersSeparator");
    m_usersLabel = outlet<NSTextField>("m_usersLabel");
    m_usersField = outlet<NSTextField>("m_usersField");
    m_usersEditButton = outlet<NSButton>("m_usersEditButton");
    m_permissionsSeparator = outlet<NSBox>("m_permissionsSeparator");
    m_permissionsLabel = outlet<NSTextField>("m_permissionsLabel");
    m_permissionsField = outlet<NSTextField>("m_permissionsField");
    m_permissionsEditButton = outlet<NSButton>("m_permissionsEditButton");
    m_cloudSeparator = outlet<NSBox>("m_cloudSeparator");
    m_remoteDesktopLabel = outlet<NSTextField>("m_remoteDesktopLabel");
    m_remoteDesktopField = outlet<NSTextField>("m_remoteDesktopField");
    m_remoteDesktopSettingsButton = outlet<NSButton>("m_remoteDesktopSettingsButton");
    m_directSeparator = outlet<NSBox>("m_directSeparator");
    m_directConnectionsLabel = outlet<NSTextField>("m_directConnectionsLabel");
    m_directConnectionsField = outlet<NSTextField>("m_directConnectionsField");
    m_directConnectionsSettingsButton = outlet<NSButton>("m_directConnectionsSettingsButton");
    m_ipAddressField = outlet<NSTextField>("m_ipAddressField");
    m_statusLabel = outlet<NSTextField>("m_statusLabel");
    m_settingsButton = outlet<NSButton>("m_settingsButton");
    m_helpButton = outlet<NSButton>("m_helpButton");
    // Searches the constraints held by the content view itself, not those of its subviews. The
    // returned shared pointer makes the member a co-owner, so a constraint that updateConstraints
    // takes off the view can be put back later. A name that isn't found gives an empty pointer.
    auto nibConstraint = [content](const char* name) {
        for (const std::shared_ptr<NSLayoutConstraint>& constraint : content->constraints()) {
            if (constraint->identifier() == name)
                return constraint;
        }
        return std::shared_ptr<NSLayoutConstraint>();
    };
    m_labelWidthConstraint = nibConstraint("m_labelWidthConstraint");
    m_uidLabelToACLabelSpaceConstraint = nibConstraint("m_uidLabelToACLabelSpaceConstraint");
    m_computerNameButtonToSeparatorBottomSpaceConstraint
        = nibConstraint("m_computerNameButtonToSeparatorBottomSpaceConstraint");
    m_usersButtonToSeparatorTopSpaceConstraint = nibConstraint("m_usersButtonToSeparatorTopSpaceConstraint");
    m_usersButtonToSeparatorBottomSpaceConstraint = nibConstraint("m_usersButtonToSeparatorBottomSpaceConstraint");
    m_directButtonToHelpButtonSpaceConstraint = nibConstraint("m_directButtonToHelpButtonSpaceConstraint");
    m_viewTopToACLabelDefaultSpaceConstraint = nibConstraint("m_viewTopToACLabelDefaultSpaceConstraint");
    m_fieldsWidthConstraint = nibConstraint("m_fieldsWidthConstraint");

    // Runs before the labels are measured below; otherwise the column would be sized for the nib's
    // texts and not for the user's language.
    localizeThis();

    // The lists may contain null for outlets that were not found, so the loops that use them test
    // each entry.
    m_cloudControls = { m_machineIDLabel, m_machineIDField, m_computerNameLabel, m_computerNameField,
        m_computerNameEditButton, m_usersSeparator, m_usersField, m_usersLabel, m_usersEditButton,
        m_permissionsSeparator, m_permissionsLabel, m_permissionsField, m_permissionsEditButton, m_cloudSeparator,
        m_remoteDesktopLabel, m_remoteDesktopField, m_remoteDesktopSettingsButton };
    // The separator above the direct row is left out on purpose of this list: updateDirectView
    // shows it under a condition of its own.
    m_directControls = { m_directConnectionsLabel, m_directConnectionsField, m_ipAddressField,
        m_directConnectionsSettingsButton };
    m_cloudConstraints.clear();
    for (const auto& constraint : { m_uidLabelToACLabelSpaceConstraint,
             m_computerNameButtonToSeparatorBottomSpaceConstraint, m_usersButtonToSeparatorTopSpaceConstraint,
             m_usersButtonToSeparatorBottomSpaceConstraint }) {
        // Missing constraints are dropped here, so the group later added and removed as a whole
        // has no empty entries.
        if (constraint)
            m_cloudConstraints.push_back(constraint);
    }

    // The label column is as wide as the widest label.
    NSTextField* labels[] = { m_machineIDLabel, m_accessCodeLabel, m_computerNameLabel, m_usersLabel,
        m_permissionsLabel, m_remoteDesktopLabel, m_directConnectionsLabel };
    // One font, that of the computer name label, serves to measure each label. The huge container
    // width keeps a text from wrapping, so the result is its width on one line.
    NSFont labelFont = m_computerNameLabel ? m_computerNameLabel->font() : NSFont();
    float widest = 0;
    for (NSTextField* label : labels) {
        if (!label)
            continue;
        NSSize size = stringLayoutSize(label->attributedStringValue(), double(FLT_MAX), labelFont);
        widest = std::max(widest, float(size.width));
    }
    if (m_labelWidthConstraint)
        m_labelWidthConstraint->setConstant(double(widest) + kLabelColumnPadding);

    int major = 0;
    int minor = 0;
    int patch = 0;
    VHostSettings::macOSVersionNumbers(major, minor, patch);
    // secondaryLabelColor exists from macOS 10.10 on. Comparing major and minor apart is needed:
    // 10.9 fails the test, while 11.0 passes through the major number although its minor is 0.
    if (major > 10 || (major == 10 && minor >= 10)) {
        for (NSTextField* label : labels) {
            if (label)
                label->setTextColor(NSColor::secondaryLabelColor());
        }
        if (m_statusLabel)
            m_statusLabel->setTextColor(NSColor::secondaryLabelColor());
    }

    // Registered under the controller's own pointer, which is the key the destructor uses to
    // remove it again.
    NSApplication::sharedApplication()->addEffectiveAppearanceObserver(this, [this] { appearanceChanged(); });
    m_observing = true;

    updateBanner();
    if (VSmartPtr<VUpdater> updater = VUpdater::sharedInstance())
        updater->setDarkTheme(KTAColor::isDarkTheme());

    // The controller owns the reference from this new until its destructor releases it.
    m_relay = new Relay(this);
    if (VSmartPtr<VSystemSettingsMac> screenSharing = VSystemSettingsMac::sharedInstance())
        screenSharing->stateListeners().addSelectorListener(
            m_relay, V_COCOA_SELECTOR(Relay, screenSharingStateChanged));

    // Created before the agent update below, whose validatePermissions call passes the current
    // location setting on to it.
    m_locationManager = new KTALocationManager(m_agent.get(), false);
    // The location manager reports its state changes here.
    NSNotificationCenter::defaultCenter()->addObserver(
        m_relay, NS_SELECTOR(Relay, locationStateChanged), kLocationStateNotification, nullptr);

    if (m_agent) {
        m_agent->stateUpdatedSignal().addDirectSelectorListener(m_relay, V_COCOA_SELECTOR(Relay, agentDidUpdateState));
        m_agent->didFailSignal().addDirectSelectorListener(m_relay, V_COCOA_SELECTOR(Relay, agentDidFail));
        m_agent->locationRequestedSignal().addDirectSelectorListener(
            m_relay, V_COCOA_SELECTOR(Relay, agentRequestLocation));
        // The signals tell of changes from now on, so the present state is applied once by hand.
        // Without this the window would keep the nib's contents until the next change.
        agentDidUpdateState(m_agent.get());
    }

    bindCommands();
    // The help button receives the initial keyboard focus.
    if (m_helpButton)
        window->makeFirstResponder(m_helpButton);
}

// The table's English texts serve as the localisation keys. The flags choose where the translation
// goes: a label's own text, a tool tip, or, with both false, the accessibility description of a
// button.
void KTAMainWindowController::localizeThis()
{
    struct Text {
        NSView* view;
        const char* text;
        bool isLabel;
        bool isToolTip;
    };
    const Text texts[] = {
        { m_machineIDLabel, "Computer ID:", true, false },
        { m_accessCodeLabel, "Access Code:", true, false },
        { m_accessCodeCopyButton, "Copy to Clipboard", false, true },
        { m_accessCodeEditButton, "Edit Authentication Type", false, true },
        { m_computerNameLabel, "Computer Name:", true, false },
        { m_computerNameEditButton, "Computer Name", false, false },
        { m_usersLabel, "Trusted Users:", true, false },
        { m_usersEditButton, "Trusted Users", false, false },
        { m_permissionsLabel, "Kantoro Hub:", true, false },
        { m_permissionsEditButton, "Hub Permissions", false, false },
        { m_remoteDesktopLabel, "Cloud Connections:", true, false },
        { m_remoteDesktopSettingsButton, "Cloud Connections Settings", false, false },
        { m_directConnectionsLabel, "Direct Connections:", true, false },
        { m_directConnectionsSettingsButton, "Direct Connections Settings", false, false },
        { m_settingsButton, "Preferences", false, false },
        { m_helpButton, "Help", false, false },
    };
    for (const Text& text : texts) {
        if (!text.view)
            continue;
        // The cast is unchecked, so a row may be marked as a label only if its view is a text
        // field.
        if (text.isLabel)
            static_cast<NSTextField*>(text.view)->setStringValue(loc(text.text));
        else if (text.isToolTip)
            text.view->setToolTip(loc(text.text));
        else
            text.view->setAccessibilityDescription(loc(text.text));
    }
}

// Without settings a key counts as off, which is also the situation before the first agent update.
// The const_cast is there because the lookup takes a non-const string pointer.
bool KTAMainWindowController::settingOn(const VString* key) const
{
    return m_settings && m_settings->boolForKey(VSmartPtr<VString>(const_cast<VString*>(key)));
}

void KTAMainWindowController::setFieldText(NSTextField* field, const std::string& text)
{
    if (field)
        field->setStringValue(text);
}

// The one place where the whole window is brought up to date. It stores the state, refreshes the
// connections informer for the client count, picks the status text, stores the settings and then
// runs the update methods, which read what was stored. With no agent or no window nothing changes.
void KTAMainWindowController::agentDidUpdateState(MKTAgent* agent)
{
    // A call from another thread posts itself to the main thread and returns. The smart pointer
    // keeps the agent alive until the posted call has run.
    if (!VHostMainThread::isMainThread()) {
        VSmartPtr<MKTAgent> held(agent);
        VHostMainThread::perform([this, held] { agentDidUpdateState(held.get()); });
        return;
    }
    if (!agent || !window())
        return;
    m_state = agent->connectionState();
    {
        VSmartPtr<KTAgentSettings> current = agent->settings();
        VSmartPtr<VArray> acl = current ? current->acl() : nullptr;
        VSmartPtr<VString> aclText = acl ? acl->description() : nullptr;
        logMessage(kModule, this, 2, "state changed: %d, acl %s.", int(m_state),
            aclText ? utf8(aclText.get()).c_str() : "(null)");
    }
    // Once a state other than "no service" has been seen this stays true, even if the service goes
    // away again. cloudShown relies on it.
    if (!m_didAgentReceiveSettings)
        m_didAgentReceiveSettings = m_state != kKTAgentStateNoService;

    // Comes before the status text, because the client count decides between "Controlled remotely"
    // and "Ready for connection" as well as the menu bar icon.
    updateConnectionsInformer();
    VSmartPtr<VArray> clients = m_connectionsInformer ? m_connectionsInformer->clients() : nullptr;
    int64_t clientCount = clients ? clients->count() : 0;
    updateMenubarIcon(clientCount > 0);

    std::string status;
    bool outdated = false;
    switch (m_state) {
    case kKTAgentStateDisconnected:
        logMessage(kModule, this, 3, "connection state: NO CONNECTION.");
        status = loc("No connection");
        break;
    case kKTAgentStateConnecting:
        logMessage(kModule, this, 3, "connection state: CONNECTING.");
        status = loc("Connecting...");
        break;
    case kKTAgentStateConnected:
        logMessage(kModule, this, 3, "connection state: CONNECTED.");
        status = clientCount > 0 ? loc("Controlled remotely") : loc("Ready for connection");
        break;
    case kKTAgentStateUpdateRequired:
        logMessage(kModule, this, 3, "connection state: UPDATE REQUIRED.");
        status = loc("Upgrade required");
        outdated = true;
        break;
    case kKTAgentStateServerError:
        logMessage(kModule, this, 3, "connection state: SERVER ERROR.");
        status = loc("Server Error");
        break;
    case kKTAgentStateSSLError:
        logMessage(kModule, this, 3, "connection state: SSL ERROR.");
        status = loc("SSL Error");
        break;
    case kKTAgentStateProxyError:
        logMessage(kModule, this, 3, "connection state: PROXY ERROR.");
        status = loc("Proxy Error");
        break;
    case kKTAgentStateStopped:
        logMessage(kModule, this, 3, "connection state: STOPPED.");
        status = loc("Turned Off");
        break;
    case kKTAgentStateNoService:
        logMessage(kModule, this, 3, "connection state: NO DAEMON.");
        status = loc("Waiting...");
        break;
    case kKTAgentStateDirectOnly:
        logMessage(kModule, this, 3, "connection state: DIRECT ONLY.");
        status = clientCount > 0 ? loc("Controlled remotely") : loc("Ready for connection");
        break;
    // A state not listed above leaves the status text empty.
    default:
        break;
    }

    // From here on the update methods read this member, so they work from the same settings object
    // during one pass.
    m_settings = agent->settings();
    if (outdated) {
        // The placeholders are set before the alert, so the window does not go on showing an
        // earlier ID and code while the alert is open.
        setFieldText(m_machineIDField, "xxxxxx");
        setFieldText(m_accessCodeField, "xxxx");
        showOutdatedAlert();
        // The alert runs the main loop; the update that follows it carries
        // the state of its own.
        if (!window())
            return;
    }

    // Computed after m_state and m_settings have been stored, since isAccessCodeEnabled reads
    // both.
    bool accessCodeEnabled = isAccessCodeEnabled();
    // Copying needs mode 0, in which the field shows the code itself. In modes 1 and 2 the field
    // holds the word "custom" or "off", and copying that would be of no use; editing stays
    // possible.
    if (m_accessCodeCopyButton)
        m_accessCodeCopyButton->setEnabled(accessCodeEnabled && m_settings && m_settings->accessCodeMode() == 0);
    if (m_accessCodeEditButton)
        m_accessCodeEditButton->setEnabled(accessCodeEnabled);
    // These four settings can be edited in the connected state and in no other, direct-only
    // included.
    for (NSButton* button : { m_computerNameEditButton, m_usersEditButton, m_permissionsEditButton,
             m_remoteDesktopSettingsButton }) {
        if (button)
            button->setEnabled(m_state == kKTAgentStateConnected);
    }
    // Direct connection settings do not depend on the cloud, so the button works in each state
    // except the one without a service.
    if (m_directConnectionsSettingsButton)
        m_directConnectionsSettingsButton->setEnabled(m_state != kKTAgentStateNoService);

    setFieldText(m_statusLabel, status);

    updateWindowTitle(nullptr);
    updateStatusIcon();
    updateMachineIDAndAccessCodeStrings();
    updateComputerNameString();
    updateUsersString();
    // Passes the location switch to the location manager before the permissions text is built.
    validatePermissions();
    updatePermissionsString();
    updateConnectionsString();
    updateDirectConnectionsString();
    updateIPAddressString();
    // This and the two calls after it ask the same cloudShown(), so hidden views, the painted box
    // and the constraints agree with one another.
    updateCloudViews();
    updateDirectView();
    updateConstraints();

    if (m_helpButton) {
        // The help button needs an address in the settings; a missing or empty one disables it.
        VSmartPtr<VString> help = m_settings ? m_settings->stringForKey(kKTAgentKey_help_url) : nullptr;
        m_helpButton->setEnabled(hasText(help.get()));
    }
}

void KTAMainWindowController::showOutdatedAlert()
{
    // Updates arrive while the alert's modal loop runs; one alert at a time.
    if (m_isOutdatedAlertShown)
        return;
    // Set before the modal loop starts, because an update handled inside that loop comes back to
    // this method and must find it taken.
    m_isOutdatedAlertShown = true;
    NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
    std::shared_ptr<NSAlert> alert = NSAlert::create();
    alert->setMessageText(loc("KantoroAgent is outdated"));
    alert->setInformativeText(fillObject("%@", loc("Please update KantoroAgent!")));
    alert->addButtonWithTitle(loc("OK"));
    (void)alert->runModal();
    // Cleared after the alert closes, so a later update that still finds the agent outdated shows
    // the alert again.
    m_isOutdatedAlertShown = false;
}

// A channel counts when its main switch is on and at least one of its two services is allowed.
// Connected accepts either channel, direct-only needs the direct one. With just the cloud channel
// configured the answer is therefore yes when connected and no in direct-only mode.
bool KTAMainWindowController::isAccessCodeEnabled()
{
    bool cloud = settingOn(kKTAgentKey_enable_cloud_connections)
        && ((m_settings && m_settings->cloudZiraEnabled()) || settingOn(kKTAgentSettingKTPFT));
    bool direct = settingOn(kKTAgentKey_enable_direct_connections)
        && (settingOn(kKTAgentKey_allow_direct_zira_rc) || (m_settings && m_settings->directZiraFileTransferAllowed()));
    return (m_state == kKTAgentStateConnected && (cloud || direct)) || (m_state == kKTAgentStateDirectOnly && direct);
}

// A null subtitle gives the bare application name; otherwise the two are joined by a dash with a
// space on either side.
void KTAMainWindowController::updateWindowTitle(const std::string* subtitle)
{
    NSWindow* window = this->window();
    if (!window)
        return;
    std::string name = NSApplication::sharedApplication()->localizedName();
    if (subtitle)
        window->setTitle(name + " \u2014 " + *subtitle);
    else
        window->setTitle(name);
}

// Connected and direct-only both count as online. The application icon and the delegate's menu bar
// icon are set from the same value, so they can't disagree.
void KTAMainWindowController::updateStatusIcon()
{
    bool online = m_state == kKTAgentStateConnected || m_state == kKTAgentStateDirectOnly;
    NSApplication::sharedApplication()->setApplicationIconImageName(online ? "AppIcon" : "AppIconGray");
    if (KTAAppDelegate* delegate = appDelegate())
        delegate->setMenubarIconState(online);
}

// The state picks the kind of text: x's for a required update, a server error or an SSL error,
// real values for connected and direct-only, and dashes for the rest, proxy errors included.
void KTAMainWindowController::updateMachineIDAndAccessCodeStrings()
{
    std::string machineID = "------";
    std::string accessCode = "----";
    switch (m_state) {
    case kKTAgentStateUpdateRequired:
    case kKTAgentStateServerError:
    case kKTAgentStateSSLError:
        machineID = "xxxxxx";
        accessCode = "xxxx";
        break;
    case kKTAgentStateConnected:
    case kKTAgentStateDirectOnly: {
        // The ID is asked for in the connected state alone, so direct-only mode shows "N/A".
        // accessCodeCopyAction switches to the computer name in that mode.
        VSmartPtr<VString> uid = m_state == kKTAgentStateConnected && m_agent ? m_agent->machineUID() : nullptr;
        machineID = uid ? utf8(uid.get()) : "N/A";
        if (!isAccessCodeEnabled()) {
            accessCode = loc("disabled");
        } else {
            KTAgentAccessCodeSettings settings
                = m_settings ? m_settings->accessCodeSettings() : KTAgentAccessCodeSettings();
            // Mode 1 and mode 2 show a word in place of the code; other values show the code, or
            // empty text if there is none.
            if (settings.m_mode == 1)
                accessCode = loc("custom");
            else if (settings.m_mode == 2)
                accessCode = loc("off");
            else
                accessCode = utf8(settings.m_accessCode.get());
        }
        break;
    }
    default:
        break;
    }
    setFieldText(m_machineIDField, machineID);
    setFieldText(m_accessCodeField, accessCode);
}

void KTAMainWindowController::updateComputerNameString()
{
    std::string text = "----";
    if (m_state == kKTAgentStateConnected || m_state == kKTAgentStateDirectOnly) {
        VSmartPtr<VString> name = m_agent ? m_agent->machineName() : nullptr;
        // "N/A" stands for an agent that has no name to give; the dashes stand for a state in
        // which the name isn't asked for.
        text = name ? utf8(name.get()) : "N/A";
    }
    setFieldText(m_computerNameField, text);
}

// Joins the pieces with ", " and keeps the colour of each one, so a greyed entry stays grey among
// normal ones. No separator follows the last piece, and an empty list gives an empty text.
VHostStyledText KTAMainWindowController::combinedString(const std::vector<VHostStyledText>& items)
{
    VHostStyledText combined;
    for (size_t index = 0; index < items.size(); ++index) {
        if (index > 0)
            combined.append(", ");
        combined.append(items[index]);
    }
    return combined;
}

VHostStyledText KTAMainWindowController::usersString(const std::vector<std::string>& names, size_t count)
{
    std::vector<VHostStyledText> items;
    // Limited by the list as well as by count, so a count beyond the end simply yields the whole
    // list.
    for (size_t index = 0; index < count && index < names.size(); ++index)
        items.emplace_back(names[index]);
    return combinedString(items);
}

// Measures the plain characters in the one font given; colours play no part. A text too wide for
// containerWidth wraps and comes out taller, and the callers use that height to tell whether it
// fits.
NSSize KTAMainWindowController::stringLayoutSize(
    const VHostStyledText& text, double containerWidth, const NSFont& font)
{
    return VHostTextMeasurer::current()->usedSize(text.string(), font, containerWidth);
}

// Shows as many user names as the field has room for. It collects the names first, then tries ever
// shorter texts until one stays below the height limit.
void KTAMainWindowController::updateUsersString()
{
    if (!m_usersField)
        return;
    if (m_state != kKTAgentStateConnected) {
        m_usersField->setStringValue("----");
        return;
    }
    std::vector<std::string> names;
    VSmartPtr<VArray> rows = m_settings ? m_settings->usersTableRows() : nullptr;
    for (int64_t index = 0; rows && index < rows->count(); ++index) {
        // A row that is not a dictionary, or has no name, is left out and so isn't counted in the
        // "more" figure either.
        const VDictionary* row = vCast<VDictionary>(rows->rawObjectAtIndex(index));
        VSmartPtr<VString> name = row ? row->stringForKey(kKTAgentSettingUsersDictKeyName) : nullptr;
        if (!name)
            continue;
        VSmartPtr<VObject> team = row->objectForKey(kKTAgentSettingUsersDictKeyIsTeam);
        const VNumber* flag = vCast<VNumber>(team.get());
        // A row without the team flag, or with a flag that is not a number, is treated as a single
        // user.
        if (flag && flag->boolValue()) {
            VSmartPtr<VString> format = VString::localizedString("Team \"%N\"");
            name = VString::stringWithFormat(format.get(), static_cast<MObject*>(name.get()));
        }
        names.push_back(utf8(name.get()));
    }
    if (names.empty()) {
        m_usersField->setStringValue(loc("none"));
        return;
    }

    size_t count = names.size();
    // Limits how many names go into a measured text, so a very long list does not cost one layout
    // for each of its names.
    size_t measured = std::min<size_t>(count, size_t(kMaxMeasuredNames));
    // Builds the text for k names. With five names, k = 5 lists them all, k = 2 gives two names,
    // ", ..." and a grey " (3 more)", and k = 0 gives the first name with nothing after it, the
    // shortest form there is.
    auto candidate = [&](size_t k) {
        if (k == 0)
            return VHostStyledText(names[0]);
        if (k >= count)
            return usersString(names, count);
        VHostStyledText text = usersString(names, k);
        text.append(", ...");
        text.append(fillNumber(loc(" (%u more)"), int64_t(count - k)), NSColor::disabledControlTextColor());
        return text;
    };
    double width = NSWidth(m_usersField->bounds());
    // From all names down to the first alone; the whole list only when it
    // is within the measured bound.
    size_t top = count <= measured ? count : measured;
    // Counts from top down to 0 inclusive. The test compares before it decrements, so the unsigned
    // k ends the loop at 0 without being used after wrapping round.
    for (size_t k = top + 1; k-- > 0;) {
        VHostStyledText text = candidate(k);
        if (stringLayoutSize(text, width, m_usersField->font()).height < kUsersLineMaxHeight) {
            m_usersField->setAttributedStringValue(text);
            return;
        }
    }
    // Reached when even the first name alone is too tall; it is shown anyway, so the field does
    // not keep an old text.
    m_usersField->setAttributedStringValue(candidate(0));
}

// Without settings location reporting counts as off, and the location manager is told so.
void KTAMainWindowController::validatePermissions()
{
    m_isLocationEnabled = settingOn(kKTAgentLocationReporting);
    if (m_locationManager)
        m_locationManager->setEnabled(m_isLocationEnabled);
}

// Also run by the relay when the location manager reports a change, with no agent update around
// it. It then works from the state and settings stored last.
void KTAMainWindowController::updatePermissionsString()
{
    if (!m_permissionsField)
        return;
    if (m_state != kKTAgentStateConnected) {
        m_permissionsField->setStringValue("----");
        return;
    }
    std::vector<VHostStyledText> items;
    if (settingOn(kKTAgentSystemReporting))
        items.emplace_back(loc("reports & monitoring"));
    if (settingOn(kKTAgentSettingSystemActions))
        items.emplace_back(loc("actions"));
    if (settingOn(kKTAgentSettingScreenshot))
        items.emplace_back(loc("screenshots"));
    if (settingOn(kKTAgentLocationReporting)) {
        VHostStyledText location;
        // The setting is on, so the entry is listed in both cases; grey marks that
        // isLocationEnabled() currently says no.
        if (isLocationEnabled())
            location.append(loc("location"));
        else
            location.append(loc("location"), NSColor::disabledControlTextColor());
        items.push_back(location);
    }
    if (items.empty())
        m_permissionsField->setStringValue(loc("none"));
    else
        m_permissionsField->setAttributedStringValue(combinedString(items));
}

// The relay calls this as well when screen sharing changes in the system, because that affects the
// colour of one entry without a change in the agent.
void KTAMainWindowController::updateConnectionsString()
{
    if (!m_remoteDesktopField)
        return;
    if (m_state != kKTAgentStateConnected) {
        m_remoteDesktopField->setStringValue("----");
        return;
    }
    std::vector<VHostStyledText> items;
    if (m_settings && m_settings->cloudZiraEnabled())
        items.emplace_back(loc("ZIRA"));
    if (settingOn(kKTAgentSettingKTPFT))
        items.emplace_back(loc("File Transfer"));
    if (settingOn(kKTAgentKey_enableVNC)) {
        VSmartPtr<VSystemSettingsMac> screenSharing = VSystemSettingsMac::sharedInstance();
        VHostStyledText vnc;
        // The agent's own setting puts the entry in the list; the system's switch decides whether
        // it is drawn normally or grey. Without the system settings object it is grey.
        if (screenSharing && screenSharing->isScreenSharingEnabled())
            vnc.append(loc("Apple Screen Sharing"));
        else
            vnc.append(loc("Apple Screen Sharing"), NSColor::disabledControlTextColor());
        items.push_back(vnc);
    }
    if (items.empty())
        m_remoteDesktopField->setStringValue(loc("disabled"));
    else
        m_remoteDesktopField->setAttributedStringValue(combinedString(items));
}

// Filled in more states than the cloud text, as direct access does not need a cloud connection.
// The main switch for direct connections isn't tested here: updateDirectView hides the field when
// that is off.
void KTAMainWindowController::updateDirectConnectionsString()
{
    if (!m_directConnectionsField)
        return;
    if (m_state == kKTAgentStateStopped || m_state == kKTAgentStateNoService) {
        m_directConnectionsField->setStringValue("----");
        return;
    }
    std::vector<VHostStyledText> items;
    if (settingOn(kKTAgentKey_allow_direct_zira_rc))
        items.emplace_back(loc("ZIRA"));
    if (m_settings && m_settings->directZiraFileTransferAllowed())
        items.emplace_back(loc("File Transfer"));
    if (items.empty())
        m_directConnectionsField->setStringValue(loc("disabled"));
    else
        m_directConnectionsField->setAttributedStringValue(combinedString(items));
}

// Lists the local endpoints, sorted, as address and port, and shortens the list until it fits the
// field. A stopped or absent service empties the field, while a running one without endpoints
// shows dashes.
void KTAMainWindowController::updateIPAddressString()
{
    if (!m_ipAddressField)
        return;
    if (m_state == kKTAgentStateStopped || m_state == kKTAgentStateNoService) {
        m_ipAddressField->setStringValue("");
        return;
    }
    // The sorted list borrows its pointers from the endpoints array, which stays in scope until
    // the method ends.
    std::vector<VObject*> sorted;
    VSmartPtr<VArray> endpoints = m_agent ? m_agent->localUDPEndpoints() : nullptr;
    for (int64_t index = 0; endpoints && index < endpoints->count(); ++index)
        sorted.push_back(endpoints->rawObjectAtIndex(index));
    std::stable_sort(sorted.begin(), sorted.end(), [](VObject* a, VObject* b) {
        const VSocketEndpoint* first = vCast<VSocketEndpoint>(a);
        const VSocketEndpoint* second = vCast<VSocketEndpoint>(b);
        // Objects that are not endpoints sort to the front and are equal among themselves. This
        // keeps the order consistent, as std::stable_sort requires; the loop below then skips
        // them.
        if (!first || !second)
            return !first && second;
        return first->compare(second) < 0;
    });

    std::vector<VHostStyledText> items;
    bool ipv4Only = false;
    for (VObject* object : sorted) {
        const VSocketEndpoint* endpoint = vCast<VSocketEndpoint>(object);
        VSmartPtr<VSocketAddress> address = endpoint ? endpoint->address() : nullptr;
        if (!address)
            continue;
        // The first usable address sets the rule. If it is IPv4, the list ends at the first IPv6
        // address, so IPv4, IPv4, IPv6 gives two entries. If it is IPv6, both kinds are listed.
        if (items.empty())
            ipv4Only = address->kind() == VSocketAddress::kKindIPv4;
        else if (ipv4Only && address->kind() == VSocketAddress::kKindIPv6)
            break;
        // Limits the work of the fitting loop below, which lays out one text for each length it
        // tries.
        if (int64_t(items.size()) >= kMaxMeasuredAddresses)
            break;
        // IPv6 addresses get the short form from their bytes; IPv4, or an IPv6 address without
        // bytes, uses the address's own text.
        const uint8_t* ipv6 = address->kind() == VSocketAddress::kKindIPv6 ? address->ipv6Address() : nullptr;
        VHostStyledText item(ipv6 ? compressedIPv6Text(ipv6) : utf8(address->stringValue().get()));
        item.append(":" + std::to_string(static_cast<long long>(endpoint->port())), NSColor::disabledControlTextColor());
        items.push_back(item);
    }
    if (items.empty()) {
        m_ipAddressField->setStringValue("----");
        return;
    }
    size_t count = items.size();
    // Builds the text for the first k addresses. With three of them, k = 3 lists all, k = 2 gives
    // two and ", ...", k = 1 gives one and ", ...", and k = 0 gives the first address bare, which
    // is shorter still.
    auto candidate = [&](size_t k) {
        if (k == 0)
            return items[0];
        std::vector<VHostStyledText> first(items.begin(), items.begin() + std::ptrdiff_t(std::min(k, count)));
        VHostStyledText text = combinedString(first);
        if (k < count)
            text.append(", ...");
        return text;
    };
    double width = NSWidth(m_ipAddressField->bounds());
    // The longest text that stays below the height limit wins. As for the users, k runs down to 0
    // inclusive.
    for (size_t k = count + 1; k-- > 0;) {
        VHostStyledText text = candidate(k);
        if (stringLayoutSize(text, width, m_ipAddressField->font()).height < kAddressLineMaxHeight) {
            m_ipAddressField->setAttributedStringValue(text);
            return;
        }
    }
    // If nothing fits, the bare first address is shown all the same.
    m_ipAddressField->setAttributedStringValue(candidate(0));
}

// Until the agent has reported a state with a service, the cloud rows count as shown. Empty
// settings would otherwise read as "off" and the window would start in its reduced layout.
bool KTAMainWindowController::cloudShown() const
{
    return m_didAgentReceiveSettings ? settingOn(kKTAgentKey_enable_cloud_connections) : true;
}

void KTAMainWindowController::updateCloudViews()
{
    bool cloud = cloudShown();
    for (NSView* view : m_cloudControls) {
        if (view)
            view->setHidden(!cloud);
    }
    // The content view paints one or two rows in its box, so it has to learn of the same choice
    // that hides the controls.
    if (KTAMainWindowContentView* content = contentView())
        content->setCloudEnabled(cloud);
}

void KTAMainWindowController::updateDirectView()
{
    bool cloud = cloudShown();
    bool direct = settingOn(kKTAgentKey_enable_direct_connections);
    // The separator divides the cloud rows from the direct ones, so it appears when both groups
    // do.
    if (m_directSeparator)
        m_directSeparator->setHidden(!(cloud && direct));
    for (NSView* view : m_directControls) {
        if (view)
            view->setHidden(!direct);
    }
    // Comes after the loop, which may just have shown the field. With neither direct service
    // allowed there is no use for the addresses, and the field is hidden again.
    if (m_ipAddressField && !settingOn(kKTAgentKey_allow_direct_zira_rc)
        && !(m_settings && m_settings->directZiraFileTransferAllowed()))
        m_ipAddressField->setHidden(true);
}

// Switches the window between its layouts. Two independent choices are made: what the help button
// hangs below, and whether the rows follow the full chain with the cloud controls or a short one
// without them.
void KTAMainWindowController::updateConstraints()
{
    NSWindow* window = this->window();
    if (!window)
        return;
    NSView* content = window->contentView();
    bool cloud = cloudShown();
    bool direct = settingOn(kKTAgentKey_enable_direct_connections);
    // The three constraints that the nib lacks are built on first use and then kept. This one
    // takes the banner height as it is at that time, so updateBanner must have run before;
    // awakeFromNib sees to that.
    if (!m_viewTopToACLabelSpaceConstraint) {
        m_viewTopToACLabelSpaceConstraint = NSLayoutConstraint::create(m_accessCodeLabel, NSLayoutConstraint::kTop,
            NSLayoutConstraint::kEqual, content, NSLayoutConstraint::kTop, 1, m_bannerImageHeight + kAccessCodeRowTopGap);
    }
    if (!m_editACButtonToDirectButtonSpaceConstraint) {
        m_editACButtonToDirectButtonSpaceConstraint = NSLayoutConstraint::create(m_directConnectionsSettingsButton,
            NSLayoutConstraint::kTop, NSLayoutConstraint::kEqual, m_accessCodeEditButton, NSLayoutConstraint::kBottom,
            1, 20);
    }
    if (!m_cloudButtonToHelpButtonSpaceConstraint) {
        m_cloudButtonToHelpButtonSpaceConstraint = NSLayoutConstraint::create(m_helpButton, NSLayoutConstraint::kTop,
            NSLayoutConstraint::kEqual, m_remoteDesktopSettingsButton, NSLayoutConstraint::kBottom, 1, 30);
    }
    // The help button hangs below the direct settings button when that row is shown, otherwise 30
    // points below the cloud settings button. The unwanted constraint goes first, so that two
    // rules for the same button don't apply together.
    if (direct) {
        content->removeConstraint(m_cloudButtonToHelpButtonSpaceConstraint.get());
        content->addConstraint(m_directButtonToHelpButtonSpaceConstraint);
    } else {
        content->removeConstraint(m_directButtonToHelpButtonSpaceConstraint.get());
        content->addConstraint(m_cloudButtonToHelpButtonSpaceConstraint);
    }
    // With the cloud rows shown, the nib's group of constraints runs through them. Without them,
    // the access code label is tied to the top of the window and the direct settings button sits
    // 20 points below the access code's edit button, which closes the gap.
    if (cloud) {
        content->removeConstraint(m_editACButtonToDirectButtonSpaceConstraint.get());
        content->removeConstraint(m_viewTopToACLabelSpaceConstraint.get());
        content->addConstraints(m_cloudConstraints);
    } else {
        // The cloud group is removed before the short chain is added; both at once would demand
        // different places for the same rows.
        content->removeConstraints(m_cloudConstraints);
        content->addConstraint(m_editACButtonToDirectButtonSpaceConstraint);
        content->addConstraint(m_viewTopToACLabelSpaceConstraint);
    }
}

void KTAMainWindowController::updateConnectionsInformer()
{
    // Built at the first agent update and then reused. Its window is asked for straight away,
    // ahead of the first updateState.
    if (!m_connectionsInformer) {
        m_connectionsInformer = std::make_unique<KTAConnectionsInformer>(m_agent.get());
        (void)m_connectionsInformer->window();
    }
    // Refreshes the informer's client list before it is read here and, after the return, by
    // agentDidUpdateState.
    m_connectionsInformer->updateState();
    VSmartPtr<VArray> clients = m_connectionsInformer->clients();
    int64_t count = clients ? clients->count() : 0;
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    // Shown when at least one client is connected and the settings allow it; with no settings it
    // stays hidden.
    bool visible = count > 0 && settings && settings->connectionInformerEnabled();
    if (NSWindow* window = m_connectionsInformer->window()) {
        // orderFront shows the window without making it key, so the keyboard focus stays where it
        // was.
        if (visible)
            window->orderFront();
        else
            window->orderOut();
    }
    if (KTAAppDelegate* delegate = appDelegate())
        delegate->setConnectionsInformerVisible(visible);
}

void KTAMainWindowController::updateMenubarIcon(bool haveClients)
{
    // Asked before the update takes its settings copy: read the agent's.
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    bool hide = settings && settings->boolForKey(kKTAgentKey_hide_tray_icon_if_not_controlled);
    // A connected client makes the icon visible even if the settings ask to hide it. Without a
    // client the setting decides, and missing settings mean the icon is shown.
    if (KTAAppDelegate* delegate = appDelegate())
        delegate->setShowMenubarIcon(haveClients || !hide);
}

// Chooses the banner for the current theme and fits what depends on its size: the content view,
// the width of the fields and the gap above the access code row.
void KTAMainWindowController::updateBanner()
{
    std::optional<NSSize> banner = NSImage::imageNamed("Banner");
    // The plain banner is required. Without it nothing is changed, even if a dark one exists.
    if (!banner)
        return;
    std::string name = "Banner";
    if (KTAColor::isDarkTheme() && NSImage::imageNamed("BannerDark"))
        name = "BannerDark";
    // Either name has already been looked up successfully above, so the result can be
    // dereferenced.
    NSSize size = *NSImage::imageNamed(name);
    m_bannerImageHeight = size.height;
    if (KTAMainWindowContentView* content = contentView()) {
        content->setBannerImage(name);
        // Setting the unchanged frame again makes the content view place the new image, which it
        // does in setFrame and not when the name changes.
        content->setFrame(content->frame());
    }
    if (m_fieldsWidthConstraint) {
        m_fieldsWidthConstraint->setConstant(size.width - kFieldsWidthInset);
        // The fields column follows its width constraint.
        for (NSTextField* field : { m_machineIDField, m_accessCodeField, m_computerNameField, m_usersField,
                 m_permissionsField, m_remoteDesktopField, m_directConnectionsField, m_ipAddressField }) {
            // Gives the fields their new width right away and keeps their height. The user and
            // address texts are fitted to the width of their fields, so an old width would shorten
            // them wrongly.
            if (field)
                field->setFrameSize(m_fieldsWidthConstraint->constant(), NSHeight(field->frame()));
        }
    }
    if (m_viewTopToACLabelDefaultSpaceConstraint)
        m_viewTopToACLabelDefaultSpaceConstraint->setConstant(m_bannerImageHeight + kAccessCodeRowTopGap);
}

void KTAMainWindowController::appearanceChanged()
{
    updateBanner();
    if (VSmartPtr<VUpdater> updater = VUpdater::sharedInstance())
        updater->setDarkTheme(KTAColor::isDarkTheme());
}

// Sorts failures into three kinds. A service timeout leaves the window waiting, a rejection ends
// the application without a message, and any other code shows an alert and then ends it.
void KTAMainWindowController::agentDidFail(MKTAgent*, int32_t code)
{
    logMessage(kModule, this, 3, "agent failed with result: %d.", int(code));
    NSApplication* application = NSApplication::sharedApplication();
    if (code == MKTAgent::kFailServiceTimeout) {
        // The GUI role stays up without a service and shows it as waiting.
        logMessage(kModule, this, 3, "failed to connect to daemon in time, the window waits for it.");
        return;
    }
    if (code == MKTAgent::kFailServiceRejected) {
        logMessage(kModule, this, 3, "server wants us to quit, terminating.");
        application->terminate(nullptr);
        return;
    }
    std::string name = application->localizedName();
    std::shared_ptr<NSAlert> alert = NSAlert::create();
    alert->setMessageText(fillObject(loc("%@ Error"), name));
    // The number goes in before the name, so a "%d" in the application's name would not be filled
    // by mistake. With code 5 the English text starts "Error: 5."
    alert->setInformativeText(fillObject(fillNumber(loc("Error: %d.\nPlease restart %@."), code), name));
    alert->addButtonWithTitle(loc("Quit"));
    (void)alert->runModal();
    // Runs whatever the alert returned, since its one button is Quit.
    application->terminate(nullptr);
}

// The request is logged and not acted on; the handler is there so that the signal has a receiver
// in the relay.
void KTAMainWindowController::agentRequestLocation(MKTAgent*)
{
    logMessage(kModule, this, 3, "daemon request location, do nothing");
}

// Takes the same path as the button, so the settings lock and the Option key apply here too.
void KTAMainWindowController::showPreferences() { settingsAction(nullptr); }
