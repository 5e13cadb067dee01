#pragma once

#include "agent/MKTAgent.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSControlTextEditingDelegate.h"
#include "host/AppKit/NSWindowController.h"

#include <string>

class NSButton;
class NSSecureTextField;
class NSTextField;

// The sheet that sets the custom settings password or replaces it, from the
// nib "MasterPasswordEditor": the current password (only when one is set),
// the new one twice, and one line that shows what is wrong or how strong the
// new password is. OK makes "password" the lock type with the new password
// through the shared settings lock and ends the sheet on its parent with 1
// (0 when that failed); Cancel ends it with 0. Every control that could
// change the setting is off while the agent has no service.
//
// It follows the agent's state updates while it lives and keeps the agent
// without owning it. Main thread only.
class KTAMasterPasswordEditor : public VObject, public NSWindowController, public NSControlTextEditingDelegate {
    V_OBJECT(KTAMasterPasswordEditor, VObject)
public:
    static constexpr const char* kNibName = "MasterPasswordEditor";

    KTAMasterPasswordEditor();
    ~KTAMasterPasswordEditor() override;

    // Loads the window, joins the agent's state updates and notes whether a
    // custom password is set already.
    void initWithAgent(MKTAgent* agent);

    void localizeThis();
    void awakeFromNib();
    void agentDidUpdateState(VSmartPtr<MKTAgent> agent);
    void updateControlsState();
    void validateControls();
    void okAction(NSButton* sender);
    void cancelAction(NSButton* sender);

    void controlTextDidChange(NSTextField* field) override;
    bool doCommandBySelector(NSTextField* field, const std::string& selector) override;

    bool haveOldPassword() const { return m_haveOldPassword; }

protected:
    void windowDidLoad() override;

private:
    void endSheet(int returnCode);

    bool m_haveOldPassword = false;
    MKTAgent* m_agent = nullptr;
    NSTextField* m_oldPasswordLabel = nullptr;
    NSTextField* m_newPassword1Label = nullptr;
    NSTextField* m_newPassword2Label = nullptr;
    NSSecureTextField* m_oldPasswordField = nullptr;
    NSSecureTextField* m_newPassword1Field = nullptr;
    NSSecureTextField* m_newPassword2Field = nullptr;
    NSTextField* m_validateLabel = nullptr;
    NSButton* m_okButton = nullptr;
    NSButton* m_cancelButton = nullptr;
};
