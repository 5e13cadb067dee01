/*
 * Lets the user edit the agent's access-code settings on a working copy and hands them back only
 * on OK. The constructor copies the settings, joins the relay for agent state updates, builds the
 * controls once and then lays out those of the current mode. Choosing another mode changes the
 * copy and rebuilds the layout, while a state update or typing only changes which controls are
 * enabled. Buttons and keys meet in the same two actions, and both end in finishEditing, after
 * which the object may no longer exist.
 */
#include "app/KTAAccessCodeEditor.h"

#include "agent/KTAgentSettings.h"
#include "app/KTAEditorRelay.h"
#include "app/widgets/KTAAccessCodeTextFieldFormatter.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/text/VString.h"
#include "host/AppKit/NSAnimationContext.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppKit/NSPopUpButton.h"
#include "host/AppKit/NSWindow.h"

namespace {

std::string utf8(const VString* string) { return string && string->UTF8String() ? string->UTF8String() : std::string(); }

std::string loc(const char* key) { return utf8(VString::localizedString(key).get()); }

struct ExpirationChoice {
    const char* title;
    int32_t seconds;
};
// The pop-up's items and expireTimeoutByIndex share this order, so a choice added or moved here
// also affects the index limit there: entries 0 to 3 carry real durations, and "Never" comes last
// as -1.
constexpr ExpirationChoice kExpirationChoices[] = { { "1 hour", 3600 }, { "6 hours", 21600 }, { "1 day", 86400 },
    { "1 week", 604800 }, { "Never", -1 } };
constexpr int kDefaultExpirationIndex = 1;

// The views a visual format names, in the order it names them.
std::vector<std::string> namesInFormat(const std::string& format)
{
    std::vector<std::string> names;
    size_t at = 0;
    while ((at = format.find('[', at)) != std::string::npos) {
        // A name ends at its size condition or at the closing bracket, whichever comes first:
        // "[m_okButton(>=70)]" and "[m_okButton]" both give "m_okButton". An unclosed bracket ends
        // the scan with the names found so far.
        size_t end = format.find_first_of("(]", at + 1);
        if (end == std::string::npos)
            break;
        names.push_back(format.substr(at + 1, end - at - 1));
        at = end;
    }
    return names;
}

}

KTAAccessCodeEditor::KTAAccessCodeEditor(const VSmartPtr<MKTAgent>& agent, bool isQC)
    : m_agent(agent)
    , m_isQC(isQC)
{
    // Titled only: the sheet ends through its buttons and keys.
    m_window = NSWindow::create(NSMakeRect(0, 0, kWidth, kInitialHeight), false);
    // m_settings has to be filled before the setup calls below, which select the pop-up items from
    // it. Without an agent or settings it keeps its default values.
    if (m_agent) {
        if (VSmartPtr<KTAgentSettings> settings = m_agent->settings())
            m_settings = settings->accessCodeSettings();
    }
    m_relay = KTAEditorRelay::join(m_agent.get(), [this] { agentDidUpdateState(m_agent.get()); });

    setupAccessCodeModeLabel();
    setupAccessCodeModeButton();
    setupAccessCodeExpireTimeoutLabel();
    setupAccessCodeExpireTimeoutButton();
    setupAccessCodeLabel();
    setupAccessCodeTextField();
    setupOkButton();
    setupCancelButton();
    updateControlsState();
    updateLayout();
}

KTAAccessCodeEditor::~KTAAccessCodeEditor()
{
    // The relay's callback captures this, so it is withdrawn first, before the controls it would
    // update are released.
    KTAEditorRelay::leave(m_relay, m_agent.get());
    m_relay = nullptr;
    if (m_accessCodeTextField)
        m_accessCodeTextField->setDelegate(nullptr);
    // The controls' actions point here; the window may outlive the sheet.
    for (NSButton* button : { m_okButton.get(), m_cancelButton.get() })
        button->setAction(button->actionName(), nullptr);
    m_accessCodeModeButton->setAction(m_accessCodeModeButton->actionName(), nullptr);
}

int32_t KTAAccessCodeEditor::expireTimeoutByIndex(int index)
{
    if (index >= 0 && index < 4)
        return kExpirationChoices[index].seconds;
    return -1;
}

std::shared_ptr<NSTextField> KTAAccessCodeEditor::makeLabel(const char* name, const char* text)
{
    // Right-aligned, neither editable nor selectable, without background or
    // border: a plain label.
    auto label = std::make_shared<NSTextField>();
    // The identifier must equal the name used in the visual formats, since viewNamed finds the
    // view by it.
    label->setIdentifier(name);
    label->setStringValue(loc(text));
    label->setEditable(false);
    return label;
}

