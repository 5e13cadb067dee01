#pragma once

#include "host/base/VHostSettings.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestXvfb.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

// A desktop of a test's own for drawn windows: a private X server, a private
// session bus (whose activation starts the accessibility bus that assistive
// software reaches the windows through) and the environment GTK reads:
// cairo drawing, no GL driver, X11, memory-only settings, local files only.
// The drawing toolkit takes its display once for the life of a process, so a
// suite makes one in SetUpTestSuite. The runtime folder is under the host
// root.
class VTestDesktopSession {
public:
    VTestDesktopSession()
        : m_xvfb(1024, 768)
    {
        if (!m_xvfb.running())
            return;
        std::string runtime = hostPath("/tmp/runtime");
        mkdir(hostPath("/tmp").c_str(), 0700);
        mkdir(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("GSK_RENDERER", "cairo", 1);
        // No GL driver is loaded (cairo draws), so none is left behind.
        setenv("GDK_DEBUG", "gl-disable", 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("GTK_A11Y", "atspi", 1);
        // Nothing of the machine's own settings or file systems.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("GIO_USE_VFS", "local", 1);
        unsetenv("NO_AT_BRIDGE");
        unsetenv("WAYLAND_DISPLAY");
        m_bus = std::make_unique<VTestChildProcess>(
            std::vector<std::string> { "/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1" },
            std::vector<std::string> {}, hostPath("/tmp/session-bus.log"));
        std::string address;
        if (!waitUntil([&] {
                std::string output = m_bus->output();
                size_t end = output.find('\n');
                if (output.rfind("unix:", 0) != 0 || end == std::string::npos)
                    return false;
                address = output.substr(0, end);
                return true;
            }, 20.0))
            return;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        m_ready = true;
    }

    ~VTestDesktopSession() { unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

    VTestDesktopSession(const VTestDesktopSession&) = delete;
    VTestDesktopSession& operator=(const VTestDesktopSession&) = delete;

    bool ready() const { return m_ready; }

    // The desktop of a test process whose suites draw one after another (the
    // toolkit keeps the display it took first): made on first use, it lasts
    // as long as the process.
    static VTestDesktopSession* shared()
    {
        static VTestDesktopSession* desktop = new VTestDesktopSession;
        return desktop;
    }

private:
    VTestXvfb m_xvfb;
    std::unique_ptr<VTestChildProcess> m_bus;
    bool m_ready = false;
};
