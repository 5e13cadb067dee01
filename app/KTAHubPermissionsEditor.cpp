/*
 * Builds the hub permissions sheet in code, registers it under its nib name and runs it. The
 * constructor loads the window, and windowDidLoad finds the controls by their identifiers, binds
 * their actions and fills them for the first time. After that a small relay object brings in agent
 * state updates, which refresh everything, and location notices, which refresh only the location
 * part. OK copies the switch states into the agent's settings, while the location switch also
 * drives the location manager directly. Both OK and Cancel leave through endSheet, after which the
 * editor may no longer exist.
 */
#include "app/KTAHubPermissionsEditor.h"

#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "agent/KTAgentState.h"
#include "app/KTALocationManager.h"
#include "app/widgets/KTAURLTextField.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "host/AppKit/NSColor.h"
#include "host/AppKit/NSFont.h"
#include "host/AppKit/NSImageView.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSTextFieldDelegate.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostStyledText.h"
#include "host/AppKit/VHostWorkspace.h"
#include "host/Foundation/NSNotificationCenter.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"

#include <cctype>
#include <memory>

#ifndef KT_AGENT_HUB_INFO_URL
// A build can define its own address beforehand; this one applies only when none is given.
#define KT_AGENT_HUB_INFO_URL "https://www.kantoro.invalid/hub/"
#endif

namespace {

// The regular size of the system font.
constexpr double kSystemFontSize = 13;

// A null string, or one without UTF-8 text, becomes an empty std::string, so callers can pass the
// result straight to a control.
std::string utf8(const VString* string) { return string && string->UTF8String() ? string->UTF8String() : std::string(); }

// The temporary smart pointer lives until the end of the full expression, long enough for utf8()
// to copy the text out.
std::string loc(const char* key) { return utf8(VString::localizedString(key).get()); }

// Escapes, byte by byte of the UTF-8 text, what may not stand in an address
// (spaces, quotes, non-ASCII letters ...), and keeps the characters that give
// the address its parts, so a whole address stays one that opens.
std::string escapedAddress(const std::string& address)
{
    static const char kHex[] = "0123456789ABCDEF";
    // The percent sign is among the kept characters, so an address that already holds "%20" passes
    // through unchanged instead of becoming "%2520".
    static const std::string kKept = "-_.~!*'();:@&=+$,/?#[]%";
    std::string escaped;
    // The byte must be unsigned: isalnum() is undefined for negative values other than EOF, and
    // the shift below needs 0 to 255 to index kHex. A space (0x20) becomes "%20", and the two
    // UTF-8 bytes of "é" (0xC3, 0xA9) become "%C3%A9".
    for (unsigned char c : address) {
        if ((c < 0x80 && isalnum(c)) || kKept.find(char(c)) != std::string::npos) {
            escaped += char(c);
        } else {
            escaped += '%';
            escaped += kHex[c >> 4];
            escaped += kHex[c & 15];
        }
    }
    return escaped;
}

// Makes a view, names it and hands its ownership to the parent. The returned pointer is borrowed
// and must not outlive the view. It is taken before the move, because the move empties the local
// shared pointer.
template <class T> T* addView(NSView* parent, const std::string& identifier, const NSRect& frame)
{
    auto view = std::make_shared<T>(frame);
    view->setIdentifier(identifier);
    T* raw = view.get();
    parent->addSubview(std::move(view));
    return raw;
}

// The sheet's layout: the four switches, the location status line with its
// icon and the security button, the hint, the link and the two buttons.
std::shared_ptr<NSWindow> buildHubPermissionsEditor()
{
    // The identifiers given below are the names windowDidLoad looks up, so a renamed control must
    // be changed in both places. Coordinates count from the bottom left: the four switches step
    // down by 26 points, from 256 to 178, and OK ends at 338 + 82 = 420, which leaves a margin of
    // 20 in the width of 440.
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 440, 300), false);
    NSView* content = window->contentView();
    addView<NSSwitchButton>(content, "m_enableSystemReportsSwitch", NSMakeRect(20, 256, 400, 18));
    addView<NSSwitchButton>(content, "m_enableSystemActionsSwitch", NSMakeRect(20, 230, 400, 18));
    addView<NSSwitchButton>(content, "m_enableScreenshotSwitch", NSMakeRect(20, 204, 400, 18));
    addView<NSSwitchButton>(content, "m_enableLocationReportingSwitch", NSMakeRect(20, 178, 400, 18));
    addView<NSTextField>(content, "m_enableLocationReportingHint", NSMakeRect(40, 156, 380, 17));
    addView<NSImageView>(content, "m_locationStatusIcon", NSMakeRect(40, 128, 16, 16));
    addView<NSTextField>(content, "m_locationStatusLabel", NSMakeRect(62, 128, 358, 17));
    addView<NSButton>(content, "m_openSecurityPreferencesButton", NSMakeRect(40, 96, 200, 28));
    addView<KTAURLTextField>(content, "m_whatIsTextField", NSMakeRect(20, 20, 200, 17));
    NSButton* ok = addView<NSButton>(content, "m_okButton", NSMakeRect(338, 12, 82, 32));
    // Return triggers OK, and Escape (0x1b) triggers Cancel below.
    ok->setKeyEquivalent("\r");
    NSButton* cancel = addView<NSButton>(content, "m_cancelButton", NSMakeRect(250, 12, 82, 32));
    cancel->setKeyEquivalent("\x1b");
    return window;
}

