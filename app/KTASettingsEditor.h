#pragma once

#include "agent/MKTAgent.h"
#include "host/AppKit/NSWindowController.h"

// Told when the settings window has closed.
class KTASettingsEditorDelegate {
public:
    virtual ~KTASettingsEditorDelegate() = default;
    virtual void editorDidClose() = 0;
};

// The settings window, opened from the main window's Preferences button and
// kept by the main window until it reports that it closed. Its window comes
// from the nib "SettingsEditor". It keeps the agent and the delegate without
// owning them: the main window owns this controller. Main thread only.
class KTASettingsEditor : public NSWindowController {
public:
    static constexpr const char* kNibName = "SettingsEditor";

    KTASettingsEditor(MKTAgent* agent, KTASettingsEditorDelegate* delegate);
    ~KTASettingsEditor() override;

    MKTAgent* agent() const { return m_agent; }

    void windowWillClose(NSWindow* window) override;

private:
    MKTAgent* m_agent;
    KTASettingsEditorDelegate* m_delegate;
};
