/*
 * Supplies the system red, with the same components in either appearance.
 */
#include "host/AppKit/NSColor.h"

NSColor NSColor::systemRedColor()
{
    return NSColor(1, 59 / 255.0, 48 / 255.0, 1, "systemRedColor");
}
