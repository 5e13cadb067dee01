#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VOutputStream;
class VRunLoop;

// The completion of an asynchronous write, performed once on the run loop's
// thread with the output stream and 0 when every byte was written, else the
// failure.
using VAsyncWriteCompletion = VSelectorMethod<VSmartPtr<VOutputStream>, int32_t>;

// The interface of output streams that also write without blocking, driven
// by a run loop.
class MOutputStreamAsyncWrite : public MObject {
    V_INTERFACE(MOutputStreamAsyncWrite, MObject)
public:
    // The bytes are copied before the call returns, so the caller may free
    // its buffer at once.
    virtual VResult startAsyncWrite(const VSmartPtr<VRunLoop>& runLoop, const void* bytes, uint64_t length,
        const VSmartPtr<VAsyncWriteCompletion>& completion)
        = 0;
    // Stops watching for writability and drops the completion without
    // calling it.
    virtual void cancelAsyncWrite() = 0;
};
