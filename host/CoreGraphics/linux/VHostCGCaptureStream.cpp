/*
 * Turns a frame source into a display stream, and supplies an in-memory display to stream from.
 * start opens the source and runs one thread per stream, which gathers damage, copies or converts
 * the pixels into a pooled surface and calls the handler; stop and injectStatus only leave a
 * request under the mutex and wake that thread. The in-memory display keeps its pixels and its
 * open sources under a mutex of its own, and fill writes the pixels and then tells each source
 * what changed. At the end the default back-end is chosen, X11 or memory.
 */
#include "host/CoreGraphics/VHostCGCaptureStreamPrivate.h"

#include "host/CoreVideo/VHostPixelBuffer.h"
#include "host/IOSurface/VHostIOSurface.h"
#include "host/base/VHostSettings.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
}
#include <libyuv/convert_from_argb.h>

namespace {

// The desktop's window level, below every application's.
constexpr int32_t kDesktopLayer = INT32_MIN + 20;
// One frame per 1/60 s at most.
constexpr uint64_t kFrameIntervalNanoseconds = 1000000000ull / 60;
// How often a stream whose surfaces are all in use looks again.
constexpr int kBusyRetryMilliseconds = 2;
constexpr size_t kMaxQueueDepth = 4;
}

// Callers check this before making a stream. freeSurface and convert treat every format other than
// BGRA as two-plane 4:2:0, so a format added here needs its own branch in both.
bool VHostCGCaptureStream::supportsPixelFormat(uint32_t pixelFormat)
{
    return pixelFormat == kVHostPixelFormat32BGRA || pixelFormat == kVHostPixelFormat420VideoRange
        || pixelFormat == kVHostPixelFormat420FullRange;
}

// The queue depth is forced into 1 to kMaxQueueDepth: 0 or a negative value becomes 1, 3 stays 3
// and 10 becomes 4. The thread takes the queue's label as its name, but the handler is called
// directly on that thread.
VHostCGCaptureStream::VHostCGCaptureStream(std::unique_ptr<VHostCGFrameSource> source, size_t width, size_t height,
    uint32_t pixelFormat, const VHostCGDisplayStreamProperties& properties, VHostDispatchQueue* queue,
    VHostCGDisplayStreamFrameHandler handler)
    : m_source(std::move(source))
    , m_width(width)
    , m_height(height)
    , m_pixelFormat(pixelFormat)
    , m_queueDepth(std::clamp<size_t>(size_t(std::max(properties.queueDepth, 1)), 1, kMaxQueueDepth))
    , m_threadName(queue ? queue->label() : "CGDS")
    , m_handler(std::move(handler))
{
    // Non-blocking, because run reads it after each poll, also when the poll ended by timeout or
    // by the source's descriptor and the counter is zero.
    m_wakeDescriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Lets a source without a descriptor of its own end the poll when it has damage.
    m_source->wake = [this] { signal(); };
}

VHostCGCaptureStream::~VHostCGCaptureStream()
{
    {
        // With the handler cleared here, a thread still in its loop ends without reporting the
        // stopped status.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stopRequested = true;
        m_handler = nullptr;
    }
    signal();
    if (m_thread.joinable()) {
        // NOTE: the last reference can go in the stopped handler, on the
        // stream's own thread, which then ends without touching the stream.
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
    // Only after the thread has ended or been detached, since run fills these surfaces and uses
    // the scaler.
    for (VHostIOSurface* surface : m_surfaces)
        surface->release();
    if (m_scaler)
        sws_freeContext(static_cast<SwsContext*>(m_scaler));
    if (m_wakeDescriptor >= 0)
        close(m_wakeDescriptor);
}

// Adds one to the eventfd counter, so several signals before the next read merge into one wake. It
// takes no lock and may therefore be called with the stream's or the display's mutex held.
void VHostCGCaptureStream::signal()
{
    uint64_t one = 1;
    if (m_wakeDescriptor >= 0)
        (void)!write(m_wakeDescriptor, &one, sizeof one);
}

int32_t VHostCGCaptureStream::start()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // A thread that has finished is still joinable, so a stream that ran once cannot be started
    // again. A failed open changes neither condition, and start may then be retried.
    if (m_running || m_thread.joinable())
        return kVHostCGErrorIllegalArgument;
    if (!m_source->open())
        return kVHostCGErrorFailure;
    m_running = true;
    m_stopRequested = false;
    // The new thread needs m_mutex to read the flags, so it cannot get past that point before
    // start has returned.
    m_thread = std::thread([this] { run(); });
    return kVHostCGErrorSuccess;
}

