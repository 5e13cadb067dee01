/*
 * Builds colours from component values; those of the system carry a name, while the ones made from
 * components leave it empty. The getters that depend on the appearance test it through isDark() on
 * each call and return a plain value. A colour fetched before the appearance changes therefore
 * keeps its old components and has to be fetched again.
 */
#include "host/AppKit/NSColor.h"

#include "host/AppKit/NSAppearance.h"
#include "host/AppKit/NSApplication.h"

namespace {

// Compares the appearance's name with the dark Aqua one alone, so an appearance with another name
// gets the light values.
bool isDark()
{
    return NSApplication::sharedApplication()->effectiveAppearance().name() == kNSAppearanceNameDarkAqua;
}

}

NSColor NSColor::colorWithWhite(double white, double alpha)
{
    // Three equal components make a grey, so whiteComponent() returns exactly the white given
    // here.
    return NSColor(white, white, white, alpha);
}

NSColor NSColor::colorWithRed(double red, double green, double blue, double alpha)
{
    return NSColor(red, green, blue, alpha);
}

// The values of the system's own colours in its light and dark appearances.
NSColor NSColor::windowBackgroundColor()
{
    return isDark() ? NSColor(50 / 255.0, 50 / 255.0, 50 / 255.0, 1, "windowBackgroundColor")
                    : NSColor(236 / 255.0, 236 / 255.0, 236 / 255.0, 1, "windowBackgroundColor");
}

NSColor NSColor::lightGrayColor() { return NSColor(2 / 3.0, 2 / 3.0, 2 / 3.0, 1, "lightGrayColor"); }
NSColor NSColor::darkGrayColor() { return NSColor(1 / 3.0, 1 / 3.0, 1 / 3.0, 1, "darkGrayColor"); }
NSColor NSColor::whiteColor() { return NSColor(1, 1, 1, 1, "whiteColor"); }
NSColor NSColor::blackColor() { return NSColor(0, 0, 0, 1, "blackColor"); }
NSColor NSColor::clearColor() { return NSColor(0, 0, 0, 0, "clearColor"); }

NSColor NSColor::labelColor()
{
    return isDark() ? NSColor(1, 1, 1, 0.85, "labelColor") : NSColor(0, 0, 0, 0.85, "labelColor");
}

NSColor NSColor::secondaryLabelColor()
{
    // The alpha differs as well as the white level: 0.55 on dark, 0.5 on light.
    return isDark() ? NSColor(1, 1, 1, 0.55, "secondaryLabelColor") : NSColor(0, 0, 0, 0.5, "secondaryLabelColor");
}

NSColor NSColor::controlAccentColor()
{
    return isDark() ? NSColor(10 / 255.0, 132 / 255.0, 1, 1, "controlAccentColor")
                    : NSColor(0, 122 / 255.0, 1, 1, "controlAccentColor");
}

NSColor NSColor::controlTextColor()
{
    return isDark() ? NSColor(1, 1, 1, 0.85, "controlTextColor") : NSColor(0, 0, 0, 0.85, "controlTextColor");
}

NSColor NSColor::disabledControlTextColor()
{
    return isDark() ? NSColor(1, 1, 1, 0.25, "disabledControlTextColor")
                    : NSColor(0, 0, 0, 0.25, "disabledControlTextColor");
}
