/*
 * Wraps the in-memory display and answers from values a test sets under one mutex. Streams made
 * here are ordinary capture streams over that display's pixels, so fill and injectDamage reach
 * them as real changes would; the subclass only adds start and stop failures and its own removal
 * from the list. Each stream owns the fake, while the fake keeps plain pointers to the streams, so
 * there is no ownership cycle and a stream must leave the list before it goes.
 */
#include "host/CoreGraphics/fake/VHostCGFake.h"

#include "host/CoreGraphics/VHostCGCaptureStreamPrivate.h"

#include <algorithm>

class VHostCGFakeStream : public VHostCGCaptureStream {
public:
    VHostCGFakeStream(std::shared_ptr<VHostCGFake> fake, std::unique_ptr<VHostCGFrameSource> source, size_t width,
        size_t height, uint32_t pixelFormat, const VHostCGDisplayStreamProperties& properties,
        VHostDispatchQueue* queue, VHostCGDisplayStreamFrameHandler handler)
        : VHostCGCaptureStream(std::move(source), width, height, pixelFormat, properties, queue, std::move(handler))
        , m_fake(std::move(fake))
    {
    }

    int32_t start() override
    {
        // A failure is used up before the base class is called, so the source stays unopened and a
        // later start can still succeed.
        if (m_fake->takeStartFailure())
            return kVHostCGErrorFailure;
        return VHostCGCaptureStream::start();
    }
    int32_t stop() override
    {
        // A failed stop leaves the stream running; a further stop can still end it.
        if (m_fake->takeStopFailure())
            return kVHostCGErrorFailure;
        return VHostCGCaptureStream::stop();
    }

private:
    // Runs before the base destructor, so injectStatus, which walks the plain pointers under the
    // fake's mutex, cannot reach a stream whose base part is being torn down.
    ~VHostCGFakeStream() override { m_fake->forget(this); }
    std::shared_ptr<VHostCGFake> m_fake;
};

namespace {
// Weak, so this global does not keep the fake alive; createStream turns it into the owning pointer
// that each stream holds.
std::weak_ptr<VHostCGFake> installed;
}

std::shared_ptr<VHostCGFake> VHostCGFake::install()
{
    std::shared_ptr<VHostCGFake> fake = std::make_shared<VHostCGFake>();
    installed = fake;
    VHostCGBackend::setForTesting(fake);
    return fake;
}

void VHostCGFake::uninstall()
{
    VHostCGBackend::setForTesting(nullptr);
}

VHostCGFake::VHostCGFake()
    : m_memory(std::make_unique<VHostCGMemoryBackend>())
{
}

VHostCGFake::~VHostCGFake() = default;

void VHostCGFake::setDisplayList(int32_t result, std::vector<VHostCGDirectDisplayID> displays)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_displayListResult = result;
    m_displays = std::move(displays);
}

void VHostCGFake::setAccelerated(bool accelerated)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_accelerated = accelerated;
}

void VHostCGFake::setRefuseStreams(bool refuse)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_refuseStreams = refuse;
}

void VHostCGFake::failStarts(int32_t count)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_startFailures = count;
}

void VHostCGFake::failStops(int32_t count)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stopFailures = count;
}

void VHostCGFake::setWindows(std::vector<VHostCGWindowInfo> windows)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_windows = std::move(windows);
}

void VHostCGFake::injectStatus(int32_t status)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // This only queues the status; the handlers run later on the streams' own threads, without
    // m_mutex.
    for (VHostCGFakeStream* stream : m_streams)
        stream->injectStatus(status);
}

void VHostCGFake::injectDamage(const VHostCGRect& rect)
{
    // Unlike fill, this changes no pixels and does no clipping.
    m_memory->display()->injectDamage(rect);
}

int32_t VHostCGFake::streamsCreated()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_streamsCreated;
}

void VHostCGFake::lastStream(size_t* width, size_t* height, uint32_t* pixelFormat)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    *width = m_lastWidth;
    *height = m_lastHeight;
    *pixelFormat = m_lastPixelFormat;
}

bool VHostCGFake::takeStartFailure()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // The first test stops the count at zero: after failStarts(2), two calls answer true and lower
    // it to 1 and then 0, and the third answers false and leaves it at 0.
    return m_startFailures > 0 && m_startFailures-- > 0;
}

bool VHostCGFake::takeStopFailure()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_stopFailures > 0 && m_stopFailures-- > 0;
}

void VHostCGFake::forget(VHostCGFakeStream* stream)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_streams.erase(std::remove(m_streams.begin(), m_streams.end(), stream), m_streams.end());
}

// The list is filled in even when the result is an error code.
int32_t VHostCGFake::activeDisplays(std::vector<VHostCGDirectDisplayID>* displays)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    *displays = m_displays;
    return m_displayListResult;
}

VHostCGDirectDisplayID VHostCGFake::mainDisplay()
{
    // Fixed, whatever list setDisplayList gave.
    return 1;
}

bool VHostCGFake::isAccelerated(VHostCGDirectDisplayID)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_accelerated;
}

bool VHostCGFake::displayMode(VHostCGDirectDisplayID display, VHostCGDisplayMode* mode)
{
    return m_memory->displayMode(display, mode);
}

VHostCGDisplayStream* VHostCGFake::createStream(VHostCGDirectDisplayID display, size_t width, size_t height,
    uint32_t pixelFormat, const VHostCGDisplayStreamProperties& properties, VHostDispatchQueue* queue,
    VHostCGDisplayStreamFrameHandler handler)
{
    std::shared_ptr<VHostCGFake> self = installed.lock();
    std::lock_guard<std::mutex> guard(m_mutex);
    // Refusals come before the bookkeeping below, so streamsCreated and lastStream speak only of
    // streams really made.
    if (m_refuseStreams || display != 1 || !self || !VHostCGCaptureStream::supportsPixelFormat(pixelFormat))
        return nullptr;
    VHostCGFakeStream* stream = new VHostCGFakeStream(self, m_memory->display()->createSource(), width, height,
        pixelFormat, properties, queue, std::move(handler));
    m_streams.push_back(stream);
    ++m_streamsCreated;
    m_lastWidth = width;
    m_lastHeight = height;
    m_lastPixelFormat = pixelFormat;
    return stream;
}

// The options are ignored: the windows come back whole and in the order they were set.
bool VHostCGFake::windowList(uint32_t, std::vector<VHostCGWindowInfo>* windows)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    *windows = m_windows;
    return true;
}

int32_t VHostCGFake::fill(VHostCGDirectDisplayID display, const VHostCGRect& rect, uint32_t bgra)
{
    return m_memory->fill(display, rect, bgra);
}