// Only asks for the end: success means the request was taken, and the stopped status follows from
// the stream's thread. A stop before start, or a second one, is refused.
int32_t VHostCGCaptureStream::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_running || m_stopRequested)
            return kVHostCGErrorIllegalArgument;
        m_stopRequested = true;
    }
    signal();
    return kVHostCGErrorSuccess;
}

// Queued statuses are delivered in order on the stream's thread. Those still queued when a stop is
// seen are dropped.
void VHostCGCaptureStream::injectStatus(int32_t status)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_injected.push_back(status);
    }
    signal();
}

// Looks for a pooled surface nobody uses, then grows the pool by one until it holds m_queueDepth
// surfaces. Null means that all are in use or that creation failed; run keeps its damage and tries
// again. The pool keeps ownership of what is returned.
VHostIOSurface* VHostCGCaptureStream::freeSurface()
{
    for (VHostIOSurface* surface : m_surfaces) {
        if (!surface->isInUse())
            return surface;
    }
    if (m_surfaces.size() >= m_queueDepth)
        return nullptr;
    VHostIOSurface* surface = nullptr;
    // A direct surface lies over the source's own memory. A source that offers none gets an
    // ordinary surface instead.
    if (direct())
        surface = m_source->createDirectSurface();
    if (!surface) {
        surface = m_pixelFormat == kVHostPixelFormat32BGRA
            ? VHostIOSurface::create(m_width, m_height, 4, m_pixelFormat)
            : VHostIOSurface::createBiPlanar(m_width, m_height, m_pixelFormat);
    }
    if (surface)
        m_surfaces.push_back(surface);
    return surface;
}

// Writes one source frame into the surface by the cheapest of three ways: a row copy, libyuv or
// swscale. The caller holds the frame locked, so pixels stays valid throughout.
bool VHostCGCaptureStream::convert(const uint8_t* pixels, size_t stride, VHostIOSurface* surface)
{
    if (surface->lock(0, nullptr) != kVHostIOReturnSuccess)
        return false;
    uint8_t* base = static_cast<uint8_t*>(surface->baseAddress());
    bool converted = true;
    bool sameSize = m_width == m_source->width() && m_height == m_source->height();
    if (m_pixelFormat == kVHostPixelFormat32BGRA && sameSize) {
        // Copied row by row, as the surface and the source may pad their rows differently: a row
        // 100 pixels wide holds 400 bytes, but either stride may be larger.
        size_t rowBytes = m_width * 4;
        for (size_t row = 0; row < m_height; ++row)
            memcpy(base + row * surface->bytesPerRow(), pixels + row * stride, rowBytes);
    } else if (m_pixelFormat == kVHostPixelFormat420VideoRange && sameSize) {
        // The encoders' common case, BT.601 video range at the display's own
        // size: libyuv's vector rows take a small fraction of what the
        // general scaler takes for the same planes. BGRA in memory is what
        // libyuv calls ARGB.
        converted = libyuv::ARGBToNV12(pixels, int(stride), base + surface->planeOffset(0),
                        int(surface->bytesPerRowOfPlane(0)), base + surface->planeOffset(1),
                        int(surface->bytesPerRowOfPlane(1)), int(m_width), int(m_height))
            == 0;
    } else {
        bool biPlanar = m_pixelFormat != kVHostPixelFormat32BGRA;
        AVPixelFormat destinationFormat = biPlanar ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA;
        // Returns the same context while the sizes and formats match, and otherwise frees the old
        // one and makes another. The result must therefore replace m_scaler even when it is null,
        // or the destructor would free a dead context.
        SwsContext* scaler = sws_getCachedContext(static_cast<SwsContext*>(m_scaler), int(m_source->width()),
            int(m_source->height()), AV_PIX_FMT_BGRA, int(m_width), int(m_height), destinationFormat, SWS_BICUBIC,
            nullptr, nullptr, nullptr);
        m_scaler = scaler;
        if (!scaler) {
            converted = false;
        } else {
            if (biPlanar) {
                // BT.601 both ways; the source is full range, '420v' video range.
                int fullRange = m_pixelFormat == kVHostPixelFormat420FullRange;
                const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
                sws_setColorspaceDetails(scaler, coefficients, 1, coefficients, fullRange, 0, 1 << 16, 1 << 16);
            }
            const uint8_t* sourcePlanes[4] = { pixels, nullptr, nullptr, nullptr };
            int sourceStrides[4] = { int(stride), 0, 0, 0 };
            uint8_t* planes[4] = { base + surface->planeOffset(0), base + surface->planeOffset(1), nullptr, nullptr };
            int strides[4] = { int(surface->bytesPerRowOfPlane(0)), int(surface->bytesPerRowOfPlane(1)), 0, 0 };
            sws_scale(scaler, sourcePlanes, sourceStrides, 0, int(m_source->height()), planes, strides);
        }
    }
    // Reached after a failed conversion too, so the surface does not stay locked.
    surface->unlock(0, nullptr);
    return converted;
}

