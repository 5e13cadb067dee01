#pragma once

#include "host/CoreGraphics/VHostCoreGraphics.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// Where a capture stream's pixels come from: the X11 screen or the in-memory
// display. Opened, read and closed on the stream's thread only; wake may be
// called from any thread by a source that has no descriptor of its own.
class VHostCGFrameSource {
public:
    virtual ~VHostCGFrameSource() = default;
    virtual bool open() = 0;
    virtual void close() = 0;
    // A descriptor that becomes readable when damage arrives, or -1.
    virtual int descriptor() = 0;
    // Moves the changes reported since the last call onto rects (source pixels).
    virtual void takeDamage(std::vector<VHostCGRect>* rects) = 0;
    // The whole display as BGRA rows, valid until unlockFrame.
    virtual bool lockFrame(const uint8_t** pixels, size_t* stride) = 0;
    virtual void unlockFrame() = 0;
    virtual size_t width() const = 0;
    virtual size_t height() const = 0;
    // A BGRA surface of the display's size that grabInto fills without a
    // copy, or null when the source has none; valid while the source is open.
    virtual VHostIOSurface* createDirectSurface() { return nullptr; }
    virtual bool grabInto(VHostIOSurface*) { return false; }
    // The source's connection is gone (its server ended): the stream stops.
    virtual bool isBroken() { return false; }
    // Set by the stream; a source calls it when damage arrives without a descriptor.
    std::function<void()> wake;
};

// A display stream over a frame source: one thread named after the queue,
// four surfaces at most, at most one frame per 1/60 s.
class VHostCGCaptureStream : public VHostCGDisplayStream {
public:
    VHostCGCaptureStream(std::unique_ptr<VHostCGFrameSource> source, size_t width, size_t height,
        uint32_t pixelFormat, const VHostCGDisplayStreamProperties& properties, VHostDispatchQueue* queue,
        VHostCGDisplayStreamFrameHandler handler);

    int32_t start() override;
    int32_t stop() override;
    // Has the stream's thread call the handler with a status and no frame
    // (the fake's idle, blank and unknown statuses).
    void injectStatus(int32_t status);
    static bool supportsPixelFormat(uint32_t pixelFormat);

protected:
    ~VHostCGCaptureStream() override;

private:
    void run();
    void signal();
    VHostIOSurface* freeSurface();
    // Frames grabbed straight into the source's own surfaces.
    bool direct() const;
    bool convert(const uint8_t* pixels, size_t stride, VHostIOSurface* surface);

    std::unique_ptr<VHostCGFrameSource> m_source;
    const size_t m_width;
    const size_t m_height;
    const uint32_t m_pixelFormat;
    const size_t m_queueDepth;
    std::string m_threadName;
    VHostCGDisplayStreamFrameHandler m_handler;
    std::mutex m_mutex;
    std::thread m_thread;
    bool m_running = false;
    bool m_stopRequested = false;
    std::deque<int32_t> m_injected;
    int m_wakeDescriptor = -1;
    std::vector<VHostIOSurface*> m_surfaces;
    void* m_scaler = nullptr;
};

// The in-memory display: one 1920 x 1080 BGRA frame that fill draws on and
// whose changes reach every open source. Any thread.
class VHostCGMemoryDisplay : public std::enable_shared_from_this<VHostCGMemoryDisplay> {
public:
    static constexpr size_t kWidth = 1920;
    static constexpr size_t kHeight = 1080;
    VHostCGMemoryDisplay();
    int32_t fill(const VHostCGRect& rect, uint32_t bgra);
    // Reports a change as given, unclipped, to every open source.
    void injectDamage(const VHostCGRect& rect);
    std::unique_ptr<VHostCGFrameSource> createSource();

private:
    friend class VHostCGMemorySource;
    std::mutex m_mutex;
    std::vector<uint32_t> m_pixels;
    std::vector<class VHostCGMemorySource*> m_sources;
};

// The back-end of the in-memory display (display 1, accelerated, no windows).
class VHostCGMemoryBackend : public VHostCGBackend {
public:
    VHostCGMemoryBackend();
    int32_t activeDisplays(std::vector<VHostCGDirectDisplayID>* displays) override;
    VHostCGDirectDisplayID mainDisplay() override;
    bool isAccelerated(VHostCGDirectDisplayID display) override;
    bool displayMode(VHostCGDirectDisplayID display, VHostCGDisplayMode* mode) override;
    VHostCGDisplayStream* createStream(VHostCGDirectDisplayID display, size_t width, size_t height,
        uint32_t pixelFormat, const VHostCGDisplayStreamProperties& properties, VHostDispatchQueue* queue,
        VHostCGDisplayStreamFrameHandler handler) override;
    bool windowList(uint32_t options, std::vector<VHostCGWindowInfo>* windows) override;
    int32_t fill(VHostCGDirectDisplayID display, const VHostCGRect& rect, uint32_t bgra) override;
    const char* kind() const override { return "memory"; }

    const std::shared_ptr<VHostCGMemoryDisplay>& display() const { return m_display; }

private:
    std::shared_ptr<VHostCGMemoryDisplay> m_display;
};

// The X11 back-end on the DISPLAY's screen, null when it cannot be opened.
std::shared_ptr<VHostCGBackend> VHostCGCreateX11Backend(const std::string& displayName);
