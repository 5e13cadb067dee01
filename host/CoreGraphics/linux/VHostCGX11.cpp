/*
 * Captures X11 screens and answers display and window queries for the CoreGraphics layer. The
 * backend keeps one connection, used under its mutex for short queries and fills, and hands each
 * stream a source that opens a connection of its own by display name. A source has the server
 * write pixels into shared memory segments and reads damage events to learn what changed. Display
 * numbers and geometry come from a fresh XRandR read on each lookup, while a source keeps the
 * geometry it was made with. A lost connection sets an atomic flag, which decides whether cleanup
 * may still send requests.
 */
#include "host/CoreGraphics/VHostCGCaptureStreamPrivate.h"

#include "host/CoreVideo/VHostPixelBuffer.h"
#include "host/IOSurface/VHostIOSurface.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cmath>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

// Installed per connection as the exit handler, with the owner's flag as its context. The flag is
// atomic because the loss may be met on one thread and read on another.
void markDead(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }
int ignoreBrokenConnection(Display*) { return 0; }

// A connection whose loss (its server ended) only marks it dead. Xlib's
// default handlers end the process from whichever thread met the loss; the
// process's other connections and their threads would be torn down under
// them while they run.
Display* openConnection(const std::string& name, std::atomic<bool>* dead)
{
    // This handler is process-wide and runs first; once it returns, Xlib calls the connection's
    // own exit handler, which is where the flag is set.
    XSetIOErrorHandler(ignoreBrokenConnection);
    Display* display = XOpenDisplay(name.c_str());
    if (display)
        XSetIOErrorExitHandler(display, markDead, dead);
    return display;
}

// One display's rectangle in root window coordinates. Capture, damage clipping and fills add or
// subtract x and y to go between the display and the root.
struct VX11Screen {
    VHostCGDirectDisplayID identifier = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double refreshRate = 60;
};

// The displays of the screen: one per active CRTC of XRandR, numbered from 1
// in the server's order, the primary output's first; the whole root window
// when XRandR has none.
std::vector<VX11Screen> readScreens(Display* display)
{
    std::vector<VX11Screen> screens;
    Window root = DefaultRootWindow(display);
    int eventBase = 0, errorBase = 0;
    // Without XRandR, or when it reports no usable CRTC, the list stays empty and the fallback at
    // the end fills it.
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
        if (XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root)) {
            RROutput primary = XRRGetOutputPrimary(display, root);
            RRCrtc primaryCrtc = 0;
            if (primary) {
                // The primary is an output, while the displays are CRTCs, so it is resolved to the
                // CRTC that drives it. With no primary the value stays 0 and the order is left as
                // the server gives it.
                if (XRROutputInfo* output = XRRGetOutputInfo(display, resources, primary)) {
                    primaryCrtc = output->crtc;
                    XRRFreeOutputInfo(output);
                }
            }
            for (int index = 0; index < resources->ncrtc; ++index) {
                XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, resources->crtcs[index]);
                if (!crtc)
                    continue;
                // A CRTC without a mode or size shows nothing and is skipped, but it still uses up
                // its number. With CRTC 0 off and CRTCs 1 and 2 on, the identifiers are 2 and 3.
                if (crtc->mode && crtc->width && crtc->height) {
                    VX11Screen screen { VHostCGDirectDisplayID(index + 1), crtc->x, crtc->y, int(crtc->width),
                        int(crtc->height), 60 };
                    for (int mode = 0; mode < resources->nmode; ++mode) {
                        // The refresh rate is the pixel clock over the pixels of a whole frame,
                        // blanking included: 148500000 / (2200 * 1125) = 60. A mode with a zero
                        // total would divide by zero, so it keeps the default of 60.
                        const XRRModeInfo& info = resources->modes[mode];
                        if (info.id == crtc->mode && info.hTotal && info.vTotal)
                            screen.refreshRate = double(info.dotClock) / (double(info.hTotal) * double(info.vTotal));
                    }
                    // Only the position changes for the primary, not its number: if CRTC 2 of the
                    // example is primary, the list reads 3, 2. mainDisplay() relies on it being in
                    // front.
                    if (resources->crtcs[index] == primaryCrtc)
                        screens.insert(screens.begin(), screen);
                    else
                        screens.push_back(screen);
                }
                XRRFreeCrtcInfo(crtc);
            }
            XRRFreeScreenResources(resources);
        }
    }
    // Keeps the list from ever being empty, which mainDisplay() needs when it takes the front
    // element.
    if (screens.empty()) {
        screens.push_back(VX11Screen { 1, 0, 0, DisplayWidth(display, DefaultScreen(display)),
            DisplayHeight(display, DefaultScreen(display)), 60 });
    }
    return screens;
}

