#include "app/KTASettingsEditor.h"

KTASettingsEditor::KTASettingsEditor(MKTAgent* agent, KTASettingsEditorDelegate* delegate)
    : NSWindowController(kNibName)
    , m_agent(agent)
    , m_delegate(delegate)
{
}

KTASettingsEditor::~KTASettingsEditor() = default;

void KTASettingsEditor::windowWillClose(NSWindow*)
{
    // The delegate may free this controller when it hears of the close.
    if (KTASettingsEditorDelegate* delegate = m_delegate) {
        m_delegate = nullptr;
        delegate->editorDidClose();
    }
}
