#pragma once

#include "host/AppKit/NSColor.h"

#include <string>

// The attributes of a run of text as far as the product sets them: a link
// (an address the text opens when clicked), the foreground colour and the
// font by name and point size.
struct VHostTextAttributes {
    // The font name of the system font, and its regular size.
    static constexpr const char* kSystemFontName = ".AppleSystemUIFont";
    static constexpr double kSystemFontSize = 13;

    std::string link;
    NSColor foregroundColor = NSColor::blackColor();
    std::string fontName = kSystemFontName;
    double fontSize = kSystemFontSize;
};

// Text with one set of attributes over all of it, as a text field shows it
// (the platform's attributed string with a single run). Value type; any
// thread.
struct VHostStyledText {
    std::string string;
    VHostTextAttributes attributes;
};
