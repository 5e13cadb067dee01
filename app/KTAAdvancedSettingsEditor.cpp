#include "app/KTAAdvancedSettingsEditor.h"

KTAAdvancedSettingsEditor::KTAAdvancedSettingsEditor(MKTAgent* agent, const VSmartPtr<MKTAgentDefaults>& defaults)
    : NSWindowController(kNibName)
    , m_agent(agent)
    , m_defaults(defaults)
{
}

KTAAdvancedSettingsEditor::~KTAAdvancedSettingsEditor() = default;
