#pragma once

#include <string>

class NSTextField;

// What a text field tells its delegate while the user edits it: each change
// of its text (every keystroke, or a whole replacement), and the commands of
// the editing keys ("insertNewline:" for Return, "cancelOperation:" for
// Escape), which the delegate answers true when it handled them. Main thread
// only.
class NSControlTextEditingDelegate {
public:
    virtual ~NSControlTextEditingDelegate() = default;
    virtual void controlTextDidChange(NSTextField* field) { (void)field; }
    virtual bool doCommandBySelector(NSTextField* field, const std::string& selector)
    {
        (void)field;
        (void)selector;
        return false;
    }
};
