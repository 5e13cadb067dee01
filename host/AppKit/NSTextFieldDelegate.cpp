/*
 * Passes a field's commands to its delegate, but only while the user can type there.
 */
#include "host/AppKit/NSTextFieldDelegate.h"

bool NSDelegatingTextField::doCommandBySelector(const std::string& selector)
{
    if (!isEnabled() || !isEditable() || !isVisibleToUser() || !delegate())
        return false;
    return delegate()->doCommandBySelector(this, selector);
}

