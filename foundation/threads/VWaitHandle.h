#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/MRunLoopSource.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

// A one-bit event that an event loop can watch: its descriptor is readable
// exactly while the handle is signalled. Any thread may signal, reset or wait.
class VWaitHandle : public VObject, public MRunLoopSourceNative {
    V_OBJECT(VWaitHandle, VObject, MRunLoopSourceNative)
public:
    // A new, opened handle; empty when it cannot be opened.
    static VSmartPtr<VWaitHandle> create();

    virtual void reset() = 0;
    // 0 when signalled within the time (a negative time waits without limit),
    // -2 (kVResultTimeout) when not, -1 on any other outcome.
    virtual VResult wait(double seconds) = 0;
    // Signalling a signalled handle changes nothing.
    virtual void signal() = 0;
    virtual VResult open() = 0;
    virtual int32_t readDescriptor() = 0;

    int32_t nativeHandle() override { return readDescriptor(); }
};

// The wait handle of a pipe: signalled means one byte waits in the pipe.
class VWaitHandlePosix : public VWaitHandle {
    V_OBJECT(VWaitHandlePosix, VWaitHandle)
public:
    VWaitHandlePosix() = default;
    ~VWaitHandlePosix() override;

    void reset() override;
    VResult wait(double seconds) override;
    void signal() override;
    VResult open() override;
    int32_t readDescriptor() override;

private:
    VMutexInlineRec m_mutex;
    bool m_signalled = false;
    int32_t m_readDescriptor = -1;
    int32_t m_writeDescriptor = -1;
};
