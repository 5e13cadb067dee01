/*
 * Builds the password sheet in code and registers it as a nib at program start, then runs it as
 * its window controller. The flow is initWithAgent, which loads the window, then windowDidLoad,
 * which binds the views by identifier, then awakeFromNib, which sets texts and states. After that,
 * agent updates enter through updateControlsState and typing enters through validateControls,
 * which picks the message line and whether OK is enabled. Both depend on m_haveOldPassword, which
 * is read from the shared settings lock once, before the window loads. OK and Cancel both finish
 * in endSheet, whose return code goes to the parent window.
 */
#include "app/KTAMasterPasswordEditor.h"

#include "agent/KTASettingsAuthController.h"
#include "agent/KTAgentState.h"
#include "app/KTAPasswordStrength.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/text/VString.h"
#include "host/AppKit/NSColor.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"

namespace {

constexpr const char* kModule = "MPassEditor";

// The application's translation of an interface text; the comment tells the
// translators where it appears.
std::string localized(const char* key, const char* /*comment*/)
{
    // Falls back to the key, which is the English text itself, so a missing translation still
    // gives a readable label.
    VSmartPtr<VString> text = VString::localizedString(key);
    return text && text->UTF8String() ? std::string(text->UTF8String()) : std::string(key);
}

std::string utf8(const VSmartPtr<VString>& text)
{
    // A std::string must not be built from a null pointer, so a missing text or missing characters
    // become an empty string.
    return text && text->UTF8String() ? std::string(text->UTF8String()) : std::string();
}

void setLabelEnabled(NSTextField* label, bool enabled)
{
    if (!label)
        return;
    label->setTextColor(enabled ? NSColor::controlTextColor() : NSColor::disabledControlTextColor());
    label->setEnabled(enabled);
}

std::string fieldText(const NSTextField* field)
{
    return field ? field->stringValue() : std::string();
}

// The sheet's layout, as the application ships it among its resources.
template <class T> T* addView(NSWindow* window, const char* identifier, const NSRect& frame)
{
    // The raw pointer is taken before the move, since the shared pointer gives its reference away
    // to the content view. From then on the result is a borrowed pointer.
    auto view = std::make_shared<T>(frame);
    view->setIdentifier(identifier);
    T* raw = view.get();
    window->contentView()->addSubview(std::move(view));
    return raw;
}

std::shared_ptr<NSWindow> editorWindow()
{
    // The identifiers given here are the keys windowDidLoad looks up, so a renamed view must be
    // renamed in both places. Fields and the OK button share a right edge: 170 + 230 and 310 + 90
    // both give 400, which leaves a margin of 20 in the width of 420.
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 420, 190), false);
    addView<NSTextField>(window.get(), "m_oldPasswordLabel", NSMakeRect(20, 146, 140, 20));
    addView<NSSecureTextField>(window.get(), "m_oldPasswordField", NSMakeRect(170, 144, 230, 24))->setEditable(true);
    addView<NSTextField>(window.get(), "m_newPassword1Label", NSMakeRect(20, 112, 140, 20));
    addView<NSSecureTextField>(window.get(), "m_newPassword1Field", NSMakeRect(170, 110, 230, 24))->setEditable(true);
    addView<NSTextField>(window.get(), "m_newPassword2Label", NSMakeRect(20, 78, 140, 20));
    addView<NSSecureTextField>(window.get(), "m_newPassword2Field", NSMakeRect(170, 76, 230, 24))->setEditable(true);
    // The drawn password fields stand taller than their frames: the line
    // under them keeps clear of the last one.
    addView<NSTextField>(window.get(), "m_validateLabel", NSMakeRect(170, 46, 230, 18));
    // Escape triggers Cancel and, on the next button, Return triggers OK.
    addView<NSButton>(window.get(), "m_cancelButton", NSMakeRect(214, 12, 90, 32))->setKeyEquivalent("\x1b");
    addView<NSButton>(window.get(), "m_okButton", NSMakeRect(310, 12, 90, 32))->setKeyEquivalent("\r");
    return window;
}

// The constant exists for the side effect of its initializer: the registration runs during static
// initialization, ahead of any editor created after main starts.
[[maybe_unused]] const bool gEditorNib = NSNib::registerNib(KTAMasterPasswordEditor::kNibName, editorWindow);

}

KTAMasterPasswordEditor::KTAMasterPasswordEditor()
    : NSWindowController(kNibName)
{
}

