/*
 * Hands out a shared text measurer: the test's if one is set, else a default made on first use.
 */
#include "host/AppKit/VHostTextMeasurer.h"

#include <mutex>

namespace {
std::mutex gMutex;
std::shared_ptr<VHostTextMeasurer> gTesting;
std::shared_ptr<VHostTextMeasurer> gDefault;
}

std::shared_ptr<VHostTextMeasurer> VHostTextMeasurer::current()
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (gTesting)
        return gTesting;
    // Made under the lock, so racing first calls share one.
    if (!gDefault)
        gDefault = makePango();
    return gDefault;
}

void VHostTextMeasurer::setForTesting(std::shared_ptr<VHostTextMeasurer> measurer)
{
    std::lock_guard<std::mutex> lock(gMutex);
    // Null brings the default back.
    gTesting = std::move(measurer);
}
