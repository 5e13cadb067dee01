#pragma once

#include "host/AppKit/NSView.h"

// A radio button of the headless widget tree. Radio buttons of one superview
// that send the same action form a group: a user's click switches the
// clicked one on and the others of its group off, then sends the action.
// Main thread only.
class NSRadioButton : public NSButton {
public:
    using NSButton::NSButton;

    // A user's click: only when the user sees it and it is enabled; answers
    // whether it took the click.
    bool click();
    void mouseDown(const NSPoint&) override { click(); }
};
