/*
 * Builds a small settings window in code, registers it under a nib name and lets a window
 * controller load it by that name. Once loaded, the controls are looked up by identifier, wired to
 * actions and filled from the agent's settings; later state updates arriving through the relay
 * refill them. The selectors put preset values into the fields or open them for typing. Nothing is
 * sent to the agent until OK, which writes the texts into its settings and hands them back.
 */
#include "app/KTAAdvancedSettingsEditor.h"

#include "agent/KTAgentBuildConstants.h"
#include "agent/KTAgentSettingsKeys.h"
#include "app/KTAEditorRelay.h"
#include "app/KTAEditorSupport.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VDictionary.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSSegmentedControl.h"

using namespace KTAEditorSupport;

namespace {

// The staging servers' hub gateway; like the product's, under a domain that
// never resolves unless a build says otherwise.
const char kStagingGatewayURL[] = "https://gateway-staging.kantoro.invalid/";

std::shared_ptr<NSWindow> buildAdvancedSettingsEditor()
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 520, 190), false);
    NSView* content = window->contentView();
    auto addField = [content](const char* name, NSRect frame) {
        auto field = std::make_shared<NSTextField>(frame);
        field->setIdentifier(name);
        field->setEditable(true);
        content->addSubview(field);
    };
    auto addSelector = [content](const char* name, NSRect frame) {
        auto selector = std::make_shared<NSSegmentedControl>(frame);
        selector->setIdentifier(name);
        selector->setSegmentCount(3);
        content->addSubview(selector);
    };
    // The identifiers here must match the outlet names in awakeFromNib, which gives up on the
    // wiring if one is not found.
    addField("m_gsURLField", NSMakeRect(20, 146, 300, 24));
    addSelector("m_gsURLSelector", NSMakeRect(330, 146, 170, 24));
    addField("m_appcastURLField", NSMakeRect(20, 110, 300, 24));
    addSelector("m_appcastURLSelector", NSMakeRect(330, 110, 170, 24));
    addField("m_appcastCheckIntervalField", NSMakeRect(20, 74, 120, 24));
    auto cancel = std::make_shared<NSButton>(NSMakeRect(326, 14, 82, 32));
    cancel->setIdentifier("m_cancelButton");
    auto ok = std::make_shared<NSButton>(NSMakeRect(418, 14, 82, 32));
    ok->setIdentifier("m_okButton");
    content->addSubview(cancel);
    content->addSubview(ok);
    return window;
}

// The constant exists only for its initializer, which registers the builder during static
// initialization, under the same name that the constructor passes on.
[[maybe_unused]] const bool gAdvancedSettingsEditorNib
    = NSNib::registerNib(KTAAdvancedSettingsEditor::kNibName, buildAdvancedSettingsEditor);

}

KTAAdvancedSettingsEditor::KTAAdvancedSettingsEditor(MKTAgent* agent, const VSmartPtr<MKTAgentDefaults>& defaults)
    : NSWindowController(kNibName)
    , m_agent(agent)
    , m_defaults(defaults)
{
    // The relay is joined apart from the loading of the window, so an update can arrive while the
    // outlets are still null; updateControlsState returns early in that case.
    m_relay = KTAEditorRelay::join(m_agent, [this] { agentDidUpdateState(m_agent); });
}

KTAAdvancedSettingsEditor::~KTAAdvancedSettingsEditor()
{
    logMessage(kModule, this, 3, "dealloc.");
    KTAEditorRelay::leave(m_relay, m_agent);
    // If the window was never loaded, the outlets are still null, hence the checks. The handlers
    // capture this and are cleared in case the controls outlive the controller.
    for (NSButton* button : { m_okButton, m_cancelButton }) {
        if (button)
            button->setAction(button->actionName(), nullptr);
    }
    for (NSSegmentedControl* selector : { m_gsURLSelector, m_appcastURLSelector }) {
        if (selector)
            selector->setAction(selector->actionName(), nullptr);
    }
}

const char* KTAAdvancedSettingsEditor::productGatewayURL() { return kKTAgentDefaultGatewayURL; }
const char* KTAAdvancedSettingsEditor::stagingGatewayURL() { return kStagingGatewayURL; }

void KTAAdvancedSettingsEditor::windowDidLoad() { awakeFromNib(); }

void KTAAdvancedSettingsEditor::awakeFromNib()
{
    m_gsURLField = outlet<NSTextField>("m_gsURLField");
    m_gsURLSelector = outlet<NSSegmentedControl>("m_gsURLSelector");
    m_appcastURLField = outlet<NSTextField>("m_appcastURLField");
    m_appcastCheckIntervalField = outlet<NSTextField>("m_appcastCheckIntervalField");
    m_appcastURLSelector = outlet<NSSegmentedControl>("m_appcastURLSelector");
    m_okButton = outlet<NSButton>("m_okButton");
    m_cancelButton = outlet<NSButton>("m_cancelButton");
    // One missing control stops the setup before anything is wired, because the code below uses
    // the controls without further checks.
    if (!m_gsURLField || !m_gsURLSelector || !m_appcastURLField || !m_appcastCheckIntervalField
        || !m_appcastURLSelector || !m_okButton || !m_cancelButton)
        return;
    m_gsURLSelector->setAction(
        "gsURLSelectorAction:", [this](NSSegmentedControl* sender) { gsURLSelectorAction(sender); });
    m_appcastURLSelector->setAction(
        "appcastURLSelectorAction:", [this](NSSegmentedControl* sender) { appcastURLSelectorAction(sender); });
    m_okButton->setAction("okAction:", [this](NSButton* sender) { okAction(sender); });
    m_cancelButton->setAction("cancelAction:", [this](NSButton* sender) { cancelAction(sender); });
    localizeThis();
    // This may enable the three fields, so the calls that disable them have to follow it.
    updateControlsState();
    // Until the first state update the rows open only through "custom".
    m_gsURLField->setEnabled(false);
    m_appcastURLField->setEnabled(false);
    m_appcastCheckIntervalField->setEnabled(false);
}

