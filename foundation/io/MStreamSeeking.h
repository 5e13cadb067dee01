#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"

#include <cstdint>

// The interface of streams whose position can be moved: the memory input
// stream, the file input stream and the streaming buffers.
class MStreamSeeking : public MObject {
    V_INTERFACE(MStreamSeeking, MObject)
public:
    virtual VResult seekToOffset(int64_t offset) = 0;
    // The current offset, or -1 when it cannot be told.
    virtual int64_t offset() = 0;
    // Moves to the end and answers the resulting offset, or -1.
    virtual int64_t seekToEnd() = 0;
};
