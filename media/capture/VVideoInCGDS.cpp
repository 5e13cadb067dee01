/*
 * Captures a display through a CoreGraphics display stream and hands out the newest frame on
 * request. The output type is set first, setup() builds the stream from it, and setState() starts
 * and stops it. The stream calls handleFrame(), which holds on to one surface and the merged dirty
 * areas and then announces it; a listener fetches it with currentSample(), which turns it into a
 * media sample and lets go of it. One mutex guards this state, and a second one with a condition
 * lets a stop wait for an announcement in progress.
 */
#include "media/capture/VVideoInCGDS.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VTime.h"
#include "host/CoreGraphics/VHostCoreGraphics.h"
#include "host/CoreVideo/VHostPixelBuffer.h"
#include "host/IOSurface/VHostIOSurface.h"
#include "host/base/VHostSettings.h"
#include "media/apple/VMediaSampleBufferApple.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"
#include "media/core/VSampleInfoRects.h"
#include "media/core/VSampleWindowList.h"

#include <cmath>

namespace {
constexpr const char* kModule = "VVideoInCGDS";
constexpr uint32_t kMaxDisplays = 256;
constexpr int32_t kResultScreenRecordingDenied = -10133;
// Windows on higher layers are left out of the attached window list; layer 9 itself and anything
// below it are kept.
constexpr int32_t kHighestListedLayer = 9;
}

VVideoInCGDS::VVideoInCGDS()
{
    logMessage(kModule, this, 3, "created %p", static_cast<void*>(this));
}

VVideoInCGDS::~VVideoInCGDS()
{
    VHostCGDisplayStream* stream = nullptr;
    VHostDispatchQueue* queue = nullptr;
    {
        VMutexLocker locker(m_mutex);
        // No frame is announced from here on.
        m_state = 0;
        dropStreamLocked(&stream, &queue);
    }
    // NOTE: the stream is released outside the mutex: its release waits for
    // its thread, which may be waiting for the mutex in the frame handler.
    // Only then is the held frame dropped, since a frame may still arrive.
    if (stream)
        stream->release();
    if (queue)
        queue->release();
    {
        VMutexLocker locker(m_mutex);
        dropHeldFrameLocked();
    }
    logMessage(kModule, this, 3, "~VVideoInCGDS %p", static_cast<void*>(this));
}

// Undoes the retain and the use count that handleFrame() took, and forgets the dirty areas too.
// The caller holds the mutex; with nothing held it does nothing.
void VVideoInCGDS::dropHeldFrameLocked()
{
    if (m_surface) {
        m_surface->decrementUseCount();
        m_surface->release();
        m_surface = nullptr;
    }
    if (m_pendingUpdate) {
        m_pendingUpdate->release();
        m_pendingUpdate = nullptr;
    }
}

// Moves both references to the caller, who has to release them after letting go of the mutex.
// Either may come back null.
void VVideoInCGDS::dropStreamLocked(VHostCGDisplayStream** stream, VHostDispatchQueue** queue)
{
    *stream = m_stream;
    *queue = m_queue;
    m_stream = nullptr;
    m_queue = nullptr;
}

VSmartPtr<VArray> VVideoInCGDS::outputTypes()
{
    VSmartPtr<VMutableArray> types = VMutableArray::array();
    types->addObject(VMediaType::videoType(kVMediaType420v));
    types->addObject(VMediaType::videoType(kVMediaType420f));
    types->addObject(VMediaType::videoType(kVMediaTypeRGBA));
    return types;
}

// Only stores the type. It has to be set before setup(), which picks the stream's pixel format
// from it; changing it later does not alter a stream already made.
VResult VVideoInCGDS::setOutputType(VMediaType* type)
{
    if (!type || type->majorType() != kVMediaTypeVideo
        || (type->subtype() != kVMediaType420v && type->subtype() != kVMediaType420f
            && type->subtype() != kVMediaTypeRGBA))
        return kVResultFail;
    VMutexLocker locker(m_mutex);
    m_outputType = type;
    return kVResultOK;
}

VSmartPtr<VMediaType> VVideoInCGDS::outputType()
{
    VMutexLocker locker(m_mutex);
    return m_outputType;
}

VSmartPtr<VString> VVideoInCGDS::name()
{
    return VString::stringWithUTF8String("DS");
}

VResult VVideoInCGDS::reserved()
{
    return kVResultOK;
}

