/*
 * Picks the light or dark values of further named colours by asking for the application's
 * appearance on each call, and makes copies of a colour with another alpha. The appearance test is
 * the same as the one in NSColor.cpp but local to this file, so a change to the rule has to be
 * made in both places.
 */
#include "host/AppKit/NSColor.h"

#include "host/AppKit/NSAppearance.h"
#include "host/AppKit/NSApplication.h"

namespace {

bool isDarkAppearance()
{
    return NSApplication::sharedApplication()->effectiveAppearance().name() == kNSAppearanceNameDarkAqua;
}

}

// The values of the system's own colours in its light and dark appearances.
NSColor NSColor::tertiaryLabelColor()
{
    return isDarkAppearance() ? NSColor(1, 1, 1, 0.25, "tertiaryLabelColor")
                              : NSColor(0, 0, 0, 0.26, "tertiaryLabelColor");
}

NSColor NSColor::quaternaryLabelColor()
{
    return isDarkAppearance() ? NSColor(1, 1, 1, 0.1, "quaternaryLabelColor")
                              : NSColor(0, 0, 0, 0.1, "quaternaryLabelColor");
}

NSColor NSColor::controlBackgroundColor()
{
    return isDarkAppearance() ? NSColor(30 / 255.0, 30 / 255.0, 30 / 255.0, 1, "controlBackgroundColor")
                              : NSColor(1, 1, 1, 1, "controlBackgroundColor");
}

NSColor NSColor::systemPurpleColor()
{
    return isDarkAppearance() ? NSColor(191 / 255.0, 90 / 255.0, 242 / 255.0, 1, "systemPurpleColor")
                              : NSColor(175 / 255.0, 82 / 255.0, 222 / 255.0, 1, "systemPurpleColor");
}

// Since operator== compares alpha too, labelColor() taken to alpha 0.5 is still named "labelColor"
// but no longer equals labelColor().
NSColor NSColor::colorWithAlphaComponent(double alpha) const { return NSColor(m_red, m_green, m_blue, alpha, m_name); }
