/*
 * Builds the sheet's window in code under a nib name and ties its switches to the agent's
 * settings. Once the nib is loaded, awakeFromNib fetches the outlets by identifier, wires the
 * actions and fills the controls. A click then writes the switch's value into the settings object
 * and hands that to the agent. In the other direction, the relay's callbacks for agent and screen
 * sharing changes refresh the controls. Those callbacks hold a raw pointer to the editor, so the
 * constructor's join has to be matched by the leave in the destructor.
 */
#include "app/KTAConnectionsSettingsEditor.h"

#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "app/KTAEditorRelay.h"
#include "app/KTAEditorSupport.h"
#include "app/widgets/KTAURLTextField.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VNumber.h"
#include "host/AppKit/NSImage.h"
#include "host/AppKit/NSImageView.h"
#include "host/AppKit/NSNib.h"
#include "platform/mac/ScreenSharing/VSystemSettingsMac.h"

#include <cstdio>

using namespace KTAEditorSupport;

namespace {

constexpr double kSystemFontSize = 13;

// Creates a view, names it and puts it into the window. The name has to be spelled as in the
// outlet call of awakeFromNib, which gives up on wiring the sheet when one outlet is missing.
template <class T> std::shared_ptr<T> add(NSView* content, const char* name, const NSRect& frame)
{
    auto view = std::make_shared<T>(frame);
    view->setIdentifier(name);
    content->addSubview(view);
    return view;
}

// Frames are x, y, width, height with y growing upwards: the first row lies at 212 in a window 250
// high, the Close button at 14. The file transfer switch starts at x 40 instead of 20, which sets
// it in under the ZIRA switch.
std::shared_ptr<NSWindow> buildConnectionsSettingsEditor()
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 440, 250), false);
    NSView* content = window->contentView();
    add<NSSwitchButton>(content, "m_ktpEnableSwitch", NSMakeRect(20, 212, 260, 18));
    add<KTAURLTextField>(content, "m_whatIsTextField", NSMakeRect(290, 212, 130, 18));
    add<NSSwitchButton>(content, "m_ftEnableSwitch", NSMakeRect(40, 188, 380, 18));
    add<NSSwitchButton>(content, "m_bonjourEnableSwitch", NSMakeRect(20, 156, 400, 18));
    add<NSSwitchButton>(content, "m_ssEnableSwitch", NSMakeRect(20, 124, 400, 18));
    add<NSImageView>(content, "m_ssStatusIcon", NSMakeRect(40, 96, 14, 14));
    add<NSTextField>(content, "m_ssStatusLabel", NSMakeRect(60, 94, 250, 18));
    add<NSButton>(content, "m_ssEnablerButton", NSMakeRect(320, 88, 100, 32));
    add<NSButton>(content, "m_closeButton", NSMakeRect(338, 14, 82, 32));
    return window;
}

// Registration happens as a side effect of initializing this constant, before any editor asks for
// the nib by name. Nothing reads the value, hence the maybe_unused.
[[maybe_unused]] const bool gConnectionsSettingsEditorNib
    = NSNib::registerNib(KTAConnectionsSettingsEditor::kNibName, buildConnectionsSettingsEditor);
// The && stops at the first failure, so the red marker is registered only once the green one has
// been.
[[maybe_unused]] const bool gMarkerImages
    = NSImage::registerImage("Marker_green", NSSize { 14, 14 }) && NSImage::registerImage("Marker_red", NSSize { 14, 14 });

bool isOn(const NSButton* button) { return button->state() == NSButton::kOnState; }

void setBool(KTAgentSettings* settings, bool on, const VSmartPtr<VString>& key)
{
    settings->setValueForKey(VNumber::numberWithBool(on), key);
}

}

