/*
 * Turns a content rectangle into its frame by adding the title bar's height when the window is
 * titled.
 */
#include "host/AppKit/NSWindow.h"

#include "host/AppKit/NSToolbar.h"

NSRect NSWindow::frameRectForContentRect(const NSRect& content) const
{
    NSRect frame = content;
    if (m_styleMask & kStyleTitled)
        frame.size.height += kTitleBarHeight;
    return frame;
}

void NSWindow::setFrame(const NSRect& frame, bool, bool) { setFrame(frame); }
