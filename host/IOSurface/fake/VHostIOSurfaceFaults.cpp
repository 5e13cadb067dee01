/*
 * Sets and reads the process-wide atomics of VHostIOSurfacePrivate: each fail call overwrites the
 * count still pending instead of adding to it, and reset leaves the live-surface count alone.
 */
#include "host/IOSurface/fake/VHostIOSurfaceFaults.h"

#include "host/IOSurface/VHostIOSurfacePrivate.h"

void VHostIOSurfaceFaults::failCreations(int32_t count)
{
    VHostIOSurfacePrivate::creationFailures = count;
}

void VHostIOSurfaceFaults::failLocks(int32_t count)
{
    VHostIOSurfacePrivate::lockFailures = count;
}

int64_t VHostIOSurfaceFaults::liveSurfaces()
{
    return VHostIOSurfacePrivate::liveSurfaces.load();
}

void VHostIOSurfaceFaults::reset()
{
    VHostIOSurfacePrivate::creationFailures = 0;
    VHostIOSurfacePrivate::lockFailures = 0;
}