int32_t VVideoInCGDS::state()
{
    // A constant, not m_state, so it does not tell whether the stream is running.
    return 0;
}

void VVideoInCGDS::setScreenSize(int64_t, int64_t)
{
}

// Replaces any earlier stream. The source rectangle is ignored; only the destination counts. The
// old stream is gone before the new one is attempted, so after a failure there is none and
// setState(1) fails too.
VResult VVideoInCGDS::setup(uint32_t display, uint32_t options, double, double, double, double,
    double destinationX, double destinationY, int64_t destinationWidth, int64_t destinationHeight)
{
    VHostCGDisplayStream* oldStream = nullptr;
    VHostDispatchQueue* oldQueue = nullptr;
    VMutexLocker locker(m_mutex);
    dropStreamLocked(&oldStream, &oldQueue);
    if (oldStream || oldQueue) {
        // Released outside the mutex, which the old stream's last frame may wait for.
        m_mutex.unlock();
        if (oldStream)
            oldStream->release();
        if (oldQueue)
            oldQueue->release();
        // Locked again so that the locker, which still counts the mutex as its own, can unlock it
        // on return.
        m_mutex.lock();
    }
    // Done after the old stream's release, because until then a last frame could still have been
    // stored.
    dropHeldFrameLocked();
    if (!m_outputType)
        return kVResultFail;

    VHostCGDirectDisplayID displays[kMaxDisplays];
    uint32_t count = 0;
    if (VHostCGGetActiveDisplayList(kMaxDisplays, displays, &count) != kVHostCGErrorSuccess) {
        logMessage(kModule, this, 3, "failed to get CGGetActiveDisplayList");
    } else if (count == 0) {
        logMessage(kModule, this, 3, "CGGetActiveDisplayList returned zero displays");
    } else {
        bool found = false;
        // An unknown display falls back to the main one. If the list itself cannot be read or is
        // empty, the requested number is used as it stands.
        for (uint32_t index = 0; index < count; ++index)
            found = found || displays[index] == display;
        if (!found) {
            logMessage(kModule, this, 3, "requested display %d is NOT FOUND in the display list using main display instead",
                int32_t(display));
            display = VHostCGMainDisplayID();
        }
    }

    bool accelerated = VHostCGDisplayUsesOpenGLAcceleration(display);
    logMessage(kModule, this, 3, "display %d is accelerated %d", int32_t(display), int32_t(accelerated));
    int32_t subtype = m_outputType->subtype();
    double originX = destinationX;
    double originY = destinationY;
    int64_t width = destinationWidth;
    int64_t height = destinationHeight;
    // Without acceleration the stream gives only RGBA and does not scale, so the requested
    // rectangle is replaced by the whole display at its pixel size. If the display mode cannot be
    // read, the requested size stays.
    if (!accelerated) {
        if (subtype != kVMediaTypeRGBA) {
            logMessage(kModule, this, 3, "requested pixel format %d is not supported by unaccelerated CGDS, failing",
                subtype);
            return kVResultFail;
        }
        VHostCGDisplayMode mode;
        if (VHostCGDisplayCopyDisplayMode(display, &mode)) {
            width = int64_t(mode.pixelWidth);
            height = int64_t(mode.pixelHeight);
            originX = 0;
            originY = 0;
            logMessage(kModule, this, 3, "unaccelerated display does not support scaling, using original size %d:%d",
                int32_t(width), int32_t(height));
        }
    }

    VHostCGDisplayStreamProperties properties;
    properties.showCursor = false;
    properties.hasDestinationRect = true;
    properties.destinationRect = VHostCGRect { originX, originY, double(width), double(height) };
    properties.queueDepth = 4;

    m_collectRects = (options & kOptionCollectRects) != 0;
    m_collectWindows = (options & kOptionCollectWindows) != 0;
    m_attachLatency = (options & kOptionAttachLatency) != 0;
    m_queue = VHostDispatchQueue::create("CGDS");

    uint32_t pixelFormat;
    switch (subtype) {
    case kVMediaTypeRGBA:
        // The RGBA media type is served with blue first in memory, so the pixel bytes are in BGRA
        // order.
        pixelFormat = kVHostPixelFormat32BGRA;
        break;
    case kVMediaType420f:
        pixelFormat = kVHostPixelFormat420FullRange;
        break;
    case kVMediaType420v:
        pixelFormat = kVHostPixelFormat420VideoRange;
        break;
    default:
        return kVResultFail;
    }

    // The sizes are signed; a negative one would turn into a huge number when cast to size_t, so
    // no stream is made for it.
    if (width > 0 && height > 0) {
        m_stream = VHostCGDisplayStream::create(display, size_t(width), size_t(height), pixelFormat, properties,
            m_queue, [this](int32_t status, uint64_t displayTime, VHostIOSurface* frame,
                         VHostCGDisplayStreamUpdate* update) { handleFrame(status, displayTime, frame, update); });
    }
    if (m_stream) {
        logMessage(kModule, this, 3, "display stream creation OK");
        return kVResultOK;
    }
    logMessage(kModule, this, 3, "display stream creation failed");
    int major = 0, minor = 0, patch = 0;
    VHostSettings::macOSVersionNumbers(major, minor, patch);
    // True from 10.15 on: 10.14 gives the plain failure, while 10.15 and 11.0 give the code that
    // tells the caller to look at the screen recording permission.
    if (major > 10 || (major == 10 && minor >= 15)) {
        logMessage(kModule, this, 3, "We're on Catalina, so probably those are missing permissions");
        return kResultScreenRecordingDenied;
    }
    return kVResultFail;
}

