#include "host/CoreGraphics/VHostCGWindowServerPort.h"

#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"

#include <X11/Xlib.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

// The process-wide handler would print and end the process; the connection's
// own exit handler below records the death instead.
int ignoreBrokenConnection(Display*) { return 0; }

// The port over one Xlib connection. Only the watcher thread touches the
// connection once it runs; the main thread stops it through an event file
// descriptor and joins it before the connection closes.
class VHostCGWindowServerPortX11 final : public VHostCGWindowServerPort {
public:
    explicit VHostCGWindowServerPortX11(Display* display)
        : m_display(display)
        , m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        // An I/O error marks the connection dead instead of ending the
        // process.
        XSetIOErrorExitHandler(m_display, [](Display*, void* context) {
            static_cast<VHostCGWindowServerPortX11*>(context)->m_dead = true;
        }, this);
        m_thread = std::thread([this] { watch(); });
    }

    ~VHostCGWindowServerPortX11() override
    {
        stopWatching();
        if (m_display)
            XCloseDisplay(m_display);
        if (m_wake >= 0)
            close(m_wake);
    }

protected:
    void stopWatching() override
    {
        if (!m_thread.joinable())
            return;
        uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
        m_thread.join();
    }

private:
    void watch()
    {
        hostSetCurrentThreadName("WSPort");
        int connection = ConnectionNumber(m_display);
        for (;;) {
            struct pollfd fds[2] = { { connection, POLLIN, 0 }, { m_wake, POLLIN, 0 } };
            int ready = poll(fds, 2, -1);
            if (ready < 0)
                continue;
            if (fds[1].revents)
                return;
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                died();
                return;
            }
            if (fds[0].revents & POLLIN) {
                // Reading what arrived finds an end of the stream as an I/O
                // error; events nobody asked for are dropped.
                int pending = XPending(m_display);
                while (!m_dead && pending-- > 0) {
                    XEvent event;
                    XNextEvent(m_display, &event);
                }
                if (m_dead) {
                    died();
                    return;
                }
            }
        }
    }

    Display* m_display = nullptr;
    int m_wake = -1;
    bool m_dead = false;
    std::thread m_thread;
};

}

std::shared_ptr<VHostCGWindowServerPort> createX11WindowServerPort()
{
    std::string name = VHostSettings::display();
    if (name.empty())
        return nullptr;
    XInitThreads();
    XSetIOErrorHandler(ignoreBrokenConnection);
    Display* display = XOpenDisplay(name.c_str());
    if (!display)
        return nullptr;
    return std::make_shared<VHostCGWindowServerPortX11>(display);
}
