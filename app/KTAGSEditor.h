#pragma once

#include "agent/MKTAgent.h"
#include "host/AppKit/NSTextFieldDelegate.h"
#include "host/AppKit/NSWindowController.h"

#include <string>

class KTAEditorRelay;

// The sheet in which the local user chooses the hub gateway the service
// connects to: the standard gateway, or a custom http or https URL that must
// pass a live check by the service before OK can save it. Any edit of the
// custom text needs a new check. OK writes the gateway into a fresh copy of
// the settings, drops the trusted users of the former hub from it and sends
// it; Cancel writes nothing. Each state update of the agent puts the saved
// gateway back. While the service cannot be reached (state 11) only Cancel
// works.
//
// Made by the settings window with the agent, which it keeps without owning
// (the agent outlives it), and released when its sheet has ended. Window from
// the nib "GSEditor". Main thread only: the agent's state updates and check
// replies are queued there.
class KTAGSEditor : public NSWindowController, public NSTextFieldDelegate {
public:
    static constexpr const char* kNibName = "GSEditor";
    static constexpr const char* kModule = "GSEditor";

    explicit KTAGSEditor(MKTAgent* agent);
    ~KTAGSEditor() override;

    // The standard gateway; the defaults of the settings hold the same.
    static const char* standardGatewayURL();
    // The status text of a check result.
    static std::string checkResultText(KTAgentState result);

    void agentDidUpdateState(MKTAgent* agent);
    void checkGWURL(MKTAgent* agent, KTAgentState result);

    // The controls' actions.
    void okAction(NSButton* sender);
    void cancelAction(NSButton* sender);
    void gsTypeAction(NSButton* sender);
    void checkAction(NSButton* sender);

    // NSTextFieldDelegate.
    void controlTextDidChange(NSTextField* field) override;
    bool doCommandBySelector(NSTextField* field, const std::string& selector) override;

protected:
    void windowDidLoad() override;

private:
    class ReplyRelay;

    void awakeFromNib();
    void localizeThis();
    void updateControlsState();
    void validateField();
    bool isCustom() const;
    bool isServiceReachable() const;
    std::string typedURL() const;

    MKTAgent* m_agent;
    KTAEditorRelay* m_relay = nullptr;
    ReplyRelay* m_replyRelay = nullptr;
    NSTextField* m_titleLabel = nullptr;
    NSButton* m_okButton = nullptr;
    NSButton* m_cancelButton = nullptr;
    NSButton* m_standardButton = nullptr;
    NSButton* m_customButton = nullptr;
    NSDelegatingTextField* m_gsURLField = nullptr;
    NSButton* m_checkButton = nullptr;
    NSTextField* m_checkStatusLabel = nullptr;
    bool m_isSettingsChecked = false;
    bool m_isChecking = false;
};