// True when source pixels can serve unchanged. freeSurface uses it to ask for surfaces over the
// source's memory and run uses it to drop them before closing the source, so both must go by the
// same test.
bool VHostCGCaptureStream::direct() const
{
    return m_pixelFormat == kVHostPixelFormat32BGRA && m_width == m_source->width() && m_height == m_source->height();
}

// The stream's thread. Each turn waits for a signal, damage or the next frame time, takes in new
// damage, sends injected statuses and then, if a frame is due and a surface free, delivers one.
// Damage stays in pending through each early continue, so a frame that could not be made is tried
// again with its rects. A stop request or a broken source ends the loop, and either way the source
// is closed before the stopped status is sent.
void VHostCGCaptureStream::run()
{
    // Linux allows 15 characters and a terminator; a longer name would be refused whole rather
    // than cut.
    pthread_setname_np(pthread_self(), m_threadName.substr(0, 15).c_str());
    double scaleX = double(m_width) / double(m_source->width());
    double scaleY = double(m_height) / double(m_source->height());
    // The first frame shows the whole display.
    std::vector<VHostCGRect> pending { VHostCGRect { 0, 0, double(m_source->width()), double(m_source->height()) } };
    uint64_t lastFrame = 0;
    bool busy = false;
    for (;;) {
        // Without damage there is nothing to draw, so the wait has no limit and only a descriptor
        // ends it.
        int timeout = -1;
        uint64_t now = VHostMachAbsoluteTime();
        if (!pending.empty()) {
            uint64_t due = lastFrame + kFrameIntervalNanoseconds;
            // Rounded up to whole milliseconds: 16,666,666 ns left gives 17. Rounding down would
            // wake the thread early and then spin on zero timeouts until the frame is due.
            timeout = now >= due ? 0 : int((due - now + 999999) / 1000000);
            // An overdue frame has a timeout of 0, which would spin while consumers hold all the
            // surfaces; nothing here signals when they let one go.
            if (busy)
                timeout = std::max(timeout, kBusyRetryMilliseconds);
        }
        pollfd descriptors[2] = { { m_wakeDescriptor, POLLIN, 0 }, { m_source->descriptor(), POLLIN, 0 } };
        // A negative descriptor leaves the source out of the poll; it then relies on wake.
        poll(descriptors, descriptors[1].fd >= 0 ? 2 : 1, timeout);
        // Resets the counter to zero; otherwise the next poll would return at once.
        uint64_t count = 0;
        (void)!read(m_wakeDescriptor, &count, sizeof count);
        m_source->takeDamage(&pending);
        if (m_source->isBroken())
            break;

        // Statuses and handler are taken out under the lock but used without it, so the handler
        // can call stop or injectStatus, which lock the same mutex.
        std::deque<int32_t> injected;
        VHostCGDisplayStreamFrameHandler handler;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_stopRequested)
                break;
            injected.swap(m_injected);
            handler = m_handler;
        }
        for (int32_t status : injected) {
            if (handler)
                handler(status, VHostMachAbsoluteTime(), nullptr, nullptr);
        }
        now = VHostMachAbsoluteTime();
        // A signal can end the wait early. Damage that comes 5 ms after a frame is kept until
        // about 16.7 ms have passed, and all that gathers meanwhile goes out as one frame.
        if (pending.empty() || now < lastFrame + kFrameIntervalNanoseconds)
            continue;
        VHostIOSurface* surface = freeSurface();
        busy = !surface;
        if (!surface)
            continue;
        // The source may fill the surface itself; if not, its frame is locked and converted. The
        // frame is unlocked before the result is checked, so a failed conversion does not leave it
        // locked.
        if (!m_source->grabInto(surface)) {
            const uint8_t* pixels = nullptr;
            size_t stride = 0;
            if (!m_source->lockFrame(&pixels, &stride))
                continue;
            bool converted = convert(pixels, stride, surface);
            m_source->unlockFrame();
            if (!converted)
                continue;
        }
        // Damage is in source pixels and the handler gets stream pixels: at half size, a rect at x
        // 100 with width 50 becomes x 50 with width 25.
        std::vector<VHostCGRect> rects;
        rects.reserve(pending.size());
        for (const VHostCGRect& rect : pending)
            rects.push_back(VHostCGRect { rect.x * scaleX, rect.y * scaleY, rect.width * scaleX, rect.height * scaleY });
        // Cleared only now that the surface holds the pixels, so the failures above lose no
        // damage.
        pending.clear();
        lastFrame = now;
        VHostCGDisplayStreamUpdate* update = VHostCGDisplayStreamUpdate::create(std::move(rects));
        if (handler)
            handler(kVHostCGDisplayStreamFrameStatusFrameComplete, now, surface, update);
        update->release();
    }
    // Surfaces over the source's memory go with it (consumers keep theirs).
    if (direct()) {
        for (VHostIOSurface* surface : m_surfaces)
            surface->release();
        m_surfaces.clear();
    }
    // After this the source is told of no more damage, so the handler below may let the stream go.
    m_source->close();
    VHostCGDisplayStreamFrameHandler handler;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_running = false;
        handler = m_handler;
    }
    // The handler may drop the last reference to the stream: nothing of the
    // stream is touched after it.
    if (handler)
        handler(kVHostCGDisplayStreamFrameStatusStopped, VHostMachAbsoluteTime(), nullptr, nullptr);
}