// One display's frames, over a connection and segments that open() creates and close() gives back.
// The stream can read a frame through lockFrame(), or have it written into a surface from
// createDirectSurface() through grabInto().
class VX11Source : public VHostCGFrameSource {
public:
    VX11Source(std::string displayName, VX11Screen screen) : m_displayName(std::move(displayName)), m_screen(screen) { }
    ~VX11Source() override { close(); }

    // Can be called again after a loss: the old state is dropped first. Every failure after the
    // connection is made goes through close(), which copes with a half-built state, so the source
    // is either fully open or fully closed.
    bool open() override
    {
        close();
        // Cleared only after close(), which reads the old value to decide whether the previous
        // connection can still take requests.
        m_dead.store(false);
        m_display = openConnection(m_displayName, &m_dead);
        if (!m_display)
            return false;
        int errorBase = 0;
        // Both extensions are required. The damage event base is kept because the server assigns
        // it and takeDamage() needs it to recognise its events.
        if (!XShmQueryExtension(m_display) || !XDamageQueryExtension(m_display, &m_damageEventBase, &errorBase)) {
            close();
            return false;
        }
        Window root = DefaultRootWindow(m_display);
        int screen = DefaultScreen(m_display);
        // Created without pixel memory, since the segment's size depends on the row length that
        // Xlib works out here. The image also records the address of m_segment.
        m_image = XShmCreateImage(m_display, DefaultVisual(m_display, screen), unsigned(DefaultDepth(m_display, screen)),
            ZPixmap, nullptr, &m_segment, unsigned(m_screen.width), unsigned(m_screen.height));
        // Only four bytes per pixel are accepted, the layout that the direct surfaces declare as
        // 32BGRA.
        if (!m_image || m_image->bits_per_pixel != 32) {
            close();
            return false;
        }
        // Sized by the padded row length, not by the width: 1920 by 1080 with rows of 7680 bytes
        // takes 8294400 bytes.
        m_segment.shmid = shmget(IPC_PRIVATE, size_t(m_image->bytes_per_line) * size_t(m_image->height),
            IPC_CREAT | 0600);
        if (m_segment.shmid < 0) {
            close();
            return false;
        }
        m_segment.shmaddr = m_image->data = static_cast<char*>(shmat(m_segment.shmid, nullptr, 0));
        m_segment.readOnly = False;
        // Marked for removal at once: it goes with the last detach, even on a crash.
        shmctl(m_segment.shmid, IPC_RMID, nullptr);
        // The server attaches by number after the segment was marked for removal; Linux allows
        // this as long as our own attachment keeps it alive. On failure the memory is detached
        // here and both pointers are cleared, so that close() does not detach it a second time or
        // pass on shmat's -1.
        if (m_segment.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(m_display, &m_segment)) {
            if (m_segment.shmaddr != reinterpret_cast<char*>(-1))
                shmdt(m_segment.shmaddr);
            m_segment.shmaddr = nullptr;
            m_image->data = nullptr;
            close();
            return false;
        }
        m_attached = true;
        // Raw rectangles report each damaged area as it happens, so the damage never has to be
        // subtracted to get further events.
        m_damage = XDamageCreate(m_display, root, XDamageReportRawRectangles);
        // Waits until the server has handled the attach and the damage request, so both are in
        // effect before the first grab.
        XSync(m_display, False);
        return true;
    }

