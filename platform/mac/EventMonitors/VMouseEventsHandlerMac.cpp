/*
 * Shares one listen-only event tap for pointer moves among all monitors: the first listener
 * installs it and removing the last one takes it away. Each move arrives on the main run loop,
 * where a changed cursor is reported first and then, unless the move was injected, the position.
 * The listener list holds plain pointers, so references are taken under the lock and the monitors
 * are called after it is released.
 */
#include "platform/mac/EventMonitors/VMouseEventsHandlerMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "host/CoreGraphics/VHostCGEventTap.h"
#include "media/graphics/VBitmapGeneric.h"
#include "platform/mac/EventInjection/VSystemEventInjectionMac.h"
#include "platform/mac/EventMonitors/VMouseEventsMonitorMac.h"

#include <algorithm>
#include <vector>

namespace {

constexpr char kLog[] = "MouseEventsHandler";

}

VMouseEventsHandlerMac::VMouseEventsHandlerMac() = default;

VMouseEventsHandlerMac::~VMouseEventsHandlerMac()
{
    VMutexLocker locker(m_lock);
    removeTapLocked();
}

VSmartPtr<VMouseEventsHandlerMac> VMouseEventsHandlerMac::sharedInstance()
{
    return VClassFactory::singleton<VMouseEventsHandlerMac>();
}

void VMouseEventsHandlerMac::addListener(VMouseEventsMonitorMac* monitor)
{
    VMutexLocker locker(m_lock);
    // A failed install does not keep the monitor out: it is listed anyway, and the next
    // addListener tries again.
    if (!m_tapInstalled)
        (void)installTapLocked();
    m_listeners.push_back(monitor);
}

void VMouseEventsHandlerMac::removeListener(VMouseEventsMonitorMac* monitor)
{
    // Removing the tap drops the handler's reference to itself, which may be the only other one.
    // This one is declared before the locker, so the lock is released before the object can go.
    VSmartPtr<VMouseEventsHandlerMac> protectedThis(this);
    VMutexLocker locker(m_lock);
    auto found = std::find(m_listeners.begin(), m_listeners.end(), monitor);
    // Removing a monitor that is not listed does nothing. Each call erases one entry, so a monitor
    // added twice has to be removed twice.
    if (found == m_listeners.end())
        return;
    m_listeners.erase(found);
    if (m_listeners.empty())
        removeTapLocked();
}

void VMouseEventsHandlerMac::cancel()
{
    VSmartPtr<VMouseEventsHandlerMac> protectedThis(this);
    VMutexLocker locker(m_lock);
    // The listeners stay listed; the tap returns with the next addListener.
    removeTapLocked();
}

bool VMouseEventsHandlerMac::tapInstalled()
{
    VMutexLocker locker(m_lock);
    return m_tapInstalled;
}

uint64_t VMouseEventsHandlerMac::listenerCount()
{
    VMutexLocker locker(m_lock);
    return m_listeners.size();
}

// Needs m_lock held. Each failure undoes the steps before it in reverse order and leaves
// m_tapInstalled false, so a later call starts from nothing.
VResult VMouseEventsHandlerMac::installTapLocked()
{
    if (m_tapInstalled)
        return kVResultOK;
    // Injected events are posted at the session tap too, so they come through here and have to be
    // told apart by their marker. Drags have event types of their own and are not in the mask.
    m_tap = VHostCGEventTap::create(kVHostCGSessionEventTap, kVHostCGHeadInsertEventTap,
        kVHostCGEventTapOptionListenOnly, VHostCGEventMaskBit(kVHostCGEventMouseMoved),
        [this](int32_t type, const VHostCGEvent* event) { tapCallback(type, event); });
    if (!m_tap) {
        logMessage(kLog, this, 2, "addEventTap: CGEventTapCreate() returns NULL.");
        return kVResultFail;
    }
    m_source = m_tap->createRunLoopSource();
    if (!m_source) {
        logMessage(kLog, this, 2, "addEventTap: CFMachPortCreateRunLoopSource() returns NULL.");
        m_tap->release();
        m_tap = nullptr;
        return kVResultFail;
    }
    if (!m_source->addToMainRunLoop()) {
        logMessage(kLog, this, 2, "addEventTap: CFRunLoopGetMain() returns NULL.");
        m_source->release();
        m_source = nullptr;
        m_tap->release();
        m_tap = nullptr;
        return kVResultFail;
    }
    m_tapInstalled = true;
    // The tap's callback holds a bare pointer to this object, so the handler keeps itself alive
    // for as long as the tap exists.
    m_protectedThis = VSmartPtr<VMouseEventsHandlerMac>(this);
    return kVResultOK;
}

void VMouseEventsHandlerMac::removeTapLocked()
{
    // The source and the tap are both set whenever m_tapInstalled is true, so they are used below
    // without a null check.
    if (!m_tapInstalled)
        return;
    logMessage(kLog, this, 3, "cleaning up");
    m_tapInstalled = false;
    m_source->removeFromMainRunLoop();
    m_source->release();
    m_source = nullptr;
    m_tap->release();
    m_tap = nullptr;
    // Every caller holds a reference of its own, so this is never the last.
    m_protectedThis = nullptr;
}

std::vector<VSmartPtr<VMouseEventsMonitorMac>> VMouseEventsHandlerMac::listenersCopyLocked()
{
    // Needs m_lock held. tryRetain has already counted the reference, so adopt takes it over
    // without adding another.
    std::vector<VSmartPtr<VMouseEventsMonitorMac>> copy;
    copy.reserve(m_listeners.size());
    for (VMouseEventsMonitorMac* monitor : m_listeners) {
        // A monitor whose last owner is letting go of it is skipped.
        if (monitor->tryRetain())
            copy.push_back(VSmartPtr<VMouseEventsMonitorMac>::adopt(monitor));
    }
    return copy;
}

