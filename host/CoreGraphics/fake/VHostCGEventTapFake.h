#pragma once

#include "host/CoreGraphics/VHostCGEventTap.h"

#include <memory>
#include <mutex>
#include <vector>

// The event taps and cursor of tests: moves injected with or without a
// user-data value reach every tap whose source is on the main run loop (on
// the main thread); a cursor set or hidden and shown as the window server
// would; taps disabled by timeout or user input; tap creation and cursor
// reads that fail. install makes it the back-end; uninstall restores the
// default. Any thread.
class VHostCGEventTapFake : public VHostCGEventTapBackend, public std::enable_shared_from_this<VHostCGEventTapFake> {
public:
    static std::shared_ptr<VHostCGEventTapFake> install();
    static void uninstall();

    VHostCGEventTap* createTap(uint64_t eventsOfInterest, VHostCGEventTapCallback callback) override;
    int32_t cursorSeed() override;
    int32_t cursorDataSize(int32_t* size) override;
    int32_t cursorData(void* data, int32_t* size, int32_t* rowBytes, VHostCGRect* rect, VHostCGPoint* hotspot) override;

    // A pointer move to (x, y) whose user-data field holds userData.
    void injectMove(double x, double y, int64_t userData = 0);
    // A new cursor image (BGRA rows of width * 4 bytes, or the given row
    // bytes): the seed changes.
    void setCursor(int32_t width, int32_t height, const std::vector<uint8_t>& pixels, double hotspotX,
        double hotspotY, int32_t rowBytes = 0);
    // The window server's hide and show notifications.
    void hideCursor();
    void showCursor();
    // Every live tap gets the disabled type and reports nothing more.
    void disableTaps(int32_t type);
    void setFailTapCreation(bool fail);
    void setFailCursorReads(bool fail);

    // Live taps and the cursor data reads so far.
    int32_t tapCount();
    int32_t cursorReads();

private:
    struct TapEntry {
        std::weak_ptr<VHostCGEventTapDelivery> delivery;
        std::shared_ptr<bool> disabled;
    };

    std::vector<TapEntry> liveTapsLocked();

    std::mutex m_lock;
    std::vector<TapEntry> m_taps;
    int32_t m_seed = 1;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_rowBytes = 0;
    std::vector<uint8_t> m_pixels;
    VHostCGPoint m_hotspot;
    double m_x = 0;
    double m_y = 0;
    bool m_failCreation = false;
    bool m_failReads = false;
    int32_t m_reads = 0;
};
