#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"

// A monitor of the system beep: every beep while it runs calls the
// listeners of its signal, on the main thread, with the monitor.
class MBeepEventsMonitor : public MObject {
    V_INTERFACE(MBeepEventsMonitor, MObject)
public:
    virtual void startMonitoring() = 0;
    virtual void stopMonitoring() = 0;
    virtual VCallback<MBeepEventsMonitor*>& beepSignal() = 0;
};