// One stream's view of the shared in-memory display. The display holds plain pointers to open
// sources, so close must take this one out before it dies. m_damage is guarded by the display's
// mutex, not by one of its own.
class VHostCGMemorySource : public VHostCGFrameSource {
public:
    explicit VHostCGMemorySource(std::shared_ptr<VHostCGMemoryDisplay> display) : m_display(std::move(display)) { }
    ~VHostCGMemorySource() override { close(); }

    bool open() override
    {
        std::lock_guard<std::mutex> guard(m_display->m_mutex);
        // Registered once even if opened twice; a second entry would report each change twice.
        if (std::find(m_display->m_sources.begin(), m_display->m_sources.end(), this) == m_display->m_sources.end())
            m_display->m_sources.push_back(this);
        return true;
    }
    void close() override
    {
        // May run twice, from run and again from the destructor; the second time finds nothing to
        // remove.
        std::lock_guard<std::mutex> guard(m_display->m_mutex);
        auto& sources = m_display->m_sources;
        sources.erase(std::remove(sources.begin(), sources.end(), this), sources.end());
        m_damage.clear();
    }
    int descriptor() override { return -1; }
    void takeDamage(std::vector<VHostCGRect>* rects) override
    {
        std::lock_guard<std::mutex> guard(m_display->m_mutex);
        rects->insert(rects->end(), m_damage.begin(), m_damage.end());
        m_damage.clear();
        // Caps the list: rects beyond kMaxRects are handed to an update, and the dirty rects it
        // holds take their place.
        if (rects->size() > VHostCGDisplayStreamUpdate::kMaxRects) {
            VHostCGDisplayStreamUpdate* update = VHostCGDisplayStreamUpdate::create(*rects);
            *rects = update->dirtyRects();
            update->release();
        }
    }
    bool lockFrame(const uint8_t** pixels, size_t* stride) override
    {
        // The mutex stays held until unlockFrame, so fill cannot change pixels during a
        // conversion. Each successful lockFrame needs its unlockFrame on the same thread.
        m_display->m_mutex.lock();
        *pixels = reinterpret_cast<const uint8_t*>(m_display->m_pixels.data());
        *stride = VHostCGMemoryDisplay::kWidth * 4;
        return true;
    }
    void unlockFrame() override { m_display->m_mutex.unlock(); }
    size_t width() const override { return VHostCGMemoryDisplay::kWidth; }
    size_t height() const override { return VHostCGMemoryDisplay::kHeight; }

