/*
 * Stands in for event taps and the system cursor with state held under one mutex. createTap hands
 * the caller a tap that shares a delivery with this object, which remembers it only weakly;
 * injected moves and disables look up the deliveries still alive and send to them after the mutex
 * is released. Cursor reads answer from the image last set, placed at the last injected pointer
 * position.
 */
#include "host/CoreGraphics/fake/VHostCGEventTapFake.h"

#include <cstring>

namespace {

class FakeTap : public VHostCGEventTap {
public:
    FakeTap(std::shared_ptr<VHostCGEventTapDelivery> delivery) : m_delivery(std::move(delivery)) { }
    VHostCGRunLoopSource* createRunLoopSource() override { return VHostCGEventTapCreateSource(m_delivery); }

private:
    // The delivery may have other owners that outlive the tap, so it is marked inactive here.
    ~FakeTap() override { m_delivery->active.store(false); }
    std::shared_ptr<VHostCGEventTapDelivery> m_delivery;
};

}

std::shared_ptr<VHostCGEventTapFake> VHostCGEventTapFake::install()
{
    auto fake = std::make_shared<VHostCGEventTapFake>();
    VHostCGEventTapBackend::setForTesting(fake);
    return fake;
}

void VHostCGEventTapFake::uninstall()
{
    VHostCGEventTapBackend::setForTesting(nullptr);
}

VHostCGEventTap* VHostCGEventTapFake::createTap(uint64_t eventsOfInterest, VHostCGEventTapCallback callback)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A tap that does not ask for mouse moves is refused; moves are the only events injected here.
    if (m_failCreation || !(eventsOfInterest & VHostCGEventMaskBit(kVHostCGEventMouseMoved)))
        return nullptr;
    auto delivery = std::make_shared<VHostCGEventTapDelivery>(std::move(callback));
    // The flag is shared so that the entry copies handed out by liveTapsLocked see a later
    // disable.
    m_taps.push_back({ delivery, std::make_shared<bool>(false) });
    return new FakeTap(delivery);
}

// Also prunes entries whose delivery has no owner left, so dead taps do not pile up. The caller
// holds m_lock.
std::vector<VHostCGEventTapFake::TapEntry> VHostCGEventTapFake::liveTapsLocked()
{
    std::vector<TapEntry> live;
    for (const TapEntry& entry : m_taps) {
        if (!entry.delivery.expired())
            live.push_back(entry);
    }
    m_taps = live;
    return live;
}

int32_t VHostCGEventTapFake::cursorSeed()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_seed;
}

int32_t VHostCGEventTapFake::cursorDataSize(int32_t* size)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_failReads || m_pixels.empty())
        return kVHostCGErrorNoneAvailable;
    *size = int32_t(m_pixels.size());
    return kVHostCGErrorSuccess;
}

int32_t VHostCGEventTapFake::cursorData(void* data, int32_t* size, int32_t* rowBytes, VHostCGRect* rect,
    VHostCGPoint* hotspot)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Counted before the checks, so failed reads count too.
    ++m_reads;
    if (m_failReads || m_pixels.empty())
        return kVHostCGErrorNoneAvailable;
    // On entry size holds the buffer's capacity, on success the bytes copied; a buffer that is too
    // small gets nothing.
    if (size_t(*size) < m_pixels.size())
        return kVHostCGErrorIllegalArgument;
    // The rect's origin is the pointer less the hotspot: pointer (100, 50) with hotspot (4, 6)
    // gives (96, 44).
    std::memcpy(data, m_pixels.data(), m_pixels.size());
    *size = int32_t(m_pixels.size());
    *rowBytes = m_rowBytes;
    *rect = VHostCGRect { m_x - m_hotspot.x, m_y - m_hotspot.y, double(m_width), double(m_height) };
    *hotspot = m_hotspot;
    return kVHostCGErrorSuccess;
}

void VHostCGEventTapFake::injectMove(double x, double y, int64_t userData)
{
    std::vector<TapEntry> taps;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_x = x;
        m_y = y;
        taps = liveTapsLocked();
    }
    VHostCGEvent event;
    event.type = kVHostCGEventMouseMoved;
    event.x = x;
    event.y = y;
    event.userData = userData;
    // Delivered without m_lock, so a callback that reads the cursor or its seed does not deadlock.
    for (const TapEntry& entry : taps) {
        std::shared_ptr<VHostCGEventTapDelivery> delivery = entry.delivery.lock();
        if (delivery && !*entry.disabled)
            VHostCGEventTapDeliver(delivery, kVHostCGEventMouseMoved, &event);
    }
}

void VHostCGEventTapFake::setCursor(int32_t width, int32_t height, const std::vector<uint8_t>& pixels,
    double hotspotX, double hotspotY, int32_t rowBytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_width = width;
    m_height = height;
    m_rowBytes = rowBytes ? rowBytes : width * 4;
    m_pixels = pixels;
    m_hotspot = VHostCGPoint { hotspotX, hotspotY };
    // The seed moves on even when the new image equals the old one.
    ++m_seed;
}

void VHostCGEventTapFake::hideCursor()
{
    VHostCGSDeliverNotification(kVHostCGSNotificationCursorHidden);
}

void VHostCGEventTapFake::showCursor()
{
    VHostCGSDeliverNotification(kVHostCGSNotificationCursorShown);
}

void VHostCGEventTapFake::disableTaps(int32_t type)
{
    std::vector<TapEntry> taps;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        taps = liveTapsLocked();
    }
    for (const TapEntry& entry : taps) {
        std::shared_ptr<VHostCGEventTapDelivery> delivery = entry.delivery.lock();
        // Marked before delivery, and nothing here clears the mark: a second disable sends nothing
        // and later moves pass the tap by. A new tap starts with its own flag.
        if (delivery && !*entry.disabled) {
            *entry.disabled = true;
            VHostCGEventTapDeliver(delivery, type, nullptr);
        }
    }
}

void VHostCGEventTapFake::setFailTapCreation(bool fail)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_failCreation = fail;
}

void VHostCGEventTapFake::setFailCursorReads(bool fail)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_failReads = fail;
}

int32_t VHostCGEventTapFake::tapCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return int32_t(liveTapsLocked().size());
}

int32_t VHostCGEventTapFake::cursorReads()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_reads;
}