    // Makes a surface whose memory the server writes directly, so a grab needs no copy. The steps
    // match those of open(), but each surface has its own image and segment, and the surface takes
    // over the memory.
    VHostIOSurface* createDirectSurface() override
    {
        if (!m_display)
            return nullptr;
        int screen = DefaultScreen(m_display);
        // The image keeps a pointer to its segment record: the record must not move.
        auto owned = std::make_unique<VDirect>();
        VDirect& direct = *owned;
        direct.image = XShmCreateImage(m_display, DefaultVisual(m_display, screen),
            unsigned(DefaultDepth(m_display, screen)), ZPixmap, nullptr, &direct.segment, unsigned(m_screen.width),
            unsigned(m_screen.height));
        if (!direct.image)
            return nullptr;
        size_t size = size_t(direct.image->bytes_per_line) * size_t(direct.image->height);
        direct.segment.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        // A failed shmget is given shmat's failure value, so that one test below covers both.
        void* memory = direct.segment.shmid < 0 ? reinterpret_cast<void*>(-1) : shmat(direct.segment.shmid, nullptr, 0);
        if (direct.segment.shmid >= 0)
            shmctl(direct.segment.shmid, IPC_RMID, nullptr);
        if (direct.image->bits_per_pixel != 32 || memory == reinterpret_cast<void*>(-1)) {
            if (memory != reinterpret_cast<void*>(-1))
                shmdt(memory);
            // The image's data is still null here, so this frees only the image structure.
            XDestroyImage(direct.image);
            return nullptr;
        }
        direct.segment.shmaddr = direct.image->data = static_cast<char*>(memory);
        direct.segment.readOnly = False;
        // From here on the image points at the segment. XDestroyImage would pass that pointer to
        // free(), which must not get shared memory, so it is cleared before each destroy.
        if (!XShmAttach(m_display, &direct.segment)) {
            shmdt(memory);
            direct.image->data = nullptr;
            XDestroyImage(direct.image);
            return nullptr;
        }
        XSync(m_display, False);
        // The segment goes with the surface, which may outlive the source.
        direct.surface = VHostIOSurface::createWithMemory(size_t(m_screen.width), size_t(m_screen.height), 4,
            kVHostPixelFormat32BGRA, size_t(direct.image->bytes_per_line), memory, [](void* bytes) { shmdt(bytes); });
        if (!direct.surface) {
            XShmDetach(m_display, &direct.segment);
            shmdt(memory);
            direct.image->data = nullptr;
            XDestroyImage(direct.image);
            return nullptr;
        }
        // Moving the pointer leaves the record at its address, so the reference used below and the
        // image's pointer to the segment stay valid.
        m_direct.push_back(std::move(owned));
        return direct.surface;
    }

    // Works only for surfaces made by createDirectSurface() since the last open(). Any other
    // surface gives false, and so does a closed source, whose list is empty.
    bool grabInto(VHostIOSurface* surface) override
    {
        if (m_dead.load())
            return false;
        for (const std::unique_ptr<VDirect>& entry : m_direct) {
            VDirect& direct = *entry;
            if (direct.surface != surface)
                continue;
            // The lock spans the server's write, and is released whether or not the grab
            // succeeded.
            if (surface->lock(0, nullptr) != kVHostIOReturnSuccess)
                return false;
            // The server fills the segment before it replies, so the pixels are in the surface
            // when this returns. The offset picks this display out of the root window; the size
            // comes from the image.
            bool grabbed = XShmGetImage(m_display, DefaultRootWindow(m_display), direct.image, m_screen.x, m_screen.y,
                AllPlanes);
            surface->unlock(0, nullptr);
            return grabbed;
        }
        return false;
    }

    void close() override
    {
        // Makes a second call harmless, as when the destructor runs after an explicit close.
        if (!m_display)
            return;
        // NOTE: a broken connection takes no more requests, and closing it
        // waits in Xlib for ever: it is left.
        bool dead = m_dead.load();
        // The server's attachment and the image go, but the memory is not detached here: the
        // surface does that through its own release function.
        for (const std::unique_ptr<VDirect>& direct : m_direct) {
            if (!dead)
                XShmDetach(m_display, &direct->segment);
            direct->image->data = nullptr;
            XDestroyImage(direct->image);
        }
        m_direct.clear();
        if (m_damage && !dead)
            XDamageDestroy(m_display, m_damage);
        m_damage = 0;
        if (m_attached && !dead)
            XShmDetach(m_display, &m_segment);
        m_attached = false;
        if (m_image) {
            // Unlike the direct segments, this one belongs to the source, so our attachment ends
            // here, even when the connection is dead.
            if (m_segment.shmaddr)
                shmdt(m_segment.shmaddr);
            m_image->data = nullptr;
            XDestroyImage(m_image);
        }
        m_image = nullptr;
        m_segment = XShmSegmentInfo {};
        if (!dead)
            XCloseDisplay(m_display);
        m_display = nullptr;
    }

    bool isBroken() override { return m_dead.load(); }

    // Gives -1 while closed. The number changes with each open(), so it must be asked for again
    // after a reopen.
    int descriptor() override { return m_display ? ConnectionNumber(m_display) : -1; }

