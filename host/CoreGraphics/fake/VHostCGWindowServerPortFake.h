#pragma once

#include "host/CoreGraphics/VHostCGWindowServerPort.h"

#include <memory>

// Window-server ports of tests: install makes the port's create answer a fake
// port (or none), and kill lets the window server die as a hang-up would.
// uninstall restores the default. Main thread.
class VHostCGWindowServerPortFake final : public VHostCGWindowServerPort {
public:
    // With available false create answers null.
    static void install(bool available = true);
    static void uninstall();
    // The port create made last, while it lives.
    static std::shared_ptr<VHostCGWindowServerPortFake> lastPort();
    static int created();

    VHostCGWindowServerPortFake() = default;
    void kill() { died(); }
};
