/*
 * Lists the displays of an X11 screen and reads and switches their modes through RandR. Each
 * request locks m_mutex, opens a connection for its own duration, finds CRTCs through
 * crtcsLocked() or withCrtcLocked() and copies out what it needs before Xlib's answers are freed.
 * A mode change goes from configure(), which only checks it, to apply(), which resizes the screen
 * around each CRTC change. Apart from that, a watcher thread with a connection of its own turns
 * RandR events into notifications until an eventfd wakes it to stop.
 */
#include "host/CoreGraphics/VHostCGDisplayConfiguration.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

// Errors of the configuration requests are answered by results, never by the
// default handler's exit; the last one is kept for the request that asked.
std::atomic<int> gLastError { 0 };

// Xlib has one error handler for the whole process, so this can run on a request's thread or on
// the watcher's; hence the atomic.
int recordError(Display*, XErrorEvent* event)
{
    // A code of 0 is stored as 1, so that a non-zero value is enough to tell that an error came.
    gLastError = event->error_code ? event->error_code : 1;
    return 0;
}

// A connection whose server went away stays in the process: its calls fail
// from then on instead of ending the program.
void keepAliveOnIOError(Display* display)
{
    // The empty handler returns, where Xlib's default one would call exit().
    XSetIOErrorExitHandler(display, [](Display*, void*) { }, nullptr);
}

void installErrorHandler()
{
    // The static's initialiser runs once even if open() and the watcher get here together.
    // XInitThreads() comes first because Xlib wants it before its other calls.
    static bool installed = [] {
        XInitThreads();
        XSetErrorHandler(recordError);
        return true;
    }();
    (void)installed;
}

// One display of the screen: an active CRTC, numbered as the display list
// numbers them (CRTC index + 1, the primary output's first).
struct VX11Crtc {
    VHostCGDirectDisplayID identifier = 0;
    RRCrtc crtc = 0;
};

// The rate is the pixel clock divided by the pixels of a whole frame, blanking included: 148500000
// / (2200 * 1125) = 60. Modes without totals give 0 instead of a division by zero.
double refreshOf(const XRRModeInfo& info)
{
    if (!info.hTotal || !info.vTotal)
        return 0;
    double rate = double(info.dotClock) / (double(info.hTotal) * double(info.vTotal));
    // An interlaced frame is sent as two fields and the field rate is reported: 74250000 / (2200 *
    // 1125) = 30 becomes 60.
    if (info.modeFlags & RR_Interlace)
        rate *= 2;
    // Each line is sent twice, so a frame takes twice as long as its totals say.
    if (info.modeFlags & RR_DoubleScan)
        rate /= 2;
    // Keeps two decimals: 59.9402 becomes 59.94.
    return std::round(rate * 100) / 100;
}

// The RandR mode's own id becomes the mode ID, which lets configure() and setCrtcModeLocked() find
// the mode again by comparing ids. Points and pixels are the same here, so both sizes get the same
// values.
VHostCGDisplayModeInfo modeOf(const XRRModeInfo& info)
{
    VHostCGDisplayModeInfo mode;
    mode.ioDisplayModeID = uint32_t(info.id);
    mode.ioFlags = (info.modeFlags & RR_Interlace) ? uint32_t(kVHostDisplayModeInterlacedFlag) : 0u;
    mode.width = mode.pixelWidth = info.width;
    mode.height = mode.pixelHeight = info.height;
    mode.refreshRate = refreshOf(info);
    mode.usableForDesktopGUI = true;
    return mode;
}

