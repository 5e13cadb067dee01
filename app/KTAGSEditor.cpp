/*
 * Runs the sheet in which the user picks the standard gateway or types a custom URL, and stores
 * the choice in the agent's settings. Agent updates reload the saved choice into the controls,
 * while clicks and typing change the flags for "checked" and "checking"; both paths end in
 * validateField, which decides what may be pressed. For a custom URL, OK depends on a passed
 * check: checkAction sends the request, the reply comes back through ReplyRelay on the main
 * thread, and checkGWURL records the result. The window's outlets must be loaded before the
 * actions and the validation can run.
 */
#include "app/KTAGSEditor.h"

#include "agent/KTAgentBuildConstants.h"
#include "agent/KTAgentSettingsKeys.h"
#include "app/KTAEditorRelay.h"
#include "app/KTAEditorSupport.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VURL.h"
#include "host/AppKit/NSNib.h"
#include "host/Foundation/NSObject.h"
#include "host/Foundation/VHostMainThread.h"

#include <functional>

using namespace KTAEditorSupport;

// Hears the agent's gateway check replies for the editor and hands each one
// on through the main thread's queue. It leaves the reply signal at the
// first reply, so one reply ends one check; the editor detaches it before
// it goes, and a reply already queued then reaches nobody.
class KTAGSEditor::ReplyRelay : public NSObject {
public:
    using Handler = std::function<void(KTAgentState)>;

    explicit ReplyRelay(Handler handler) : m_handler(std::move(handler)) { }

    void join(MKTAgent* agent)
    {
        // Removing first keeps a repeated check from registering the relay twice and hearing one
        // reply two times.
        agent->gatewayCheckRepliedSignal().removeTarget(this);
        agent->gatewayCheckRepliedSignal().addDirectSelectorListener(
            this, V_COCOA_SELECTOR(ReplyRelay, gatewayDidReply));
        m_agent = agent;
    }
    void leave()
    {
        if (m_agent)
            m_agent->gatewayCheckRepliedSignal().removeTarget(this);
        m_agent = nullptr;
    }
    void detach()
    {
        // Leaving stops further replies; clearing the handler also silences a block already
        // queued, which still runs but finds nothing to call.
        leave();
        m_handler = nullptr;
    }

    void gatewayDidReply(VObject*, KTAgentState result)
    {
        leave();
        // The queued block holds a bare this. The reference taken here keeps the relay alive even
        // if the editor releases its own first, and the block gives it back as its last step.
        retain();
        VHostMainThread::perform([this, result] {
            // The copy keeps the callable alive if the call ends in detach, which empties
            // m_handler.
            Handler handler = m_handler;
            if (handler)
                handler(result);
            release();
        });
    }

private:
    ~ReplyRelay() override = default;

    Handler m_handler;
    // Set only between join and leave, so a second leave does nothing.
    MKTAgent* m_agent = nullptr;
};

namespace {

std::shared_ptr<NSWindow> buildGSEditor()
{
    // The identifiers given below are the names awakeFromNib looks up, so a change to one has to
    // be made in both places.
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 480, 230), false);
    NSView* content = window->contentView();
    auto title = std::make_shared<NSTextField>(NSMakeRect(20, 190, 440, 20));
    title->setIdentifier("m_titleLabel");
    auto standard = std::make_shared<NSButton>(NSMakeRect(20, 160, 440, 20));
    standard->setIdentifier("m_standardButton");
    standard->setButtonType(NSButton::kRadioButton);
    auto custom = std::make_shared<NSButton>(NSMakeRect(20, 134, 440, 20));
    custom->setIdentifier("m_customButton");
    custom->setButtonType(NSButton::kRadioButton);
    auto field = std::make_shared<NSDelegatingTextField>(NSMakeRect(40, 104, 420, 24));
    field->setIdentifier("m_gsURLField");
    field->setEditable(true);
    auto check = std::make_shared<NSButton>(NSMakeRect(34, 66, 160, 32));
    check->setIdentifier("m_checkButton");
    auto status = std::make_shared<NSTextField>(NSMakeRect(200, 56, 260, 44));
    status->setIdentifier("m_checkStatusLabel");
    auto cancel = std::make_shared<NSButton>(NSMakeRect(286, 14, 82, 32));
    cancel->setIdentifier("m_cancelButton");
    auto ok = std::make_shared<NSButton>(NSMakeRect(378, 14, 82, 32));
    ok->setIdentifier("m_okButton");
    for (const std::shared_ptr<NSView>& view :
        std::initializer_list<std::shared_ptr<NSView>> { title, standard, custom, field, check, status, cancel, ok })
        content->addSubview(view);
    return window;
}

