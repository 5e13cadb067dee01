#pragma once

#include "host/base/VHostCounted.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// Status codes of the surface calls, the platform's IOReturn values.
enum : int32_t {
    kVHostIOReturnSuccess = 0,
    kVHostIOReturnError = int32_t(0xE00002BC),
    kVHostIOReturnNoMemory = int32_t(0xE00002BD),
    kVHostIOReturnBadArgument = int32_t(0xE00002C2),
};

// Lock options.
enum : uint32_t {
    kVHostIOSurfaceLockReadOnly = 0x1,
    kVHostIOSurfaceLockAvoidSync = 0x2,
};

// A frame buffer shared between producers and consumers (the screen
// capture's frames), in plain memory with the platform's rules: the base
// address is valid only between a lock and its unlock, locks nest and each
// unlock must name the options of a lock taken; unlocking a lock that was not
// read-only changes the seed; the use count tells the producer that a
// consumer still holds the surface (it is not reused while in use).
//
// Counted references (VHostCounted); any thread. Rows are 64-byte aligned.
class VHostIOSurface : public VHostCounted {
public:
    // A new surface of width x height elements of bytesPerElement bytes, with
    // its pixel format code; null when the memory cannot be had.
    static VHostIOSurface* create(size_t width, size_t height, size_t bytesPerElement, uint32_t pixelFormat);
    // A new bi-planar 4:2:0 surface ('420v', '420f'): a luma plane of width x
    // height bytes, then the interleaved chroma plane of (width + 1) / 2 pairs
    // over (height + 1) / 2 rows, each plane's rows 64-byte aligned.
    static VHostIOSurface* createBiPlanar(size_t width, size_t height, uint32_t pixelFormat);
    // A packed surface over memory of the caller's (bytesPerRow x height
    // bytes), which release frees when the surface goes: a producer's own
    // buffers (the capture's shared-memory segments) without a copy.
    static VHostIOSurface* createWithMemory(size_t width, size_t height, size_t bytesPerElement, uint32_t pixelFormat,
        size_t bytesPerRow, void* memory, void (*release)(void* memory));

    int32_t lock(uint32_t options, uint32_t* seed);
    int32_t unlock(uint32_t options, uint32_t* seed);
    // The base address while locked, else null.
    void* baseAddress() const;
    size_t allocationSize() const { return m_allocationSize; }
    size_t width() const { return m_width; }
    size_t height() const { return m_height; }
    size_t bytesPerRow() const { return m_bytesPerRow; }
    size_t bytesPerElement() const { return m_bytesPerElement; }
    uint32_t pixelFormat() const { return m_pixelFormat; }
    uint32_t seed() const;
    // One plane, or two for a bi-planar surface; the plane calls answer 0 or
    // null for a plane that does not exist.
    size_t planeCount() const { return m_planeCount; }
    size_t planeOffset(size_t plane) const { return plane < m_planeCount ? m_planeOffset[plane] : 0; }
    size_t bytesPerRowOfPlane(size_t plane) const { return plane < m_planeCount ? m_planeBytesPerRow[plane] : 0; }
    size_t widthOfPlane(size_t plane) const;
    size_t heightOfPlane(size_t plane) const;
    // The plane's address while locked, else null.
    void* baseAddressOfPlane(size_t plane) const;
    // Number of locks held.
    int32_t lockCount() const;

    void incrementUseCount();
    void decrementUseCount();
    int32_t useCount() const { return m_useCount.load(); }
    bool isInUse() const { return useCount() > 0; }

private:
    VHostIOSurface(size_t width, size_t height, size_t bytesPerElement, uint32_t pixelFormat, size_t bytesPerRow,
        uint8_t* memory, size_t allocationSize = 0);
    ~VHostIOSurface() override;

    const size_t m_width;
    const size_t m_height;
    const size_t m_bytesPerElement;
    const uint32_t m_pixelFormat;
    const size_t m_bytesPerRow;
    const size_t m_allocationSize;
    uint8_t* const m_memory;
    void (*m_release)(void* memory) = nullptr;
    size_t m_planeCount = 1;
    size_t m_planeOffset[2] = { 0, 0 };
    size_t m_planeBytesPerRow[2] = { 0, 0 };
    mutable std::mutex m_mutex;
    int32_t m_readLocks = 0;
    int32_t m_writeLocks = 0;
    uint32_t m_seed = 0;
    std::atomic<int32_t> m_useCount { 0 };
};
