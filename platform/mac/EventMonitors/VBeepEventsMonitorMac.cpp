/*
 * Passes the system beep on to the listeners of every running monitor. The first monitor to start
 * adds the process's one observer and the last to stop removes it, counted under a process-wide
 * lock. A flag in each monitor, under its own lock, lets repeated starts or stops count once.
 */
#include "platform/mac/EventMonitors/VBeepEventsMonitorMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VNotification.h"
#include "foundation/text/VString.h"
#include "host/notify/VHostNotify.h"

#include <mutex>

namespace {

// The process's one observation of the system beep, kept while any monitor
// runs: a second observation would post "KTBeep" twice for one beep.
std::mutex gObservationLock;
int32_t gObservers = 0;
int32_t gObservation = -1;

void systemBeep(const VHostNotifyMessage&)
{
    VNotificationCenter::defaultCenter()->postNotificationName(
        VString::stringWithUTF8String(VBeepEventsMonitorMac::kBeepNotification), nullptr);
}

}

VBeepEventsMonitorMac::VBeepEventsMonitorMac() = default;

VBeepEventsMonitorMac::~VBeepEventsMonitorMac()
{
    stopMonitoring();
}

void VBeepEventsMonitorMac::startMonitoring()
{
    {
        VMutexLocker locker(m_lock);
        // A second start must not raise the count, since one stop lowers it by one only.
        if (m_running)
            return;
        m_running = true;
    }
    {
        std::lock_guard<std::mutex> guard(gObservationLock);
        if (gObservers++ == 0)
            gObservation = VHostDistributedNotificationAddObserver(kSystemBeepNotification, systemBeep);
    }
    VNotificationCenter::defaultCenter()->addObserver(
        VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &VBeepEventsMonitorMac::beep)),
        VString::stringWithUTF8String(kBeepNotification));
}

void VBeepEventsMonitorMac::stopMonitoring()
{
    {
        VMutexLocker locker(m_lock);
        if (!m_running)
            return;
        m_running = false;
    }
    {
        std::lock_guard<std::mutex> guard(gObservationLock);
        // The identifier is negative when no observer could be added, and then there is nothing to
        // remove.
        if (--gObservers == 0 && gObservation >= 0) {
            VHostDistributedNotificationRemoveObserver(gObservation);
            gObservation = -1;
        }
    }
    VNotificationCenter::defaultCenter()->removeObserver(this);
}

void VBeepEventsMonitorMac::beep(VNotification*)
{
    // A listener may drop the last outside reference to the monitor during the call.
    VSmartPtr<VBeepEventsMonitorMac> protectedThis(this);
    m_beepSignal.invoke(this);
}

V_REGISTER_IMPLEMENTATION(VBeepEventsMonitorMac, MBeepEventsMonitor, 1)
