/*
 * Runs the proxy part of the settings window: it shows the agent's stored proxy, takes edits,
 * tries out a SOCKS5 proxy and writes the choice back. attach() binds the controls and close()
 * undoes that. Stored settings pass through remembered custom values into the fields, typing
 * updates the remembered values, and validateProxyControls then decides what is enabled. A check
 * runs on its own thread and reports on the main thread, where m_proxyChecker tells whether its
 * result still counts. Applying sends the agent a changed copy of its settings.
 */
#include "app/KTASettingsEditorProxyGroup.h"

#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "agent/KTAgentState.h"
#include "app/KTAResultCodeMessage.h"
#include "app/widgets/KTAPortFieldFormatter.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/net/VProxySettingsCustom.h"
#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VMainThread.h"
#include "foundation/threads/VThread.h"
#include "host/AppKit/NSColor.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"

#include <cstdlib>

namespace {

constexpr const char* kModule = "Settings";

// Falls back to the key, which is the English text, so a missing translation still gives a
// readable title. The second argument is not used.
std::string localized(const char* key, const char* /*comment*/)
{
    VSmartPtr<VString> text = VString::localizedString(key);
    return text && text->UTF8String() ? std::string(text->UTF8String()) : std::string(key);
}

std::string utf8(const VSmartPtr<VString>& text)
{
    return text && text->UTF8String() ? std::string(text->UTF8String()) : std::string();
}

VSmartPtr<VString> string(const std::string& text) { return VString::stringWithUTF8String(text.c_str()); }

void setLabelEnabled(NSTextField* label, bool enabled)
{
    if (label)
        label->setTextColor(enabled ? NSColor::controlTextColor() : NSColor::disabledControlTextColor());
}

std::string fieldText(const NSTextField* field) { return field ? field->stringValue() : std::string(); }

// The port field's integer value: its leading decimal digits, 0 without.
int32_t integerValue(const std::string& text)
{
    return int32_t(std::strtol(text.c_str(), nullptr, 10));
}

// The host and port the check reaches through the proxy.
void checkTarget(std::string* host, int64_t* port)
{
    *host = KT_AGENT_PROXY_CHECK_HOST;
    *port = KTASettingsEditorProxyGroup::kCheckPort;
    VSmartPtr<VAppSettings> settings = VAppSettings::sharedInstance();
    std::string value = settings ? utf8(settings->stringForKey(string(KTASettingsEditorProxyGroup::kCheckHostSetting)))
                                 : std::string();
    if (value.empty())
        return;
    size_t colon = value.rfind(':');
    // A port is split off only when there is exactly one colon with something after it.
    // "host1:8080" gives host1 and port 8080, "host1" keeps the default port, and a value with
    // several colons, such as an IPv6 address, is taken whole as the host.
    if (colon != std::string::npos && value.find(':') == colon && colon + 1 < value.size()) {
        int64_t parsed = std::strtoll(value.c_str() + colon + 1, nullptr, 10);
        if (parsed > 0 && parsed <= 65535) {
            *port = parsed;
            value.erase(colon);
        }
    }
    *host = value;
}

}

KTASettingsEditorProxyGroup::KTASettingsEditorProxyGroup() = default;

KTASettingsEditorProxyGroup::~KTASettingsEditorProxyGroup()
{
    cancelCheck();
}