// Registers the builder during static initialisation, under the same name the constructor passes
// to NSWindowController. The constant exists only to make that call happen.
[[maybe_unused]] const bool gGSEditorNib = NSNib::registerNib(KTAGSEditor::kNibName, buildGSEditor);

// White space and line breaks at both ends, as the platform trims them.
std::string trimmed(const std::string& text)
{
    VSmartPtr<VString> value = string(text);
    return value ? utf8(value->stringByTrimmingWhitespace().get()) : std::string();
}

bool isGatewayURL(const std::string& text)
{
    // Only the scheme is tested, not the host or path. Text that yields no URL leaves the scheme
    // empty and is refused, as is a scheme such as "ftp".
    VSmartPtr<VURL> url = VURL::URLWithString(string(text));
    std::string scheme = url ? utf8(url->scheme().get()) : std::string();
    return scheme == "http" || scheme == "https";
}

}

KTAGSEditor::KTAGSEditor(MKTAgent* agent)
    : NSWindowController(kNibName)
    , m_agent(agent)
{
    // Both callbacks capture a bare this, which holds because the destructor silences the two
    // relays before the editor is gone.
    m_relay = KTAEditorRelay::join(m_agent, [this] { agentDidUpdateState(m_agent); });
    m_replyRelay = new ReplyRelay([this](KTAgentState result) { checkGWURL(m_agent, result); });
}

KTAGSEditor::~KTAGSEditor()
{
    logMessage(kModule, this, 3, "dealloc.");
    KTAEditorRelay::leave(m_relay, m_agent);
    // Detach comes before release: a queued reply may hold its own reference, so the relay can
    // outlive the editor.
    m_replyRelay->detach();
    m_replyRelay->release();
    if (m_gsURLField)
        m_gsURLField->setDelegate(nullptr);
    // The button actions capture this as well, and the window may be held elsewhere, so the
    // handlers are dropped while the action names stay. The pointers are null if the window never
    // loaded.
    for (NSButton* button : std::initializer_list<NSButton*> {
             m_okButton, m_cancelButton, m_standardButton, m_customButton, m_checkButton }) {
        if (button)
            button->setAction(button->actionName(), nullptr);
    }
}

const char* KTAGSEditor::standardGatewayURL() { return kKTAgentDefaultGatewayURL; }

std::string KTAGSEditor::checkResultText(KTAgentState result)
{
    switch (result) {
    case kKTAgentStateDisconnected:
        return loc("Kantoro Gateway cannot be connected. Please check network connectivity.");
    case kKTAgentStateConnected:
        return loc("Gateway settings are valid.");
    case kKTAgentStateUpdateRequired:
        return loc("To use the specified gateway you need to update your Kantoro client");
    case kKTAgentStateSSLError:
        return loc("SSL error. Please check that you entered Kantoro Gateway URL correctly.");
    case kKTAgentStateProxyError:
        return loc("Proxy Error. Please check that you entered Kantoro Gateway URL correctly and your proxy settings "
                   "are valid.");
    // Any state not listed, kKTAgentStateNoService among them, reads as a gateway error and never
    // as success.
    default:
        return loc("Kantoro Gateway Error. Please check that you entered Kantoro Gateway URL correctly.");
    }
}

void KTAGSEditor::windowDidLoad() { awakeFromNib(); }

