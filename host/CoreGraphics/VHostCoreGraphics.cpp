/*
 * Passes display, stream and window calls to the back-end in use and adds what is common to them
 * all: argument checks, the screen recording permission and the folding of long dirty lists. One
 * mutex guards the choice of back-end. Callers receive a shared pointer, so a back-end replaced
 * during a call lives until that call ends.
 */
#include "host/CoreGraphics/VHostCoreGraphics.h"

#include "host/base/VHostPrivacySettings.h"
#include "host/base/VHostSettings.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace {
std::mutex backendMutex;
std::shared_ptr<VHostCGBackend> testBackend;
std::shared_ptr<VHostCGBackend> defaultBackend;

std::vector<VHostCGRect> folded(std::vector<VHostCGRect> rects)
{
    // 64 rectangles stay as they are and 65 become one box. An empty list also returns here, which
    // makes reading rects[0] below valid.
    if (rects.size() <= VHostCGDisplayStreamUpdate::kMaxRects)
        return rects;
    double left = rects[0].x, top = rects[0].y;
    double right = rects[0].x + rects[0].width, bottom = rects[0].y + rects[0].height;
    // Edges are merged rather than sizes: rectangles 10 x 10 at (0, 0) and at (20, 5) reach right
    // 30 and bottom 15, so the box is 30 x 15 at (0, 0).
    for (const VHostCGRect& rect : rects) {
        left = std::min(left, rect.x);
        top = std::min(top, rect.y);
        right = std::max(right, rect.x + rect.width);
        bottom = std::max(bottom, rect.y + rect.height);
    }
    return { VHostCGRect { left, top, right - left, bottom - top } };
}

// Screen recording needs the user's permission from macOS 10.15 on.
bool screenCaptureRestricted()
{
    int major = 0, minor = 0, patch = 0;
    VHostSettings::macOSVersionNumbers(major, minor, patch);
    // 10.14 is unrestricted; 10.15 and 11.0 both go on to the permission check.
    if (major < 10 || (major == 10 && minor < 15))
        return false;
    return !VHostPrivacySettings::isAuthorized(VHostPrivacySettings::kScreenCapture);
}

// Names the system shows of other processes' windows without the screen
// recording permission.
bool alwaysNamed(const std::string& name)
{
    // The match is case-sensitive and finds the words anywhere in the name.
    return name.find("Menubar") != std::string::npos || name.find("Desktop Picture") != std::string::npos;
}
}

VHostCGDisplayStreamUpdate::VHostCGDisplayStreamUpdate(std::vector<VHostCGRect> rects)
    : m_rects(folded(std::move(rects)))
{
}

VHostCGDisplayStreamUpdate* VHostCGDisplayStreamUpdate::create(std::vector<VHostCGRect> rects)
{
    return new VHostCGDisplayStreamUpdate(std::move(rects));
}

VHostCGDisplayStreamUpdate* VHostCGDisplayStreamUpdate::createMergedUpdate(const VHostCGDisplayStreamUpdate* first,
    const VHostCGDisplayStreamUpdate* second)
{
    std::vector<VHostCGRect> rects;
    // A null update counts as empty, so two nulls give an update without rectangles. The
    // constructor folds the joined list: 40 and 40 make 80, which becomes one box.
    if (first)
        rects = first->m_rects;
    if (second)
        rects.insert(rects.end(), second->m_rects.begin(), second->m_rects.end());
    return new VHostCGDisplayStreamUpdate(std::move(rects));
}

VHostDispatchQueue* VHostDispatchQueue::create(const char* label)
{
    return new VHostDispatchQueue(label);
}

std::shared_ptr<VHostCGBackend> VHostCGBackend::current()
{
    std::lock_guard<std::mutex> guard(backendMutex);
    if (testBackend)
        return testBackend;
    // The default is made under the lock so that simultaneous first callers share one.
    // createDefault must therefore not call current, which would lock the same mutex again.
    if (!defaultBackend)
        defaultBackend = createDefault();
    return defaultBackend;
}

