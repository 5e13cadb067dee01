#pragma once

#include "foundation/base/VObject.h"

#include <cstdint>

// The measured figures of a transport. rtt and rate stay 0 until the first
// round-trip sample.
struct VNetworkRate {
    // The smoothed round-trip time in microseconds.
    int64_t rtt = 0;
    // The estimated sending rate in bytes per second.
    uint64_t rate = 0;
    // Bytes waiting in the transport's output streams.
    int64_t buffered = 0;
    // When the figures were taken, on the monotonic clock in microseconds.
    int64_t time = 0;
};

// Transports that report their rate, so that encoders can fit their output
// to what the connection carries.
class MNetworkRateInfo : public MObject {
    V_INTERFACE(MNetworkRateInfo, MObject)
public:
    virtual VNetworkRate rateInfo() = 0;
};
