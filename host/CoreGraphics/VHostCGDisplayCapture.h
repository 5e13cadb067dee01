#pragma once

#include "host/CoreGraphics/VHostCoreGraphics.h"

// Whether a program holds a display captured for itself (full-screen games,
// presentations). On Linux no program can take a display away from the
// others that way, so the back-end answers false; tests capture the main
// display through the fake. Any thread.
bool VHostCGDisplayIsCaptured(VHostCGDirectDisplayID display);
