/*
 * Reports pointer motion on an X11 screen to event taps and reads the cursor's image and seed.
 * createDefault() picks the X11 back-end, or an in-memory one if no display with XFixes can be
 * opened. Each X11 tap has its own connection and thread: raw motion wakes it, it queries the
 * pointer and passes the event to the delivery object that its run loop source also uses. Cursor
 * reads go through the back-end's connection under a lock, and both sides keep the latest cursor
 * serial in a shared SeedState.
 */
#include "host/CoreGraphics/VHostCGEventTap.h"

#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Takes the place of Xlib's exit() when a connection is lost. The flag must live as long as the
// handler that points to it.
void markDead(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }
int ignoreBrokenConnection(Display*) { return 0; }

// A connection of its own, whose loss (the server ended) only marks it dead.
Display* openDisplay(const std::string& name, std::atomic<bool>* dead)
{
    // Runs once, before the first connection is opened, since taps use Xlib on their own threads.
    static bool threads = XInitThreads();
    (void)threads;
    XSetIOErrorHandler(ignoreBrokenConnection);
    Display* display = XOpenDisplay(name.c_str());
    if (display)
        XSetIOErrorExitHandler(display, markDead, dead);
    return display;
}

void closeDisplay(Display* display, const std::atomic<bool>& dead)
{
    // NOTE: closing a broken connection waits in Xlib for ever; it is left.
    if (display && !dead.load())
        XCloseDisplay(display);
}

// The cursor's seed as the taps see it, shared with the back-end.
struct SeedState {
    // The serial of the last cursor seen, by a tap or by a cursor read.
    std::atomic<int32_t> seed { 0 };
    // The number of running tap threads; above 0, cursorSeed() answers from the stored seed
    // without asking the server.
    std::atomic<int32_t> taps { 0 };
};

// One tap: a connection that selects raw motion and cursor changes on the
// root window, read by a thread of its own. A motion is reported after a
// pointer query, so that the cursor change it caused (sent before the
// query's reply) has already moved the seed.
class X11Tap : public VHostCGEventTap {
public:
    // Failure is shown by state: an early return leaves m_display null and the thread unstarted,
    // which valid() checks.
    X11Tap(const std::string& name, std::shared_ptr<SeedState> seed, VHostCGEventTapCallback callback)
        : m_seed(std::move(seed))
        , m_delivery(std::make_shared<VHostCGEventTapDelivery>(std::move(callback)))
    {
        m_display = openDisplay(name, &m_dead);
        if (!m_display)
            return;
        int event = 0;
        int error = 0;
        if (!XQueryExtension(m_display, "XInputExtension", &m_xiOpcode, &event, &error)
            || !XFixesQueryExtension(m_display, &m_fixesEventBase, &error)) {
            // Set to null after closing, so that the destructor doesn't close it a second time.
            closeDisplay(m_display, m_dead);
            m_display = nullptr;
            return;
        }
        int major = 2;
        int minor = 0;
        // A client has to announce its XInput 2 version before it uses the extension's other
        // requests.
        if (XIQueryVersion(m_display, &major, &minor) != Success) {
            closeDisplay(m_display, m_dead);
            m_display = nullptr;
            return;
        }
        Window root = DefaultRootWindow(m_display);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        // Master devices only, so a motion isn't reported once more for the physical device behind
        // the master.
        XIEventMask mask { XIAllMasterDevices, int(sizeof bits), bits };
        XISelectEvents(m_display, root, &mask, 1);
        XFixesSelectCursorInput(m_display, root, XFixesDisplayCursorNotifyMask);
        // Cursor notifications come only on a change, so the seed has to start from the present
        // cursor.
        if (XFixesCursorImage* image = XFixesGetCursorImage(m_display)) {
            m_seed->seed.store(int32_t(image->cursor_serial));
            XFree(image);
        }
        // Once this returns the server has handled both selections, so motion from here on reaches
        // the tap.
        XSync(m_display, False);
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_seed->taps.fetch_add(1);
        // Started last, because run() uses the connection, the opcodes and the eventfd set up
        // above.
        m_thread = std::thread([this] { run(); });
    }

    bool valid() const { return m_display && m_thread.joinable(); }

    VHostCGRunLoopSource* createRunLoopSource() override { return VHostCGEventTapCreateSource(m_delivery); }

private:
    // Private, so a holder gives the tap up with release(), as createTap() does. The order
    // matters: m_stop is set before the write, so the woken thread finds it, and the join comes
    // before the eventfd and the connection it uses are closed.
    ~X11Tap() override
    {
        m_delivery->active.store(false);
        if (m_thread.joinable()) {
            m_stop.store(true);
            uint64_t one = 1;
            (void)!write(m_wake, &one, sizeof one);
            m_thread.join();
            m_seed->taps.fetch_sub(1);
        }
        if (m_wake >= 0)
            close(m_wake);
        closeDisplay(m_display, m_dead);
    }

