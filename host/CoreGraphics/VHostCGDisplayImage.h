#pragma once

#include "host/CoreGraphics/VHostCoreGraphics.h"

#include <memory>

class VHostQuartzImage;

// CGDisplayCreateImage: one still image of the whole display at its pixel
// size, 8-bit B, G, R, A with alpha ignored, grabbed by the display's back-end
// (XShm under DISPLAY, else the in-memory display). Null for a display that
// is not active or whose picture cannot be had within a few seconds. Any
// thread but one that a display stream calls back on.
std::shared_ptr<VHostQuartzImage> VHostCGDisplayCreateImage(VHostCGDirectDisplayID display);
