#include "host/AppKit/NSColor.h"

NSColor NSColor::disabledControlTextColor()
{
    return NSColor(0, 0, 0, 0.25, "disabledControlTextColor");
}

NSColor NSColor::systemRedColor()
{
    return NSColor(1, 59 / 255.0, 48 / 255.0, 1, "systemRedColor");
}