// Accepts two changes, from stopped to started and from started to stopped. Anything else, such as
// starting twice, returns a failure and changes nothing.
VResult VVideoInCGDS::setState(int32_t state)
{
    {
        VMutexLocker locker(m_mutex);
        if (state == 1 && m_state == 0) {
            logMessage(kModule, this, 3, "starting");
            // m_state becomes 1 only after the stream has started, so a failed start can be tried
            // again.
            if (!m_stream || m_stream->start() != kVHostCGErrorSuccess) {
                logMessage(kModule, this, 3, "failed start");
                return kVResultFail;
            }
            m_state = 1;
            return kVResultOK;
        }
        if (!(state == 0 && m_state == 1 && !m_stopping))
            return kVResultFail;
        logMessage(kModule, this, 3, "stopping %p", static_cast<void*>(this));
        m_state = 0;
        m_stopping = true;
        // The mutex is held across the stop and the retain after it. A stopped report that arrives
        // at once waits in handleFrame() until then, so its release() cannot come before the
        // retain it balances.
        if (!m_stream || m_stream->stop() != kVHostCGErrorSuccess) {
            logMessage(kModule, this, 3, "failed stop");
            // The mutex must be free during the wait, because the listener being waited for may
            // need it, for example inside currentSample().
            locker.unlock();
            waitForDelivery();
            return kVResultFail;
        }
        // Released when the stream reports that it stopped.
        retain();
        logMessage(kModule, this, 3, "stopped");
    }
    // After this no listener is still running on another thread, so the caller can take apart what
    // the listener uses.
    waitForDelivery();
    return kVResultOK;
}

// Returns at once when no announcement is in progress. Call it without holding m_mutex, which a
// running listener may be waiting for.
void VVideoInCGDS::waitForDelivery()
{
    // A listener that stops the input from its own announcement cannot wait
    // for itself.
    std::unique_lock<std::mutex> guard(m_deliveryMutex);
    m_deliveryDone.wait(guard,
        [this] { return !m_delivering || m_deliveryThread == std::this_thread::get_id(); });
}

