#pragma once

#include "host/base/VHostCounted.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

class VHostIOSurface;

// Results of the pixel-buffer calls, the platform's CVReturn values.
enum : int32_t {
    kVHostCVReturnSuccess = 0,
    kVHostCVReturnError = -6660,
    kVHostCVReturnInvalidArgument = -6661,
    kVHostCVReturnAllocationFailed = -6662,
    kVHostCVReturnInvalidPixelFormat = -6680,
};

// Lock flags.
enum : uint64_t { kVHostPixelBufferLockReadOnly = 0x1 };

// Pixel formats (four-character codes, first character in the high byte).
enum : uint32_t {
    kVHostPixelFormat422YpCbCr8 = 0x32767579, // '2vuy': U, Y0, V, Y1
    kVHostPixelFormat422YpCbCr8Yuvs = 0x79757673, // 'yuvs': Y0, U, Y1, V
    kVHostPixelFormat32BGRA = 0x42475241, // 'BGRA'
    kVHostPixelFormat420VideoRange = 0x34323076, // '420v': Y plane, interleaved CbCr plane
    kVHostPixelFormat420FullRange = 0x34323066, // '420f'
};

// A frame in memory: its own (rows 64-byte aligned) or an IOSurface's, which
// it retains and whose use count it raises while it lives. The platform's
// lock rules hold: the base addresses are valid only between
// lockBaseAddress and the matching unlockBaseAddress (same flags); an unlock
// without a lock fails. Bi-planar formats have two planes (luma, then
// interleaved chroma at half height); the others one.
//
// Counted references (VHostCounted); any thread.
class VHostPixelBuffer : public VHostCounted {
public:
    // A new buffer; *out holds one reference for the caller.
    static int32_t create(size_t width, size_t height, uint32_t pixelFormat, VHostPixelBuffer** out);
    // A buffer over the surface's memory and geometry.
    static int32_t createWithIOSurface(VHostIOSurface* surface, VHostPixelBuffer** out);

    int32_t lockBaseAddress(uint64_t flags);
    int32_t unlockBaseAddress(uint64_t flags);
    int32_t lockCount() const;

    // Null while unlocked.
    void* baseAddress() const;
    size_t width() const { return m_width; }
    size_t height() const { return m_height; }
    size_t bytesPerRow() const { return m_bytesPerRow[0]; }
    uint32_t pixelFormatType() const { return m_pixelFormat; }
    size_t dataSize() const { return m_dataSize; }
    bool isPlanar() const { return m_planeCount > 1; }
    size_t planeCount() const { return m_planeCount; }
    void* baseAddressOfPlane(size_t plane) const;
    size_t bytesPerRowOfPlane(size_t plane) const { return plane < m_planeCount ? m_bytesPerRow[plane] : 0; }
    size_t widthOfPlane(size_t plane) const;
    size_t heightOfPlane(size_t plane) const;
    // The surface beneath, or null (not retained for the caller).
    VHostIOSurface* ioSurface() const { return m_surface; }

private:
    VHostPixelBuffer(size_t width, size_t height, uint32_t pixelFormat);
    ~VHostPixelBuffer() override;

    // Bytes per pixel of a packed format, 0 for planar or unknown ones.
    static size_t bytesPerPixel(uint32_t pixelFormat);
    static bool isBiPlanar(uint32_t pixelFormat);

    const size_t m_width;
    const size_t m_height;
    const uint32_t m_pixelFormat;
    size_t m_planeCount = 1;
    size_t m_bytesPerRow[2] = { 0, 0 };
    size_t m_planeOffset[2] = { 0, 0 };
    size_t m_dataSize = 0;
    uint8_t* m_memory = nullptr;
    VHostIOSurface* m_surface = nullptr;
    mutable std::mutex m_mutex;
    int32_t m_readLocks = 0;
    int32_t m_writeLocks = 0;
};
