#pragma once

#include "agent/MKTAgent.h"
#include "agent/MKTAgentDefaults.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSWindowController.h"

#include <string>

class KTAEditorRelay;
class VString;
class NSButton;
class NSSegmentedControl;
class NSTextField;

// The advanced settings sheet, opened on the main window by Preferences with
// the Option key held. Its window comes from the nib
// "AdvancedSettingsEditor". It edits the hub gateway URL, the updater's
// appcast URL and the interval between appcast checks; each address can be
// typed or filled from a preset (the product's servers, the staging servers)
// of a segmented control whose third segment unlocks the row for typing.
// Nothing is checked: OK stores the texts as they stand, an interval of 0 or
// less (or no number) removes the stored interval so that its default
// applies again. Every state update of the agent puts the stored values
// back. While the service cannot be reached (state 11) every control that
// could change a setting is off, OK included: the agent's copy of the
// settings then holds only defaults, and sending it would replace everything
// the service stores.
//
// It keeps the agent without owning it and the defaults for its life. Main
// thread only: the agent's state updates are queued there.
class KTAAdvancedSettingsEditor : public NSWindowController {
public:
    static constexpr const char* kNibName = "AdvancedSettingsEditor";
    static constexpr const char* kModule = "AdvancedSettings";
    // The segments of both selectors.
    static constexpr int kSegmentProduct = 0;
    static constexpr int kSegmentStaging = 1;
    static constexpr int kSegmentCustom = 2;
    // The interval that the staging appcast preset fills in, in seconds.
    static constexpr int kStagingAppcastCheckInterval = 45;

    KTAAdvancedSettingsEditor(MKTAgent* agent, const VSmartPtr<MKTAgentDefaults>& defaults);
    ~KTAAdvancedSettingsEditor() override;

    MKTAgent* agent() const { return m_agent; }

    // The gateway presets of the first two segments.
    static const char* productGatewayURL();
    static const char* stagingGatewayURL();

    void agentDidUpdateState(MKTAgent* agent);
    void updateControlsState();
    void gsURLSelectorAction(NSSegmentedControl* sender);
    void appcastURLSelectorAction(NSSegmentedControl* sender);
    void okAction(NSButton* sender);
    void cancelAction(NSButton* sender);

protected:
    void windowDidLoad() override;

private:
    void awakeFromNib();
    void localizeThis();
    std::string defaultText(const VString* key) const;

    MKTAgent* m_agent;
    VSmartPtr<MKTAgentDefaults> m_defaults;
    KTAEditorRelay* m_relay = nullptr;
    NSTextField* m_gsURLField = nullptr;
    NSSegmentedControl* m_gsURLSelector = nullptr;
    NSTextField* m_appcastURLField = nullptr;
    NSTextField* m_appcastCheckIntervalField = nullptr;
    NSSegmentedControl* m_appcastURLSelector = nullptr;
    NSButton* m_okButton = nullptr;
    NSButton* m_cancelButton = nullptr;
};