// Registered during static initialisation; the variable exists only to make that call happen, and
// its value is not read.
[[maybe_unused]] const bool gHubPermissionsEditorNib =
    NSNib::registerNib(KTAHubPermissionsEditor::kNibName, buildHubPermissionsEditor);

}

// Receives the agent's state updates and the location manager's notices for
// the editor, which is no Cocoa object of its own.
class KTAHubPermissionsEditor::Relay : public NSObject {
public:
    // The owner is held as a plain pointer, since the editor holds the relay and a counted
    // reference back would form a cycle. The editor must therefore call detach() before it goes.
    explicit Relay(KTAHubPermissionsEditor* owner) : m_owner(owner) { }
    void detach() { m_owner = nullptr; }

    void agentDidUpdateState(MKTAgent* agent)
    {
        if (m_owner)
            m_owner->agentDidUpdateState(agent);
    }
    void locationStateChanged(NSObject*)
    {
        // Handed to the main thread without waiting; the relay outlives the
        // task.
        retain();
        // The owner is tested when the task runs, not when it is queued, because the editor may
        // have been destroyed in between. The release comes last, as it may delete the relay
        // itself.
        VHostMainThread::perform([this] {
            if (m_owner)
                m_owner->updateLocationStatus();
            release();
        });
    }

private:
    // Private, so that the relay can go only through its reference count and nobody deletes it
    // while a queued task still holds it.
    ~Relay() override = default;
    KTAHubPermissionsEditor* m_owner;
};

// The agent and the location manager may both be null; later uses test for that. The relay and the
// window come before the two subscriptions, so an update finds the outlets already set. The window
// load calls windowDidLoad from inside this constructor, so an override in a derived class would
// not be reached.
KTAHubPermissionsEditor::KTAHubPermissionsEditor(
    MKTAgent* agent, KTALocationManager* locationManager, const VSmartPtr<MKTAgentDefaults>& defaults)
    : NSWindowController(kNibName)
    , m_agent(agent)
    , m_locationManager(locationManager)
    , m_defaults(defaults)
{
    if (m_locationManager)
        m_locationManager->retain();
    m_relay = new Relay(this);
    (void)window();
    if (m_agent)
        m_agent->stateUpdatedSignal().addSelectorListener(m_relay, V_COCOA_SELECTOR(Relay, agentDidUpdateState));
    // The null object means that notices are taken from any sender, which matches the location
    // manager, as it posts without one.
    NSNotificationCenter::defaultCenter()->addObserver(m_relay, NS_SELECTOR(Relay, locationStateChanged),
        KTALocationManager::kStateChangedNotification, nullptr);
}

// Takes the relay off both sources first, so nothing new arrives, then detaches it for tasks that
// are already queued, and only then drops this editor's reference. A queued task keeps the relay
// alive a little longer but finds no owner and does nothing.
KTAHubPermissionsEditor::~KTAHubPermissionsEditor()
{
    logMessage(kModule, this, 3, "dealloc.");
    if (m_agent)
        m_agent->stateUpdatedSignal().removeTarget(m_relay);
    NSNotificationCenter::defaultCenter()->removeObserver(m_relay);
    static_cast<Relay*>(m_relay)->detach();
    m_relay->release();
    m_relay = nullptr;
    if (m_locationManager)
        m_locationManager->release();
}

