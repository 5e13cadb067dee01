#pragma once

#include "agent/MKTAgent.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSTextFieldDelegate.h"
#include "host/AppKit/NSWindowController.h"

#include <string>

class KTAEditorRelay;

// The sheet that shows the name under which the hub lists this Mac, sends a
// new one as a rename request, or asks for the default (no name). The name
// comes back with the agent's state updates, each of which puts the current
// name back into the field. Window from the nib "ComputerInfoEditor". Main
// thread only.
class KTAComputerInfoEditor : public NSWindowController, public NSTextFieldDelegate {
public:
    static constexpr const char* kNibName = "ComputerInfoEditor";
    static constexpr const char* kModule = "ComputerInfo";

    explicit KTAComputerInfoEditor(const VSmartPtr<MKTAgent>& agent);
    ~KTAComputerInfoEditor() override;

    void agentDidUpdateState(MKTAgent* agent);
    void updateControlsState();
    void validateField();
    void okAction(NSButton* sender);
    void resetAction(NSButton* sender);
    void cancelAction(NSButton* sender);

    // NSTextFieldDelegate.
    void controlTextDidChange(NSTextField* field) override;
    bool doCommandBySelector(NSTextField* field, const std::string& selector) override;

protected:
    void windowDidLoad() override;

private:
    void awakeFromNib();
    void localizeThis();
    bool isEditingAllowed() const;

    VSmartPtr<MKTAgent> m_agent;
    KTAEditorRelay* m_relay = nullptr;
    NSButton* m_okButton = nullptr;
    NSButton* m_cancelButton = nullptr;
    NSButton* m_resetButton = nullptr;
    NSDelegatingTextField* m_computerNameField = nullptr;
};
