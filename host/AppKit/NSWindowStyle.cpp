/*
 * Keeps a window's content view fitted to its style mask and frame, and handles miniaturizing.
 */
#include "host/AppKit/NSWindow.h"

#include <algorithm>

void NSWindow::setStyleMask(unsigned mask)
{
    m_styleMask = mask;
    m_closable = (mask & kStyleClosable) != 0;
    // The frame stays; the content gains or loses the title bar.
    fitContentView();
}

void NSWindow::miniaturize()
{
    // Counted even when the request is then ignored; the delegate hears only of a real change.
    ++m_miniaturizeRequests;
    if (!(m_styleMask & kStyleMiniaturizable) || m_miniaturized)
        return;
    m_miniaturized = true;
    if (m_delegate)
        m_delegate->windowDidMiniaturize(this);
}

NSRect NSWindow::contentRectForFrameRect(const NSRect& frame) const
{
    NSRect content = frame;
    // A 10-point-high frame gives height 0, not a negative one.
    if (m_styleMask & kStyleTitled)
        content.size.height = std::max(0.0, content.size.height - kTitleBarHeight);
    return content;
}

void NSWindow::display()
{
    m_contentView->display();
}

void NSWindow::setContentView(std::shared_ptr<NSView> view)
{
    // Null is ignored, because display and the next swap dereference m_contentView unchecked.
    if (!view)
        return;
    m_contentView->setWindow(nullptr);
    m_contentView = std::move(view);
    m_contentView->setWindow(this);
    fitContentView();
    // The old responder may belong to the replaced view.
    m_firstResponder = nullptr;
}