KTAMasterPasswordEditor::~KTAMasterPasswordEditor()
{
    logMessage(kModule, this, 3, "dealloc.");
    // The signal was given this object as a listener, so it has to be dropped before the object
    // goes away.
    if (m_agent)
        m_agent->stateUpdatedSignal().removeTarget(this);
    // The fields point back to this object as their delegate. Clearing that here, while the base
    // classes are still intact, keeps a later edit from calling into a destroyed editor.
    for (NSTextField* field : { static_cast<NSTextField*>(m_oldPasswordField),
             static_cast<NSTextField*>(m_newPassword1Field), static_cast<NSTextField*>(m_newPassword2Field) }) {
        if (field)
            field->setDelegate(nullptr);
    }
}

void KTAMasterPasswordEditor::initWithAgent(MKTAgent* agent)
{
    m_agent = agent;
    if (m_agent)
        m_agent->stateUpdatedSignal().addAsyncMemberListener(this, &KTAMasterPasswordEditor::agentDidUpdateState);
    VSmartPtr<KTASettingsAuthController> lock = KTASettingsAuthController::shared();
    // Must be settled before the window is loaded below: loading leads to awakeFromNib, which uses
    // it to title the OK button and to switch the old password field. A missing lock counts as no
    // password set.
    m_haveOldPassword = lock && lock->authType() == KTASettingsAuthController::kAuthTypePassword;
    (void)window();
}

void KTAMasterPasswordEditor::windowDidLoad()
{
    m_oldPasswordLabel = outlet<NSTextField>("m_oldPasswordLabel");
    m_newPassword1Label = outlet<NSTextField>("m_newPassword1Label");
    m_newPassword2Label = outlet<NSTextField>("m_newPassword2Label");
    m_oldPasswordField = outlet<NSSecureTextField>("m_oldPasswordField");
    m_newPassword1Field = outlet<NSSecureTextField>("m_newPassword1Field");
    m_newPassword2Field = outlet<NSSecureTextField>("m_newPassword2Field");
    m_validateLabel = outlet<NSTextField>("m_validateLabel");
    m_okButton = outlet<NSButton>("m_okButton");
    m_cancelButton = outlet<NSButton>("m_cancelButton");
    // The casts give the braced list a single element type; with two different pointer types the
    // loop would not compile.
    for (NSTextField* field : { static_cast<NSTextField*>(m_oldPasswordField),
             static_cast<NSTextField*>(m_newPassword1Field), static_cast<NSTextField*>(m_newPassword2Field) }) {
        if (field)
            field->setDelegate(this);
    }
    if (m_okButton)
        m_okButton->setAction("okAction:", [this](NSButton* sender) { okAction(sender); });
    if (m_cancelButton)
        m_cancelButton->setAction("cancelAction:", [this](NSButton* sender) { cancelAction(sender); });
    // Called by hand, and last, because it works on the outlets and would skip those that are
    // still null.
    awakeFromNib();
}

void KTAMasterPasswordEditor::localizeThis()
{
    const char* comment = "[Mac] Master Password Editor - label";
    if (m_oldPasswordLabel)
        m_oldPasswordLabel->setStringValue(localized("Old Password:", comment));
    if (m_newPassword1Label)
        m_newPassword1Label->setStringValue(localized("New Password:", comment));
    if (m_newPassword2Label)
        m_newPassword2Label->setStringValue(localized("Confirm Password:", comment));
    // The title follows the note taken in initWithAgent: "Change" replaces an existing password,
    // "Set" creates the first one.
    if (m_okButton)
        m_okButton->setTitle(m_haveOldPassword ? localized("Change", "[Mac] Master Password Editor - button")
                                               : localized("Set", "[Mac] Master Password Editor - button"));
    if (m_cancelButton)
        m_cancelButton->setTitle(localized("Cancel", "[Mac] Master Password Editor - button"));
}

void KTAMasterPasswordEditor::awakeFromNib()
{
    localizeThis();
    // This is the one place that switches the old password field itself; updateControlsState later
    // revisits only its label.
    if (!m_haveOldPassword) {
        setLabelEnabled(m_oldPasswordLabel, false);
        if (m_oldPasswordField)
            m_oldPasswordField->setEnabled(false);
    }
    updateControlsState();
}

void KTAMasterPasswordEditor::agentDidUpdateState(VSmartPtr<MKTAgent>)
{
    // The agent passed in is ignored; the state is read again from m_agent.
    updateControlsState();
}

void KTAMasterPasswordEditor::updateControlsState()
{
    // Returns before validateControls, which would otherwise decide OK from the typed text. The
    // message line keeps what it last showed. With no agent at all this branch is not taken and
    // the controls follow the text.
    if (m_agent && m_agent->connectionState() == kKTAgentStateNoService) {
        setLabelEnabled(m_oldPasswordLabel, false);
        setLabelEnabled(m_newPassword1Label, false);
        setLabelEnabled(m_newPassword2Label, false);
        if (m_okButton)
            m_okButton->setEnabled(false);
        return;
    }
    // The old password's label comes back only if there is an old password to ask for.
    setLabelEnabled(m_oldPasswordLabel, m_haveOldPassword);
    setLabelEnabled(m_newPassword1Label, true);
    setLabelEnabled(m_newPassword2Label, true);
    validateControls();
}