void KTAGSEditor::awakeFromNib()
{
    m_titleLabel = outlet<NSTextField>("m_titleLabel");
    m_okButton = outlet<NSButton>("m_okButton");
    m_cancelButton = outlet<NSButton>("m_cancelButton");
    m_standardButton = outlet<NSButton>("m_standardButton");
    m_customButton = outlet<NSButton>("m_customButton");
    m_gsURLField = outlet<NSDelegatingTextField>("m_gsURLField");
    m_checkButton = outlet<NSButton>("m_checkButton");
    m_checkStatusLabel = outlet<NSTextField>("m_checkStatusLabel");
    // All or nothing: with one outlet missing, no action is wired and no text is set.
    if (!m_titleLabel || !m_okButton || !m_cancelButton || !m_standardButton || !m_customButton || !m_gsURLField
        || !m_checkButton || !m_checkStatusLabel)
        return;
    m_gsURLField->setDelegate(this);
    m_okButton->setAction("okAction:", [this](NSButton* sender) { okAction(sender); });
    m_cancelButton->setAction("cancelAction:", [this](NSButton* sender) { cancelAction(sender); });
    m_standardButton->setAction("gsTypeAction:", [this](NSButton* sender) { gsTypeAction(sender); });
    m_customButton->setAction("gsTypeAction:", [this](NSButton* sender) { gsTypeAction(sender); });
    m_checkButton->setAction("checkAction:", [this](NSButton* sender) { checkAction(sender); });
    localizeThis();
    // Agent updates that came before the outlets were set returned early, so the present state is
    // read here.
    updateControlsState();
}

void KTAGSEditor::localizeThis()
{
    m_titleLabel->setStringValue(loc("Kantoro Gateway"));
    m_okButton->setTitle(loc("OK"));
    m_cancelButton->setTitle(loc("Cancel"));
    m_standardButton->setTitle(loc("Kantoro Cloud"));
    m_customButton->setTitle(loc("Custom"));
    m_checkButton->setTitle(loc("Validate Gateway"));
}

bool KTAGSEditor::isCustom() const { return m_customButton->state() == NSButton::kOnState; }

bool KTAGSEditor::isServiceReachable() const
{
    // Just a missing agent or service counts as unreachable. A disconnected gateway does not, so
    // its URL can still be changed while it is down.
    return m_agent && m_agent->connectionState() != kKTAgentStateNoService;
}

// Trimmed so that blanks around a pasted URL neither spoil the validation nor get saved.
std::string KTAGSEditor::typedURL() const { return trimmed(m_gsURLField->stringValue()); }

void KTAGSEditor::agentDidUpdateState(MKTAgent*) { updateControlsState(); }

void KTAGSEditor::updateControlsState()
{
    if (!m_gsURLField)
        return;
    bool reachable = isServiceReachable();
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    VSmartPtr<VString> saved = settings ? settings->gatewayURL() : nullptr;
    if (saved) {
        std::string url = utf8(saved.get());
        // The comparison is exact: the standard URL with one extra slash at its end would count as
        // custom and appear in the field.
        bool standard = url == standardGatewayURL();
        m_standardButton->setState(standard ? NSButton::kOnState : NSButton::kOffState);
        m_customButton->setState(standard ? NSButton::kOffState : NSButton::kOnState);
        if (!standard)
            m_gsURLField->setStringValue(url);
    }
    // Without a saved URL there is no choice to show, so both buttons stay off.
    m_standardButton->setEnabled(reachable && saved);
    m_customButton->setEnabled(reachable && saved);
    // isCustom reads the button states set above, so this has to follow them.
    m_gsURLField->setEnabled(reachable && isCustom());
    m_checkStatusLabel->setStringValue(std::string());
    validateField();
}

