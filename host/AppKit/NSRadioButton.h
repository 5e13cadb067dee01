#pragma once

#include "host/AppKit/NSView.h"

// A radio button: a button with a tag whose click turns it on and turns off
// the other radio buttons beside it (the same superview) that send the same
// action, before its action runs. Main thread only.
class NSRadioButton : public NSButton {
public:
    using NSButton::NSButton;

    long tag() const { return m_tag; }
    void setTag(long tag) { m_tag = tag; }

    // A user's click: only when the user sees it and it is enabled.
    bool click();

private:
    long m_tag = 0;
};