// Two locks split the state: m_mutex covers m_display and the requests, m_watchMutex covers the
// watcher's thread and its eventfd. Waiting for the watcher to end therefore does not hold up
// requests.
class VHostCGDisplayConfigX11 : public VHostCGDisplayConfigBackend {
    // A connection for the length of one call, so that no connection outlives
    // a server that goes away (its teardown would then fail).
    class Connection {
    public:
        // The caller must hold m_mutex, as this fills the shared m_display. Declaring it after the
        // lock guard makes it close the connection before the mutex is released.
        explicit Connection(VHostCGDisplayConfigX11* owner) : m_owner(owner)
        {
            owner->m_display = XOpenDisplay(owner->m_name.c_str());
            if (owner->m_display)
                keepAliveOnIOError(owner->m_display);
        }
        ~Connection()
        {
            if (m_owner->m_display)
                XCloseDisplay(m_owner->m_display);
            m_owner->m_display = nullptr;
        }
        explicit operator bool() const { return m_owner->m_display != nullptr; }

    private:
        VHostCGDisplayConfigX11* m_owner;
    };

public:
    explicit VHostCGDisplayConfigX11(std::string name) : m_name(std::move(name)) { }
    // A std::thread destroyed while still joinable ends the program, so the watcher is joined
    // first.
    ~VHostCGDisplayConfigX11() override
    {
        stopWatching();
    }

    // Only a probe: it tells whether the server answers and has RandR, and its connection is
    // closed again on return.
    bool open()
    {
        installErrorHandler();
        std::lock_guard<std::mutex> locker(m_mutex);
        Connection connection(this);
        int eventBase = 0, errorBase = 0;
        return connection && XRRQueryExtension(m_display, &eventBase, &errorBase);
    }

