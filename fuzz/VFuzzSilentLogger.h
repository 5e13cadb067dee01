#pragma once

#include "foundation/system/VLogger.h"

namespace vfuzz {

// Once, before the first input: the shared logger keeps no output at all, so
// an entry costs one load and nothing is formatted, written or kept. The
// memory lines would otherwise grow over the first hundreds of inputs that
// log, and libFuzzer checks every input whose allocations outlive it for
// leaks, which costs far more than the input.
inline void silenceLogger()
{
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    if (!logger)
        return;
    logger->setDebugOutput(nullptr);
    logger->setMemoryLogLines(0);
    logger->setOSLogLevel(0);
}

}
