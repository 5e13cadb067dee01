#pragma once

#include "host/CoreText/VHostTextLayout.h"

#include <pango/pango.h>

// What the drawing code needs of a laid-out text.
namespace VHostCoreText {

// The pango layout of a line or frame, with how the frame aligns lines that
// pango was not asked to align (clipped frames are laid out unbounded).
struct Layout {
    PangoLayout* layout = nullptr;
    std::vector<VHostTextRun> runs;
    std::shared_ptr<VHostFont> defaultFont;
    VHostTextAlignment alignment = VHostTextAlignment::Left;
    bool alignByHand = false;
    double width = -1;
};

inline Layout* layoutOf(void* opaque) { return static_cast<Layout*>(opaque); }

}
