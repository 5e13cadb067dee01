/*
 * Holds the double-click interval in an atomic; the initial -1 reads as 0.5, while 0 stays 0.
 */
#include "host/AppKit/VHostNSEvent.h"

#include <atomic>

namespace {
std::atomic<double> gDoubleClickInterval { -1 };
}

double VHostNSEventDoubleClickInterval()
{
    double value = gDoubleClickInterval.load();
    return value < 0 ? 0.5 : value;
}

void VHostNSEventSetDoubleClickIntervalForTesting(double seconds)
{
    gDoubleClickInterval.store(seconds);
}