    // Under the display's mutex.
    void addDamage(const VHostCGRect& rect)
    {
        // The wake set by the stream only writes to its eventfd and takes no lock, so calling it
        // under the display's mutex cannot deadlock.
        m_damage.push_back(rect);
        if (wake)
            wake();
    }

private:
    std::shared_ptr<VHostCGMemoryDisplay> m_display;
    std::vector<VHostCGRect> m_damage;
};

VHostCGMemoryDisplay::VHostCGMemoryDisplay()
    : m_pixels(kWidth * kHeight, 0xFF202020u)
{
}

int32_t VHostCGMemoryDisplay::fill(const VHostCGRect& rect, uint32_t bgra)
{
    int64_t left = std::max<int64_t>(0, int64_t(std::floor(rect.x)));
    int64_t top = std::max<int64_t>(0, int64_t(std::floor(rect.y)));
    int64_t right = std::min<int64_t>(kWidth, int64_t(std::ceil(rect.x + rect.width)));
    int64_t bottom = std::min<int64_t>(kHeight, int64_t(std::ceil(rect.y + rect.height)));
    if (right <= left || bottom <= top)
        return kVHostCGErrorIllegalArgument;
    std::lock_guard<std::mutex> guard(m_mutex);
    for (int64_t row = top; row < bottom; ++row)
        std::fill(m_pixels.begin() + row * int64_t(kWidth) + left, m_pixels.begin() + row * int64_t(kWidth) + right,
            bgra);
    VHostCGRect damaged { double(left), double(top), double(right - left), double(bottom - top) };
    // Still under the mutex, so no source can close and leave the list during the walk, and no
    // stream can read pixels whose damage is not yet noted.
    for (VHostCGMemorySource* source : m_sources)
        source->addDamage(damaged);
    return kVHostCGErrorSuccess;
}

// Reports the rect as given, without clipping or changing pixels, so a stream sends a frame with
// unchanged content.
void VHostCGMemoryDisplay::injectDamage(const VHostCGRect& rect)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    for (VHostCGMemorySource* source : m_sources)
        source->addDamage(rect);
}

// The source shares ownership of the display, which must itself be held by a shared_ptr. It
// receives no damage until it is opened.
std::unique_ptr<VHostCGFrameSource> VHostCGMemoryDisplay::createSource()
{
    return std::make_unique<VHostCGMemorySource>(shared_from_this());
}

VHostCGMemoryBackend::VHostCGMemoryBackend()
    : m_display(std::make_shared<VHostCGMemoryDisplay>())
{
}

