#pragma once

#include "foundation/base/VObject.h"

#include <cstdint>

// The interface of write-behind output streams: how much their buffer holds
// and how much of it is free.
class MDestStreamBuffer : public MObject {
    V_INTERFACE(MDestStreamBuffer, MObject)
public:
    virtual uint64_t capacity() = 0;
    virtual uint64_t freeSpace() = 0;
};
