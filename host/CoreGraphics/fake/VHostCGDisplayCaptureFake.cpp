/*
 * Keeps one process-wide set of the displays that tests mark as captured, behind a mutex that each
 * public call holds while it touches the set.
 */
#include "host/CoreGraphics/fake/VHostCGDisplayCaptureFake.h"

#include <mutex>
#include <set>

namespace {
std::mutex& captureMutex()
{
    // Built on first use, so a call during another file's static initialisation still finds it
    // ready.
    static std::mutex mutex;
    return mutex;
}

std::set<VHostCGDirectDisplayID>& capturedDisplays()
{
    static std::set<VHostCGDirectDisplayID> displays;
    return displays;
}
}

void VHostCGDisplayCaptureFake::setCaptured(VHostCGDirectDisplayID display, bool captured)
{
    std::lock_guard<std::mutex> locker(captureMutex());
    // Marking a display twice or releasing an unmarked one changes nothing.
    if (captured)
        capturedDisplays().insert(display);
    else
        capturedDisplays().erase(display);
}

void VHostCGDisplayCaptureFake::releaseAll()
{
    std::lock_guard<std::mutex> locker(captureMutex());
    capturedDisplays().clear();
}

bool VHostCGDisplayCaptureFake::isCaptured(VHostCGDirectDisplayID display)
{
    std::lock_guard<std::mutex> locker(captureMutex());
    return capturedDisplays().count(display) > 0;
}