int32_t VHostCGMemoryBackend::activeDisplays(std::vector<VHostCGDirectDisplayID>* displays)
{
    displays->assign(1, 1);
    return kVHostCGErrorSuccess;
}

VHostCGDirectDisplayID VHostCGMemoryBackend::mainDisplay()
{
    return 1;
}

bool VHostCGMemoryBackend::isAccelerated(VHostCGDirectDisplayID)
{
    return true;
}

bool VHostCGMemoryBackend::displayMode(VHostCGDirectDisplayID display, VHostCGDisplayMode* mode)
{
    if (display != 1)
        return false;
    mode->pixelWidth = VHostCGMemoryDisplay::kWidth;
    mode->pixelHeight = VHostCGMemoryDisplay::kHeight;
    mode->refreshRate = 60;
    return true;
}

// The requested size may differ from the display's, in which case convert scales each frame.
// Another display or an unsupported format gives null.
VHostCGDisplayStream* VHostCGMemoryBackend::createStream(VHostCGDirectDisplayID display, size_t width,
    size_t height, uint32_t pixelFormat, const VHostCGDisplayStreamProperties& properties, VHostDispatchQueue* queue,
    VHostCGDisplayStreamFrameHandler handler)
{
    if (display != 1 || !VHostCGCaptureStream::supportsPixelFormat(pixelFormat))
        return nullptr;
    return new VHostCGCaptureStream(m_display->createSource(), width, height, pixelFormat, properties, queue,
        std::move(handler));
}

bool VHostCGMemoryBackend::windowList(uint32_t options, std::vector<VHostCGWindowInfo>* windows)
{
    // The in-memory screen shows the system's own windows, front to back:
    // the menu bar, the Dock and the desktop picture, all of the window
    // server's process (0 here, which is no application's).
    struct Row {
        const char* name;
        int32_t layer;
        VHostCGRect bounds;
    };
    static const Row kRows[] = {
        { "Menubar", 24, { 0, 0, double(VHostCGMemoryDisplay::kWidth), 24 } },
        { "Dock", 20, { 0, double(VHostCGMemoryDisplay::kHeight) - 80, double(VHostCGMemoryDisplay::kWidth), 80 } },
        { "Desktop Picture", kDesktopLayer, { 0, 0, double(VHostCGMemoryDisplay::kWidth),
                                               double(VHostCGMemoryDisplay::kHeight) } },
    };
    windows->clear();
    for (size_t index = 0; index < std::size(kRows); ++index) {
        const Row& row = kRows[index];
        if ((options & kVHostCGWindowListExcludeDesktopElements) && row.layer == kDesktopLayer)
            continue;
        VHostCGWindowInfo info;
        // Numbered by place in the table, so a window keeps its number whether or not the desktop
        // picture is left out.
        info.number = uint32_t(index + 1);
        info.layer = row.layer;
        info.bounds = row.bounds;
        info.hasName = true;
        info.name = row.name;
        windows->push_back(std::move(info));
    }
    return true;
}

int32_t VHostCGMemoryBackend::fill(VHostCGDirectDisplayID display, const VHostCGRect& rect, uint32_t bgra)
{
    if (display != 1)
        return kVHostCGErrorIllegalArgument;
    return m_display->fill(rect, bgra);
}

// An empty display setting selects the in-memory display outright. A named X display that cannot
// be opened leads to the same back-end, with a message on stderr, so the caller gets a back-end
// either way.
std::shared_ptr<VHostCGBackend> VHostCGBackend::createDefault()
{
    std::string display = VHostSettings::display();
    if (!display.empty()) {
        if (std::shared_ptr<VHostCGBackend> x11 = VHostCGCreateX11Backend(display))
            return x11;
        std::fprintf(stderr, "host/CoreGraphics: cannot open the X display \"%s\"; the in-memory display stands in\n",
            display.c_str());
    }
    return std::make_shared<VHostCGMemoryBackend>();
}