std::string KTAHubPermissionsEditor::hubInfoURL() { return KT_AGENT_HUB_INFO_URL; }

// Collects the controls, binds the actions and then fills the sheet. The fill must come last
// because it works through the outlets. The other three switches get no action here: a click only
// changes their own state, which okAction reads.
void KTAHubPermissionsEditor::windowDidLoad()
{
    m_okButton = outlet<NSButton>("m_okButton");
    m_cancelButton = outlet<NSButton>("m_cancelButton");
    m_enableSystemReportsSwitch = outlet<NSButton>("m_enableSystemReportsSwitch");
    m_enableSystemActionsSwitch = outlet<NSButton>("m_enableSystemActionsSwitch");
    m_enableScreenshotSwitch = outlet<NSButton>("m_enableScreenshotSwitch");
    m_enableLocationReportingSwitch = outlet<NSButton>("m_enableLocationReportingSwitch");
    m_locationStatusIcon = outlet<NSImageView>("m_locationStatusIcon");
    m_locationStatusLabel = outlet<NSTextField>("m_locationStatusLabel");
    m_enableLocationReportingHint = outlet<NSTextField>("m_enableLocationReportingHint");
    m_openSecurityPreferencesButton = outlet<NSButton>("m_openSecurityPreferencesButton");
    m_whatIsTextField = outlet<KTAURLTextField>("m_whatIsTextField");
    if (m_okButton)
        m_okButton->setAction("okAction:", [this](NSButton* sender) { okAction(sender); });
    if (m_cancelButton)
        m_cancelButton->setAction("cancelAction:", [this](NSButton* sender) { cancelAction(sender); });
    if (m_enableLocationReportingSwitch)
        m_enableLocationReportingSwitch->setAction(
            "enableLocationReportingAction:", [this](NSButton* sender) { enableLocationReportingAction(sender); });
    if (m_openSecurityPreferencesButton)
        m_openSecurityPreferencesButton->setAction(
            "openSecurityPreferencesAction:", [this](NSButton* sender) { openSecurityPreferencesAction(sender); });
    awakeFromNib();
}

void KTAHubPermissionsEditor::awakeFromNib()
{
    localizeThis();
    updateControlsState();
}

// Sets the visible texts from their localisation keys, skipping controls that are absent.
void KTAHubPermissionsEditor::localizeThis()
{
    struct Title {
        NSButton* button;
        const char* text;
    };
    for (const Title& title : {
             Title { m_okButton, "OK" },
             Title { m_cancelButton, "Cancel" },
             Title { m_enableSystemReportsSwitch, "Enable system reports & monitoring" },
             Title { m_enableSystemActionsSwitch, "Enable remote actions" },
             Title { m_enableScreenshotSwitch, "Enable screenshots" },
             Title { m_enableLocationReportingSwitch, "Enable location tracking" },
             Title { m_openSecurityPreferencesButton, "Open Security & Privacy" },
         }) {
        if (title.button)
            title.button->setTitle(loc(title.text));
    }
    // Fitted only after the title is set, since the width depends on the localised text; the 200
    // points of the layout are just a starting size.
    if (m_openSecurityPreferencesButton)
        m_openSecurityPreferencesButton->sizeToFit();
    if (m_enableLocationReportingHint)
        m_enableLocationReportingHint->setStringValue(loc("Location of this Mac will be available in Kantoro Hub"));
    if (m_whatIsTextField) {
        VHostStyledText link;
        link.appendLink(loc("What is Kantoro Hub?"), escapedAddress(hubInfoURL()), NSColor::colorWithRed(0, 0, 1, 1), true);
        m_whatIsTextField->setFont(NSFont::systemFontOfSize(kSystemFontSize));
        m_whatIsTextField->setAttributedStringValue(link);
    }
}

void KTAHubPermissionsEditor::agentDidUpdateState(MKTAgent*) { updateControlsState(); }