    void run()
    {
        hostSetCurrentThreadName("CGEventTap");
        while (!m_stop.load() && !m_dead.load()) {
            // Events Xlib has already read into its queue no longer make the socket readable;
            // polling without this check could sleep on them.
            if (!XPending(m_display)) {
                pollfd descriptors[2] = { { ConnectionNumber(m_display), POLLIN, 0 }, { m_wake, POLLIN, 0 } };
                if (poll(descriptors, 2, -1) < 0 && errno != EINTR)
                    return;
                // Goes back to the loop's condition, where m_stop ends the thread.
                if (descriptors[1].revents & POLLIN)
                    continue;
            }
            // Cursor changes alone only update the seed. Several motions read in one go give one
            // event, at the position the query returns.
            if (!drain() || m_stop.load() || m_dead.load())
                continue;
            Window root = 0;
            Window child = 0;
            int rootX = 0;
            int rootY = 0;
            int windowX = 0;
            int windowY = 0;
            unsigned buttons = 0;
            // Answers false if the pointer is on another screen; that motion is not reported.
            if (!XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &rootX, &rootY, &windowX,
                    &windowY, &buttons))
                continue;
            // Takes in the cursor changes that arrived ahead of the query's reply, so the seed is
            // up to date before the event is delivered.
            drain();
            VHostCGEvent event;
            event.type = kVHostCGEventMouseMoved;
            event.x = rootX;
            event.y = rootY;
            int64_t userData = 0;
            // The poster is asked by position; if it has nothing for this point, the event's
            // userData keeps its default.
            if (VHostCGEventPoster::current()->postedUserData(event.x, event.y, &userData))
                event.userData = userData;
            VHostCGEventTapDeliver(m_delivery, kVHostCGEventMouseMoved, &event);
        }
    }

    // Reads every queued event; answers whether one was a motion.
    bool drain()
    {
        bool moved = false;
        while (!m_dead.load() && XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == m_fixesEventBase + XFixesCursorNotify) {
                auto* notify = reinterpret_cast<XFixesCursorNotifyEvent*>(&event);
                m_seed->seed.store(int32_t(notify->cursor_serial));
            } else if (event.type == GenericEvent && event.xcookie.extension == m_xiOpcode
                && event.xcookie.evtype == XI_RawMotion) {
                // The cookie's extension and type are enough here. Its payload is never fetched,
                // as the position comes from XQueryPointer().
                moved = true;
            }
        }
        return moved;
    }

    std::shared_ptr<SeedState> m_seed;
    std::shared_ptr<VHostCGEventTapDelivery> m_delivery;
    Display* m_display = nullptr;
    std::atomic<bool> m_dead { false };
    std::atomic<bool> m_stop { false };
    int m_xiOpcode = 0;
    int m_fixesEventBase = 0;
    int m_wake = -1;
    std::thread m_thread;
};

// The X11 screen's taps and cursor. Cursor reads share one connection.
class X11TapBackend : public VHostCGEventTapBackend {
public:
    // Takes over the query connection and closes it in the destructor.
    X11TapBackend(std::string name, Display* query) : m_name(std::move(name)), m_query(query)
    {
        // The connection was opened with a flag local to createDefault(); the handler must point
        // to this member before that flag goes away.
        XSetIOErrorExitHandler(m_query, markDead, &m_dead);
    }
    ~X11TapBackend() override { closeDisplay(m_query, m_dead); }

    // Only a mask that includes mouse-moved gets a tap, as no other event is produced here; a tap
    // that couldn't start is released and null returned.
    VHostCGEventTap* createTap(uint64_t eventsOfInterest, VHostCGEventTapCallback callback) override
    {
        if (!(eventsOfInterest & VHostCGEventMaskBit(kVHostCGEventMouseMoved)))
            return nullptr;
        auto* tap = new X11Tap(m_name, m_seed, std::move(callback));
        if (!tap->valid()) {
            tap->release();
            return nullptr;
        }
        return tap;
    }