// Letters, digits and the characters in kept pass through; every other byte becomes a percent sign
// and two hex digits. A space turns into %20, and a two-byte UTF-8 letter with the bytes C3 A9
// into %C3%A9. The percent sign itself is kept, so text that is already escaped isn't escaped
// twice, and a bare percent sign stays bare.
std::string KTAConnectionsSettingsEditor::percentEscaped(const std::string& text)
{
    static const std::string kept = "-._~:/?#[]@!$&'()*+,;=%";
    std::string escaped;
    // The byte must be unsigned: a negative char would be widened to an int such as FFFFFFC3 and
    // no longer print as two digits.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || kept.find(char(c)) != std::string::npos) {
            escaped += char(c);
        } else {
            // Room for the percent sign, two digits and the closing null.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped += hex;
        }
    }
    return escaped;
}

KTAConnectionsSettingsEditor::KTAConnectionsSettingsEditor(const VSmartPtr<MKTAgent>& agent)
    : NSWindowController(kNibName)
    , m_agent(agent)
{
    // The agent's updates can arrive from here on, before the nib is loaded; updateControls and
    // updateControlsState therefore return early while their outlets are null.
    m_relay = KTAEditorRelay::join(m_agent.get(), [this] { agentDidUpdateState(m_agent.get()); });
}

// The window's buttons may outlive the editor, and their actions capture this. Leaving the relay
// and clearing the six actions set in awakeFromNib keeps a late update or click from reaching a
// destroyed object.
KTAConnectionsSettingsEditor::~KTAConnectionsSettingsEditor()
{
    logMessage(kModule, this, 3, "dealloc.");
    KTAEditorRelay::leave(m_relay, m_agent.get());
    // The casts give the list a single element type, which a braced list in a range-for needs. The
    // pointers are null if the nib was never loaded.
    for (NSButton* button : { m_closeButton, static_cast<NSButton*>(m_ktpEnableSwitch),
             static_cast<NSButton*>(m_ftEnableSwitch), static_cast<NSButton*>(m_bonjourEnableSwitch),
             static_cast<NSButton*>(m_ssEnableSwitch), m_ssEnablerButton }) {
        if (button)
            button->setAction(button->actionName(), nullptr);
    }
}

void KTAConnectionsSettingsEditor::windowDidLoad() { awakeFromNib(); }

// Outlets come first, then actions, titles and values. The screen sharing callback is joined last
// because it runs updateControlsState, which uses nearly all of the outlets.
void KTAConnectionsSettingsEditor::awakeFromNib()
{
    m_closeButton = outlet<NSButton>("m_closeButton");
    m_whatIsTextField = outlet<KTAURLTextField>("m_whatIsTextField");
    m_ktpEnableSwitch = outlet<NSSwitchButton>("m_ktpEnableSwitch");
    m_ftEnableSwitch = outlet<NSSwitchButton>("m_ftEnableSwitch");
    m_bonjourEnableSwitch = outlet<NSSwitchButton>("m_bonjourEnableSwitch");
    m_ssEnableSwitch = outlet<NSSwitchButton>("m_ssEnableSwitch");
    m_ssStatusIcon = outlet<NSImageView>("m_ssStatusIcon");
    m_ssStatusLabel = outlet<NSTextField>("m_ssStatusLabel");
    m_ssEnablerButton = outlet<NSButton>("m_ssEnablerButton");
    if (!m_closeButton || !m_whatIsTextField || !m_ktpEnableSwitch || !m_ftEnableSwitch || !m_bonjourEnableSwitch
        || !m_ssEnableSwitch || !m_ssStatusIcon || !m_ssStatusLabel || !m_ssEnablerButton)
        return;
    m_closeButton->setAction("closeAction:", [this](NSButton* sender) { closeAction(sender); });
    m_ktpEnableSwitch->setAction("enableZIRAAction:", [this](NSButton* sender) { enableZIRAAction(sender); });
    m_ftEnableSwitch->setAction("enableFTAction:", [this](NSButton* sender) { enableFTAction(sender); });
    m_bonjourEnableSwitch->setAction("enableBonjourAction:", [this](NSButton* sender) { enableBonjourAction(sender); });
    m_ssEnableSwitch->setAction("enableSSAction:", [this](NSButton* sender) { enableSSAction(sender); });
    m_ssEnablerButton->setAction(
        "enableSSServiceAction:", [this](NSButton* sender) { enableSSServiceAction(sender); });
    localizeThis();
    updateControls();
    m_relay->joinScreenSharing([this] { updateControlsState(); });
}

