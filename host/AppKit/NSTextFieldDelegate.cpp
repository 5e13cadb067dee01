#include "host/AppKit/NSTextFieldDelegate.h"

bool NSDelegatingTextField::typeText(const std::string& text)
{
    std::string before = stringValue();
    if (!NSTextField::typeText(text))
        return false;
    if (m_delegate && stringValue() != before)
        m_delegate->controlTextDidChange(this);
    return true;
}

int NSDelegatingTextField::typeCharacters(const std::string& text)
{
    std::string before = stringValue();
    int taken = NSTextField::typeCharacters(text);
    if (taken > 0 && m_delegate && stringValue() != before)
        m_delegate->controlTextDidChange(this);
    return taken;
}

bool NSDelegatingTextField::doCommandBySelector(const std::string& selector)
{
    if (!isEnabled() || !isEditable() || !isVisibleToUser() || !m_delegate)
        return false;
    return m_delegate->doCommandBySelector(this, selector);
}

bool NSSwitchButton::click()
{
    if (!isEnabled() || !isVisibleToUser())
        return false;
    setState(state() == kOnState ? kOffState : kOnState);
    performClick();
    return true;
}