// With a null window the agent is still stored, but no control is looked up or bound.
void KTASettingsEditorProxyGroup::attach(NSWindow* window, MKTAgent* agent)
{
    m_agent = agent;
    if (!window)
        return;
    m_proxyTypeLabel = window->outlet<NSTextField>("m_proxyTypeLabel");
    m_systemProxyButton = window->outlet<NSButton>("m_systemProxyButton");
    m_customProxyButton = window->outlet<NSButton>("m_customProxyButton");
    m_proxyAddressLabel = window->outlet<NSTextField>("m_proxyAddressLabel");
    m_proxyAddressField = window->outlet<NSTextField>("m_proxyAddressField");
    m_proxyPortLabel = window->outlet<NSTextField>("m_proxyPortLabel");
    m_proxyPortField = window->outlet<NSTextField>("m_proxyPortField");
    m_proxyUsernameLabel = window->outlet<NSTextField>("m_proxyUsernameLabel");
    m_proxyUsernameField = window->outlet<NSTextField>("m_proxyUsernameField");
    m_proxyPasswordLabel = window->outlet<NSTextField>("m_proxyPasswordLabel");
    m_proxyPasswordField = window->outlet<NSSecureTextField>("m_proxyPasswordField");
    m_proxyCheckButton = window->outlet<NSButton>("m_proxyCheckButton");
    m_proxyCheckStatusLabel = window->outlet<NSTextField>("m_proxyCheckStatusLabel");
    m_proxyApplyButton = window->outlet<NSButton>("m_proxyApplyButton");

    const char* label = "[Mac] Settings - label";
    const char* radio = "[Mac] Settings - radio button";
    const char* button = "[Mac] Settings - button";
    struct Title {
        NSTextField* field;
        const char* text;
    };
    for (const Title& title : { Title { m_proxyTypeLabel, "Proxy:" }, Title { m_proxyAddressLabel, "Address:" },
             Title { m_proxyPortLabel, "Port:" }, Title { m_proxyUsernameLabel, "Username:" },
             Title { m_proxyPasswordLabel, "Password:" } }) {
        if (title.field)
            title.field->setStringValue(localized(title.text, label));
    }
    using Action = void (KTASettingsEditorProxyGroup::*)(NSButton*);
    // The action captures this without owning it; close() clears the actions again before it drops
    // the pointers.
    auto bind = [this](NSButton* control, const std::string& title, const char* name, Action action) {
        if (!control)
            return;
        control->setTitle(title);
        control->setAction(name, [this, action](NSButton* sender) { (this->*action)(sender); });
    };
    bind(m_systemProxyButton, localized("macOS proxy settings", radio), "proxyTypeAction:",
        &KTASettingsEditorProxyGroup::proxyTypeAction);
    bind(m_customProxyButton, localized("Custom SOCKS5 proxy", radio), "proxyTypeAction:",
        &KTASettingsEditorProxyGroup::proxyTypeAction);
    bind(m_proxyCheckButton, localized("Check proxy", button), "proxyCheckAction:",
        &KTASettingsEditorProxyGroup::proxyCheckAction);
    bind(m_proxyApplyButton, localized("Apply", button), "proxyApplyAction:",
        &KTASettingsEditorProxyGroup::proxyApplyAction);
    if (m_systemProxyButton) {
        m_systemProxyButton->setButtonType(NSButton::kRadioButton);
        m_systemProxyButton->setTag(kSystemProxyTag);
    }
    if (m_customProxyButton) {
        m_customProxyButton->setButtonType(NSButton::kRadioButton);
        m_customProxyButton->setTag(kCustomProxyTag);
    }
    if (m_proxyPortField)
        m_proxyPortField->setFormatter(std::make_shared<KTAPortFieldFormatter>());
    // The cast gives the braced list a single element type, which the loop needs. Being the
    // delegate is what brings typed text to controlTextDidChange.
    for (NSTextField* field : { m_proxyAddressField, m_proxyPortField, m_proxyUsernameField,
             static_cast<NSTextField*>(m_proxyPasswordField) }) {
        if (field) {
            field->setEditable(true);
            field->setDelegate(this);
        }
    }
}

