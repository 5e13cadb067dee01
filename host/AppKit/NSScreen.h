#pragma once

#include "host/Foundation/NSGeometry.h"

// The main screen: the main display of the Core Graphics stand-in (points,
// origin bottom-left), and its visible frame without the menu bar along its
// top edge. Main thread only.
class NSScreen {
public:
    static constexpr double kMenuBarHeight = 25;

    static NSScreen mainScreen() { return NSScreen(); }
    NSRect frame() const;
    NSRect visibleFrame() const;
};
