#pragma once

#include "foundation/base/VObject.h"

#include <cstdint>

// Output streams of a multiplexed transport that share one connection by
// priority: a transport serves streams of a high priority first.
class MStreamPriority : public MObject {
    V_INTERFACE(MStreamPriority, MObject)
public:
    virtual void setPriority(int32_t priority) = 0;
    virtual int32_t priority() = 0;
};
