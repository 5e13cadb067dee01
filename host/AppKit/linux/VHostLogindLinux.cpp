/*
 * Calls a handler when logind announces a shutdown, by matching its signal on a system bus
 * connection opened for this alone. The handler runs on the detached thread that serves the
 * connection, not on the caller's thread.
 */
#include "host/AppKit/NSWorkspace.h"

#include <systemd/sd-bus.h>

#include <thread>

namespace {

int onPrepareForShutdown(sd_bus_message* message, void* userData, sd_bus_error*)
{
    int starting = 0;
    // The signal's flag is true before a shutdown; false is ignored.
    if (sd_bus_message_read(message, "b", &starting) >= 0 && starting)
        reinterpret_cast<void (*)()>(userData)();
    return 0;
}

}

bool VHostLogindWatchPrepareForShutdown(void (*handler)())
{
    sd_bus* bus = nullptr;
    if (!handler || sd_bus_open_system(&bus) < 0)
        return false;
    if (sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
            "org.freedesktop.login1.Manager", "PrepareForShutdown", onPrepareForShutdown,
            reinterpret_cast<void*>(handler))
        < 0) {
        sd_bus_unref(bus);
        return false;
    }
    // The bus lives as long as the process: the watch is never taken back.
    std::thread([bus] {
        for (;;) {
            int processed = sd_bus_process(bus, nullptr);
            if (processed < 0)
                break;
            // More messages may be queued, so the thread waits only after a pass that found none.
            if (processed > 0)
                continue;
            if (sd_bus_wait(bus, UINT64_MAX) < 0)
                break;
        }
    }).detach();
    return true;
}
