#include "app/KTAComputerInfoEditor.h"

#include "app/KTAEditorRelay.h"
#include "app/KTAEditorSupport.h"
#include "foundation/base/VLogMessage.h"
#include "host/AppKit/NSNib.h"

using namespace KTAEditorSupport;

namespace {

std::shared_ptr<NSWindow> buildComputerInfoEditor()
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 420, 110), false);
    NSView* content = window->contentView();
    auto field = std::make_shared<NSDelegatingTextField>(NSMakeRect(20, 64, 380, 24));
    field->setIdentifier("m_computerNameField");
    field->setEditable(true);
    auto reset = std::make_shared<NSButton>(NSMakeRect(14, 14, 140, 32));
    reset->setIdentifier("m_resetButton");
    auto cancel = std::make_shared<NSButton>(NSMakeRect(226, 14, 82, 32));
    cancel->setIdentifier("m_cancelButton");
    auto ok = std::make_shared<NSButton>(NSMakeRect(318, 14, 82, 32));
    ok->setIdentifier("m_okButton");
    content->addSubview(field);
    content->addSubview(reset);
    content->addSubview(cancel);
    content->addSubview(ok);
    return window;
}

[[maybe_unused]] const bool gComputerInfoEditorNib
    = NSNib::registerNib(KTAComputerInfoEditor::kNibName, buildComputerInfoEditor);

// White space and line breaks at both ends, as the platform trims them.
std::string trimmed(const std::string& text)
{
    VSmartPtr<VString> value = string(text);
    if (!value)
        return std::string();
    return utf8(value->stringByTrimmingWhitespace().get());
}

}

KTAComputerInfoEditor::KTAComputerInfoEditor(const VSmartPtr<MKTAgent>& agent)
    : NSWindowController(kNibName)
    , m_agent(agent)
{
    m_relay = KTAEditorRelay::join(m_agent.get(), [this] { agentDidUpdateState(m_agent.get()); });
}

KTAComputerInfoEditor::~KTAComputerInfoEditor()
{
    logMessage(kModule, this, 3, "dealloc.");
    KTAEditorRelay::leave(m_relay, m_agent.get());
    if (m_computerNameField)
        m_computerNameField->setDelegate(nullptr);
    for (NSButton* button : { m_okButton, m_cancelButton, m_resetButton }) {
        if (button)
            button->setAction(button->actionName(), nullptr);
    }
}

void KTAComputerInfoEditor::windowDidLoad() { awakeFromNib(); }

void KTAComputerInfoEditor::awakeFromNib()
{
    m_okButton = outlet<NSButton>("m_okButton");
    m_cancelButton = outlet<NSButton>("m_cancelButton");
    m_resetButton = outlet<NSButton>("m_resetButton");
    m_computerNameField = outlet<NSDelegatingTextField>("m_computerNameField");
    if (!m_okButton || !m_cancelButton || !m_resetButton || !m_computerNameField)
        return;
    m_computerNameField->setDelegate(this);
    m_okButton->setAction("okAction:", [this](NSButton* sender) { okAction(sender); });
    m_cancelButton->setAction("cancelAction:", [this](NSButton* sender) { cancelAction(sender); });
    m_resetButton->setAction("resetAction:", [this](NSButton* sender) { resetAction(sender); });
    localizeThis();
    updateControlsState();
}

void KTAComputerInfoEditor::localizeThis()
{
    m_okButton->setTitle(loc("OK"));
    m_cancelButton->setTitle(loc("Cancel"));
    m_resetButton->setTitle(loc("Reset to default"));
}

bool KTAComputerInfoEditor::isEditingAllowed() const
{
    return m_agent && m_agent->connectionState() == kKTAgentStateConnected;
}

void KTAComputerInfoEditor::agentDidUpdateState(MKTAgent*) { updateControlsState(); }

void KTAComputerInfoEditor::updateControlsState()
{
    if (!m_computerNameField)
        return;
    bool allowed = isEditingAllowed();
    m_computerNameField->setEnabled(allowed);
    VSmartPtr<VString> name = m_agent ? m_agent->machineName() : nullptr;
    m_computerNameField->setStringValue(utf8(name.get()));
    validateField();
    m_resetButton->setEnabled(allowed);
}

void KTAComputerInfoEditor::validateField()
{
    if (m_okButton)
        m_okButton->setEnabled(isEditingAllowed() && !trimmed(m_computerNameField->stringValue()).empty());
}

void KTAComputerInfoEditor::okAction(NSButton*)
{
    logAction(kModule, this, "ok.");
    std::string name = trimmed(m_computerNameField->stringValue());
    if (m_agent)
        m_agent->renameMachine(string(name));
    endSheet(sharedWindow(), 1);
}

void KTAComputerInfoEditor::resetAction(NSButton*)
{
    logAction(kModule, this, "reset.");
    if (m_agent)
        m_agent->renameMachine(nullptr);
    endSheet(sharedWindow(), 0);
}

void KTAComputerInfoEditor::cancelAction(NSButton*)
{
    logAction(kModule, this, "cancel.");
    endSheet(sharedWindow(), 0);
}

void KTAComputerInfoEditor::controlTextDidChange(NSTextField*) { validateField(); }

bool KTAComputerInfoEditor::doCommandBySelector(NSTextField*, const std::string& selector)
{
    if (selector == "insertNewline:") {
        if (!m_okButton->isEnabled())
            return false;
        m_okButton->performClick();
        return true;
    }
    if (selector == "cancelOperation:") {
        m_cancelButton->performClick();
        return true;
    }
    return false;
}