    // Appends to the list without clearing it, the primary output's display first.
    int32_t activeDisplays(std::vector<VHostCGDirectDisplayID>* displays) override
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        Connection connection(this);
        if (!connection)
            return kVHostCGErrorFailure;
        for (const VX11Crtc& crtc : crtcsLocked())
            displays->push_back(crtc.identifier);
        return kVHostCGErrorSuccess;
    }

    // Relies on crtcsLocked() putting the primary first; without a connection or an active CRTC
    // the answer is 1.
    VHostCGDirectDisplayID mainDisplay() override
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        Connection connection(this);
        if (!connection)
            return 1;
        std::vector<VX11Crtc> crtcs = crtcsLocked();
        return crtcs.empty() ? 1 : crtcs.front().identifier;
    }

    // The rectangle lies in root window coordinates and keeps its default value if the CRTC is not
    // found or has no mode.
    VHostCGRect bounds(VHostCGDirectDisplayID display) override
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        VHostCGRect rect;
        Connection connection(this);
        if (!connection)
            return rect;
        withCrtcLocked(display, [&](XRRScreenResources*, XRRCrtcInfo* info, RRCrtc) {
            rect = VHostCGRect { double(info->x), double(info->y), double(info->width), double(info->height) };
        });
        return rect;
    }

    // A CRTC names its mode by id only, so the details are looked up in the screen's mode table.
    // On false, the mode passed in is left untouched.
    bool currentMode(VHostCGDirectDisplayID display, VHostCGDisplayModeInfo* mode) override
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        bool found = false;
        Connection connection(this);
        if (!connection)
            return false;
        withCrtcLocked(display, [&](XRRScreenResources* resources, XRRCrtcInfo* info, RRCrtc) {
            for (int index = 0; index < resources->nmode; ++index) {
                if (resources->modes[index].id == info->mode) {
                    *mode = modeOf(resources->modes[index]);
                    found = true;
                }
            }
        });
        return found;
    }

    // The result tells whether the display was found, not whether it has modes: an active CRTC
    // whose output can't be read gives true and adds nothing. The modes are those of the CRTC's
    // first output, and the unnamed flag has no influence.
    bool allModes(VHostCGDirectDisplayID display, bool, std::vector<VHostCGDisplayModeInfo>* modes) override
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        bool found = false;
        Connection connection(this);
        if (!connection)
            return false;
        withCrtcLocked(display, [&](XRRScreenResources* resources, XRRCrtcInfo* info, RRCrtc) {
            found = true;
            if (info->noutput < 1)
                return;
            XRROutputInfo* output = XRRGetOutputInfo(m_display, resources, info->outputs[0]);
            if (!output)
                return;
            // The output's list drives the outer loop, so the modes keep the output's order rather
            // than the table's.
            for (int index = 0; index < output->nmode; ++index) {
                for (int mode = 0; mode < resources->nmode; ++mode) {
                    if (resources->modes[mode].id == output->modes[index])
                        modes->push_back(modeOf(resources->modes[mode]));
                }
            }
            XRRFreeOutputInfo(output);
        });
        return found;
    }

    bool offersModeDictionaries(VHostCGDirectDisplayID) override { return false; }

    int32_t begin() override { return kVHostCGErrorSuccess; }

    // Checks that the display offers the mode and changes nothing. It must not lock m_mutex
    // itself: allModes() does, and a std::mutex can't be locked twice by one thread.
    int32_t configure(VHostCGDirectDisplayID display, uint32_t ioDisplayModeID) override
    {
        std::vector<VHostCGDisplayModeInfo> modes;
        if (!allModes(display, true, &modes))
            return kVHostCGErrorIllegalArgument;
        for (const VHostCGDisplayModeInfo& mode : modes) {
            if (mode.ioDisplayModeID == ioDisplayModeID)
                return kVHostCGErrorSuccess;
        }
        return kVHostCGErrorIllegalArgument;
    }

    // A display that fails doesn't stop those after it, and the ones already switched stay so; one
    // failure is enough to make the whole result a failure.
    int32_t apply(const std::vector<std::pair<VHostCGDirectDisplayID, uint32_t>>& modes, int32_t) override
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        Connection connection(this);
        if (!connection)
            return kVHostCGErrorFailure;
        int32_t result = kVHostCGErrorSuccess;
        for (const auto& [display, modeID] : modes) {
            if (setCrtcModeLocked(display, RRMode(modeID)) != kVHostCGErrorSuccess)
                result = kVHostCGErrorFailure;
        }
        return result;
    }

    int32_t cancel() override { return kVHostCGErrorSuccess; }

    void startWatching() override
    {
        std::lock_guard<std::mutex> locker(m_watchMutex);
        // One watcher at most; starting again while it is joinable does nothing.
        if (m_watcher.joinable())
            return;
        m_wake = eventfd(0, EFD_CLOEXEC);
        if (m_wake < 0)
            return;
        std::string name = m_name;
        int wake = m_wake;
        // The thread gets copies of the name and the descriptor and no pointer to this object, so
        // it reads no members that would need a lock.
        m_watcher = std::thread([name, wake] { watch(name, wake); });
    }

    void stopWatching() override
    {
        std::lock_guard<std::mutex> locker(m_watchMutex);
        if (!m_watcher.joinable())
            return;
        // The write makes the eventfd readable and so ends the watcher's endless poll(). The
        // descriptor is closed only after the join, or the thread could be polling a number
        // already reused for something else.
        uint64_t one = 1;
        (void)::write(m_wake, &one, sizeof(one));
        m_watcher.join();
        ::close(m_wake);
        m_wake = -1;
    }

