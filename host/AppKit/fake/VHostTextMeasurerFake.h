#pragma once

#include "host/AppKit/VHostTextMeasurer.h"

#include <memory>

// A text measurer of tests: every character (UTF-8 code point) advances the
// same width, every line is the same height, whatever the font; lines wrap
// at blanks where a word would cross the container's edge, and a word wider
// than the container is broken. install makes it the back-end.
class VHostTextMeasurerFake : public VHostTextMeasurer {
public:
    static constexpr double kAdvance = 7;
    static constexpr double kLineHeight = 16;

    static std::shared_ptr<VHostTextMeasurerFake> install();
    static void uninstall() { setForTesting(nullptr); }

    NSSize usedSize(const std::string& text, const NSFont& font, double containerWidth) override;
};