// Runs for each report of the stream. Idle and blank reports leave the held frame as it is, a
// stopped report ends the stop begun in setState(), and the rest store the frame and announce it.
void VVideoInCGDS::handleFrame(int32_t status, uint64_t displayTime, VHostIOSurface* frame,
    VHostCGDisplayStreamUpdate* update)
{
    m_mutex.lock();
    switch (status) {
    case kVHostCGDisplayStreamFrameStatusFrameIdle:
        logMessage(kModule, this, 3, "CGDS kCGDisplayStreamFrameStatusFrameIdle");
        m_mutex.unlock();
        return;
    case kVHostCGDisplayStreamFrameStatusFrameBlank:
        logMessage(kModule, this, 3, "CGDS kCGDisplayStreamFrameStatusFrameBlank");
        m_mutex.unlock();
        return;
    case kVHostCGDisplayStreamFrameStatusStopped:
        logMessage(kModule, this, 3, "CGDS kCGDisplayStreamFrameStatusStopped %p", static_cast<void*>(this));
        m_stopping = false;
        m_mutex.unlock();
        // Comes after the unlock because it may drop the last reference, and the destructor takes
        // the mutex and then destroys it.
        release();
        return;
    case kVHostCGDisplayStreamFrameStatusFrameComplete:
        break;
    default:
        // Unlike the idle and blank cases this goes on, so a report with an unknown status is
        // handled like a complete frame.
        logMessage(kModule, this, 3, "Unknown CGDS frame status");
        break;
    }
    if (m_logFps) {
        ++m_fpsCount;
        double now = monotonicMicroseconds().seconds();
        // The rate is taken over the time really passed, not over a nominal second: 61 frames in
        // 1.02 s log about 59.8.
        if (now - m_fpsSince > 1.0) {
            logMessage(kModule, this, 3, "fps %f", double(m_fpsCount) / (now - m_fpsSince));
            m_fpsCount = 0;
            m_fpsSince = now;
        }
    }
    // A frame nobody fetched is replaced by the newer one, so at most one surface is kept back
    // from the system. Its dirty areas stay and are merged below.
    if (m_surface) {
        m_surface->decrementUseCount();
        m_surface->release();
        m_surface = nullptr;
    }
    if (frame) {
        m_displayTime = displayTime;
        m_arrivalTime = monotonicMicroseconds().m_timeMCS;
        // The retain keeps the surface object alive, and the use count marks its pixels as in use,
        // so that the system does not draw the next frame into them.
        frame->retain();
        frame->incrementUseCount();
        m_surface = frame;
    }
    if (m_collectRects && update) {
        if (m_pendingUpdate) {
            // The dirty areas add up since the last fetch. If frame 1 changed the left half and
            // was never fetched, the sample made from frame 2 still lists the left half. The
            // merged update takes the place of the old one, which is released.
            VHostCGDisplayStreamUpdate* merged = VHostCGDisplayStreamUpdate::createMergedUpdate(m_pendingUpdate, update);
            m_pendingUpdate->release();
            m_pendingUpdate = merged;
        } else {
            update->retain();
            m_pendingUpdate = update;
        }
    }
    if (m_state == 1 && !m_stopping) {
        VSmartPtr<VVideoInCGDS> protectedThis(this);
        {
            // The flag is set while m_mutex is still held. A stop therefore either comes first and
            // prevents the announcement, or comes later and finds the flag to wait on.
            std::lock_guard<std::mutex> guard(m_deliveryMutex);
            m_delivering = true;
            m_deliveryThread = std::this_thread::get_id();
        }
        m_mutex.unlock();
        // Called without the mutex, since a listener will want to call currentSample() or
        // setState(), which both take it.
        frameAvailable.invoke(this);
        {
            std::lock_guard<std::mutex> guard(m_deliveryMutex);
            m_delivering = false;
        }
        m_deliveryDone.notify_all();
        m_mutex.lock();
    }
    m_mutex.unlock();
}

