#pragma once

#include "host/base/VHostCounted.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class VHostIOSurface;

// The window server's displays, display streams and window list. Under
// DISPLAY they are the X11 screen's (XRandR CRTCs, XDamage reports, XShm
// grabs, X-Resource owners); otherwise one in-memory 1920 x 1080 display that
// tests and the demo draw on with VHostCGDisplayFill. Tests replace the
// back-end with the fake (fake/VHostCGFake.h).

using VHostCGDirectDisplayID = uint32_t;

// Results of the display calls, the platform's CGError values.
enum : int32_t {
    kVHostCGErrorSuccess = 0,
    kVHostCGErrorFailure = 1000,
    kVHostCGErrorIllegalArgument = 1001,
    kVHostCGErrorNoneAvailable = 1011,
};

// Frame statuses of a display stream's handler.
enum : int32_t {
    kVHostCGDisplayStreamFrameStatusFrameComplete = 0,
    kVHostCGDisplayStreamFrameStatusFrameIdle = 1,
    kVHostCGDisplayStreamFrameStatusFrameBlank = 2,
    kVHostCGDisplayStreamFrameStatusStopped = 3,
};

// Window-list options.
enum : uint32_t {
    kVHostCGWindowListOptionOnScreenOnly = 1 << 0,
    kVHostCGWindowListExcludeDesktopElements = 1 << 4,
};

struct VHostCGRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct VHostCGDisplayMode {
    size_t pixelWidth = 0;
    size_t pixelHeight = 0;
    double refreshRate = 0;
};

// One on-screen window, front to back.
struct VHostCGWindowInfo {
    uint32_t number = 0;
    bool storeType = true;
    int32_t layer = 0;
    VHostCGRect bounds;
    uint32_t ownerPID = 0;
    uint32_t memoryUsage = 0;
    bool hasName = false;
    std::string name;
};

// The rectangles that changed since the previous frame of a stream, in the
// stream's output pixels. Counted; immutable once made.
class VHostCGDisplayStreamUpdate : public VHostCounted {
public:
    static VHostCGDisplayStreamUpdate* create(std::vector<VHostCGRect> rects);
    // A new update holding the rectangles of both, first's first (a long list
    // is folded into its bounding box).
    static VHostCGDisplayStreamUpdate* createMergedUpdate(const VHostCGDisplayStreamUpdate* first,
        const VHostCGDisplayStreamUpdate* second);
    const std::vector<VHostCGRect>& dirtyRects() const { return m_rects; }

    // Lists longer than this become their bounding box.
    static constexpr size_t kMaxRects = 64;

private:
    explicit VHostCGDisplayStreamUpdate(std::vector<VHostCGRect> rects);
    ~VHostCGDisplayStreamUpdate() override = default;
    std::vector<VHostCGRect> m_rects;
};

// A serial queue's label; a display stream calls its handler on one thread of
// its own named after the queue, which is the queue.
class VHostDispatchQueue : public VHostCounted {
public:
    static VHostDispatchQueue* create(const char* label);
    const std::string& label() const { return m_label; }

private:
    explicit VHostDispatchQueue(const char* label) : m_label(label ? label : "") { }
    ~VHostDispatchQueue() override = default;
    std::string m_label;
};

struct VHostCGDisplayStreamProperties {
    bool showCursor = true;
    bool hasDestinationRect = false;
    VHostCGRect destinationRect;
    int32_t queueDepth = 3;
};

// status, display time (nanoseconds of the monotonic clock), the frame's
// surface (complete frames only; retain it to keep it) and the update.
using VHostCGDisplayStreamFrameHandler
    = std::function<void(int32_t status, uint64_t displayTime, VHostIOSurface* surface,
        VHostCGDisplayStreamUpdate* update)>;

// A stream of frames of one display: after start its queue's thread turns the
// display's changes into at most one frame per 1/60 s, drawn into one of
// queueDepth surfaces (a change waits while all of them are in use), and
// calls the handler; stop ends the thread, which calls the handler once with
// the stopped status. Counted; start and stop from any thread.
class VHostCGDisplayStream : public VHostCounted {
public:
    // Pixel formats 'BGRA', '420v' or '420f'; null when the stream cannot be made.
    static VHostCGDisplayStream* create(VHostCGDirectDisplayID display, size_t width, size_t height,
        uint32_t pixelFormat, const VHostCGDisplayStreamProperties& properties, VHostDispatchQueue* queue,
        VHostCGDisplayStreamFrameHandler handler);
    virtual int32_t start() = 0;
    virtual int32_t stop() = 0;

protected:
    ~VHostCGDisplayStream() override = default;
};

int32_t VHostCGGetActiveDisplayList(uint32_t maxDisplays, VHostCGDirectDisplayID* displays, uint32_t* count);
VHostCGDirectDisplayID VHostCGMainDisplayID();
bool VHostCGDisplayUsesOpenGLAcceleration(VHostCGDirectDisplayID display);
// False when the display has no readable mode.
bool VHostCGDisplayCopyDisplayMode(VHostCGDirectDisplayID display, VHostCGDisplayMode* mode);
// False when the list cannot be had.
bool VHostCGWindowListCopyWindowInfo(uint32_t options, std::vector<VHostCGWindowInfo>* windows);
// Fills a rectangle of the display with a colour (bytes B, G, R, A from the
// lowest), as drawing by an application would; tests draw with it.
int32_t VHostCGDisplayFill(VHostCGDirectDisplayID display, const VHostCGRect& rect, uint32_t bgra);
// The host clock of display times and its conversion.
uint64_t VHostMachAbsoluteTime();
uint64_t VHostMachAbsoluteToNanoseconds(uint64_t time);

// What answers the calls above: the X11 screen, the in-memory display or the
// fake.
class VHostCGBackend {
public:
    virtual ~VHostCGBackend() = default;
    virtual int32_t activeDisplays(std::vector<VHostCGDirectDisplayID>* displays) = 0;
    virtual VHostCGDirectDisplayID mainDisplay() = 0;
    virtual bool isAccelerated(VHostCGDirectDisplayID display) = 0;
    virtual bool displayMode(VHostCGDirectDisplayID display, VHostCGDisplayMode* mode) = 0;
    virtual VHostCGDisplayStream* createStream(VHostCGDirectDisplayID display, size_t width, size_t height,
        uint32_t pixelFormat, const VHostCGDisplayStreamProperties& properties, VHostDispatchQueue* queue,
        VHostCGDisplayStreamFrameHandler handler)
        = 0;
    virtual bool windowList(uint32_t options, std::vector<VHostCGWindowInfo>* windows) = 0;
    virtual int32_t fill(VHostCGDirectDisplayID display, const VHostCGRect& rect, uint32_t bgra) = 0;
    // Which back-end this is: "X11", "memory" or "fake".
    virtual const char* kind() const = 0;

    // The back-end in use: the one set for testing, else X11 under DISPLAY,
    // else the in-memory display (made on first use).
    static std::shared_ptr<VHostCGBackend> current();
    // Null restores the default.
    static void setForTesting(std::shared_ptr<VHostCGBackend> backend);
    // The default for the current settings, new. Under a DISPLAY that cannot
    // be opened it says so on standard error and answers the in-memory
    // display, so that a caller who goes on anyway still has a screen.
    static std::shared_ptr<VHostCGBackend> createDefault();
    // Whether the screen the settings name can be shown: true without
    // DISPLAY; under DISPLAY, whether the back-end in use is not the
    // in-memory stand-in. A program checks it at start and fails when it is
    // false rather than show a screen nobody sees.
    static bool displayOpens();
};