std::shared_ptr<NSButton> KTAAccessCodeEditor::makeButton(
    const char* name, const char* title, void (KTAAccessCodeEditor::*action)(NSButton*))
{
    auto button = std::make_shared<NSButton>();
    button->setIdentifier(name);
    button->setTitle(loc(title));
    // The std::string makes this compare characters; comparing two pointers would depend on where
    // the literals are stored.
    button->setAction(name == std::string("m_okButton") ? "okButtonAction:" : "cancelButtonAction:",
        [this, action](NSButton* sender) { (this->*action)(sender); });
    // No key equivalent: keyDown and the field's commands handle the keys.
    button->sizeToFit();
    return button;
}

void KTAAccessCodeEditor::setupAccessCodeModeLabel() { m_accessCodeModeLabel = makeLabel("m_accessCodeModeLabel", "Mode:"); }

void KTAAccessCodeEditor::setupAccessCodeModeButton()
{
    m_accessCodeModeButton = std::make_shared<NSPopUpButton>();
    m_accessCodeModeButton->setIdentifier("m_accessCodeModeButton");
    m_accessCodeModeButton->setAction(
        "modePopUpButtonAction:", [this](NSPopUpButton* sender) { modePopUpButtonAction(sender); });
    // The item order is the meaning of m_mode: 0 is a generated code, 1 a custom code, 2 no
    // authentication. Reordering the titles would change what is saved.
    m_accessCodeModeButton->addItemsWithTitles({ loc("Auto-generated code"), loc("Custom access code"),
        loc("Disable authentication by access code") });
    m_accessCodeModeButton->selectItemAtIndex(m_settings.m_mode);
}

void KTAAccessCodeEditor::setupAccessCodeExpireTimeoutLabel()
{
    m_accessCodeExpireTimeoutLabel = makeLabel("m_accessCodeExpireTimeoutLabel", "Expiration time:");
}

void KTAAccessCodeEditor::setupAccessCodeExpireTimeoutButton()
{
    m_accessCodeExpireTimeoutButton = std::make_shared<NSPopUpButton>();
    m_accessCodeExpireTimeoutButton->setIdentifier("m_accessCodeExpireTimeoutButton");
    for (const ExpirationChoice& choice : kExpirationChoices)
        m_accessCodeExpireTimeoutButton->addItemWithTitle(loc(choice.title));
    int selected = kDefaultExpirationIndex;
    // Only a generated code has a stored duration to show. 604800 seconds selects index 3, "1
    // week"; a duration missing from the table, such as 7200, falls back to index 1, "6 hours", as
    // do the other modes.
    if (m_settings.m_mode == 0) {
        for (int index = 0; index < int(std::size(kExpirationChoices)); ++index) {
            if (kExpirationChoices[index].seconds == m_settings.m_expirationTimeout) {
                selected = index;
                break;
            }
        }
    }
    m_accessCodeExpireTimeoutButton->selectItemAtIndex(selected);
}

void KTAAccessCodeEditor::setupAccessCodeLabel() { m_accessCodeLabel = makeLabel("m_accessCodeLabel", "Access Code:"); }

void KTAAccessCodeEditor::setupAccessCodeTextField()
{
    m_accessCodeTextField = std::make_shared<NSDelegatingTextField>();
    m_accessCodeTextField->setIdentifier("m_accessCodeTextField");
    m_accessCodeTextField->setDelegate(this);
    m_accessCodeTextField->setFormatter(std::make_shared<KTAAccessCodeTextFieldFormatter>());
    m_accessCodeTextField->setEditable(true);
    m_accessCodeTextField->setPlaceholderString(loc("at least 4 characters long"));
}

void KTAAccessCodeEditor::setupOkButton()
{
    m_okButton = makeButton("m_okButton", "OK", &KTAAccessCodeEditor::okButtonAction);
}

void KTAAccessCodeEditor::setupCancelButton()
{
    m_cancelButton = makeButton("m_cancelButton", "Cancel", &KTAAccessCodeEditor::cancelButtonAction);
}

bool KTAAccessCodeEditor::isEditingAllowed() const
{
    if (!m_agent)
        return false;
    KTAgentState state = m_agent->connectionState();
    return state == kKTAgentStateConnected || state == kKTAgentStateDirectOnly;
}

void KTAAccessCodeEditor::applyOkRule()
{
    bool enabled = isEditingAllowed();
    // Only a custom code adds a condition on the text: "abc" has length 3 and keeps OK disabled,
    // "abcd" enables it. The mode comes from the pop-up, as it does in okButtonAction.
    if (enabled && m_accessCodeModeButton->indexOfSelectedItem() == 1) {
        VSmartPtr<VString> text = VString::stringWithUTF8String(m_accessCodeTextField->stringValue().c_str());
        enabled = text && text->length() > 3;
    }
    m_okButton->setEnabled(enabled);
}