// Gives out the held frame once. With no frame or no output type the result is still kVResultOK
// and isNew is still true, so the caller has to check the sample itself for null.
VResult VVideoInCGDS::currentSample(VSmartPtr<VMediaSample>& sample, bool* isNew)
{
    VMutexLocker locker(m_mutex);
    if (isNew)
        *isNew = true;
    sample = nullptr;
    if (!m_surface || !m_outputType)
        return kVResultOK;

    // The display time is in Mach ticks; it becomes nanoseconds and then seconds, so 2500000000 ns
    // gives 2.5.
    double time = double(VHostMachAbsoluteToNanoseconds(m_displayTime)) / 1e9;
    VSmartPtr<VMutableMediaType> type = m_outputType->mutableMediaType();
    type->setInt64ForProperty(kVMediaTypeWidth, int64_t(m_surface->width()));
    type->setInt64ForProperty(kVMediaTypeHeight, int64_t(m_surface->height()));

    VSmartPtr<VMutableDictionary> attachments;
    auto attach = [&](VObject* object, const char* key) {
        // The dictionary is made on first use, so a sample without extras carries null rather than
        // an empty dictionary.
        if (!attachments)
            attachments = VMutableDictionary::dictionary();
        attachments->setObjectForKey(object, VString::stringWithUTF8String(key));
    };

    // The windows are listed when the sample is fetched, not when the frame arrived, so they may
    // be slightly newer than the picture. If the query fails, an empty list is attached.
    if (m_collectWindows) {
        std::vector<VHostCGWindowInfo> windows;
        VSmartPtr<VMutableArray> list = VMutableArray::array();
        if (VHostCGWindowListCopyWindowInfo(
                kVHostCGWindowListOptionOnScreenOnly | kVHostCGWindowListExcludeDesktopElements, &windows)) {
            for (const VHostCGWindowInfo& window : windows) {
                if (window.layer > kHighestListedLayer)
                    continue;
                // A window without a name gets a null title, which keeps it apart from one whose
                // name is empty.
                VSmartPtr<VString> title = window.hasName ? VString::stringWithUTF8String(window.name.c_str()) : nullptr;
                list->addObject(newObject<VSampleWindowInfo>(window.number, window.storeType, window.layer,
                    window.bounds.x, window.bounds.y, window.bounds.width, window.bounds.height, window.ownerPID,
                    window.memoryUsage, title.get()));
            }
        }
        attach(newObject<VSampleWindowList>(list.get()).get(), "windowList");
    }
    if (m_attachLatency)
        attach(VNumber::numberWithLongLong(monotonicMicroseconds().m_timeMCS - m_arrivalTime).get(), "latency");

    VSmartPtr<VMediaSampleBuffer> payload;
    switch (m_outputType->subtype()) {
    case kVMediaType420v:
    case kVMediaType420f:
        // Plane 0 holds luma and plane 1 the interleaved chroma. Offsets and pitches are read from
        // the surface because its rows may be padded beyond the picture width.
        type->setInt64ForProperty(kVMediaTypeYOffset, int64_t(m_surface->planeOffset(0)));
        type->setInt64ForProperty(kVMediaTypeYPitch, int64_t(m_surface->bytesPerRowOfPlane(0)));
        type->setInt64ForProperty(kVMediaTypeUVOffset, int64_t(m_surface->planeOffset(1)));
        type->setInt64ForProperty(kVMediaTypeUVPitch, int64_t(m_surface->bytesPerRowOfPlane(1)));
        payload = newObject<VMediaSampleBufferIOSurface>(m_surface);
        break;
    case kVMediaTypeRGBA:
        // Rectangles are attached to RGBA samples only; the 4:2:0 cases above pass over the
        // option.
        if (m_collectRects) {
            VSmartPtr<VSampleInfoRects> rects = newObject<VSampleInfoRects>();
            int64_t surfaceWidth = int64_t(m_surface->width());
            int64_t surfaceHeight = int64_t(m_surface->height());
            if (m_pendingUpdate) {
                for (const VHostCGRect& dirty : m_pendingUpdate->dirtyRects()) {
                    // Rounded outwards so that partly changed pixels are covered: x 10.4 with
                    // width 5.2 becomes 10 to 16.
                    int64_t x = int64_t(std::floor(dirty.x));
                    int64_t y = int64_t(std::floor(dirty.y));
                    int64_t right = int64_t(std::ceil(dirty.x + dirty.width));
                    int64_t bottom = int64_t(std::ceil(dirty.y + dirty.height));
                    // Clipping the origin shortens the rectangle, since the size is taken from the
                    // right and bottom edges afterwards: from -3 to 7 becomes x 0 and width 7, not
                    // 10.
                    x = std::max<int64_t>(x, 0);
                    y = std::max<int64_t>(y, 0);
                    int64_t width = std::min(right - x, surfaceWidth - x);
                    int64_t height = std::min(bottom - y, surfaceHeight - y);
                    // A rectangle wholly off the surface leaves nothing to send.
                    if (width <= 0 || height <= 0)
                        continue;
                    rects->rects().append(VIntRect { x, y, width, height });
                }
            }
            // Attached even when empty, so a receiver can tell that no changes were reported from
            // rectangles not being collected.
            attach(rects.get(), "rects");
        }
        type->setInt64ForProperty(kVMediaTypePitch, int64_t(m_surface->bytesPerRow()));
        payload = newObject<VMediaSampleBufferIOSurface>(m_surface);
        break;
    default:
        logMessage(kModule, this, 3, "Unknown format!");
        break;
    }
    sample = VMediaSample::sampleWithType(type.get(), payload.get(), kVMediaSampleFlagHasTime, attachments.get(), time);
    // The frame is used up: until another arrives the next call yields no sample, and the dirty
    // areas start again from nothing. This comes last because the type and payload above still
    // read the surface.
    dropHeldFrameLocked();
    return kVResultOK;
}

V_REGISTER_IMPLEMENTATION(VVideoInCGDS, VVideoIn, 1)