// Puts the stored settings on the three hub switches and allows editing only while connected. A
// click not yet saved with OK is overwritten by the next state update. Without an agent the state
// counts as no service, so everything here is disabled. Cancel is left alone and works in every
// state.
void KTAHubPermissionsEditor::updateControlsState()
{
    KTAgentState state = m_agent ? m_agent->connectionState() : kKTAgentStateNoService;
    bool allowed = state == kKTAgentStateConnected;
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    struct Switch {
        NSButton* button;
        VSmartPtr<VString> key;
    };
    // The location switch is left out because it shows the location manager's live state rather
    // than the stored setting; updateLocationStatus sets it.
    for (const Switch& entry : {
             Switch { m_enableSystemReportsSwitch, kKTAgentSystemReporting },
             Switch { m_enableSystemActionsSwitch, kKTAgentSettingSystemActions },
             Switch { m_enableScreenshotSwitch, kKTAgentSettingScreenshot },
         }) {
        if (!entry.button)
            continue;
        entry.button->setEnabled(allowed);
        // Without settings the switches show off.
        entry.button->setState(settings && settings->boolForKey(entry.key) ? NSButton::kOnState : NSButton::kOffState);
    }
    if (m_okButton)
        m_okButton->setEnabled(allowed);
    updateLocationStatus();
}

// Works out the connection state for itself, because a location notice calls it without going
// through updateControlsState. Without a location manager the switch shows off, the text and icon
// name are empty and the security button is hidden.
void KTAHubPermissionsEditor::updateLocationStatus()
{
    bool allowed = m_agent && m_agent->connectionState() == kKTAgentStateConnected;
    bool tracking = m_locationManager && m_locationManager->isEnabled();
    if (m_enableLocationReportingSwitch) {
        m_enableLocationReportingSwitch->setEnabled(allowed);
        m_enableLocationReportingSwitch->setState(tracking ? NSButton::kOnState : NSButton::kOffState);
    }
    if (m_locationStatusLabel) {
        m_locationStatusLabel->setStringValue(m_locationManager ? m_locationManager->statusString() : std::string());
        m_locationStatusLabel->setTextColor(allowed ? NSColor::labelColor() : NSColor::disabledControlTextColor());
    }
    if (m_locationStatusIcon)
        m_locationStatusIcon->setImageName(m_locationManager ? m_locationManager->statusIconName() : std::string());
    if (m_openSecurityPreferencesButton)
        m_openSecurityPreferencesButton->setHidden(!(m_locationManager && m_locationManager->shouldShowSecurityButton()));
}

void KTAHubPermissionsEditor::enableLocationReportingAction(NSButton* sender)
{
    // A missing sender counts as off.
    bool on = sender && sender->state() == NSButton::kOnState;
    logAction(kModule, this, "enable location reporting: %d.", int(on));
    // Takes effect at once, before OK; the stored setting is written only by okAction.
    if (m_locationManager)
        m_locationManager->setEnabled(on);
}

void KTAHubPermissionsEditor::openSecurityPreferencesAction(NSButton*)
{
    logAction(kModule, this, "open Security preferences.");
    (void)VHostWorkspace::openFile(VHostSettings::hostPath(kSecurityPreferencesPath));
}

// Changes the settings object with all four switches and sends it once, so the service gets the
// choices together. Saving comes before endSheet, as the editor may be gone after that.
void KTAHubPermissionsEditor::okAction(NSButton*)
{
    logAction(kModule, this, "ok.");
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    if (settings) {
        struct Switch {
            NSButton* button;
            VSmartPtr<VString> key;
        };
        for (const Switch& entry : {
                 Switch { m_enableSystemReportsSwitch, kKTAgentSystemReporting },
                 Switch { m_enableSystemActionsSwitch, kKTAgentSettingSystemActions },
                 Switch { m_enableScreenshotSwitch, kKTAgentSettingScreenshot },
                 Switch { m_enableLocationReportingSwitch, kKTAgentLocationReporting },
             }) {
            // An absent control leaves its stored value as it was.
            if (entry.button)
                settings->setValueForKey(VNumber::numberWithBool(entry.button->state() == NSButton::kOnState), entry.key);
        }
        m_agent->setSettings(settings);
    }
    endSheet(kReturnOK);
}

// Writes no settings; the parent's handler just receives kReturnCancel.
void KTAHubPermissionsEditor::cancelAction(NSButton*)
{
    logAction(kModule, this, "cancel.");
    endSheet(kReturnCancel);
}

void KTAHubPermissionsEditor::endSheet(int returnCode)
{
    // The parent's handler may release this editor: nothing runs after.
    NSWindow* sheet = window();
    // A window that is not attached as a sheet has no parent, and then nothing happens.
    if (sheet && sheet->sheetParent())
        sheet->sheetParent()->endSheet(sheet, returnCode);
}
