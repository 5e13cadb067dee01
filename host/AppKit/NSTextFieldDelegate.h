#pragma once

#include "host/AppKit/NSControlTextEditingDelegate.h"
#include "host/AppKit/NSView.h"

#include <cstdint>
#include <string>

// What an editable text field tells its delegate (the text field's editing
// delegate under the name the editor sheets use).
using NSTextFieldDelegate = NSControlTextEditingDelegate;

// A text field whose delegate hears the user's edits (every text field's
// does) and the user's Return and Escape. Main thread only.
class NSDelegatingTextField : public NSTextField {
public:
    using NSTextField::NSTextField;

    // The user's Return and Escape in the field; a command the delegate does
    // not take does nothing here. Answers whether the delegate took it
    // (false when the user cannot type in the field).
    bool doCommandBySelector(const std::string& selector);
    bool pressReturn() { return doCommandBySelector("insertNewline:"); }
    bool pressEscape() { return doCommandBySelector("cancelOperation:"); }
};

// A check box: a button of the switch type, whose click flips its state
// before its action runs.
class NSSwitchButton : public NSButton {
public:
    NSSwitchButton() { setButtonType(kSwitchButton); }
    explicit NSSwitchButton(const NSRect& frame)
        : NSButton(frame)
    {
        setButtonType(kSwitchButton);
    }
};

// The modifier flags that keys carry whatever the device (the upper 16 bits).
constexpr uint64_t kNSDeviceIndependentModifierFlagsMask = 0xFFFF0000ull;
