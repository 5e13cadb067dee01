#pragma once

#include "foundation/system/VLogger.h"

#include <cstdlib>

namespace vfuzz {

// Takes every output off the shared logger, so that what a rejected input
// logs is dropped at the first check of its level instead of being described,
// formatted and kept in the memory of recent lines, which would cost a busy
// target more than the input itself. KT_FUZZ_VERBOSE keeps the outputs, for
// a look at one input.
inline void silenceLogger()
{
    if (getenv("KT_FUZZ_VERBOSE"))
        return;
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    if (!logger)
        return;
    logger->setDebugOutput(nullptr);
    logger->setStdErrOutput(nullptr);
    logger->setStdOutOutput(nullptr);
    logger->setMemoryLogLines(0);
    logger->setOSLogLevel(0);
}

}
