/*
 * Stores test faults in process-wide settings that the CoreMedia code reads; reset restores both,
 * with -1 for the block since 0 is a real index.
 */
#include "host/CoreMedia/fake/VHostCoreMediaFaults.h"

#include "host/CoreMedia/VHostCoreMediaPrivate.h"

void VHostCoreMediaFaults::failFormatDescriptions(int32_t count)
{
    VHostCoreMediaPrivate::formatDescriptionFailures = count;
}

void VHostCoreMediaFaults::failDataPointerAtBlock(int32_t blockIndex)
{
    VHostCoreMediaPrivate::failingBlock = blockIndex;
}

void VHostCoreMediaFaults::reset()
{
    VHostCoreMediaPrivate::formatDescriptionFailures = 0;
    VHostCoreMediaPrivate::failingBlock = -1;
}