    // While a tap runs, its stored value is used, which fits the motion just reported. Otherwise
    // the server is asked, and once the connection is dead the last known seed stays the answer.
    int32_t cursorSeed() override
    {
        if (m_seed->taps.load() > 0)
            return m_seed->seed.load();
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_dead.load())
            return m_seed->seed.load();
        if (XFixesCursorImage* image = XFixesGetCursorImage(m_query)) {
            m_seed->seed.store(int32_t(image->cursor_serial));
            XFree(image);
        }
        return m_seed->seed.load();
    }

    int32_t cursorDataSize(int32_t* size) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        XFixesCursorImage* image = m_dead.load() ? nullptr : XFixesGetCursorImage(m_query);
        if (!image)
            return kVHostCGErrorNoneAvailable;
        // Computed in 64 bits, since width * height * 4 could exceed an int32_t; a 32x32 cursor
        // needs 4096 bytes.
        int64_t bytes = int64_t(image->width) * image->height * 4;
        XFree(image);
        if (bytes <= 0 || bytes > INT32_MAX)
            return kVHostCGErrorFailure;
        *size = int32_t(bytes);
        return kVHostCGErrorSuccess;
    }

    // On entry, size holds the buffer's capacity; on success, the bytes written. The cursor may
    // have changed since cursorDataSize(), so the size is checked anew, and on failure no output
    // is touched. The rectangle starts at the pointer less the hotspot: pointer x 100 with hotspot
    // x 4 gives 96.
    int32_t cursorData(void* data, int32_t* size, int32_t* rowBytes, VHostCGRect* rect, VHostCGPoint* hotspot) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        XFixesCursorImage* image = m_dead.load() ? nullptr : XFixesGetCursorImage(m_query);
        if (!image)
            return kVHostCGErrorNoneAvailable;
        // Rows are packed without padding: 24 pixels make 96 bytes.
        int64_t row = int64_t(image->width) * 4;
        int64_t bytes = row * image->height;
        if (bytes <= 0 || bytes > *size) {
            XFree(image);
            return kVHostCGErrorIllegalArgument;
        }
        // NOTE: XFixes hands each ARGB pixel in a long of its own.
        auto* out = static_cast<uint8_t*>(data);
        // Bytes go out as blue, green, red, alpha whatever the host's byte order: 0xFF102030
        // becomes 30 20 10 FF. The cast drops the unused upper half where a long has 64 bits.
        for (int64_t index = 0; index < int64_t(image->width) * image->height; ++index) {
            uint32_t pixel = uint32_t(image->pixels[index]);
            out[index * 4] = uint8_t(pixel);
            out[index * 4 + 1] = uint8_t(pixel >> 8);
            out[index * 4 + 2] = uint8_t(pixel >> 16);
            out[index * 4 + 3] = uint8_t(pixel >> 24);
        }
        *size = int32_t(bytes);
        *rowBytes = int32_t(row);
        *rect = VHostCGRect { double(image->x - image->xhot), double(image->y - image->yhot), double(image->width),
            double(image->height) };
        *hotspot = VHostCGPoint { double(image->xhot), double(image->yhot) };
        // Keeps the seed in step with the image just copied.
        m_seed->seed.store(int32_t(image->cursor_serial));
        XFree(image);
        return kVHostCGErrorSuccess;
    }

private:
    std::string m_name;
    Display* m_query;
    std::atomic<bool> m_dead { false };
    std::mutex m_lock;
    // Shared, so a tap that outlives the back-end can still update it.
    std::shared_ptr<SeedState> m_seed = std::make_shared<SeedState>();
};

// The in-memory display: taps that never fire and no cursor data.
class MemoryTap : public VHostCGEventTap {
public:
    explicit MemoryTap(VHostCGEventTapCallback callback)
        : m_delivery(std::make_shared<VHostCGEventTapDelivery>(std::move(callback)))
    {
    }
    VHostCGRunLoopSource* createRunLoopSource() override { return VHostCGEventTapCreateSource(m_delivery); }

private:
    ~MemoryTap() override = default;
    std::shared_ptr<VHostCGEventTapDelivery> m_delivery;
};

class MemoryTapBackend : public VHostCGEventTapBackend {
public:
    VHostCGEventTap* createTap(uint64_t, VHostCGEventTapCallback callback) override
    {
        // The caller gets a new tap and has to release it, just as with an X11 one.
        return new MemoryTap(std::move(callback));
    }
    int32_t cursorSeed() override { return 0; }
    int32_t cursorDataSize(int32_t*) override { return kVHostCGErrorNoneAvailable; }
    int32_t cursorData(void*, int32_t*, int32_t*, VHostCGRect*, VHostCGPoint*) override
    {
        return kVHostCGErrorNoneAvailable;
    }
};

}

// Always gives a back-end, never null.
std::shared_ptr<VHostCGEventTapBackend> VHostCGEventTapBackend::createDefault()
{
    std::string name = VHostSettings::display();
    if (!name.empty()) {
        std::atomic<bool> dead { false };
        if (Display* display = openDisplay(name, &dead)) {
            int eventBase = 0;
            int errorBase = 0;
            // Only XFixes is required here, as cursor reads need it. XInput is checked by each
            // tap, so without it the cursor still works and createTap() returns null.
            if (XFixesQueryExtension(display, &eventBase, &errorBase))
                return std::make_shared<X11TapBackend>(name, display);
            XCloseDisplay(display);
        }
    }
    return std::make_shared<MemoryTapBackend>();
}
