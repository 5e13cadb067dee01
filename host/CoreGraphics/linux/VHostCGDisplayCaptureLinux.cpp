#include "host/CoreGraphics/VHostCGDisplayCapture.h"

#include "host/CoreGraphics/fake/VHostCGDisplayCaptureFake.h"

bool VHostCGDisplayIsCaptured(VHostCGDirectDisplayID display)
{
    // X11 has no exclusive capture of a display: only the fake captures one.
    return VHostCGDisplayCaptureFake::isCaptured(display);
}