void KTAAccessCodeEditor::updateControlsState()
{
    bool allowed = isEditingAllowed();
    m_accessCodeModeButton->setEnabled(allowed);
    m_accessCodeExpireTimeoutButton->setEnabled(allowed);
    m_accessCodeTextField->setEnabled(allowed);
    // OK is left to applyOkRule, so that an agent that becomes reachable cannot enable it over a
    // code that is too short.
    applyOkRule();
}

void KTAAccessCodeEditor::agentDidUpdateState(MKTAgent*) { updateControlsState(); }

NSView* KTAAccessCodeEditor::viewNamed(const std::string& name) const
{
    NSView* views[] = { m_accessCodeModeLabel.get(), m_accessCodeModeButton.get(),
        m_accessCodeExpireTimeoutLabel.get(), m_accessCodeExpireTimeoutButton.get(), m_accessCodeLabel.get(),
        m_accessCodeTextField.get(), m_okButton.get(), m_cancelButton.get() };
    for (NSView* view : views) {
        // The search covers the controls of every mode, including those not in the window at
        // present.
        if (view->identifier() == name)
            return view;
    }
    return nullptr;
}

void KTAAccessCodeEditor::updateLayout()
{
    NSView* content = m_window->contentView();
    // The list is a copy, so removing views while walking it does not disturb the loop. The
    // controls survive removal because the members also own them, which lets a later mode add them
    // again.
    std::vector<std::shared_ptr<NSView>> old = content->subviews();
    for (const std::shared_ptr<NSView>& view : old)
        view->removeFromSuperview();
    // The content's constraints go with its subviews, all but the height.
    std::vector<std::shared_ptr<NSLayoutConstraint>> constraints = content->constraints();
    for (const std::shared_ptr<NSLayoutConstraint>& constraint : constraints) {
        // The height constraint outlives each rebuild, because later mode changes animate this
        // same object.
        if (constraint != m_heightConstraint)
            content->removeConstraint(constraint.get());
    }
    content->addSubview(m_accessCodeModeLabel);
    content->addSubview(m_accessCodeModeButton);
    content->addSubview(m_okButton);
    content->addSubview(m_cancelButton);

    // At the window's width of 480 the label spans 20 to 140 and the pop-up 150 to 460. The second
    // rows repeat these numbers, which lines up the columns.
    const std::string modeRow = "H:|-20-[m_accessCodeModeLabel(==120)]-10-[m_accessCodeModeButton(>=0)]-20-|";
    // The left gap is only a minimum, so the buttons keep to the right edge and spare width
    // collects on the left.
    const std::string buttonsRow = "H:|->=20-[m_cancelButton(>=70)]-10-[m_okButton(>=70)]-20-|";
    std::vector<std::string> formats;
    double height = 0;
    switch (m_settings.m_mode) {
    case 0:
        content->addSubview(m_accessCodeExpireTimeoutLabel);
        content->addSubview(m_accessCodeExpireTimeoutButton);
        formats = { modeRow,
            "H:|-20-[m_accessCodeExpireTimeoutLabel(==120)]-10-[m_accessCodeExpireTimeoutButton(>=0)]-20-|",
            buttonsRow, "V:|-22-[m_accessCodeModeLabel]-22-[m_accessCodeExpireTimeoutLabel]",
            "V:|-20-[m_accessCodeModeButton]-16-[m_accessCodeExpireTimeoutButton]",
            "V:[m_accessCodeExpireTimeoutButton]-16-[m_cancelButton]",
            "V:[m_accessCodeExpireTimeoutButton]-16-[m_okButton]" };
        height = kTwoRowsHeight;
        break;
    case 1:
        content->addSubview(m_accessCodeLabel);
        content->addSubview(m_accessCodeTextField);
        // The field is filled before applyOkRule runs below, whose result depends on this text.
        m_accessCodeTextField->setStringValue(utf8(m_settings.m_accessCode.get()));
        formats = { modeRow, "H:|-20-[m_accessCodeLabel(==120)]-10-[m_accessCodeTextField(>=0)]-20-|", buttonsRow,
            "V:|-22-[m_accessCodeModeLabel]-22-[m_accessCodeLabel]",
            "V:|-20-[m_accessCodeModeButton]-16-[m_accessCodeTextField]",
            "V:[m_accessCodeTextField]-16-[m_cancelButton]", "V:[m_accessCodeTextField]-16-[m_okButton]" };
        height = kTwoRowsHeight;
        break;
    case 2:
        formats = { modeRow, buttonsRow, "V:|-22-[m_accessCodeModeLabel]",
            "V:[m_accessCodeModeButton]-16-[m_cancelButton]",
            "V:|-20-[m_accessCodeModeButton]-16-[m_okButton]" };
        height = kOneRowHeight;
        break;
    default:
        break;
    }
    for (const std::string& format : formats) {
        std::vector<NSView*> views;
        for (const std::string& name : namesInFormat(format))
            views.push_back(viewNamed(name));
        content->addConstraints(NSLayoutConstraint::constraintsWithVisualFormat(format, views));
    }
    applyOkRule();

    // Modes 0 and 1 both need 135, so a switch between them keeps the height, while mode 2 brings
    // it to 98. The first call, from the constructor, has nothing to animate and creates the
    // constraint.
    if (m_heightConstraint) {
        // The sheet grows or shrinks through the animator, which reaches the
        // end value within the group.
        std::shared_ptr<NSLayoutConstraint> constraint = m_heightConstraint;
        NSAnimationContext::runAnimationGroup([&](NSAnimationContext&) { constraint->setConstant(height); });
    } else {
        m_heightConstraint = NSLayoutConstraint::create(content, NSLayoutConstraint::kHeight,
            NSLayoutConstraint::kEqual, nullptr, NSLayoutConstraint::kNotAnAttribute, 1.0, height);
        content->addConstraint(m_heightConstraint);
    }
}

