/*
 * Handles a click by clearing the other members of the group, found among the superview's subviews
 * by action name, before turning this button on and sending its action.
 */
#include "host/AppKit/NSRadioButton.h"

bool NSRadioButton::click()
{
    if (!isEnabled() || !isVisibleToUser())
        return false;
    if (NSView* parent = superview()) {
        for (const std::shared_ptr<NSView>& view : parent->subviews()) {
            auto* other = dynamic_cast<NSRadioButton*>(view.get());
            if (other && other != this && other->actionName() == actionName())
                other->setState(kOffState);
        }
    }
    // Set before the action, so a handler that reads the group finds exactly this button on.
    setState(kOnState);
    performClick();
    return true;
}
