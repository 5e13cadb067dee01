#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"

// The interface of output streams that hold written bytes back (in a buffer,
// or in the system's cache of a file) and can be told to pass them on now.
class MOutputStreamFlush : public MObject {
    V_INTERFACE(MOutputStreamFlush, MObject)
public:
    virtual VResult flush() = 0;
};
