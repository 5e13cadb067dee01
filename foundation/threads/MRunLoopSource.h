#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/threads/VMutex.h"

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
//
// A source may perform its observers on a thread of its own while loops add
// and remove theirs, so the list has a lock of its own, held while the
// observers run: once removeObserverTarget returns, the target is not called
// again. An observer must therefore not take a lock under which observers
// are added or removed.
class MRunLoopSourcePoll : public MRunLoopSource {
    V_INTERFACE(MRunLoopSourcePoll, MRunLoopSource)
public:
    // The readiness for the event as event flags; 0 when it is not ready now.
    // Never blocks.
    virtual int64_t poll(int32_t event) = 0;

    template <class Target, class Method> void addObserver(Target* target, Method method)
    {
        VMutexLocker locker(m_observersMutex);
        m_observers.addMemberListener(target, method);
    }

    template <class Target> void removeObserverTarget(const Target* target)
    {
        VMutexLocker locker(m_observersMutex);
        m_observers.removeTarget(target);
    }

    uint64_t observerCount()
    {
        VMutexLocker locker(m_observersMutex);
        return m_observers.count();
    }

protected:
    void performObservers(MObject* source)
    {
        VMutexLocker locker(m_observersMutex);
        m_observers.invoke(source);
    }

private:
    VMutexInlineRec m_observersMutex;
    VCallback<MObject*> m_observers;
};
