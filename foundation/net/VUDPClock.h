#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

// The time source of the reliable-UDP transport: seconds as a double, whose
// zero is arbitrary, so only differences mean anything. Every timer of the
// transport (connection requests, acknowledgement delays, retransmission,
// keep-alive) reads it, so a test can replace it and drive timeouts of a
// minute or more without waiting for them. The default follows the monotonic
// clock, which does not jump when the wall clock is set.
//
// now may be called from any thread; implementations keep their own state
// safe for that.
class VUDPClock : public VObject {
    V_OBJECT(VUDPClock, VObject)
public:
    VUDPClock() = default;
    ~VUDPClock() override = default;

    // A clock that follows the monotonic clock.
    static VSmartPtr<VUDPClock> systemClock();

    virtual double now();
};
