/*
 * Sets the shared counters that make the next pixel-buffer calls fail, and reads back how many
 * buffers exist.
 */
#include "host/CoreVideo/fake/VHostPixelBufferFaults.h"

#include "host/CoreVideo/VHostPixelBufferPrivate.h"

void VHostPixelBufferFaults::failCreations(int32_t count)
{
    VHostPixelBufferPrivate::creationFailures = count;
}

void VHostPixelBufferFaults::failLocks(int32_t count)
{
    VHostPixelBufferPrivate::lockFailures = count;
}

void VHostPixelBufferFaults::failUnlocks(int32_t count)
{
    VHostPixelBufferPrivate::unlockFailures = count;
}

int64_t VHostPixelBufferFaults::liveBuffers()
{
    return VHostPixelBufferPrivate::liveBuffers.load();
}

// Leaves liveBuffers alone: it counts existing objects, and clearing it would turn it negative as
// they are destroyed.
void VHostPixelBufferFaults::reset()
{
    VHostPixelBufferPrivate::creationFailures = 0;
    VHostPixelBufferPrivate::lockFailures = 0;
    VHostPixelBufferPrivate::unlockFailures = 0;
}