    // Empties the event queue without blocking and appends the damage inside this display, in
    // display coordinates. Rectangles already in the list are kept.
    void takeDamage(std::vector<VHostCGRect>* rects) override
    {
        if (!m_display || m_dead.load())
            return;
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type != m_damageEventBase + XDamageNotify)
                continue;
            const XDamageNotifyEvent& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
            // Damage is reported for the whole root, so it is clipped to the display and then
            // shifted. For a display at x 1920, 1280 wide, damage at x 1900 and 100 wide runs from
            // 1920 to 2000, and is stored as x 0, width 80. Damage wholly on another display ends
            // up with no width or height and is dropped.
            int left = std::max<int>(damage.area.x, m_screen.x);
            int top = std::max<int>(damage.area.y, m_screen.y);
            int right = std::min<int>(damage.area.x + damage.area.width, m_screen.x + m_screen.width);
            int bottom = std::min<int>(damage.area.y + damage.area.height, m_screen.y + m_screen.height);
            if (right > left && bottom > top) {
                rects->push_back(VHostCGRect { double(left - m_screen.x), double(top - m_screen.y),
                    double(right - left), double(bottom - top) });
            }
        }
        if (rects->size() > VHostCGDisplayStreamUpdate::kMaxRects) {
            // Too long a list is passed through an update object and replaced by the rectangles it
            // holds. They are copied out before the release, as the update owns them.
            VHostCGDisplayStreamUpdate* update = VHostCGDisplayStreamUpdate::create(*rects);
            *rects = update->dirtyRects();
            update->release();
        }
    }

    // Grabs a new frame on each call. The pointer leads into the source's one segment, so the
    // pixels hold only until the next call or close().
    bool lockFrame(const uint8_t** pixels, size_t* stride) override
    {
        if (!m_display || m_dead.load()
            || !XShmGetImage(m_display, DefaultRootWindow(m_display), m_image, m_screen.x, m_screen.y, AllPlanes))
            return false;
        *pixels = reinterpret_cast<const uint8_t*>(m_image->data);
        *stride = size_t(m_image->bytes_per_line);
        return true;
    }
    void unlockFrame() override { }
    size_t width() const override { return size_t(m_screen.width); }
    size_t height() const override { return size_t(m_screen.height); }

private:
    // Ties a surface to the image and segment through which the server writes it. The surface
    // pointer serves as the key in grabInto() and is not released here.
    struct VDirect {
        VHostIOSurface* surface = nullptr;
        XImage* image = nullptr;
        XShmSegmentInfo segment {};
    };

    std::string m_displayName;
    VX11Screen m_screen;
    Display* m_display = nullptr;
    // The surfaces over segments of their own; the stream holds their references.
    std::vector<std::unique_ptr<VDirect>> m_direct;
    int m_damageEventBase = 0;
    Damage m_damage = 0;
    XImage* m_image = nullptr;
    XShmSegmentInfo m_segment {};
    bool m_attached = false;
    std::atomic<bool> m_dead { false };
};

// Answers queries over one shared connection. The mutex is held across each whole query, since one
// answer may take several requests.
class VX11Backend : public VHostCGBackend {
public:
    VX11Backend(std::string displayName, Display* display) : m_displayName(std::move(displayName)), m_display(display)
    {
        XSetIOErrorExitHandler(m_display, markDead, &m_dead);
    }
    ~VX11Backend() override
    {
        // NOTE: closing a broken connection waits in Xlib for ever; it is left.
        if (!m_dead.load())
            XCloseDisplay(m_display);
    }

