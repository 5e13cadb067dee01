#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"

#include <cstdint>

// One piece of memory of a gathered write.
struct VByteRun {
    const void* bytes;
    uint64_t length;
};

// The interface of output streams that can write several pieces of memory as
// one run of bytes in one call (a socket's gathering send), so that a framed
// packet need not be copied together first.
class MOutputStreamGather : public MObject {
    V_INTERFACE(MOutputStreamGather, MObject)
public:
    static constexpr int32_t kMaxRuns = 8;

    // Writes every byte of the runs (at most kMaxRuns), in order, exactly as
    // write would write them from one buffer, blocking as write does.
    virtual VResult writeRuns(const VByteRun* runs, int32_t count) = 0;
};
