#pragma once

#include "agent/KTAgentAccessCodeSettings.h"
#include "agent/MKTAgent.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSEvent.h"
#include "host/AppKit/NSTextFieldDelegate.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KTAEditorRelay;
class NSLayoutConstraint;
class NSPopUpButton;
class NSWindow;

// The sheet in which the local user chooses how the access code works: made
// by the service and renewed after a chosen time, a code of the user's own,
// or no access-code authentication. Its window is built in code; the
// controls of the chosen mode are laid out by visual formats and the
// content's height follows the mode.
//
// The sheet keeps the agent without owning it and follows its state updates
// while it lives. Main thread only.
class KTAAccessCodeEditor : public NSTextFieldDelegate {
public:
    static constexpr const char* kModule = "AccessCodeEditor";
    static constexpr double kWidth = 480;
    static constexpr double kInitialHeight = 100;
    static constexpr double kTwoRowsHeight = 135;
    static constexpr double kOneRowHeight = 98;
    static constexpr uint16_t kEscapeKeyCode = 53;
    static constexpr uint16_t kReturnKeyCode = 36;
    static constexpr uint16_t kEnterKeyCode = 76;

    KTAAccessCodeEditor(const VSmartPtr<MKTAgent>& agent, bool isQC);
    ~KTAAccessCodeEditor() override;
    KTAAccessCodeEditor(const KTAAccessCodeEditor&) = delete;
    KTAAccessCodeEditor& operator=(const KTAAccessCodeEditor&) = delete;

    NSWindow* window() const { return m_window.get(); }
    const std::shared_ptr<NSWindow>& sharedWindow() const { return m_window; }
    bool canBecomeKeyWindow() const { return true; }

    KTAgentAccessCodeSettings accessCodeSettings() const { return m_settings; }
    // The seconds of an expiration choice (-1 for "Never" and any other
    // index).
    static int32_t expireTimeoutByIndex(int index);

    void updateControlsState();
    void agentDidUpdateState(MKTAgent* agent);
    void updateLayout();

    void modePopUpButtonAction(NSPopUpButton* sender);
    void okButtonAction(NSButton* sender);
    void cancelButtonAction(NSButton* sender);
    void finishEditing(int returnCode);

    // NSTextFieldDelegate.
    void controlTextDidChange(NSTextField* field) override;
    bool doCommandBySelector(NSTextField* field, const std::string& selector) override;

    // A key the window gets; answers false when it goes on to the window's
    // own handling (recorded in passedKeyEvents).
    bool keyDown(const NSEvent& event);
    const std::vector<NSEvent>& passedKeyEvents() const { return m_passedKeys; }

    // What tests read back.
    NSLayoutConstraint* heightConstraint() const { return m_heightConstraint.get(); }
    bool isQC() const { return m_isQC; }

private:
    void setupAccessCodeModeLabel();
    void setupAccessCodeModeButton();
    void setupAccessCodeExpireTimeoutLabel();
    void setupAccessCodeExpireTimeoutButton();
    void setupAccessCodeLabel();
    void setupAccessCodeTextField();
    void setupOkButton();
    void setupCancelButton();
    void applyOkRule();
    bool isEditingAllowed() const;
    std::shared_ptr<NSTextField> makeLabel(const char* name, const char* text);
    std::shared_ptr<NSButton> makeButton(const char* name, const char* title, void (KTAAccessCodeEditor::*action)(NSButton*));
    NSView* viewNamed(const std::string& name) const;

    std::shared_ptr<NSWindow> m_window;
    std::shared_ptr<NSTextField> m_accessCodeModeLabel;
    std::shared_ptr<NSPopUpButton> m_accessCodeModeButton;
    std::shared_ptr<NSTextField> m_accessCodeExpireTimeoutLabel;
    std::shared_ptr<NSPopUpButton> m_accessCodeExpireTimeoutButton;
    std::shared_ptr<NSTextField> m_accessCodeLabel;
    std::shared_ptr<NSDelegatingTextField> m_accessCodeTextField;
    std::shared_ptr<NSButton> m_okButton;
    std::shared_ptr<NSButton> m_cancelButton;
    std::shared_ptr<NSLayoutConstraint> m_heightConstraint;
    KTAgentAccessCodeSettings m_settings;
    VSmartPtr<MKTAgent> m_agent;
    bool m_isQC = false;
    KTAEditorRelay* m_relay = nullptr;
    std::vector<NSEvent> m_passedKeys;
};