// The check is cancelled first, so a result already on its way to proxyCheckDone is ignored.
// Delegates and actions are removed while the pointers can still reach the controls; the pointers
// and the agent are cleared after that.
void KTASettingsEditorProxyGroup::close()
{
    cancelCheck();
    for (NSTextField* field : { m_proxyAddressField, m_proxyPortField, m_proxyUsernameField,
             static_cast<NSTextField*>(m_proxyPasswordField) }) {
        if (field)
            field->setDelegate(nullptr);
    }
    for (NSButton* control : { m_systemProxyButton, m_customProxyButton, m_proxyCheckButton, m_proxyApplyButton }) {
        if (control)
            control->setAction(std::string(), nullptr);
    }
    m_proxyTypeLabel = m_proxyAddressLabel = m_proxyAddressField = m_proxyPortLabel = m_proxyPortField = nullptr;
    m_proxyUsernameLabel = m_proxyUsernameField = m_proxyPasswordLabel = m_proxyCheckStatusLabel = nullptr;
    m_proxyPasswordField = nullptr;
    m_systemProxyButton = m_customProxyButton = m_proxyCheckButton = m_proxyApplyButton = nullptr;
    m_agent = nullptr;
}

// Reads the button, not the stored settings, so it gives the choice on screen even before it is
// applied. Without the button the answer is false.
bool KTASettingsEditorProxyGroup::isCustom() const
{
    return m_customProxyButton && m_customProxyButton->state() == NSButton::kOnState;
}

void KTASettingsEditorProxyGroup::setStatus(const std::string& text)
{
    if (m_proxyCheckStatusLabel)
        m_proxyCheckStatusLabel->setStringValue(text);
}

// With no service the group is greyed out and the fields keep their text; otherwise the values are
// loaded afresh and validateProxyControls settles which fields can be edited. A missing agent
// takes the second path and shows as the system proxy.
void KTASettingsEditorProxyGroup::updateProxyControlsState()
{
    if (m_agent && m_agent->connectionState() == kKTAgentStateNoService) {
        for (NSTextField* label : { m_proxyTypeLabel, m_proxyAddressLabel, m_proxyPortLabel, m_proxyUsernameLabel,
                 m_proxyPasswordLabel, m_proxyCheckStatusLabel })
            setLabelEnabled(label, false);
        for (NSButton* control : { m_systemProxyButton, m_customProxyButton, m_proxyCheckButton }) {
            if (control)
                control->setEnabled(false);
        }
        for (NSTextField* field : { m_proxyAddressField, m_proxyPortField, m_proxyUsernameField,
                 static_cast<NSTextField*>(m_proxyPasswordField) }) {
            if (field)
                field->setEnabled(false);
        }
        if (m_proxyAddressField)
            m_proxyAddressField->setPlaceholderString(std::string());
        if (m_proxyPortField)
            m_proxyPortField->setPlaceholderString(std::string());
    } else {
        setLabelEnabled(m_proxyTypeLabel, true);
        setLabelEnabled(m_proxyCheckStatusLabel, true);
        for (NSButton* control : { m_systemProxyButton, m_customProxyButton }) {
            if (control)
                control->setEnabled(true);
        }
        loadProxySettings();
    }
    // Has to come last: loadProxySettings ends in validateProxyControls, which may have enabled
    // the button.
    if (m_proxyApplyButton)
        m_proxyApplyButton->setEnabled(false);
}

// Anything but the mode "custom" counts as the system proxy, be it "none", an empty mode or no
// settings at all.
void KTASettingsEditorProxyGroup::loadProxySettings()
{
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    settings = settings ? settings->copySettings() : nullptr;
    std::string mode = settings ? utf8(settings->proxyMode()) : std::string();
    bool custom = mode == "custom";
    if (custom) {
        m_proxyLastCustomAddress = utf8(settings->stringForKey(kKTAgentKey_proxy_host));
        m_proxyLastCustomPort = std::to_string(uint32_t(settings->intForKey(kKTAgentKey_proxy_port)));
        m_proxyLastCustomUsername = utf8(settings->stringForKey(kKTAgentKey_proxy_username));
        m_proxyLastCustomPassword = utf8(settings->stringForKey(kKTAgentKey_proxy_password));
    } else {
        // Forgets the earlier custom values, so choosing the custom proxy next starts with empty
        // fields and not with a proxy the agent no longer uses.
        m_proxyLastCustomAddress.clear();
        m_proxyLastCustomPort.clear();
        m_proxyLastCustomUsername.clear();
        m_proxyLastCustomPassword.clear();
    }
    // Both states are set before selectProxyType, since validateProxyControls reads them from the
    // buttons.
    if (m_customProxyButton)
        m_customProxyButton->setState(custom ? NSButton::kOnState : NSButton::kOffState);
    if (m_systemProxyButton)
        m_systemProxyButton->setState(custom ? NSButton::kOffState : NSButton::kOnState);
    selectProxyType(custom ? kCustomProxyTag : kSystemProxyTag);
}

