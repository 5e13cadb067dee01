/*
 * Turns the shared mouse tap and the window server's cursor notifications into three signals:
 * position, image and visibility. Starting joins the handler's listener list, registers for cursor
 * hidden and shown, then takes a display-sleep assertion; stopping undoes these in the order tap,
 * assertion, notifications. The flag m_running opens and closes the path, since pointerMoved,
 * cursorChanged and visibilityChanged return before signalling when it is false. Cursor reads go
 * straight to the handler and do not need a started monitor.
 */
#include "platform/mac/EventMonitors/VMouseEventsMonitorMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "host/CoreGraphics/VHostCGEventTap.h"
#include "host/IOKit/VHostPowerAssertions.h"
#include "platform/mac/EventMonitors/VMouseEventsHandlerMac.h"

namespace {

constexpr char kLog[] = "VMouseEventsMonitorMac";

}

VMouseEventsMonitorMac::VMouseEventsMonitorMac() = default;

// The handler's list and the notification registrations hold plain pointers to this object, so
// they must be gone before its memory is. After an earlier stop the call returns at the m_running
// check.
VMouseEventsMonitorMac::~VMouseEventsMonitorMac()
{
    (void)stopMonitoring();
    logMessage(kLog, this, 3, "dtor");
}

void VMouseEventsMonitorMac::startMonitoring()
{
    {
        VMutexLocker locker(m_lock);
        if (m_running)
            return;
        // Set before the mutex is released, so a second start returns early and nothing is
        // registered twice.
        m_running = true;
    }
    if (VSmartPtr<VMouseEventsHandlerMac> handler = VMouseEventsHandlerMac::sharedInstance())
        handler->addListener(this);
    int32_t error = VHostCGSRegisterNotifyProc(notifyProc, kVHostCGSNotificationCursorHidden, this);
    if (error != kVHostCGErrorSuccess)
        logMessage(kLog, this, 1, "notif registration (1) error %d.", int(error));
    error = VHostCGSRegisterNotifyProc(notifyProc, kVHostCGSNotificationCursorShown, this);
    if (error != kVHostCGErrorSuccess)
        logMessage(kLog, this, 1, "notif registration (2) error %d.", int(error));
    VMutexLocker locker(m_lock);
    logMessage(kLog, this, 3, "keeping system awake.");
    // Only the assertion created below has its id kept, so it is the one stopMonitoring releases;
    // a failed creation leaves m_powerAssertion at 0 and monitoring goes on.
    VHostIOPMAssertionID activity = 0;
    error = VHostIOPMAssertionDeclareUserActivity(kActivityName, kVHostIOPMUserActiveLocal, &activity);
    if (error != kVHostIOReturnSuccess)
        logMessage(kLog, this, 1, "IOPMAssertionDeclareUserActivity() error %d.", int(error));
    VHostIOPMAssertionID assertion = 0;
    error = VHostIOPMAssertionCreateWithName(kVHostIOPMAssertionTypeNoDisplaySleep, kVHostIOPMAssertionLevelOn,
        kAssertionName, &assertion);
    if (error != kVHostIOReturnSuccess)
        logMessage(kLog, this, 1, "IOPMAssertionCreateWithName() error %d.", int(error));
    else
        m_powerAssertion = assertion;
}

VResult VMouseEventsMonitorMac::stopMonitoring()
{
    {
        VMutexLocker locker(m_lock);
        if (!m_running)
            return kVResultOK;
        // Cleared first, so moves and cursor changes that arrive during the teardown are dropped
        // by the running checks.
        m_running = false;
    }
    if (VSmartPtr<VMouseEventsHandlerMac> handler = VMouseEventsHandlerMac::sharedInstance())
        handler->removeListener(this);
    {
        VMutexLocker locker(m_lock);
        if (m_powerAssertion) {
            logMessage(kLog, this, 3, "releasing assertion.");
            int32_t error = VHostIOPMAssertionRelease(m_powerAssertion);
            if (error != kVHostIOReturnSuccess)
                logMessage(kLog, this, 1, "IOPMAssertionRelease failed: %d.", int(error));
            m_powerAssertion = 0;
        }
    }
    // The same function, type and context as at registration, since together they name the entry
    // to remove.
    int32_t error = VHostCGSRemoveNotifyProc(notifyProc, kVHostCGSNotificationCursorHidden, this);
    if (error != kVHostCGErrorSuccess)
        logMessage(kLog, this, 2, "notif remove (1) error %d.", int(error));
    error = VHostCGSRemoveNotifyProc(notifyProc, kVHostCGSNotificationCursorShown, this);
    if (error != kVHostCGErrorSuccess)
        logMessage(kLog, this, 2, "notif remove (2) error %d.", int(error));
    return kVResultOK;
}

VResult VMouseEventsMonitorMac::currentCursor(VSmartPtr<VBitmap>* bitmap, int64_t* hotspotX, int64_t* hotspotY,
    double* scale, bool* visible)
{
    {
        // The visibility is written before the read is tried, so the caller gets it even when the
        // result is a failure.
        VMutexLocker locker(m_lock);
        *visible = m_visible;
    }
    VSmartPtr<VMouseEventsHandlerMac> handler = VMouseEventsHandlerMac::sharedInstance();
    if (!handler)
        return kVResultFail;
    return handler->readCursor(bitmap, hotspotX, hotspotY, scale);
}

bool VMouseEventsMonitorMac::running()
{
    VMutexLocker locker(m_lock);
    return m_running;
}

uint32_t VMouseEventsMonitorMac::powerAssertion()
{
    VMutexLocker locker(m_lock);
    return m_powerAssertion;
}

void VMouseEventsMonitorMac::pointerMoved(double x, double y)
{
    if (!running())
        return;
    // A listener may drop the last reference to this monitor; the extra one keeps the signal alive
    // until invoke returns.
    VSmartPtr<VMouseEventsMonitorMac> protectedThis(this);
    m_positionSignal.invoke(x, y);
}

bool VMouseEventsMonitorMac::wantsCursorImages()
{
    return running() && !m_imageSignal.isEmpty();
}

void VMouseEventsMonitorMac::cursorChanged(const VSmartPtr<VBitmap>& bitmap, int64_t hotspotX, int64_t hotspotY,
    double scale)
{
    if (!wantsCursorImages())
        return;
    VSmartPtr<VMouseEventsMonitorMac> protectedThis(this);
    m_imageSignal.invoke(bitmap, hotspotX, hotspotY, scale);
}

void VMouseEventsMonitorMac::notifyProc(int32_t type, void*, uint32_t, void* context)
{
    auto* monitor = static_cast<VMouseEventsMonitorMac*>(context);
    if (type == kVHostCGSNotificationCursorShown)
        monitor->visibilityChanged(true);
    else if (type == kVHostCGSNotificationCursorHidden)
        monitor->visibilityChanged(false);
}

void VMouseEventsMonitorMac::visibilityChanged(bool visible)
{
    {
        VMutexLocker locker(m_lock);
        // Recorded before the running check, so currentCursor knows the state even when no signal
        // is fired.
        m_visible = visible;
        if (!m_running)
            return;
    }
    VSmartPtr<VMouseEventsMonitorMac> protectedThis(this);
    m_visibilitySignal.invoke(visible);
}

V_REGISTER_IMPLEMENTATION(VMouseEventsMonitorMac, MMouseEventsMonitor, 1)
