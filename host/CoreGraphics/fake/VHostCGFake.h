#pragma once

#include "host/CoreGraphics/VHostCoreGraphics.h"

#include <memory>
#include <mutex>
#include <vector>

class VHostCGMemoryBackend;
class VHostCGFakeStream;

// The window server of tests: the in-memory display with the faults and
// statuses tests ask for. install makes it the back-end; uninstall restores
// the default. Any thread.
class VHostCGFake : public VHostCGBackend {
public:
    static std::shared_ptr<VHostCGFake> install();
    static void uninstall();

    VHostCGFake();
    ~VHostCGFake() override;

    // What the display list answers: its result code and the displays (the
    // main display is display 1, the in-memory one).
    void setDisplayList(int32_t result, std::vector<VHostCGDirectDisplayID> displays);
    void setAccelerated(bool accelerated);
    // Stream creation answers null.
    void setRefuseStreams(bool refuse);
    // The next count starts (stops) fail.
    void failStarts(int32_t count);
    void failStops(int32_t count);
    void setWindows(std::vector<VHostCGWindowInfo> windows);
    // Every live stream calls its handler with the status (no frame).
    void injectStatus(int32_t status);
    // A change reported as given (it may reach past the display).
    void injectDamage(const VHostCGRect& rect);
    int32_t streamsCreated();
    // The size and format of the last stream made.
    void lastStream(size_t* width, size_t* height, uint32_t* pixelFormat);

    int32_t activeDisplays(std::vector<VHostCGDirectDisplayID>* displays) override;
    VHostCGDirectDisplayID mainDisplay() override;
    bool isAccelerated(VHostCGDirectDisplayID display) override;
    bool displayMode(VHostCGDirectDisplayID display, VHostCGDisplayMode* mode) override;
    VHostCGDisplayStream* createStream(VHostCGDirectDisplayID display, size_t width, size_t height,
        uint32_t pixelFormat, const VHostCGDisplayStreamProperties& properties, VHostDispatchQueue* queue,
        VHostCGDisplayStreamFrameHandler handler) override;
    bool windowList(uint32_t options, std::vector<VHostCGWindowInfo>* windows) override;
    int32_t fill(VHostCGDirectDisplayID display, const VHostCGRect& rect, uint32_t bgra) override;
    const char* kind() const override { return "fake"; }

private:
    friend class VHostCGFakeStream;
    bool takeStartFailure();
    bool takeStopFailure();
    void forget(VHostCGFakeStream* stream);

    std::unique_ptr<VHostCGMemoryBackend> m_memory;
    std::mutex m_mutex;
    int32_t m_displayListResult = kVHostCGErrorSuccess;
    std::vector<VHostCGDirectDisplayID> m_displays { 1 };
    bool m_accelerated = true;
    bool m_refuseStreams = false;
    int32_t m_startFailures = 0;
    int32_t m_stopFailures = 0;
    std::vector<VHostCGWindowInfo> m_windows;
    std::vector<VHostCGFakeStream*> m_streams;
    int32_t m_streamsCreated = 0;
    size_t m_lastWidth = 0;
    size_t m_lastHeight = 0;
    uint32_t m_lastPixelFormat = 0;
};