bool VHostCGBackend::displayOpens()
{
    // Without DISPLAY this answers at once and makes no back-end; with it, asking for the current
    // one may create it.
    return VHostSettings::display().empty() || strcmp(current()->kind(), "memory") != 0;
}

void VHostCGBackend::setForTesting(std::shared_ptr<VHostCGBackend> backend)
{
    // Declared before the guard, so the replaced test back-end is released after the unlock and
    // its destructor may use current.
    std::shared_ptr<VHostCGBackend> old;
    std::lock_guard<std::mutex> guard(backendMutex);
    old = std::move(testBackend);
    testBackend = std::move(backend);
    // A change of DISPLAY between tests takes effect with the next default.
    if (!testBackend)
        defaultBackend.reset();
}

VHostCGDisplayStream* VHostCGDisplayStream::create(VHostCGDirectDisplayID display, size_t width, size_t height,
    uint32_t pixelFormat, const VHostCGDisplayStreamProperties& properties, VHostDispatchQueue* queue,
    VHostCGDisplayStreamFrameHandler handler)
{
    // A zero size or an empty handler fails before any permission prompt is noted.
    if (!width || !height || !handler)
        return nullptr;
    // Making a stream is what makes the system ask for the permission.
    if (screenCaptureRestricted())
        VHostPrivacySettings::notePrompt(VHostPrivacySettings::kScreenCapture);
    // The request goes on to the back-end whether or not the permission was granted.
    return VHostCGBackend::current()->createStream(display, width, height, pixelFormat, properties, queue,
        std::move(handler));
}

int32_t VHostCGGetActiveDisplayList(uint32_t maxDisplays, VHostCGDirectDisplayID* displays, uint32_t* count)
{
    std::vector<VHostCGDirectDisplayID> list;
    int32_t result = VHostCGBackend::current()->activeDisplays(&list);
    if (result != kVHostCGErrorSuccess)
        return result;
    // With three displays and room for two, two are copied and the count is 2. With a null array
    // the count is 3, so a caller can ask for the size first.
    uint32_t n = uint32_t(std::min<size_t>(list.size(), maxDisplays));
    if (displays)
        std::copy(list.begin(), list.begin() + n, displays);
    if (count)
        *count = displays ? n : uint32_t(list.size());
    return kVHostCGErrorSuccess;
}

VHostCGDirectDisplayID VHostCGMainDisplayID()
{
    return VHostCGBackend::current()->mainDisplay();
}

bool VHostCGDisplayUsesOpenGLAcceleration(VHostCGDirectDisplayID display)
{
    return VHostCGBackend::current()->isAccelerated(display);
}

bool VHostCGDisplayCopyDisplayMode(VHostCGDirectDisplayID display, VHostCGDisplayMode* mode)
{
    return mode && VHostCGBackend::current()->displayMode(display, mode);
}

bool VHostCGWindowListCopyWindowInfo(uint32_t options, std::vector<VHostCGWindowInfo>* windows)
{
    if (!windows || !VHostCGBackend::current()->windowList(options, windows))
        return false;
    if (screenCaptureRestricted()) {
        uint32_t self = uint32_t(getpid());
        for (VHostCGWindowInfo& window : *windows) {
            // Without the permission, other processes' windows stay in the list and lose only
            // their names; the caller's own windows keep theirs.
            if (window.ownerPID != self && window.hasName && !alwaysNamed(window.name)) {
                window.hasName = false;
                window.name.clear();
            }
        }
    }
    return true;
}

int32_t VHostCGDisplayFill(VHostCGDirectDisplayID display, const VHostCGRect& rect, uint32_t bgra)
{
    return VHostCGBackend::current()->fill(display, rect, bgra);
}

uint64_t VHostMachAbsoluteTime()
{
    timespec now {};
    // The monotonic clock does not jump when the wall clock is set. A reading of 2 s and 5 ns
    // gives 2000000005.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

uint64_t VHostMachAbsoluteToNanoseconds(uint64_t time)
{
    // The host clock counts nanoseconds (a timebase of 1 / 1).
    return time;
}
