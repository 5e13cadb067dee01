#pragma once

#include "foundation/base/VObject.h"

// Something that can be asked to stop: threads, input streams and services.
// Cancellation is cooperative; whatever blocks on the object returns soon after.
class MCancellable : public MObject {
    V_INTERFACE(MCancellable, MObject)
public:
    virtual void cancel() = 0;
};
