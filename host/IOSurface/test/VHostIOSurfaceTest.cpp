/*
 * Checks the lock, seed and use-count rules of a surface, and how it answers injected faults and
 * bad sizes. The fault and live counters are process-wide, so the first test compares against a
 * live count taken at its start, and the second clears the faults at its end.
 */
#include "host/IOSurface/VHostIOSurface.h"

#include "host/IOSurface/fake/VHostIOSurfaceFaults.h"

#include <gtest/gtest.h>

namespace {

TEST(VHostIOSurfaceTest, BaseAddressOnlyWhileLockedAndSeedChangesAfterWriting)
{
    int64_t live = VHostIOSurfaceFaults::liveSurfaces();
    VHostIOSurface* surface = VHostIOSurface::create(33, 4, 4, 0x42475241);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(VHostIOSurfaceFaults::liveSurfaces(), live + 1);
    // 33 elements of 4 bytes make 132 bytes, which the 64-byte row alignment rounds up to 192.
    EXPECT_EQ(surface->bytesPerRow(), 192u);
    EXPECT_EQ(surface->allocationSize(), 192u * 4);
    EXPECT_EQ(surface->baseAddress(), nullptr);

    uint32_t seed = 99;
    ASSERT_EQ(surface->lock(kVHostIOSurfaceLockReadOnly, &seed), kVHostIOReturnSuccess);
    EXPECT_EQ(seed, 0u);
    ASSERT_NE(surface->baseAddress(), nullptr);
    // Unlocks name the options of a lock taken.
    EXPECT_EQ(surface->unlock(0, &seed), kVHostIOReturnError);
    ASSERT_EQ(surface->unlock(kVHostIOSurfaceLockReadOnly, &seed), kVHostIOReturnSuccess);
    EXPECT_EQ(seed, 0u);
    EXPECT_EQ(surface->baseAddress(), nullptr);
    EXPECT_EQ(surface->unlock(kVHostIOSurfaceLockReadOnly, nullptr), kVHostIOReturnError);

    // A write lock with a read lock nested in it: giving back the read lock leaves the address
    // valid, as one lock is still held, and the write unlock then moves the seed from 0 to 1.
    ASSERT_EQ(surface->lock(0, nullptr), kVHostIOReturnSuccess);
    ASSERT_EQ(surface->lock(kVHostIOSurfaceLockReadOnly, nullptr), kVHostIOReturnSuccess);
    EXPECT_EQ(surface->lockCount(), 2);
    ASSERT_EQ(surface->unlock(kVHostIOSurfaceLockReadOnly, nullptr), kVHostIOReturnSuccess);
    EXPECT_NE(surface->baseAddress(), nullptr);
    ASSERT_EQ(surface->unlock(0, &seed), kVHostIOReturnSuccess);
    EXPECT_EQ(seed, 1u);
    EXPECT_EQ(surface->seed(), 1u);

    surface->release();
    EXPECT_EQ(VHostIOSurfaceFaults::liveSurfaces(), live);
}

TEST(VHostIOSurfaceTest, UseCountAndInjectedFaults)
{
    VHostIOSurface* surface = VHostIOSurface::create(8, 8, 2, 0x32767579);
    ASSERT_NE(surface, nullptr);
    EXPECT_FALSE(surface->isInUse());
    surface->incrementUseCount();
    surface->incrementUseCount();
    EXPECT_EQ(surface->useCount(), 2);
    surface->decrementUseCount();
    surface->decrementUseCount();
    // One decrement more than there were increments: the count stays at 0 and does not go
    // negative.
    surface->decrementUseCount();
    EXPECT_EQ(surface->useCount(), 0);

    VHostIOSurfaceFaults::failLocks(1);
    EXPECT_EQ(surface->lock(kVHostIOSurfaceLockReadOnly, nullptr), kVHostIOReturnError);
    // The failed lock used up the one fault and counted no lock, so the next attempt succeeds and
    // needs just one unlock.
    EXPECT_EQ(surface->lockCount(), 0);
    EXPECT_EQ(surface->lock(kVHostIOSurfaceLockReadOnly, nullptr), kVHostIOReturnSuccess);
    EXPECT_EQ(surface->unlock(kVHostIOSurfaceLockReadOnly, nullptr), kVHostIOReturnSuccess);
    surface->release();

    VHostIOSurfaceFaults::failCreations(1);
    EXPECT_EQ(VHostIOSurface::create(8, 8, 2, 0), nullptr);
    VHostIOSurface* again = VHostIOSurface::create(8, 8, 2, 0);
    EXPECT_NE(again, nullptr);
    again->release();
    // The single creation fault is already spent, so these nulls come from the sizes: a width of
    // zero, and one of 1048576 elements.
    EXPECT_EQ(VHostIOSurface::create(0, 8, 2, 0), nullptr);
    EXPECT_EQ(VHostIOSurface::create(1 << 20, 8, 2, 0), nullptr);
    VHostIOSurfaceFaults::reset();
}

}
