#pragma once

#include <string>

// A font of the headless widget tree: its family and size in points. The
// system font is "system" (the text measurer picks the platform's user
// interface face for it). Any thread.
struct NSFont {
    std::string family = "system";
    double pointSize = 13;

    static NSFont systemFontOfSize(double size) { return NSFont { "system", size }; }
    bool operator==(const NSFont& other) const { return family == other.family && pointSize == other.pointSize; }
};
