/*
 * Turns the main display's mode into a rectangle at the origin, empty when no mode can be read,
 * and cuts the menu bar off its height.
 */
#include "host/AppKit/NSScreen.h"

#include "host/CoreGraphics/VHostCoreGraphics.h"

NSRect NSScreen::frame() const
{
    VHostCGDisplayMode mode;
    if (!VHostCGDisplayCopyDisplayMode(VHostCGMainDisplayID(), &mode))
        return NSRect();
    return NSMakeRect(0, 0, double(mode.pixelWidth), double(mode.pixelHeight));
}

NSRect NSScreen::visibleFrame() const
{
    NSRect screen = frame();
    // With a bottom-left origin, less height trims the top edge: 1080 becomes 1055.
    if (NSHeight(screen) > kMenuBarHeight)
        screen.size.height -= kMenuBarHeight;
    return screen;
}