void KTAConnectionsSettingsEditor::localizeThis()
{
    m_closeButton->setTitle(loc("Close"));
    m_ktpEnableSwitch->setTitle(loc("Allow ZIRA"));
    m_ftEnableSwitch->setTitle(loc("Allow File Transfer"));
    m_bonjourEnableSwitch->setTitle(loc("Enable Automatic Discovery"));
    m_ssEnableSwitch->setTitle(loc("Allow Apple Screen Sharing"));
    m_ssEnablerButton->setTitle(loc("Enable"));

    // The escaped form is kept in m_linkAttributes and also serves as the tooltip, so the pointer
    // shows the link's target.
    m_linkAttributes.link = percentEscaped(kWhatIsZIRAPage);
    m_linkAttributes.foregroundColor = NSColor::colorWithRed(0, 0, 1, 1);
    m_linkAttributes.underlineStyle = kUnderlineStyleSingle;
    m_linkAttributes.font = NSFont::systemFontOfSize(kSystemFontSize);
    m_linkAttributes.allowsEditingTextAttributes = true;
    m_linkAttributes.selectable = true;
    VHostStyledText text;
    text.append(loc("What is ZIRA?"), m_linkAttributes.foregroundColor);
    m_whatIsTextField->setAttributedStringValue(text);
    m_whatIsTextField->setFont(m_linkAttributes.font);
    m_whatIsTextField->setToolTip(m_linkAttributes.link);
}

void KTAConnectionsSettingsEditor::agentDidUpdateState(MKTAgent*) { updateControls(); }

// Takes the screen sharing switch from the settings before calling updateControlsState, which
// decides from that switch whether the status row shows. Without settings the switch keeps its
// position.
void KTAConnectionsSettingsEditor::updateControls()
{
    if (!m_ssEnableSwitch)
        return;
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    if (settings)
        m_ssEnableSwitch->setState(settings->boolForKey(kKTAgentKey_enableVNC));
    updateControlsState();
}

// Recomputes everything except the position of the screen sharing switch, which it only reads.
// This lets the screen sharing callback refresh the service status without moving that switch.
void KTAConnectionsSettingsEditor::updateControlsState()
{
    if (!m_ssEnableSwitch)
        return;
    // Changes are sent at once, so the switches are usable only while the agent is connected.
    // Missing settings show as off.
    bool allowed = m_agent && m_agent->connectionState() == kKTAgentStateConnected;
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    bool zira = settings && settings->boolForKey(kKTAgentSettingKTP2);
    bool fileTransfer = settings && settings->boolForKey(kKTAgentSettingKTPFT);
    m_ktpEnableSwitch->setState(zira);
    m_ftEnableSwitch->setState(fileTransfer);
    m_bonjourEnableSwitch->setState(settings && settings->boolForKey(kKTAgentKey_publish_bonjour));
    m_ktpEnableSwitch->setEnabled(allowed);
    m_ftEnableSwitch->setEnabled(allowed);
    m_ssEnableSwitch->setEnabled(allowed);
    // Discovery needs something to announce: with both protocols off its switch is disabled even
    // when connected.
    m_bonjourEnableSwitch->setEnabled(allowed && (zira || fileTransfer));

    VSmartPtr<VSystemSettingsMac> screenSharing = VSystemSettingsMac::sharedInstance();
    bool serviceOn = screenSharing && screenSharing->isScreenSharingEnabled();
    m_ssStatusIcon->setImageName(serviceOn ? "Marker_green" : "Marker_red");
    m_ssStatusLabel->setStringValue(loc(serviceOn ? "Screen Sharing is enabled" : "Screen Sharing is disabled"));
    // With the switch on and the service off, the red marker, its text and the Enable button show.
    // With the service on, the marker is green and the button goes away. With the switch off, all
    // three are hidden.
    bool switchOn = isOn(m_ssEnableSwitch);
    m_ssStatusIcon->setHidden(!switchOn);
    m_ssStatusLabel->setHidden(!switchOn);
    m_ssEnablerButton->setHidden(!switchOn || serviceOn);
}