void KTAMasterPasswordEditor::validateControls()
{
    // The checks run in a fixed order and the first that fails decides: old password, then
    // equality of the new ones, then that they are not empty. Missing fields read as empty text.
    const std::string oldText = fieldText(m_oldPasswordField);
    const std::string newText = fieldText(m_newPassword1Field);
    const std::string confirmText = fieldText(m_newPassword2Field);
    auto show = [this](const std::string& line) {
        if (!m_validateLabel)
            return;
        m_validateLabel->setStringValue(line);
        // An empty line hides the label, so passing an empty string is how the callers below clear
        // the message.
        m_validateLabel->setHidden(line.empty());
    };
    auto enableOK = [this](bool enabled) {
        if (m_okButton)
            m_okButton->setEnabled(enabled);
    };

    bool oldWrong = false;
    if (m_haveOldPassword) {
        VSmartPtr<KTASettingsAuthController> lock = KTASettingsAuthController::shared();
        // Without a lock nothing can confirm the old password, so it counts as wrong and OK stays
        // off.
        oldWrong = !(lock && lock->acceptsPassword(VString::stringWithUTF8String(oldText.c_str()).get()));
    }
    if (oldWrong) {
        // Keeps a freshly opened sheet from starting with an error: the message waits until one of
        // the three fields has text.
        bool typed = !oldText.empty() || !newText.empty() || !confirmText.empty();
        show(typed ? localized("Old password is incorrect", "[Mac] Master Password Editor - validator label")
                   : std::string());
        enableOK(false);
        return;
    }
    // Two empty fields are equal too, so they land here and are sorted out by length: no message
    // and OK off. With "abc" in both, the strength line appears and OK goes on; the strength is
    // shown for information and does not hold OK back.
    if (newText == confirmText) {
        if (newText.empty()) {
            show(std::string());
        } else {
            VSmartPtr<VString> password = VString::stringWithUTF8String(newText.c_str());
            show(localized("Password strength:",
                     "[Mac] Master Password Editor - label; strength string follows")
                + " " + utf8(passwordStrengthText(passwordStrengthEntropy(password.get()))));
        }
        enableOK(!newText.empty());
        return;
    }
    // While one field is still empty the user is not finished, so "abc" against "" only turns OK
    // off. "abc" against "ab" shows the mismatch as well.
    bool bothTyped = !newText.empty() && !confirmText.empty();
    show(bothTyped ? localized("New password does not match its confirmation",
                         "[Mac] Master Password Editor - validator label")
                   : std::string());
    enableOK(false);
}

void KTAMasterPasswordEditor::okAction(NSButton*)
{
    logAction(kModule, this, "ok.");
    VSmartPtr<KTASettingsAuthController> lock = KTASettingsAuthController::shared();
    // Only the first new password is read, as validateControls enables OK only when both entries
    // match.
    VSmartPtr<VString> password = VString::stringWithUTF8String(fieldText(m_newPassword1Field).c_str());
    VResult result = lock ? lock->applyAuthType(KTASettingsAuthController::kAuthTypePassword, password.get())
                          : VResult(kVResultFail);
    // Codes of zero and above count as success. The sheet closes on failure as well, and the
    // caller learns of it only through the 0.
    endSheet(result.code() >= 0 ? 1 : 0);
}

void KTAMasterPasswordEditor::cancelAction(NSButton*)
{
    logAction(kModule, this, "cancel.");
    endSheet(0);
}

void KTAMasterPasswordEditor::endSheet(int returnCode)
{
    NSWindow* sheet = window();
    // Does nothing unless the window is attached to a parent as a sheet, since the parent is the
    // one that ends it.
    if (sheet && sheet->sheetParent())
        sheet->sheetParent()->endSheet(sheet, returnCode);
}

void KTAMasterPasswordEditor::controlTextDidChange(NSTextField*)
{
    // Whichever field changed, all three are judged again, because the result depends on them
    // together.
    validateControls();
}

bool KTAMasterPasswordEditor::doCommandBySelector(NSTextField*, const std::string& selector)
{
    // Return typed in a field acts as a click on OK. When OK is off the command is reported as not
    // handled, so nothing is applied.
    if (selector == "insertNewline:") {
        if (!m_okButton || !m_okButton->isEnabled())
            return false;
        m_okButton->performClick();
        return true;
    }
    if (selector == "cancelOperation:") {
        if (m_cancelButton)
            m_cancelButton->performClick();
        // Escape counts as handled even if there is no Cancel button to click.
        return true;
    }
    return false;
}
