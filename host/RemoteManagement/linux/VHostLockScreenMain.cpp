// The lock screen: covers the console until the screen-sharing service asks
// it to stop.

#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"
#include "host/notify/VHostNotify.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kStopNotification = "com.apple.remotedesktop.stopLockScreen";
// The longest message shown.
constexpr size_t kMaxMessage = 4096;

// Returns the value 0 to 15, or -1 for a character that is not a hex digit, including the end of
// the string.
int hexDigit(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

// Takes the digits in pairs, so "4869" gives "Hi". Decoding stops at the first bad pair, at a
// leftover single digit or at kMaxMessage bytes, and keeps what was read so far.
std::string decodeHex(const char* text)
{
    std::string bytes;
    for (size_t index = 0; text[index] && text[index + 1] && bytes.size() < kMaxMessage; index += 2) {
        int high = hexDigit(text[index]);
        int low = hexDigit(text[index + 1]);
        if (high < 0 || low < 0)
            break;
        bytes.push_back(char(high << 4 | low));
    }
    return bytes;
}

// Owns the X connection and one window over the whole screen. open() comes first; after a failed
// open() there is no display, and pump() and the destructor do nothing.
class Curtain {
public:
    explicit Curtain(std::string message) : m_message(std::move(message)) { }
    ~Curtain()
    {
        // The window is created right after the connection opens, so a display implies a window.
        // It has to be destroyed while the connection still exists.
        if (m_display) {
            XDestroyWindow(m_display, m_window);
            XCloseDisplay(m_display);
        }
    }

    bool open()
    {
        std::string name = VHostSettings::display();
        if (name.empty())
            return false;
        m_display = XOpenDisplay(name.c_str());
        if (!m_display)
            return false;
        int screen = DefaultScreen(m_display);
        XSetWindowAttributes attributes {};
        // Keeps the window manager from framing, moving or resizing the window, so it covers the
        // screen from corner to corner.
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(m_display, screen);
        attributes.event_mask = ExposureMask;
        m_window = XCreateWindow(m_display, RootWindow(m_display, screen), 0, 0,
            unsigned(DisplayWidth(m_display, screen)), unsigned(DisplayHeight(m_display, screen)), 0, CopyFromParent,
            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
        XStoreName(m_display, m_window, "LockScreen");
        // Mapping it raised puts the window above the others that are there at that moment.
        XMapRaised(m_display, m_window);
        XSync(m_display, False);
        draw();
        return true;
    }

    // Redraws after exposure.
    void pump()
    {
        if (!m_display)
            return;
        bool exposed = false;
        // The queue is emptied first, so a burst of expose events costs a single redraw.
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            exposed = exposed || event.type == Expose;
        }
        if (exposed)
            draw();
    }

private:
    void draw()
    {
        int screen = DefaultScreen(m_display);
        GC context = XCreateGC(m_display, m_window, 0, nullptr);
        XSetForeground(m_display, context, WhitePixel(m_display, screen));
        int width = DisplayWidth(m_display, screen);
        int height = DisplayHeight(m_display, screen);
        // Centres the text by assuming about 6 pixels a byte: a message of 20 bytes starts 60
        // pixels left of the middle. The height given is that of the baseline.
        XDrawString(m_display, m_window, context, width / 2 - int(m_message.size()) * 3, height / 2,
            m_message.data(), int(m_message.size()));
        XFreeGC(m_display, context);
        XSync(m_display, False);
    }

    std::string m_message;
    Display* m_display = nullptr;
    // Meaningful only while m_display is set.
    Window m_window = 0;
};

}

int main(int argc, char** argv)
{
    std::string message;
    // The bound leaves room for the value after the option. If the option is repeated, the last
    // one wins.
    for (int index = 1; index + 1 < argc; ++index) {
        if (strcmp(argv[index], "-msgHex") == 0)
            message = decodeHex(argv[index + 1]);
    }
    // Declared ahead of the observer, which captures it by reference and sets it to end the loop
    // below.
    std::atomic<bool> stop { false };
    // Observing starts before the screen is covered: if it fails, the program exits without a
    // curtain that nothing could take down.
    if (VHostDistributedNotificationAddObserver(kStopNotification, [&](const VHostNotifyMessage&) { stop = true; })
        < 0) {
        fprintf(stderr, "LockScreen: cannot observe %s\n", kStopNotification);
        return 1;
    }
    Curtain curtain(message);
    curtain.open();
    while (!stop) {
        VHostMainThread::waitForWork(0.1);
        VHostMainThread::runPending();
        // X events are read only here, so the window is not repainted until the loop comes round.
        curtain.pump();
    }
    return 0;
}
