/*
 * Implements a pixel buffer in ordinary memory, with one plane or with a luma and a chroma plane.
 * A surface is made by one of three factories, which return null on bad arguments or failure;
 * callers then lock it, fetch an address, and unlock it. Locks are counted, not exclusive, and
 * each write unlock advances a seed by which readers can notice changes. The use count is kept
 * apart from the locks.
 */
#include "host/IOSurface/VHostIOSurface.h"

#include "host/IOSurface/VHostIOSurfacePrivate.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace VHostIOSurfacePrivate {
// The factories and lock pass these to takeFault. The factories do so after checking their
// arguments, so a bad argument returns before the counter is touched.
std::atomic<int32_t> creationFailures { 0 };
std::atomic<int32_t> lockFailures { 0 };
// Raised in the constructor and lowered in the destructor, whichever factory made the surface.
std::atomic<int64_t> liveSurfaces { 0 };
}

using namespace VHostIOSurfacePrivate;

namespace {
// Also keeps sizes valid for aligned_alloc, which expects a multiple of the alignment.
constexpr size_t kRowAlignment = 64;
// Larger than any display the product captures (16K x 16K of 8 bytes).
constexpr size_t kMaxDimension = 16384;
}

VHostIOSurface* VHostIOSurface::create(size_t width, size_t height, size_t bytesPerElement, uint32_t pixelFormat)
{
    // These limits cap a surface at 16384 * 16 * 16384 bytes, which is 4 GiB and fits a 64-bit
    // size_t.
    if (!width || !height || !bytesPerElement || width > kMaxDimension || height > kMaxDimension
        || bytesPerElement > 16)
        return nullptr;
    if (takeFault(creationFailures))
        return nullptr;
    // Rounds up to a whole 64 bytes: 100 pixels of 4 bytes are 400, which becomes 448.
    size_t bytesPerRow = (width * bytesPerElement + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    void* memory = aligned_alloc(kRowAlignment, bytesPerRow * height);
    if (!memory)
        return nullptr;
    memset(memory, 0, bytesPerRow * height);
    return new (std::nothrow)
        VHostIOSurface(width, height, bytesPerElement, pixelFormat, bytesPerRow, static_cast<uint8_t*>(memory));
}

// Both planes share one allocation: full-size luma at one byte per pixel, then chroma at half the
// width and height with two bytes per sample.
VHostIOSurface* VHostIOSurface::createBiPlanar(size_t width, size_t height, uint32_t pixelFormat)
{
    if (!width || !height || width > kMaxDimension || height > kMaxDimension)
        return nullptr;
    if (takeFault(creationFailures))
        return nullptr;
    size_t lumaBytesPerRow = (width + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    // An odd width is rounded up to whole pairs: 101 gives 51 pairs, 102 bytes, and so a row of
    // 128.
    size_t chromaBytesPerRow = ((width + 1) / 2 * 2 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    size_t chromaOffset = lumaBytesPerRow * height;
    // For 101 x 51 the chroma starts at 128 * 51 = 6528 and has 26 rows, 9856 bytes in all.
    size_t size = chromaOffset + chromaBytesPerRow * ((height + 1) / 2);
    void* memory = aligned_alloc(kRowAlignment, size);
    if (!memory)
        return nullptr;
    memset(memory, 0, size);
    // The size is passed explicitly, because bytes per row times height would cover the luma only.
    VHostIOSurface* surface = new (std::nothrow)
        VHostIOSurface(width, height, 1, pixelFormat, lumaBytesPerRow, static_cast<uint8_t*>(memory), size);
    if (!surface)
        return nullptr;
    // The constructor fills in the first plane only.
    surface->m_planeCount = 2;
    surface->m_planeOffset[1] = chromaOffset;
    surface->m_planeBytesPerRow[1] = chromaBytesPerRow;
    return surface;
}

// Wraps the caller's memory without copying or clearing it. On success the surface owns it and
// calls release when destroyed; on null the caller still owns it. Rows need no alignment but must
// hold the full width.
VHostIOSurface* VHostIOSurface::createWithMemory(size_t width, size_t height, size_t bytesPerElement,
    uint32_t pixelFormat, size_t bytesPerRow, void* memory, void (*release)(void* memory))
{
    if (!memory || !release || !width || !height || !bytesPerElement || width > kMaxDimension
        || height > kMaxDimension || bytesPerRow < width * bytesPerElement)
        return nullptr;
    if (takeFault(creationFailures))
        return nullptr;
    VHostIOSurface* surface = new (std::nothrow)
        VHostIOSurface(width, height, bytesPerElement, pixelFormat, bytesPerRow, static_cast<uint8_t*>(memory));
    if (surface)
        surface->m_release = release;
    return surface;
}

// An allocationSize of 0 stands for a single plane of bytesPerRow * height.
VHostIOSurface::VHostIOSurface(size_t width, size_t height, size_t bytesPerElement, uint32_t pixelFormat,
    size_t bytesPerRow, uint8_t* memory, size_t allocationSize)
    : m_width(width)
    , m_height(height)
    , m_bytesPerElement(bytesPerElement)
    , m_pixelFormat(pixelFormat)
    , m_bytesPerRow(bytesPerRow)
    , m_allocationSize(allocationSize ? allocationSize : bytesPerRow * height)
    , m_memory(memory)
{
    m_planeBytesPerRow[0] = bytesPerRow;
    ++liveSurfaces;
}

VHostIOSurface::~VHostIOSurface()
{
    // Wrapped memory goes back through its own callback; the rest came from aligned_alloc and is
    // freed.
    if (m_release)
        m_release(m_memory);
    else
        free(m_memory);
    --liveSurfaces;
}

// Never waits for other holders: readers and writers may overlap, and the mutex protects only the
// counters. A failed lock counts nothing and needs no unlock.
int32_t VHostIOSurface::lock(uint32_t options, uint32_t* seed)
{
    if (takeFault(lockFailures))
        return kVHostIOReturnError;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (options & kVHostIOSurfaceLockReadOnly)
        ++m_readLocks;
    else
        ++m_writeLocks;
    if (seed)
        *seed = m_seed;
    return kVHostIOReturnSuccess;
}

// The options must name the same kind of lock as was taken. An unlock without a matching lock
// fails and leaves the seed alone.
int32_t VHostIOSurface::unlock(uint32_t options, uint32_t* seed)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (options & kVHostIOSurfaceLockReadOnly) {
        if (!m_readLocks)
            return kVHostIOReturnError;
        --m_readLocks;
    } else {
        if (!m_writeLocks)
            return kVHostIOReturnError;
        --m_writeLocks;
        // Nested write locks advance it once each, so two of them raise it by 2.
        ++m_seed;
    }
    if (seed)
        *seed = m_seed;
    return kVHostIOReturnSuccess;
}

void* VHostIOSurface::baseAddress() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // The address is given out only while some lock is held, of either kind.
    return m_readLocks + m_writeLocks > 0 ? m_memory : nullptr;
}

size_t VHostIOSurface::widthOfPlane(size_t plane) const
{
    if (plane >= m_planeCount)
        return 0;
    // Rounded up, so that an odd last column still has a chroma sample: 101 gives 51.
    return plane == 0 ? m_width : (m_width + 1) / 2;
}

size_t VHostIOSurface::heightOfPlane(size_t plane) const
{
    if (plane >= m_planeCount)
        return 0;
    return plane == 0 ? m_height : (m_height + 1) / 2;
}

void* VHostIOSurface::baseAddressOfPlane(size_t plane) const
{
    if (plane >= m_planeCount)
        return nullptr;
    // baseAddress takes the mutex itself. Holding it here too would deadlock, as std::mutex is not
    // recursive.
    uint8_t* base = static_cast<uint8_t*>(baseAddress());
    return base ? base + m_planeOffset[plane] : nullptr;
}

uint32_t VHostIOSurface::seed() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_seed;
}

int32_t VHostIOSurface::lockCount() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_readLocks + m_writeLocks;
}

void VHostIOSurface::incrementUseCount()
{
    ++m_useCount;
}

void VHostIOSurface::decrementUseCount()
{
    // Never below zero: a surplus decrement is a caller's fault, not a reason
    // to report the surface as free while a consumer holds it.
    int32_t count = m_useCount.load();
    // A failed exchange reloads count, so the loop retries with the current value and stops once
    // it reaches zero.
    while (count > 0 && !m_useCount.compare_exchange_weak(count, count - 1)) { }
}
