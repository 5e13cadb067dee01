#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VMutableData;

// The receiving side of a transport that carries several ordered byte streams
// (stream channels) and unordered messages (message channels) over one
// connection.
class MMultichannelSource : public MObject {
    V_INTERFACE(MMultichannelSource, MObject)
public:
    // In-order stream bytes: with a channel pointer, of one channel, whose
    // number is stored there; without, of every channel together. 0 with the
    // count, -102 when nothing is there now.
    virtual VResult read(int64_t* channel, void* buffer, uint64_t length, uint64_t* count) = 0;
    // One whole message and its channel; -102 when none is complete. The data
    // may be a buffer that the next call reuses.
    virtual VResult readMessage(int64_t* channel, int64_t* value, VSmartPtr<VMutableData>* data) = 0;
};
