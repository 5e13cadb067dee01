#pragma once

#include "host/CoreGraphics/VHostCoreGraphics.h"

// The tests' captured displays: a display marked here answers captured until
// it is released. Any thread.
class VHostCGDisplayCaptureFake {
public:
    static void setCaptured(VHostCGDirectDisplayID display, bool captured);
    static void releaseAll();
    static bool isCaptured(VHostCGDirectDisplayID display);
};
