#pragma once

#include "agent/MKTAgent.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSWindowController.h"

class NSButton;
class NSSecureTextField;
class NSTextField;

// The window that asks for the settings password, loaded from the window
// description "MasterPasswordRequester". Enter checks the password with the
// shared settings lock, or, where the agent is not given the lock's hash (any
// user's but root's), asks the service through the agent and waits for its
// answer with the field disabled: a match ends the modal session with 1, a
// mismatch shakes the window and lets the user try again; Cancel ends it with
// 0. The field and Enter are disabled while the agent has no service. Main
// thread only; the owner keeps it while its window runs modally.
class KTAMasterPasswordRequester : public VObject, public NSWindowController, public NSAnimationDelegate {
    V_OBJECT(KTAMasterPasswordRequester, VObject)
public:
    static constexpr const char* kNibName = "MasterPasswordRequester";
    static constexpr double kShakeDuration = 0.5;
    static constexpr int kShakeCount = 4;
    static constexpr float kShakeFactor = 0.01f;

    KTAMasterPasswordRequester();
    ~KTAMasterPasswordRequester() override;

    void initWithAgent(const VSmartPtr<MKTAgent>& agent);
    void updateControlsState();
    void okAction();
    void cancelAction();
    void closeWithResponse(int code);
    // The window's frame-origin path of one shake.
    static NSFrameOriginAnimation shakeAnimation(const NSRect& frame);

    void animationDidStop(NSWindow* window, bool finished) override;

protected:
    void windowDidLoad() override;

private:
    void agentDidUpdateState(VSmartPtr<MKTAgent> agent);
    void agentDidCheckPassword(VResult result);
    void passwordChecked(bool right, const VSmartPtr<VString>& password);

    NSTextField* m_messageField = nullptr;
    NSSecureTextField* m_passwordField = nullptr;
    NSButton* m_okButton = nullptr;
    NSButton* m_cancelButton = nullptr;
    VSmartPtr<MKTAgent> m_agent;
    // The password the service is checking, until it answers.
    VSmartPtr<VString> m_checking;
};
