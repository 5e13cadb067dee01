#include "host/AppKit/NSRadioButton.h"

bool NSRadioButton::click()
{
    if (!isEnabled() || !isVisibleToUser())
        return false;
    setState(kOnState);
    if (NSView* group = superview()) {
        for (const std::shared_ptr<NSView>& view : group->subviews()) {
            auto* other = dynamic_cast<NSRadioButton*>(view.get());
            if (other && other != this && other->actionName() == actionName())
                other->setState(kOffState);
        }
    }
    performClick();
    return true;
}