void KTAAdvancedSettingsEditor::localizeThis()
{
    m_okButton->setTitle(loc("OK"));
    m_cancelButton->setTitle(loc("Cancel"));
}

void KTAAdvancedSettingsEditor::agentDidUpdateState(MKTAgent*) { updateControlsState(); }

void KTAAdvancedSettingsEditor::updateControlsState()
{
    if (!m_gsURLField || !m_agent)
        return;
    // Only kKTAgentStateNoService closes the controls; a merely disconnected agent can still be
    // configured. Cancel is not touched, so it stays usable in that state.
    bool reachable = m_agent->connectionState() != kKTAgentStateNoService;
    VSmartPtr<KTAgentSettings> settings = m_agent->settings();
    for (NSTextField* field : { m_gsURLField, m_appcastURLField, m_appcastCheckIntervalField })
        field->setEnabled(reachable);
    m_gsURLSelector->setEnabled(reachable);
    m_appcastURLSelector->setEnabled(reachable);
    m_okButton->setEnabled(reachable);
    // Without settings the enabling above still takes effect and the texts stay as they are. A
    // null URL below likewise leaves its field unchanged.
    if (!settings)
        return;
    if (VSmartPtr<VString> url = settings->gatewayURL())
        m_gsURLField->setStringValue(utf8(url.get()));
    if (VSmartPtr<VString> url = settings->appcastURL())
        m_appcastURLField->setStringValue(utf8(url.get()));
    m_appcastCheckIntervalField->setStringValue(std::to_string(settings->appcastCheckInterval()));
}

std::string KTAAdvancedSettingsEditor::defaultText(const VString* key) const
{
    // A missing defaults object and a missing dictionary both give an empty text.
    const VDictionary* defaults = m_defaults ? m_defaults->defaults() : nullptr;
    return defaults ? utf8(defaults->objectForKeyAs<VString>(key).get()) : std::string();
}

void KTAAdvancedSettingsEditor::gsURLSelectorAction(NSSegmentedControl* sender)
{
    int segment = sender ? sender->selectedSegment() : -1;
    // Custom keeps the present text as a starting point and only opens the field, while a preset
    // replaces the text and closes it.
    if (segment == kSegmentCustom) {
        m_gsURLField->setEnabled(true);
        return;
    }
    if (segment == kSegmentProduct)
        m_gsURLField->setStringValue(productGatewayURL());
    else if (segment == kSegmentStaging)
        m_gsURLField->setStringValue(stagingGatewayURL());
    // The control is momentary: the selection clears once the action ends.
    m_gsURLField->setEnabled(false);
}

void KTAAdvancedSettingsEditor::appcastURLSelectorAction(NSSegmentedControl* sender)
{
    int segment = sender ? sender->selectedSegment() : -1;
    // The check interval belongs to the URL, so both fields open, fill and close together.
    if (segment == kSegmentCustom) {
        m_appcastURLField->setEnabled(true);
        m_appcastCheckIntervalField->setEnabled(true);
        return;
    }
    if (segment == kSegmentProduct) {
        m_appcastURLField->setStringValue(defaultText(kKTAgentSettingAppcastURL));
        // okAction turns this 0 into a null value for the key instead of storing the number.
        m_appcastCheckIntervalField->setStringValue("0");
    } else if (segment == kSegmentStaging) {
        m_appcastURLField->setStringValue(defaultText(kKTAgentSettingAppcastURLDevel));
        m_appcastCheckIntervalField->setStringValue(std::to_string(kStagingAppcastCheckInterval));
    }
    m_appcastURLField->setEnabled(false);
    m_appcastCheckIntervalField->setEnabled(false);
}

void KTAAdvancedSettingsEditor::okAction(NSButton*)
{
    logAction(kModule, this, "ok.");
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    if (settings) {
        settings->setValueForKey(string(m_gsURLField->stringValue()), kKTAgentSettingGSURL1New);
        settings->setValueForKey(string(m_appcastURLField->stringValue()), kKTAgentSettingAppcastURL);
        VSmartPtr<VString> intervalText = string(m_appcastCheckIntervalField->stringValue());
        int32_t interval = intervalText ? intervalText->intValue() : 0;
        // Only a positive number is stored: "3600" is saved as 3600, while "0" or "-5" puts a null
        // value under the key. A null text counts as 0.
        if (interval > 0)
            settings->setIntForKey(interval, kKTAgentSettingAppcastCheckInterval);
        else
            settings->setValueForKey(nullptr, kKTAgentSettingAppcastCheckInterval);
        // The agent gets the settings once, after all three values are in place.
        m_agent->setSettings(settings);
    }
    endSheet(sharedWindow(), 1);
}

void KTAAdvancedSettingsEditor::cancelAction(NSButton*)
{
    logAction(kModule, this, "cancel.");
    // The code 0 tells a cancelled sheet from okAction's 1, which is returned even when there were
    // no settings to write to.
    endSheet(sharedWindow(), 0);
}