void VMouseEventsHandlerMac::tapCallback(int32_t type, const VHostCGEvent* event)
{
    switch (type) {
    case kVHostCGEventTapDisabledByTimeout:
        logMessage(kLog, this, 3, "kCGEventTapDisabledByTimeout");
        return;
    case kVHostCGEventTapDisabledByUserInput:
        logMessage(kLog, this, 3, "kCGEventTapDisabledByUserInput");
        return;
    case kVHostCGEventMouseMoved:
        break;
    default:
        logMessage(kLog, this, 3, "TapCallback unknown type");
        return;
    }
    if (!event)
        return;
    VSmartPtr<VMouseEventsHandlerMac> protectedThis(this);
    // This comes before the marker check: an injected move can change the cursor too, and then the
    // new image is reported although the position is not.
    reportCursorChange();
    if (event->userData == VSystemEventInjectionMac::kInjectionMarker)
        return;
    std::vector<VSmartPtr<VMouseEventsMonitorMac>> listeners;
    {
        // The lock covers the copy only, so a monitor may add or remove listeners from within its
        // call.
        VMutexLocker locker(m_lock);
        listeners = listenersCopyLocked();
    }
    for (const VSmartPtr<VMouseEventsMonitorMac>& monitor : listeners)
        monitor->pointerMoved(event->x, event->y);
}

void VMouseEventsHandlerMac::reportCursorChange()
{
    int32_t seed = VHostCGSCurrentCursorSeed();
    VSmartPtr<VBitmap> bitmap;
    int64_t hotspotX = 0;
    int64_t hotspotY = 0;
    double scale = 1.0;
    std::vector<VSmartPtr<VMouseEventsMonitorMac>> listeners;
    {
        VMutexLocker locker(m_lock);
        // The seed changes with the cursor, so most moves end here without reading the image. With
        // seeds 7, 7, 8 the second move stops at this line and the third goes on.
        if (seed == m_cursorSeed)
            return;
        m_cursorSeed = seed;
        // readCursor locks m_lock again on the same thread, so the lock has to be recursive.
        if (m_listeners.empty() || readCursor(&bitmap, &hotspotX, &hotspotY, &scale).isFailure())
            return;
        listeners = listenersCopyLocked();
    }
    for (const VSmartPtr<VMouseEventsMonitorMac>& monitor : listeners)
        monitor->cursorChanged(bitmap, hotspotX, hotspotY, scale);
}

// Checks that the reported shape lies within the bytes received, at four bytes a pixel. A cursor
// of 32 by 32 needs rows of at least 128 bytes and, with such rows, 4096 bytes in all. The sides
// and the row length are bounded before the multiplication, which keeps the product within 64
// bits.
bool VMouseEventsHandlerMac::cursorDataFits(int64_t width, int64_t height, int64_t rowBytes, int64_t size)
{
    if (width < 1 || height < 1 || width > kMaximumCursorSide || height > kMaximumCursorSide)
        return false;
    if (rowBytes < width * 4 || rowBytes > kMaximumCursorBytes)
        return false;
    return size >= rowBytes * height;
}

// Asks for the size, then fetches the data into a buffer of that size. The results are written
// only on success, so after a failure the caller's values are unchanged.
VResult VMouseEventsHandlerMac::readCursor(VSmartPtr<VBitmap>* bitmap, int64_t* hotspotX, int64_t* hotspotY,
    double* scale)
{
    VMutexLocker locker(m_lock);
    int32_t connection = VHostCGSMainConnectionID();
    int32_t size = 0;
    int32_t error = VHostCGSGetGlobalCursorDataSize(connection, &size);
    if (error != kVHostCGErrorSuccess) {
        logMessage(kLog, this, 2, "c data size err %d.", int(error));
        return kVResultFail;
    }
    // The size is checked before it decides how much memory is allocated.
    if (size <= 0 || size > kMaximumCursorBytes) {
        logMessage(kLog, this, 2, "c data size err %d.", int(kVHostCGErrorIllegalArgument));
        return kVResultFail;
    }
    std::vector<uint8_t> data(static_cast<size_t>(size));
    int32_t rowBytes = 0;
    VHostCGRect rect;
    VHostCGPoint hotspot;
    error = VHostCGSGetGlobalCursorData(connection, data.data(), &size, &rowBytes, &rect, &hotspot);
    if (error != kVHostCGErrorSuccess) {
        logMessage(kLog, this, 2, "c data err %d.", int(error));
        return kVResultFail;
    }
    int64_t width = int64_t(rect.width);
    int64_t height = int64_t(rect.height);
    // The second call can change size, so the smaller of it and the buffer's length is what counts
    // as received. If 4096 bytes were allocated and 9216 are now reported, 4096 is used.
    if (!cursorDataFits(width, height, rowBytes, std::min<int64_t>(size, int64_t(data.size())))) {
        logMessage(kLog, this, 2, "c data err %d.", int(kVHostCGErrorIllegalArgument));
        return kVResultFail;
    }
    VSmartPtr<VBitmapGeneric> image
        = VBitmapGeneric::bitmapWithBytes(kVBitmapFormatBGRA32, width, height, rowBytes, false, data.data(), true);
    if (!image)
        return kVResultFail;
    *bitmap = image;
    *hotspotX = int64_t(hotspot.x);
    *hotspotY = int64_t(hotspot.y);
    *scale = 1.0;
    return kVResultOK;
}

V_REGISTER_IMPLEMENTATION(VMouseEventsHandlerMac, VMouseEventsHandlerMac, 1)
