/*
 * Holds video frames in memory, either in a block of its own or over an IOSurface, behind one
 * interface for locking and plane access. Both create functions fill in the same plane count, row
 * sizes and offsets, so the accessors need not know where the memory comes from. Locks are counted
 * here by kind and, for a surface, also passed on to it; the count decides whether base addresses
 * are given out. The counters in VHostPixelBufferPrivate are shared with the test faults, which
 * use them to make calls fail.
 */
#include "host/CoreVideo/VHostPixelBuffer.h"

#include "host/CoreVideo/VHostPixelBufferPrivate.h"
#include "host/IOSurface/VHostIOSurface.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace VHostPixelBufferPrivate {
std::atomic<int32_t> creationFailures { 0 };
std::atomic<int32_t> lockFailures { 0 };
std::atomic<int32_t> unlockFailures { 0 };
// Raised in the constructor and lowered in the destructor, so a buffer whose memory could not be
// allocated is evened out as well.
std::atomic<int64_t> liveBuffers { 0 };
}

using namespace VHostPixelBufferPrivate;

namespace {
constexpr size_t kRowAlignment = 64;
// Bounds the size arithmetic below: the largest BGRA frame is 65536 * 16384 bytes, 1 GiB.
constexpr size_t kMaxDimension = 16384;

// Rounds up to a multiple of 64: 100 gives 128, and 128 stays 128.
size_t alignedRow(size_t bytes)
{
    return (bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}
}

size_t VHostPixelBuffer::bytesPerPixel(uint32_t pixelFormat)
{
    switch (pixelFormat) {
    case kVHostPixelFormat422YpCbCr8:
    case kVHostPixelFormat422YpCbCr8Yuvs:
        return 2;
    case kVHostPixelFormat32BGRA:
        return 4;
    default:
        return 0;
    }
}

bool VHostPixelBuffer::isBiPlanar(uint32_t pixelFormat)
{
    return pixelFormat == kVHostPixelFormat420VideoRange || pixelFormat == kVHostPixelFormat420FullRange;
}

VHostPixelBuffer::VHostPixelBuffer(size_t width, size_t height, uint32_t pixelFormat)
    : m_width(width)
    , m_height(height)
    , m_pixelFormat(pixelFormat)
{
    ++liveBuffers;
}

// The use count is lowered while this buffer's reference still keeps the surface alive; the
// release after it may be the last one.
VHostPixelBuffer::~VHostPixelBuffer()
{
    if (m_surface) {
        m_surface->decrementUseCount();
        m_surface->release();
    } else {
        free(m_memory);
    }
    --liveBuffers;
}

// Invalid arguments leave *out untouched; later failures leave it null.
int32_t VHostPixelBuffer::create(size_t width, size_t height, uint32_t pixelFormat, VHostPixelBuffer** out)
{
    if (!out || !width || !height || width > kMaxDimension || height > kMaxDimension)
        return kVHostCVReturnInvalidArgument;
    *out = nullptr;
    if (!bytesPerPixel(pixelFormat) && !isBiPlanar(pixelFormat))
        return kVHostCVReturnInvalidPixelFormat;
    if (takeFault(creationFailures))
        return kVHostCVReturnAllocationFailed;
    VHostPixelBuffer* buffer = new (std::nothrow) VHostPixelBuffer(width, height, pixelFormat);
    if (!buffer)
        return kVHostCVReturnAllocationFailed;
    // Chroma has half the columns and rows, rounded up, at two bytes per CbCr pair. For 101 x 51
    // both rows take 128 bytes: luma fills 128 * 51 = 6528, where chroma starts, and its 26 rows
    // bring the size to 9856.
    if (isBiPlanar(pixelFormat)) {
        buffer->m_planeCount = 2;
        buffer->m_bytesPerRow[0] = alignedRow(width);
        buffer->m_bytesPerRow[1] = alignedRow((width + 1) / 2 * 2);
        buffer->m_planeOffset[1] = buffer->m_bytesPerRow[0] * height;
        buffer->m_dataSize = buffer->m_planeOffset[1] + buffer->m_bytesPerRow[1] * ((height + 1) / 2);
    } else {
        buffer->m_bytesPerRow[0] = alignedRow(width * bytesPerPixel(pixelFormat));
        buffer->m_dataSize = buffer->m_bytesPerRow[0] * height;
    }
    // aligned_alloc wants a size that is a multiple of the alignment, which holds because each row
    // is.
    buffer->m_memory = static_cast<uint8_t*>(aligned_alloc(kRowAlignment, buffer->m_dataSize));
    if (!buffer->m_memory) {
        buffer->release();
        return kVHostCVReturnAllocationFailed;
    }
    memset(buffer->m_memory, 0, buffer->m_dataSize);
    *out = buffer;
    return kVHostCVReturnSuccess;
}

int32_t VHostPixelBuffer::createWithIOSurface(VHostIOSurface* surface, VHostPixelBuffer** out)
{
    if (!out || !surface)
        return kVHostCVReturnInvalidArgument;
    *out = nullptr;
    if (takeFault(creationFailures))
        return kVHostCVReturnAllocationFailed;
    VHostPixelBuffer* buffer
        = new (std::nothrow) VHostPixelBuffer(surface->width(), surface->height(), surface->pixelFormat());
    if (!buffer)
        return kVHostCVReturnAllocationFailed;
    // Paired with the decrement and release in the destructor, so a buffer must not reach the
    // assignment of m_surface without both.
    surface->retain();
    surface->incrementUseCount();
    buffer->m_surface = surface;
    buffer->m_bytesPerRow[0] = surface->bytesPerRow();
    buffer->m_dataSize = surface->allocationSize();
    if (surface->planeCount() == 2) {
        buffer->m_planeCount = 2;
        buffer->m_bytesPerRow[1] = surface->bytesPerRowOfPlane(1);
        buffer->m_planeOffset[1] = surface->planeOffset(1);
    }
    *out = buffer;
    return kVHostCVReturnSuccess;
}

// The surface is locked before the count goes up, so a failed lock leaves no count behind and
// needs no unlock. Only the read-only flag is passed on to the surface.
int32_t VHostPixelBuffer::lockBaseAddress(uint64_t flags)
{
    if (takeFault(lockFailures))
        return kVHostCVReturnError;
    if (m_surface) {
        uint32_t options = (flags & kVHostPixelBufferLockReadOnly) ? uint32_t(kVHostIOSurfaceLockReadOnly) : 0u;
        if (m_surface->lock(options, nullptr) != kVHostIOReturnSuccess)
            return kVHostCVReturnError;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    if (flags & kVHostPixelBufferLockReadOnly)
        ++m_readLocks;
    else
        ++m_writeLocks;
    return kVHostCVReturnSuccess;
}

int32_t VHostPixelBuffer::unlockBaseAddress(uint64_t flags)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Read-only and write locks are counted apart, so an unlock with other flags than its lock
        // finds a zero count and fails.
        int32_t& locks = (flags & kVHostPixelBufferLockReadOnly) ? m_readLocks : m_writeLocks;
        if (!locks)
            return kVHostCVReturnError;
        --locks;
    }
    if (m_surface) {
        uint32_t options = (flags & kVHostPixelBufferLockReadOnly) ? uint32_t(kVHostIOSurfaceLockReadOnly) : 0u;
        if (m_surface->unlock(options, nullptr) != kVHostIOReturnSuccess)
            return kVHostCVReturnError;
    }
    // Tested last, so an injected failure is reported after the lock has really been given up.
    if (takeFault(unlockFailures))
        return kVHostCVReturnError;
    return kVHostCVReturnSuccess;
}

int32_t VHostPixelBuffer::lockCount() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_readLocks + m_writeLocks;
}

void* VHostPixelBuffer::baseAddress() const
{
    return baseAddressOfPlane(0);
}

// Takes m_mutex through lockCount(), so it must not be called with that mutex held. A plane out of
// range or an unlocked buffer gives null.
void* VHostPixelBuffer::baseAddressOfPlane(size_t plane) const
{
    if (plane >= m_planeCount || lockCount() == 0)
        return nullptr;
    uint8_t* base = m_surface ? static_cast<uint8_t*>(m_surface->baseAddress()) : m_memory;
    return base ? base + m_planeOffset[plane] : nullptr;
}

// In samples, not bytes: the chroma plane of a 101-wide frame has 51 CbCr pairs.
size_t VHostPixelBuffer::widthOfPlane(size_t plane) const
{
    if (plane >= m_planeCount)
        return 0;
    return plane == 0 ? m_width : (m_width + 1) / 2;
}

// Rounded up like the chroma rows in create: 51 rows of luma go with 26 of chroma.
size_t VHostPixelBuffer::heightOfPlane(size_t plane) const
{
    if (plane >= m_planeCount)
        return 0;
    return plane == 0 ? m_height : (m_height + 1) / 2;
}