// Shared by both protocol switches. The format must take two integers, first the protocol's state
// and then Bonjour's.
void KTAConnectionsSettingsEditor::sendProtocolChange(
    NSButton* protocolSwitch, const VSmartPtr<VString>& key, const char* format)
{
    // Done before logging and storing, so both see the corrected value. If file transfer is off,
    // Bonjour on, and ZIRA is now switched off, the log gets 0 and 0 and both keys are stored as
    // false.
    if (!isOn(m_ktpEnableSwitch) && !isOn(m_ftEnableSwitch))
        m_bonjourEnableSwitch->setState(NSButton::kOffState);
    logAction(kModule, this, format, isOn(protocolSwitch) ? 1 : 0, isOn(m_bonjourEnableSwitch) ? 1 : 0);
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    if (!settings)
        return;
    setBool(settings.get(), isOn(protocolSwitch), key);
    setBool(settings.get(), isOn(m_bonjourEnableSwitch), kKTAgentKey_publish_bonjour);
    // Both values go out in one setSettings call, so the agent isn't handed the protocol change
    // without the matching Bonjour value.
    m_agent->setSettings(settings);
}

void KTAConnectionsSettingsEditor::enableZIRAAction(NSButton*)
{
    sendProtocolChange(m_ktpEnableSwitch, kKTAgentSettingKTP2, "enable ZIRA: %d, Bonjour: %d.");
}

void KTAConnectionsSettingsEditor::enableFTAction(NSButton*)
{
    sendProtocolChange(m_ftEnableSwitch, kKTAgentSettingKTPFT, "enable FT: %d, Bonjour: %d.");
}

// Writes its own key alone. It needs no look at the protocols, since updateControlsState disables
// this switch when both are off.
void KTAConnectionsSettingsEditor::enableBonjourAction(NSButton*)
{
    logAction(kModule, this, "enable Bonjour: %d.", isOn(m_bonjourEnableSwitch) ? 1 : 0);
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    if (!settings)
        return;
    setBool(settings.get(), isOn(m_bonjourEnableSwitch), kKTAgentKey_publish_bonjour);
    m_agent->setSettings(settings);
}

void KTAConnectionsSettingsEditor::enableSSAction(NSButton*)
{
    logAction(kModule, this, "enable SS: %d.", isOn(m_ssEnableSwitch) ? 1 : 0);
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    if (!settings)
        return;
    setBool(settings.get(), isOn(m_ssEnableSwitch), kKTAgentKey_enableVNC);
    // The port is written along with the flag on each click, also when switching off.
    settings->setIntForKey(kScreenSharingPort, kKTAgentKey_vncPort);
    m_agent->setSettings(settings);
}

// Acts on the system's service, not on the agent's settings. The status row isn't touched here;
// updateControlsState refreshes it through the callback given to joinScreenSharing.
void KTAConnectionsSettingsEditor::enableSSServiceAction(NSButton*)
{
    logAction(kModule, this, "enable SS service.");
    VSmartPtr<VSystemSettingsMac> screenSharing = VSystemSettingsMac::sharedInstance();
    if (!screenSharing)
        return;
    // A refusal leaves the state as it was: the status keeps saying so.
    if (screenSharing->setScreenSharingEnabled(true) < 0)
        logMessage(kModule, this, 3, "screen sharing not enabled.");
}

void KTAConnectionsSettingsEditor::closeAction(NSButton*)
{
    logAction(kModule, this, "close.");
    endSheet(sharedWindow(), 1);
}
