#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VOutputStream;

// The sending side of a transport that carries several ordered byte streams
// (stream channels) and unordered messages (message channels) over one
// connection.
class MMultichannelDest : public MObject {
    V_INTERFACE(MMultichannelDest, MObject)
public:
    // The output stream of the channel, made on first use; empty when the
    // transport cannot carry it.
    virtual VSmartPtr<VOutputStream> streamForChannel(uint64_t channel) = 0;
    // Queues one message; a message that cannot be delivered is dropped.
    virtual VResult writeMessage(int32_t channel, const void* bytes, uint64_t length, double time) = 0;
};
