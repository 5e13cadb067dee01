#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"

#include <cstdint>

// The objects that an event loop can watch.
class MRunLoopSource : public MObject {
    V_INTERFACE(MRunLoopSource, MObject)
};

// A source backed by a descriptor that the poller watches.
class MRunLoopSourceNative : public MRunLoopSource {
    V_INTERFACE(MRunLoopSourceNative, MRunLoopSource)
public:
    virtual int32_t nativeHandle() = 0;
};

// A source that computes its readiness itself. It performs every observer,
// with itself as the argument, whenever its readiness may have changed, and
// deletes its observers when it is destroyed.
class MRunLoopSourcePoll : public MRunLoopSource {
    V_INTERFACE(MRunLoopSourcePoll, MRunLoopSource)
public:
    // The readiness for the event as event flags; 0 when it is not ready now.
    // Never blocks.
    virtual int64_t poll(int32_t event) = 0;

    VCallback<MObject*>& observers() { return m_observers; }

protected:
    VCallback<MObject*> m_observers;
};
