#pragma once

#include "agent/MKTAgent.h"
#include "agent/MKTAgentDefaults.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSWindowController.h"

// The advanced settings sheet, opened on the main window by Preferences with
// the Option key held. Its window comes from the nib
// "AdvancedSettingsEditor". It keeps the agent without owning it and the
// defaults for its life. Main thread only.
class KTAAdvancedSettingsEditor : public NSWindowController {
public:
    static constexpr const char* kNibName = "AdvancedSettingsEditor";

    KTAAdvancedSettingsEditor(MKTAgent* agent, const VSmartPtr<MKTAgentDefaults>& defaults);
    ~KTAAdvancedSettingsEditor() override;

    MKTAgent* agent() const { return m_agent; }

private:
    MKTAgent* m_agent;
    VSmartPtr<MKTAgentDefaults> m_defaults;
};
