/*
 * Exercises pixel buffers in three settings: with memory of their own, over an IOSurface, and with
 * failures injected on purpose. Checks of a base address stand between a lock and its matching
 * unlock, because the address is null outside a lock. The live count and the injected failures are
 * static state shared by the tests, so a test measures against a baseline or resets them at its
 * end.
 */
#include "host/CoreVideo/VHostPixelBuffer.h"

#include "host/CoreVideo/fake/VHostPixelBufferFaults.h"
#include "host/IOSurface/VHostIOSurface.h"

#include <gtest/gtest.h>

namespace {

TEST(VHostPixelBufferTest, OwnMemoryPlanesAndLockRules)
{
    // A baseline rather than zero, so buffers that are alive elsewhere in the process do not upset
    // the later comparisons.
    int64_t live = VHostPixelBufferFaults::liveBuffers();
    VHostPixelBuffer* buffer = nullptr;
    ASSERT_EQ(VHostPixelBuffer::create(100, 20, kVHostPixelFormat422YpCbCr8, &buffer), kVHostCVReturnSuccess);
    EXPECT_EQ(VHostPixelBufferFaults::liveBuffers(), live + 1);
    // 100 pixels at 2 bytes each fill only 200 bytes of the 256, so rows carry padding and must be
    // stepped by bytesPerRow.
    EXPECT_EQ(buffer->bytesPerRow(), 256u);
    EXPECT_EQ(buffer->dataSize(), 256u * 20);
    EXPECT_FALSE(buffer->isPlanar());
    EXPECT_EQ(buffer->baseAddress(), nullptr);
    // An unlock with no lock before it is an error.
    EXPECT_EQ(buffer->unlockBaseAddress(kVHostPixelBufferLockReadOnly), kVHostCVReturnError);
    ASSERT_EQ(buffer->lockBaseAddress(kVHostPixelBufferLockReadOnly), kVHostCVReturnSuccess);
    EXPECT_NE(buffer->baseAddress(), nullptr);
    // The flags must match those of the lock. The refused call leaves the lock in place, which the
    // matching unlock below then ends.
    EXPECT_EQ(buffer->unlockBaseAddress(0), kVHostCVReturnError);
    ASSERT_EQ(buffer->unlockBaseAddress(kVHostPixelBufferLockReadOnly), kVHostCVReturnSuccess);
    EXPECT_EQ(buffer->baseAddress(), nullptr);
    buffer->release();
    EXPECT_EQ(VHostPixelBufferFaults::liveBuffers(), live);

    ASSERT_EQ(VHostPixelBuffer::create(6, 5, kVHostPixelFormat420VideoRange, &buffer), kVHostCVReturnSuccess);
    EXPECT_EQ(buffer->planeCount(), 2u);
    // Chroma is halved both ways and rounded up: a height of 5 gives 3 rows, a width of 6 gives 3
    // samples.
    EXPECT_EQ(buffer->heightOfPlane(1), 3u);
    EXPECT_EQ(buffer->widthOfPlane(1), 3u);
    ASSERT_EQ(buffer->lockBaseAddress(0), kVHostCVReturnSuccess);
    uint8_t* luma = static_cast<uint8_t*>(buffer->baseAddressOfPlane(0));
    uint8_t* chroma = static_cast<uint8_t*>(buffer->baseAddressOfPlane(1));
    EXPECT_EQ(size_t(chroma - luma), buffer->bytesPerRowOfPlane(0) * 5);
    EXPECT_EQ(buffer->baseAddressOfPlane(2), nullptr);
    ASSERT_EQ(buffer->unlockBaseAddress(0), kVHostCVReturnSuccess);
    buffer->release();

    // The pointer still holds the buffer released above, so the null check shows that a failed
    // create overwrites it.
    EXPECT_EQ(VHostPixelBuffer::create(6, 5, 0x31323334, &buffer), kVHostCVReturnInvalidPixelFormat);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(VHostPixelBuffer::create(0, 5, kVHostPixelFormat32BGRA, &buffer), kVHostCVReturnInvalidArgument);
}

TEST(VHostPixelBufferTest, OverASurfaceItHoldsTheSurfaceInUse)
{
    VHostIOSurface* surface = VHostIOSurface::create(16, 2, 2, kVHostPixelFormat422YpCbCr8);
    ASSERT_NE(surface, nullptr);
    VHostPixelBuffer* buffer = nullptr;
    ASSERT_EQ(VHostPixelBuffer::createWithIOSurface(surface, &buffer), kVHostCVReturnSuccess);
    // One reference is the test's own and the other the buffer's; the single use is the buffer's
    // alone.
    EXPECT_EQ(surface->retainCount(), 2);
    EXPECT_EQ(surface->useCount(), 1);
    EXPECT_EQ(buffer->ioSurface(), surface);
    EXPECT_EQ(buffer->width(), 16u);
    EXPECT_EQ(buffer->pixelFormatType(), kVHostPixelFormat422YpCbCr8);
    ASSERT_EQ(buffer->lockBaseAddress(kVHostPixelBufferLockReadOnly), kVHostCVReturnSuccess);
    // Locking the buffer passes through to the surface, whose memory it then hands out.
    EXPECT_EQ(surface->lockCount(), 1);
    EXPECT_EQ(buffer->baseAddress(), surface->baseAddress());
    ASSERT_EQ(buffer->unlockBaseAddress(kVHostPixelBufferLockReadOnly), kVHostCVReturnSuccess);
    EXPECT_EQ(surface->lockCount(), 0);
    buffer->release();
    EXPECT_EQ(surface->retainCount(), 1);
    EXPECT_EQ(surface->useCount(), 0);
    surface->release();
}

TEST(VHostPixelBufferTest, InjectedFaults)
{
    VHostPixelBuffer* buffer = nullptr;
    // The argument is how many of the next calls fail: the first create fails and the second goes
    // through.
    VHostPixelBufferFaults::failCreations(1);
    EXPECT_EQ(VHostPixelBuffer::create(4, 4, kVHostPixelFormat32BGRA, &buffer), kVHostCVReturnAllocationFailed);
    ASSERT_EQ(VHostPixelBuffer::create(4, 4, kVHostPixelFormat32BGRA, &buffer), kVHostCVReturnSuccess);
    VHostPixelBufferFaults::failLocks(1);
    EXPECT_EQ(buffer->lockBaseAddress(0), kVHostCVReturnError);
    // A failed lock counts for nothing, so no unlock is owed for it.
    EXPECT_EQ(buffer->lockCount(), 0);
    ASSERT_EQ(buffer->lockBaseAddress(0), kVHostCVReturnSuccess);
    VHostPixelBufferFaults::failUnlocks(1);
    EXPECT_EQ(buffer->unlockBaseAddress(0), kVHostCVReturnError);
    // Even a failed unlock has dropped the lock, so a caller must not repeat it.
    EXPECT_EQ(buffer->lockCount(), 0);
    buffer->release();
    VHostPixelBufferFaults::reset();
}

}