void KTAGSEditor::validateField()
{
    bool reachable = isServiceReachable();
    bool custom = isCustom();
    bool valid = isGatewayURL(typedURL());
    m_checkButton->setEnabled(custom && valid && reachable);
    // The standard gateway needs only the service. A custom one also needs a valid URL, a passed
    // check and no check under way. For example, valid text with m_isSettingsChecked false enables
    // the check button but not OK; a connected reply sets that flag, clears m_isChecking and turns
    // OK on.
    m_okButton->setEnabled(reachable && (!custom || (valid && m_isSettingsChecked && !m_isChecking)));
}

void KTAGSEditor::gsTypeAction(NSButton* sender)
{
    logAction(kModule, this, "type.");
    // The two buttons are one group: the one clicked is on, the other off.
    if (sender == m_standardButton || sender == m_customButton) {
        NSButton* other = sender == m_standardButton ? m_customButton : m_standardButton;
        other->setState(sender->state() == NSButton::kOnState ? NSButton::kOffState : NSButton::kOnState);
    }
    bool custom = isCustom();
    m_gsURLField->setEnabled(custom);
    m_checkStatusLabel->setHidden(!custom);
    m_checkStatusLabel->setStringValue(std::string());
    // The standard gateway counts as checked at once. Going back to custom clears the flag, so
    // even a URL that passed earlier has to be checked again.
    m_isSettingsChecked = !custom;
    validateField();
}

void KTAGSEditor::controlTextDidChange(NSTextField*)
{
    m_checkStatusLabel->setStringValue(std::string());
    // An earlier passed check does not cover the edited text.
    m_isSettingsChecked = false;
    validateField();
}

bool KTAGSEditor::doCommandBySelector(NSTextField*, const std::string& selector)
{
    if (selector == "insertNewline:") {
        // Return goes through the button, so it obeys the same conditions as a click. The key is
        // consumed even while OK is disabled.
        if (m_okButton->isEnabled())
            m_okButton->performClick();
        return true;
    }
    if (selector == "cancelOperation:") {
        m_cancelButton->performClick();
        return true;
    }
    // Other commands are reported as not handled here.
    return false;
}

void KTAGSEditor::checkAction(NSButton*)
{
    logAction(kModule, this, "check.");
    m_checkStatusLabel->setStringValue(loc("Checking..."));
    // Set before validateField, so that OK for a custom URL is already off when the request goes
    // out.
    m_isChecking = true;
    validateField();
    std::string text = isCustom() ? typedURL() : std::string(standardGatewayURL());
    VSmartPtr<VURL> url = VURL::URLWithString(string(text));
    if (!m_agent)
        return;
    // Joined before the request is sent, so that a quick reply is not missed.
    m_replyRelay->join(m_agent);
    m_agent->checkGatewayRequest(url, nullptr);
}

void KTAGSEditor::checkGWURL(MKTAgent*, KTAgentState result)
{
    m_replyRelay->leave();
    if (!m_checkStatusLabel)
        return;
    m_checkStatusLabel->setStringValue(checkResultText(result));
    if (result == kKTAgentStateConnected)
        m_isSettingsChecked = true;
    // The check is over whatever its result; cleared before validateField, which would otherwise
    // keep OK off for a custom URL.
    m_isChecking = false;
    validateField();
}

void KTAGSEditor::okAction(NSButton*)
{
    logAction(kModule, this, "ok.");
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    if (settings) {
        std::string url = m_standardButton->state() == NSButton::kOnState ? std::string(standardGatewayURL())
                                                                           : typedURL();
        // The new URL and the emptied list go into one settings object and reach the agent in a
        // single setSettings call.
        settings->setValueForKey(string(url), kKTAgentSettingGSURL1New);
        // The trusted users of the former hub do not carry over.
        settings->setACL(nullptr);
        m_agent->setSettings(settings);
    }
    // Kept last, because the parent's handler may free this editor; no member may be used after
    // it.
    endSheet(sharedWindow(), 1);
}

void KTAGSEditor::cancelAction(NSButton*)
{
    logAction(kModule, this, "cancel.");
    // Code 0 tells the parent that nothing was saved. A check still under way is not awaited; the
    // destructor detaches its relay.
    endSheet(sharedWindow(), 0);
}
