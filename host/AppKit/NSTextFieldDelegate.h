#pragma once

#include "host/AppKit/NSView.h"

#include <cstdint>
#include <string>

// What an editable text field tells its delegate: that the user changed its
// text, and each command of its field editor ("insertNewline:" for Return,
// "cancelOperation:" for Escape), which the delegate may take (answering
// true) or leave to the field.
class NSTextFieldDelegate {
public:
    virtual ~NSTextFieldDelegate() = default;
    virtual void controlTextDidChange(NSTextField*) { }
    virtual bool doCommandBySelector(NSTextField*, const std::string&) { return false; }
};

// A text field with a delegate (not owned; whoever sets it clears it before
// it goes). The user's typing goes through the field's own rules and then
// tells the delegate when it changed the text. Main thread only.
class NSDelegatingTextField : public NSTextField {
public:
    using NSTextField::NSTextField;

    NSTextFieldDelegate* delegate() const { return m_delegate; }
    void setDelegate(NSTextFieldDelegate* delegate) { m_delegate = delegate; }
    // The grey text an empty field shows.
    const std::string& placeholderString() const { return m_placeholder; }
    void setPlaceholderString(const std::string& text) { m_placeholder = text; }

    bool typeText(const std::string& text);
    int typeCharacters(const std::string& text);
    // The user's Return and Escape in the field; a command the delegate does
    // not take does nothing here. Answers whether the delegate took it
    // (false when the user cannot type in the field).
    bool doCommandBySelector(const std::string& selector);
    bool pressReturn() { return doCommandBySelector("insertNewline:"); }
    bool pressEscape() { return doCommandBySelector("cancelOperation:"); }

private:
    NSTextFieldDelegate* m_delegate = nullptr;
    std::string m_placeholder;
};

// A check box: a button whose click flips its state before its action runs.
class NSSwitchButton : public NSButton {
public:
    using NSButton::NSButton;

    // A user's click: only when the user sees it and it is enabled.
    bool click();
};

// The modifier flags that keys carry whatever the device (the upper 16 bits).
constexpr uint64_t kNSDeviceIndependentModifierFlagsMask = 0xFFFF0000ull;