// Fills the fields for a type but leaves the radio buttons alone, which the callers have set
// already. For the system proxy the fields are blanked while the remembered values stay: after
// "host1" is typed as the address, a click on the system proxy empties the field and a click on
// the custom one brings "host1" back.
void KTASettingsEditorProxyGroup::selectProxyType(int64_t type)
{
    // The fields are filled as the program, not as a user's typing, so no
    // change is reported for them.
    auto fill = [](NSTextField* field, const std::string& text) {
        if (field)
            field->setStringValue(text);
    };
    if (type == kCustomProxyTag) {
        fill(m_proxyAddressField, m_proxyLastCustomAddress);
        fill(m_proxyPortField, m_proxyLastCustomPort);
        fill(m_proxyUsernameField, m_proxyLastCustomUsername);
        fill(m_proxyPasswordField, m_proxyLastCustomPassword);
        std::string required = localized("required", "[Mac] App Settings - address placeholder");
        if (m_proxyAddressField)
            m_proxyAddressField->setPlaceholderString(required);
        if (m_proxyPortField)
            m_proxyPortField->setPlaceholderString(required);
    } else {
        // If this blanking were reported as typing, controlTextDidChange would overwrite the
        // remembered values with empty text.
        for (NSTextField* field : { m_proxyAddressField, m_proxyPortField, m_proxyUsernameField,
                 static_cast<NSTextField*>(m_proxyPasswordField) })
            fill(field, std::string());
        if (m_proxyAddressField)
            m_proxyAddressField->setPlaceholderString(std::string());
        if (m_proxyPortField)
            m_proxyPortField->setPlaceholderString(std::string());
    }
    setStatus(std::string());
    validateProxyControls();
}

// Works out the enabled states from the buttons, the field texts, m_proxyChecker and
// m_proxySettingsChanged. With custom chosen, an address typed and the port empty, Check and Apply
// are both off. Once 1080 is typed as the port, both come on; while a check runs, the fields and
// Check go off and Apply stays on.
void KTASettingsEditorProxyGroup::validateProxyControls()
{
    bool custom = isCustom();
    bool fieldsOn = custom && !m_proxyChecker;
    for (NSTextField* label : { m_proxyAddressLabel, m_proxyPortLabel, m_proxyUsernameLabel, m_proxyPasswordLabel })
        setLabelEnabled(label, fieldsOn);
    for (NSTextField* field : { m_proxyAddressField, m_proxyPortField, m_proxyUsernameField,
             static_cast<NSTextField*>(m_proxyPasswordField) }) {
        if (field)
            field->setEnabled(fieldsOn);
    }
    bool systemOn = m_systemProxyButton && m_systemProxyButton->state() == NSButton::kOnState;
    // The system proxy needs no input, so it is complete by itself. The custom one needs address
    // and port, while username and password may stay empty.
    bool complete = systemOn || (!fieldText(m_proxyAddressField).empty() && !fieldText(m_proxyPortField).empty());
    if (m_proxyCheckButton)
        m_proxyCheckButton->setEnabled(custom && complete && !m_proxyChecker);
    if (m_proxyApplyButton)
        m_proxyApplyButton->setEnabled(complete && m_proxySettingsChanged);
}