void KTAAccessCodeEditor::modePopUpButtonAction(NSPopUpButton* sender)
{
    // The layout reads m_settings.m_mode, so the mode is stored before updateLayout runs.
    m_settings.m_mode = sender->indexOfSelectedItem();
    updateLayout();
}

void KTAAccessCodeEditor::okButtonAction(NSButton*)
{
    logAction(kModule, this, "ok.");
    m_settings.m_mode = m_accessCodeModeButton->indexOfSelectedItem();
    // A custom code is stored without a duration and a generated one without a code, so the two
    // never mix. Mode 2 leaves both values as they were read.
    if (m_settings.m_mode == 1) {
        m_settings.m_accessCode = VString::stringWithUTF8String(m_accessCodeTextField->stringValue().c_str());
        m_settings.m_expirationTimeout = -1;
    } else if (m_settings.m_mode == 0) {
        m_settings.m_expirationTimeout = expireTimeoutByIndex(m_accessCodeExpireTimeoutButton->indexOfSelectedItem());
        m_settings.m_accessCode = nullptr;
    }
    m_settings.m_lastUpdateTS = 0;
    if (m_agent) {
        // Without an agent or settings nothing is saved, yet the sheet still ends with 1.
        if (VSmartPtr<KTAgentSettings> settings = m_agent->settings()) {
            settings->setAccessCodeSettings(m_settings);
            m_agent->setSettings(settings);
        }
    }
    finishEditing(1);
}

void KTAAccessCodeEditor::cancelButtonAction(NSButton*)
{
    logAction(kModule, this, "cancel.");
    finishEditing(0);
}

void KTAAccessCodeEditor::finishEditing(int returnCode)
{
    // The parent's handler may free the sheet: keep the window.
    std::shared_ptr<NSWindow> window = m_window;
    // A window attached to a parent ends as its sheet; otherwise the application's modal session
    // is stopped. Either way the code is 1 for OK and 0 for cancel.
    if (NSWindow* parent = window->sheetParent())
        parent->endSheet(window.get(), returnCode);
    else
        NSApplication::sharedApplication()->stopModalWithCode(returnCode);
    window->orderOut();
}

void KTAAccessCodeEditor::controlTextDidChange(NSTextField*) { applyOkRule(); }

bool KTAAccessCodeEditor::doCommandBySelector(NSTextField*, const std::string& selector)
{
    // Returning false while OK is disabled leaves the command to the field's ordinary handling;
    // true claims it.
    if (selector == "insertNewline:") {
        if (!m_okButton->isEnabled())
            return false;
        okButtonAction(m_okButton.get());
        return true;
    }
    if (selector == "cancelOperation:") {
        cancelButtonAction(m_cancelButton.get());
        return true;
    }
    return false;
}

bool KTAAccessCodeEditor::keyDown(const NSEvent& event)
{
    bool plain = (event.modifierFlags() & kNSDeviceIndependentModifierFlagsMask) == 0;
    if (plain && event.keyCode() == kEscapeKeyCode) {
        cancelButtonAction(m_cancelButton.get());
        return true;
    }
    // Return and Enter are claimed even when OK is disabled, unlike in doCommandBySelector, so
    // they are not recorded as passed on. With a modifier, as in Command-Return, the key fails the
    // plain test and is passed on.
    if (plain && (event.keyCode() == kReturnKeyCode || event.keyCode() == kEnterKeyCode)) {
        if (m_okButton->isEnabled())
            okButtonAction(m_okButton.get());
        return true;
    }
    m_passedKeys.push_back(event);
    return false;
}
