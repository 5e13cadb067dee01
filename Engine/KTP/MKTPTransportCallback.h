#pragma once

#include "foundation/base/VObject.h"

#include <cstdint>

// What channel modules and proxies implement to receive the bytes of their
// channel from the receive side. The bytes point into the transport's buffer
// and are valid only during the call; a handler copies what it keeps. Called
// on the receive side's thread without its lock.
class MKTPTransportCallback : public MObject {
    V_INTERFACE(MKTPTransportCallback, MObject)
public:
    virtual void onData(int64_t channel, const uint8_t* bytes, uint64_t length) = 0;
};