// Remembers the typed text per field, so switching the proxy type and back can restore it. Null
// and fields outside the group return before the changed flag is set.
void KTASettingsEditorProxyGroup::controlTextDidChange(NSTextField* field)
{
    if (!field)
        return;
    if (field == m_proxyAddressField)
        m_proxyLastCustomAddress = field->stringValue();
    else if (field == m_proxyPortField)
        m_proxyLastCustomPort = field->stringValue();
    else if (field == m_proxyUsernameField)
        m_proxyLastCustomUsername = field->stringValue();
    else if (field == m_proxyPasswordField)
        m_proxyLastCustomPassword = field->stringValue();
    else
        return;
    m_proxySettingsChanged = true;
    validateProxyControls();
}

void KTASettingsEditorProxyGroup::proxyTypeAction(NSButton* sender)
{
    int64_t tag = sender ? sender->tag() : 0;
    logAction(kModule, this, "proxy type: %ld.", long(tag));
    // The two radio buttons are one group.
    if (m_systemProxyButton)
        m_systemProxyButton->setState(tag == kSystemProxyTag ? NSButton::kOnState : NSButton::kOffState);
    if (m_customProxyButton)
        m_customProxyButton->setState(tag == kCustomProxyTag ? NSButton::kOnState : NSButton::kOffState);
    // The flag is set and a running check dropped before selectProxyType, because the validation
    // at its end uses both the flag and m_proxyChecker.
    m_proxySettingsChanged = true;
    if (m_proxyChecker) {
        cancelCheck();
        setStatus(std::string());
    }
    selectProxyType(tag);
}

// Stands in for a click on Check and obeys the same limits: while Check is disabled, say because
// the port is empty or a check is running, nothing starts.
void KTASettingsEditorProxyGroup::proxyParamAction(NSTextField*)
{
    logAction(kModule, this, "proxy parameter.");
    if (m_proxyCheckButton && m_proxyCheckButton->isEnabled())
        proxyCheckAction(m_proxyCheckButton);
}

// Describes the proxy from the fields, so input can be checked before it is applied. The scheme
// "socks" has to match the one proxyCheckAction asks for, or the entry would not be found.
VSmartPtr<VProxySettings> KTASettingsEditorProxyGroup::currentProxySettings() const
{
    if (!isCustom())
        return VProxySettings::create();
    VSmartPtr<VProxySettingsCustom> custom = VProxySettingsCustom::init();
    custom->addProxy(VProxyInfo::create(VSTR("socks"), string(fieldText(m_proxyAddressField)),
        integerValue(fieldText(m_proxyPortField)), string(fieldText(m_proxyUsernameField)),
        string(fieldText(m_proxyPasswordField))));
    return VSmartPtr<VProxySettings>(custom.get());
}

// Starts a check, replacing a running one. Two exits come before a thread is made: no settings,
// which blanks the status, and no SOCKS entry, which the status reports.
void KTASettingsEditorProxyGroup::proxyCheckAction(NSButton*)
{
    logAction(kModule, this, "proxy check.");
    cancelCheck();
    VSmartPtr<VProxySettings> settings = currentProxySettings();
    if (!settings) {
        setStatus(std::string());
        return;
    }
    VSmartPtr<VProxyInfo> proxy = settings->proxyForScheme(VSTR("socks"));
    if (!proxy) {
        setStatus(localized("No SOCKS5 proxy settings", "[Mac] App Settings - proxy status label"));
        return;
    }
    VSmartPtr<VSocketConnector> connector = VSocketConnector::create();
    // Set before validateProxyControls, which locks the fields while this is not null, and before
    // the thread starts, since proxyCheckDone compares the reported connector with it.
    m_proxyChecker = connector;
    connector->setProxy(proxy);
    setStatus(localized("Checking...", "[Mac] App Settings - proxy status label"));
    validateProxyControls();
    // The thread keeps its own reference to its connector.
    VSmartPtr<VThread> thread = VThread::threadWithTarget(
        VSmartPtr<VSelectorBase>(
            VSelectorWithTarget::create(this, &KTASettingsEditorProxyGroup::proxyCheckerThread, connector)),
        "KTAProxyCheck", true);
    thread->start();
}

