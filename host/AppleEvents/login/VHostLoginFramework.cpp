// The login framework's stand-in: the one entry the system actions look up.

#include "host/CoreGraphics/VHostCGSession.h"

extern "C" __attribute__((visibility("default"))) int SACSwitchToLoginWindow()
{
    return VHostCGSSwitchToLoginWindow() ? 0 : -1;
}
