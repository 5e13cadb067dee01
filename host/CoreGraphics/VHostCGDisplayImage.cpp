/*
 * Takes a still picture by running a display stream just long enough to receive one complete
 * frame. The stream's handler copies the frame out of its surface into a shared buffer while the
 * calling thread sleeps on a condition, and that buffer then becomes the image's own storage.
 */
#include "host/CoreGraphics/VHostCGDisplayImage.h"

#include "host/IOSurface/VHostIOSurface.h"
#include "host/Quartz/VHostQuartzImage.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// How long a grab may take before it counts as failed.
constexpr std::chrono::seconds kGrabTimeout { 5 };

// Shared by the waiting caller and the frame handler, with the mutex guarding the other fields.
// The handler holds its own shared_ptr, so a frame that arrives after the caller gave up still
// writes to live memory.
struct Grab {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    std::vector<uint8_t> pixels;
    size_t bytesPerRow = 0;
};

}

std::shared_ptr<VHostQuartzImage> VHostCGDisplayCreateImage(VHostCGDirectDisplayID display)
{
    VHostCGDisplayMode mode;
    if (!VHostCGDisplayCopyDisplayMode(display, &mode) || mode.pixelWidth == 0 || mode.pixelHeight == 0)
        return nullptr;
    size_t width = mode.pixelWidth;
    size_t height = mode.pixelHeight;
    auto grab = std::make_shared<Grab>();
    VHostDispatchQueue* queue = VHostDispatchQueue::create("CGDisplayCreateImage");
    VHostCGDisplayStreamProperties properties;
    properties.showCursor = false;
    properties.queueDepth = 1;
    // The stream's first frame is the whole display.
    VHostCGDisplayStream* stream = VHostCGDisplayStream::create(display, width, height, 0x42475241 /* 'BGRA' */, properties, queue,
        [grab, width, height](int32_t status, uint64_t, VHostIOSurface* surface, VHostCGDisplayStreamUpdate*) {
            if (status != kVHostCGDisplayStreamFrameStatusFrameComplete || !surface)
                return;
            std::lock_guard<std::mutex> guard(grab->mutex);
            // Once done is set the caller moves the pixels out without the lock, so a later frame
            // must leave them alone.
            if (grab->done || surface->width() != width || surface->height() != height)
                return;
            if (surface->lock(kVHostIOSurfaceLockReadOnly, nullptr) != kVHostIOReturnSuccess)
                return;
            const auto* base = static_cast<const uint8_t*>(surface->baseAddress());
            grab->bytesPerRow = width * 4;
            grab->pixels.resize(grab->bytesPerRow * height);
            // Row by row, because the surface's stride may exceed the packed one: 1366 pixels take
            // 5464 bytes here, however much padding the surface adds.
            for (size_t row = 0; row < height; ++row)
                std::memcpy(grab->pixels.data() + row * grab->bytesPerRow, base + row * surface->bytesPerRow(),
                    grab->bytesPerRow);
            surface->unlock(kVHostIOSurfaceLockReadOnly, nullptr);
            grab->done = true;
            grab->condition.notify_all();
        });
    queue->release();
    if (!stream)
        return nullptr;
    bool grabbed = false;
    if (stream->start() == kVHostCGErrorSuccess) {
        std::unique_lock<std::mutex> lock(grab->mutex);
        // The predicate also covers a frame that came before the wait began.
        grabbed = grab->condition.wait_for(lock, kGrabTimeout, [&] { return grab->done; });
    }
    stream->stop();
    stream->release();
    if (!grabbed)
        return nullptr;
    // On the heap because the image refers to these bytes until its release callback deletes the
    // vector.
    auto* pixels = new std::vector<uint8_t>(std::move(grab->pixels));
    VHostPixelLayout layout;
    // Bytes B, G, R, A read as a little-endian 32-bit word give A in the top byte, hence the
    // skipped component first.
    layout.alpha = VHostAlphaInfo::NoneSkipFirst;
    layout.byteOrder = VHostByteOrder::Little32;
    return VHostQuartzImage::createWithBytes(int64_t(width), int64_t(height), layout, int64_t(width * 4),
        pixels->data(), pixels->size(), [pixels] { delete pixels; });
}