// Runs off the main thread, so it leaves the controls alone and works with the connector it was
// given, not with m_proxyChecker, which the main thread may clear or replace meanwhile.
void KTASettingsEditorProxyGroup::proxyCheckerThread(VSmartPtr<VSocketConnector> connector)
{
    logMessage(kModule, this, 3, "checker thread started.");
    std::string host;
    int64_t port = 0;
    checkTarget(&host, &port);
    VResult result = connector->connect(VHostEndpoint::create(string(host), port), nullptr, kCheckTimeout);
    // A cancelled connect reports nothing: cancelCheck clears the member, so proxyCheckDone would
    // drop the result anyway.
    if (result.code() != kVResultCancelled) {
        // The check only needs to know that the proxy gets through.
        if (result.code() == kVResultOK)
            connector->cancel();
        performOnMainThread(VSelectorWithTarget::create(this, &KTASettingsEditorProxyGroup::proxyCheckDone,
                                connector, int32_t(result.code())),
            false);
    }
    logMessage(kModule, this, 3, "checker thread done.");
}

// Takes the result on the main thread. Suppose check A has ended and its result is queued, and the
// user switches the proxy type and back and starts check B: m_proxyChecker then holds B, so A's
// result is discarded and the status stays with B.
void KTASettingsEditorProxyGroup::proxyCheckDone(VSmartPtr<VSocketConnector> connector, int32_t result)
{
    logMessage(kModule, this, 3, "proxy check done, result: %s (%d).", resultCodeName(result), result);
    // A check that was cancelled or replaced after it ended says nothing.
    if (!connector || connector.get() != m_proxyChecker.get())
        return;
    m_proxyCheckResult = result;
    // Cleared before validateProxyControls, which would otherwise keep the fields and Check
    // disabled.
    m_proxyChecker = nullptr;
    if (result == kVResultOK)
        setStatus(localized("Proxy settings valid", "[Mac] App Settings - proxy status label"));
    else
        setStatus(utf8(resultCodeMessage(result)));
    validateProxyControls();
}

void KTASettingsEditorProxyGroup::proxyApplyAction(NSButton*)
{
    logAction(kModule, this, "proxy apply.");
    if (m_proxyApplyButton)
        m_proxyApplyButton->setEnabled(false);
    saveProxySettings();
}

// Changes a copy of the settings and hands the whole copy to the agent. Without an agent or
// settings nothing is written.
void KTASettingsEditorProxyGroup::saveProxySettings()
{
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    settings = settings ? settings->copySettings() : nullptr;
    if (!settings)
        return;
    if (isCustom()) {
        settings->setValueForKey(VSTR("custom"), kKTAgentKey_proxy_mode);
        settings->setValueForKey(string(fieldText(m_proxyAddressField)), kKTAgentKey_proxy_host);
        settings->setIntForKey(integerValue(fieldText(m_proxyPortField)), kKTAgentKey_proxy_port);
        settings->setValueForKey(string(fieldText(m_proxyUsernameField)), kKTAgentKey_proxy_username);
        settings->setValueForKey(string(fieldText(m_proxyPasswordField)), kKTAgentKey_proxy_password);
    } else {
        // Changes the mode alone: host, port, username and password keep their values in the copy,
        // and loadProxySettings ignores them while the mode is not "custom".
        settings->setValueForKey(VSTR("none"), kKTAgentKey_proxy_mode);
    }
    m_agent->setSettings(settings);
}

// Does nothing without a running check. Clearing the member also makes proxyCheckDone drop a
// result queued before the cancel; the status text and the enabled states are left to the caller.
void KTASettingsEditorProxyGroup::cancelCheck()
{
    if (!m_proxyChecker)
        return;
    m_proxyChecker->cancel();
    m_proxyChecker = nullptr;
}
