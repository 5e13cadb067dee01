#pragma once

#include "foundation/threads/VMutex.h"
#include "platform/mac/EventMonitors/MBeepEventsMonitor.h"

#include <cstdint>

class VNotification;

// The beep monitor of the Mac ("MBeepEventsMonitor"). The window server's
// distributed notification "com.apple.systemBeep" is observed once per
// process, while any monitor runs, by a shared handler that posts the process
// notification "KTBeep" at once; each running monitor observes "KTBeep" and
// calls the listeners of its signal with itself. Notifications arrive on the
// main thread. Destruction stops it.
class VBeepEventsMonitorMac : public VObject, public MBeepEventsMonitor {
    V_OBJECT(VBeepEventsMonitorMac, VObject, MBeepEventsMonitor)
public:
    static constexpr char kSystemBeepNotification[] = "com.apple.systemBeep";
    static constexpr char kBeepNotification[] = "KTBeep";

    VBeepEventsMonitorMac();
    ~VBeepEventsMonitorMac() override;

    void startMonitoring() override;
    void stopMonitoring() override;
    VCallback<MBeepEventsMonitor*>& beepSignal() override { return m_beepSignal; }

    void beep(VNotification* notification);

private:
    VMutexInlineRec m_lock;
    VCallback<MBeepEventsMonitor*> m_beepSignal;
    bool m_running = false;
};
