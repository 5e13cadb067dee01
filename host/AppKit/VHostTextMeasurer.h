#pragma once

#include "host/AppKit/NSFont.h"
#include "host/Foundation/NSGeometry.h"

#include <memory>
#include <string>

// Lays text out off screen and answers the size of the rectangle it uses:
// the text wrapped at word boundaries to the container's width, in the font.
// The programs measure with Pango (the platform's text system stands in);
// tests install the fake, whose fixed advance and line height make every
// fitting deterministic. Main thread, as the text system's layout is.
class VHostTextMeasurer {
public:
    virtual ~VHostTextMeasurer() = default;

    // The used size of the UTF-8 text laid out in a container of that width
    // (unbounded height).
    virtual NSSize usedSize(const std::string& text, const NSFont& font, double containerWidth) = 0;

    // The back-end in use: the one a test set, else Pango's.
    static std::shared_ptr<VHostTextMeasurer> current();
    // Null restores Pango.
    static void setForTesting(std::shared_ptr<VHostTextMeasurer> measurer);
    static std::shared_ptr<VHostTextMeasurer> makePango();
};