    int32_t activeDisplays(std::vector<VHostCGDirectDisplayID>* displays) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        displays->clear();
        for (const VX11Screen& screen : readScreens(m_display))
            displays->push_back(screen.identifier);
        return kVHostCGErrorSuccess;
    }

    VHostCGDirectDisplayID mainDisplay() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return readScreens(m_display).front().identifier;
    }

    bool isAccelerated(VHostCGDirectDisplayID) override { return true; }

    bool displayMode(VHostCGDirectDisplayID display, VHostCGDisplayMode* mode) override
    {
        VX11Screen screen;
        if (!find(display, &screen))
            return false;
        mode->pixelWidth = size_t(screen.width);
        mode->pixelHeight = size_t(screen.height);
        mode->refreshRate = screen.refreshRate;
        return true;
    }

    // The source gets the display's geometry as it is now, and the name rather than this
    // connection, so capturing never waits for m_mutex.
    VHostCGDisplayStream* createStream(VHostCGDirectDisplayID display, size_t width, size_t height,
        uint32_t pixelFormat, const VHostCGDisplayStreamProperties& properties, VHostDispatchQueue* queue,
        VHostCGDisplayStreamFrameHandler handler) override
    {
        VX11Screen screen;
        if (!VHostCGCaptureStream::supportsPixelFormat(pixelFormat) || !find(display, &screen))
            return nullptr;
        return new VHostCGCaptureStream(std::make_unique<VX11Source>(m_displayName, screen), width, height,
            pixelFormat, properties, queue, std::move(handler));
    }

    bool windowList(uint32_t options, std::vector<VHostCGWindowInfo>* windows) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        windows->clear();
        Window root = DefaultRootWindow(m_display);
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, root, &rootReturn, &parent, &children, &count))
            return false;
        // The server lists children bottom to top; the window list is front to back.
        for (unsigned index = count; index-- > 0;) {
            XWindowAttributes attributes;
            // A window may vanish between the tree query and this request; the error handler set
            // at creation makes that a plain failure, and the window is skipped. InputOnly windows
            // have no pixels to show.
            if (!XGetWindowAttributes(m_display, children[index], &attributes) || attributes.c_class == InputOnly)
                continue;
            if ((options & kVHostCGWindowListOptionOnScreenOnly) && attributes.map_state != IsViewable)
                continue;
            VHostCGWindowInfo info;
            info.number = uint32_t(children[index]);
            // These are direct children of the root, so their positions are already root
            // coordinates.
            info.bounds = VHostCGRect { double(attributes.x), double(attributes.y), double(attributes.width),
                double(attributes.height) };
            char* name = nullptr;
            if (XFetchName(m_display, children[index], &name) && name) {
                info.hasName = true;
                info.name = name;
                XFree(name);
            }
            info.ownerPID = ownerPID(children[index]);
            windows->push_back(std::move(info));
        }
        if (children)
            XFree(children);
        return true;
    }

    const char* kind() const override { return "X11"; }

    int32_t fill(VHostCGDirectDisplayID display, const VHostCGRect& rect, uint32_t bgra) override
    {
        VX11Screen screen;
        // find() takes m_mutex itself and the mutex is not recursive, so the lock below must come
        // after it.
        if (!find(display, &screen))
            return kVHostCGErrorIllegalArgument;
        std::lock_guard<std::mutex> guard(m_mutex);
        Window root = DefaultRootWindow(m_display);
        GC context = XCreateGC(m_display, root, 0, nullptr);
        // Drops the alpha byte: 0xFF336699 becomes the pixel 0x336699.
        XSetForeground(m_display, context, bgra & 0xFFFFFFu);
        // Without this the fill would be clipped by the windows that cover the root.
        XSetSubwindowMode(m_display, context, IncludeInferiors);
        // The origin is rounded down and the size up: x 10.5 and width 20.2 give 10 and 21.
        XFillRectangle(m_display, root, context, screen.x + int(std::floor(rect.x)), screen.y + int(std::floor(rect.y)),
            unsigned(std::ceil(rect.width)), unsigned(std::ceil(rect.height)));
        XFreeGC(m_display, context);
        XSync(m_display, False);
        return kVHostCGErrorSuccess;
    }

private:
    // Reads the screens anew on each call, so a display that has been switched off is no longer
    // found. The output is left untouched on failure.
    bool find(VHostCGDirectDisplayID display, VX11Screen* found)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const VX11Screen& screen : readScreens(m_display)) {
            if (screen.identifier == display) {
                *found = screen;
                return true;
            }
        }
        return false;
    }

    // Under m_mutex.
    uint32_t ownerPID(Window window)
    {
        // Asks the server which process owns the window's connection. The result is 0 when the
        // query fails or names no process.
        XResClientIdSpec clientSpec { window, XRES_CLIENT_ID_PID_MASK };
        long count = 0;
        XResClientIdValue* values = nullptr;
        uint32_t pid = 0;
        if (XResQueryClientIds(m_display, 1, &clientSpec, &count, &values) == Success) {
            for (long index = 0; index < count; ++index) {
                pid_t value = XResGetClientPid(&values[index]);
                if (value > 0)
                    pid = uint32_t(value);
            }
            XResClientIdsDestroy(count, values);
        }
        return pid;
    }

    std::string m_displayName;
    Display* m_display;
    std::atomic<bool> m_dead { false };
    std::mutex m_mutex;
};

}

std::shared_ptr<VHostCGBackend> VHostCGCreateX11Backend(const std::string& displayName)
{
    // A function-local static runs once even with concurrent callers. Xlib needs this before
    // threads share its connections.
    static bool threads = XInitThreads();
    (void)threads;
    // NOTE: Xlib's default error handler ends the process; a failed request
    // (a window gone while it was listed, say) only fails that call here.
    static XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    (void)previous;
    XSetIOErrorHandler(ignoreBrokenConnection);
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display)
        return nullptr;
    return std::make_shared<VX11Backend>(displayName, display);
}
