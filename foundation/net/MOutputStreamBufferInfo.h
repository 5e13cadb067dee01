#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"

#include <cstdint>

// Output streams that hold written bytes until a transport takes them, and let
// a writer keep that backlog small: the protocol layer waits for space before
// it writes more, so a slow connection does not gather unbounded data.
class MOutputStreamBufferInfo : public MObject {
    V_INTERFACE(MOutputStreamBufferInfo, MObject)
public:
    // The bytes written and not yet taken.
    virtual int64_t bufferedBytes() = 0;
    // Waits at most timeout microseconds for the backlog to fall to limit
    // bytes or below: 0 when it has, -101 when it has not, -3 when the
    // stream is closed.
    virtual VResult waitForSpace(int64_t limit, int64_t timeout) = 0;
};
