#include "host/AppKit/NSView.h"

#include "host/AppKit/NSWindow.h"

#include <algorithm>

NSView::~NSView() = default;

NSWindow* NSView::window() const
{
    const NSView* top = this;
    while (top->m_superview)
        top = top->m_superview;
    return top->m_window;
}

bool NSView::isVisibleToUser() const
{
    for (const NSView* view = this; view; view = view->m_superview) {
        if (view->m_hidden)
            return false;
    }
    NSWindow* owner = window();
    return owner && owner->isVisible();
}

void NSView::addSubview(std::shared_ptr<NSView> view)
{
    if (!view || view.get() == this)
        return;
    view->m_superview = this;
    m_subviews.push_back(std::move(view));
}

NSView* NSView::viewWithIdentifier(const std::string& identifier)
{
    if (m_identifier == identifier)
        return this;
    for (const std::shared_ptr<NSView>& child : m_subviews) {
        if (NSView* found = child->viewWithIdentifier(identifier))
            return found;
    }
    return nullptr;
}

void NSButton::performClick()
{
    // The action may replace itself; the copy keeps it alive while it runs.
    Action action = m_action;
    if (action)
        action(this);
}

bool NSButton::click()
{
    if (!m_enabled || !isVisibleToUser())
        return false;
    performClick();
    return true;
}

void NSButton::sizeToFit()
{
    // The system font's average advance and the bezel's margins of a
    // regular push button.
    constexpr double kAdvance = 7;
    constexpr double kMargins = 2 * 14;
    constexpr double kMinimumWidth = 82;
    double width = double(m_title.size()) * kAdvance + kMargins;
    setFrameSize(std::max(width, kMinimumWidth), NSHeight(frame()) > 0 ? NSHeight(frame()) : 32);
}

bool NSTextField::typeText(const std::string& text)
{
    if (!m_enabled || !m_editable || !isVisibleToUser())
        return false;
    m_stringValue = text;
    return true;
}
