#pragma once

#include "host/AppKit/NSColor.h"

// The themed colours of the agent application's windows and the dark-theme
// test they follow. No state: every call asks the application's appearance
// anew, so the colours follow a switch of the theme at run time. Main
// thread only (it reads the application's appearance).
class KTAColor {
public:
    // False before macOS 10.14; from then on whether the application's
    // effective appearance matches the dark one best.
    static bool isDarkTheme();

    static NSColor mainBodyColor();
    static NSColor mainFooterColor();
    static NSColor mainInfoBoxColor();
    static NSColor mainInfoBoxButtonsColor();
    static NSColor mainInfoBoxFrameColor();
    static NSColor informerSeparatorColor();
    static NSColor informerSecondLineLabelColor();
};