private:
    // The watcher's own connection: every change of the screen's CRTCs,
    // outputs or size becomes one notification.
    static void watch(const std::string& name, int wake)
    {
        installErrorHandler();
        Display* display = XOpenDisplay(name.c_str());
        if (!display)
            return;
        keepAliveOnIOError(display);
        int eventBase = 0, errorBase = 0;
        XRRQueryExtension(display, &eventBase, &errorBase);
        XRRSelectInput(display, DefaultRootWindow(display),
            RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        // poll() doesn't send Xlib's buffered requests; without the flush the selection could stay
        // in the buffer and no event would arrive.
        XFlush(display);
        for (;;) {
            pollfd entries[2] = { { ConnectionNumber(display), POLLIN, 0 }, { wake, POLLIN, 0 } };
            if (::poll(entries, 2, -1) < 0)
                continue;
            // Looked at before the events, so a stop request wins over changes still waiting.
            if (entries[1].revents)
                break;
            bool changed = false;
            // Empties the queue before notifying, so a burst of events from one mode switch gives
            // one notification.
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                XRRUpdateConfiguration(&event);
                // CRTC and output changes both arrive as RRNotify and differ only in their
                // subtype, which isn't needed here.
                if (event.type == eventBase + RRScreenChangeNotify || event.type == eventBase + RRNotify)
                    changed = true;
            }
            if (changed)
                notify(0, kVHostCGDisplaySetModeFlag);
            // On a closed connection poll() would return at once every time, so the loop has to
            // end.
            if (entries[0].revents & (POLLERR | POLLHUP))
                break;
        }
        XCloseDisplay(display);
    }

    // Needs m_mutex held and an open m_display. The primary comes first and the rest follow by
    // index: with CRTCs 0 and 2 active and the primary on 2, the identifiers are 3, 1.
    std::vector<VX11Crtc> crtcsLocked()
    {
        std::vector<VX11Crtc> crtcs;
        Window root = DefaultRootWindow(m_display);
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(m_display, root);
        if (!resources)
            return crtcs;
        RROutput primary = XRRGetOutputPrimary(m_display, root);
        // Stays 0 without a primary output or when that output is off; it then matches no CRTC and
        // plain index order remains.
        RRCrtc primaryCrtc = 0;
        if (primary) {
            if (XRROutputInfo* output = XRRGetOutputInfo(m_display, resources, primary)) {
                primaryCrtc = output->crtc;
                XRRFreeOutputInfo(output);
            }
        }
        for (int index = 0; index < resources->ncrtc; ++index) {
            XRRCrtcInfo* info = XRRGetCrtcInfo(m_display, resources, resources->crtcs[index]);
            if (!info)
                continue;
            // Inactive CRTCs are left out but still use up their index, so the other identifiers
            // don't shift when a display is switched off.
            if (info->mode && info->width && info->height) {
                VX11Crtc crtc { VHostCGDirectDisplayID(index + 1), resources->crtcs[index] };
                if (resources->crtcs[index] == primaryCrtc)
                    crtcs.insert(crtcs.begin(), crtc);
                else
                    crtcs.push_back(crtc);
            }
            XRRFreeCrtcInfo(info);
        }
        XRRFreeScreenResources(resources);
        return crtcs;
    }

    // Runs body on the CRTC at index display - 1 if that has a mode. Body may not run at all, so
    // callers set their failure result beforehand, and its pointers are freed right after it
    // returns.
    template <class Body> void withCrtcLocked(VHostCGDirectDisplayID display, Body body)
    {
        Window root = DefaultRootWindow(m_display);
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(m_display, root);
        if (!resources)
            return;
        if (display >= 1 && int(display) <= resources->ncrtc) {
            RRCrtc crtc = resources->crtcs[display - 1];
            if (XRRCrtcInfo* info = XRRGetCrtcInfo(m_display, resources, crtc)) {
                if (info->mode)
                    body(resources, info, crtc);
                XRRFreeCrtcInfo(info);
            }
        }
        XRRFreeScreenResources(resources);
    }

    int32_t setCrtcModeLocked(VHostCGDirectDisplayID display, RRMode mode)
    {
        // Remains the answer if body doesn't run or the mode is not in the screen's table.
        int32_t result = kVHostCGErrorIllegalArgument;
        Window root = DefaultRootWindow(m_display);
        int screen = DefaultScreen(m_display);
        withCrtcLocked(display, [&](XRRScreenResources* resources, XRRCrtcInfo* info, RRCrtc crtc) {
            const XRRModeInfo* target = nullptr;
            for (int index = 0; index < resources->nmode; ++index) {
                if (resources->modes[index].id == mode)
                    target = &resources->modes[index];
            }
            if (!target)
                return;
            // The screen must hold every CRTC with the new size.
            int width = info->x + int(target->width);
            int height = info->y + int(target->height);
            for (int index = 0; index < resources->ncrtc; ++index) {
                // This CRTC still reports its old size; counting it would keep the screen from
                // ever shrinking.
                if (resources->crtcs[index] == crtc)
                    continue;
                if (XRRCrtcInfo* other = XRRGetCrtcInfo(m_display, resources, resources->crtcs[index])) {
                    if (other->mode) {
                        // With this CRTC at 0,0 going to 1280x720 and another of 1920x1080 at
                        // 1920,0, the screen needs max(1280, 3840) by max(720, 1080), so
                        // 3840x1080.
                        width = std::max(width, other->x + int(other->width));
                        height = std::max(height, other->y + int(other->height));
                    }
                    XRRFreeCrtcInfo(other);
                }
            }
            // Xlib's idea of the screen size lags behind our own changes.
            Window rootReturn = 0;
            int ignored = 0;
            unsigned int rootWidth = 0, rootHeight = 0, border = 0, depth = 0;
            XGetGeometry(m_display, root, &rootReturn, &ignored, &ignored, &rootWidth, &rootHeight, &border, &depth);
            int oldWidth = int(rootWidth);
            int oldHeight = int(rootHeight);
            // The present density is kept for the new size in millimetres. If the server gives no
            // height, 96 is used: 1920 pixels then make 25.4 * 1920 / 96 = 508 mm.
            double dpi = DisplayHeightMM(m_display, screen) > 0
                ? 25.4 * oldHeight / double(DisplayHeightMM(m_display, screen))
                : 96.0;
            auto millimetres = [dpi](int pixels) { return int(std::lround(25.4 * pixels / dpi)); };
            // Brings in errors of earlier requests before the code is cleared, so they aren't
            // blamed on this change.
            XSync(m_display, False);
            gLastError = 0;
            // Other clients' requests wait until the ungrab, so none comes between the resize and
            // the mode change.
            XGrabServer(m_display);
            // The server refuses a CRTC that reaches outside the screen, so the screen grows
            // first, each side to the larger value. Going from 1920x1080 to 1280x1440 passes
            // through 1920x1440.
            if (width > oldWidth || height > oldHeight) {
                XRRSetScreenSize(m_display, root, std::max(width, oldWidth), std::max(height, oldHeight),
                    millimetres(std::max(width, oldWidth)), millimetres(std::max(height, oldHeight)));
            }
            Status status = XRRSetCrtcConfig(m_display, resources, crtc, CurrentTime, info->x, info->y, mode,
                info->rotation, info->outputs, info->noutput);
            // Shrinking has to wait until the new mode is set, as the old one would no longer fit
            // in the smaller screen.
            if (status == RRSetConfigSuccess && (width != oldWidth || height != oldHeight))
                XRRSetScreenSize(m_display, root, width, height, millimetres(width), millimetres(height));
            XUngrabServer(m_display);
            // XRRSetScreenSize() has no reply, so its errors show up only after this round trip;
            // gLastError can't be read earlier.
            XSync(m_display, False);
            result = status == RRSetConfigSuccess && gLastError == 0 ? kVHostCGErrorSuccess : kVHostCGErrorFailure;
        });
        return result;
    }

    std::string m_name;
    std::mutex m_mutex;
    // Not null only while a Connection exists, which is under m_mutex.
    Display* m_display = nullptr;
    std::mutex m_watchMutex;
    std::thread m_watcher;
    int m_wake = -1;
};

}

// Gives null if the server can't be reached or lacks RandR.
std::shared_ptr<VHostCGDisplayConfigBackend> VHostCGCreateX11DisplayConfigBackend(const std::string& displayName)
{
    auto backend = std::make_shared<VHostCGDisplayConfigX11>(displayName);
    if (!backend->open())
        return nullptr;
    return backend;
}
