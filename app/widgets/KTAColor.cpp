/*
 * Picks each colour from a dark and a light value by asking isDarkTheme() at the time of the call,
 * so a colour that a caller keeps does not follow a later switch of theme.
 */
#include "app/widgets/KTAColor.h"

#include "host/AppKit/NSAppearance.h"
#include "host/AppKit/NSApplication.h"
#include "host/base/VHostSettings.h"

namespace {

// Takes a level from 0 to 255 and gives an opaque grey: 229 becomes a white of about 0.898.
NSColor grey(int level)
{
    return NSColor::colorWithWhite(level / 255.0, 1.0);
}

}

bool KTAColor::isDarkTheme()
{
    int major = 0;
    int minor = 0;
    int patch = 0;
    VHostSettings::macOSVersionNumbers(major, minor, patch);
    // The minor number counts only under major 10: 10.13 stops here, while 11.0 goes on although
    // its minor is 0.
    if (major < 10 || (major == 10 && minor < 14))
        return false;
    std::string match = NSApplication::sharedApplication()->effectiveAppearance().bestMatchFromAppearancesWithNames(
        { kNSAppearanceNameAqua, kNSAppearanceNameDarkAqua });
    return match == kNSAppearanceNameDarkAqua;
}

NSColor KTAColor::mainBodyColor()
{
    return isDarkTheme() ? NSColor::windowBackgroundColor() : grey(229);
}

NSColor KTAColor::mainFooterColor()
{
    return isDarkTheme() ? grey(40) : grey(220);
}

NSColor KTAColor::mainInfoBoxColor()
{
    return isDarkTheme() ? grey(40) : grey(237);
}

NSColor KTAColor::mainInfoBoxButtonsColor()
{
    return isDarkTheme() ? grey(101) : grey(250);
}

NSColor KTAColor::mainInfoBoxFrameColor()
{
    return isDarkTheme() ? grey(68) : grey(203);
}

NSColor KTAColor::informerSeparatorColor()
{
    return isDarkTheme() ? grey(99) : grey(219);
}

NSColor KTAColor::informerSecondLineLabelColor()
{
    return isDarkTheme() ? NSColor::lightGrayColor() : NSColor::darkGrayColor();
}
