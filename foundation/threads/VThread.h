#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTRawArray.h"
#include "foundation/threads/MCancellable.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VMutableDictionary;

// A named thread that runs one selector and can be cancelled and joined.
//
// A thread body is a member function of the owning object that loops while
// VThread::currentThread() is not cancelled and returns when it is, or when
// its work fails. Owners keep the VSmartPtr<VThread>, call start, and on
// shutdown call cancel and then join. Cancellation is cooperative: the body
// notices isCancelled, or a blocking call returns because a cancellable that
// the thread knows of was cancelled or its run loop was stopped.
//
// Threads created with registerWithFactory are known to the class registry,
// which cancels and joins them when the program terminates.
//
// Every field is guarded by the thread's own recursive mutex; cancel and join
// do their outward work after unlocking, so a cancellable may call back in.
class VThread : public VObject, public MCancellable {
    V_OBJECT(VThread, VObject, MCancellable)
public:
    // The thread-dictionary key of the run loop that cancel stops.
    static constexpr char kRunLoopKey[] = "--runloop--";

    // A new thread that will run the selector, not started. The name must
    // outlive the thread (callers pass string constants).
    static VSmartPtr<VThread> threadWithTarget(const VSmartPtr<VSelectorBase>& selector, const char* name,
        bool registerWithFactory);

    // A new thread that will call the member function (no arguments, result
    // ignored) of the object, not started.
    template <class T, class Method>
    static VSmartPtr<VThread> threadWithMember(T* object, Method method, const char* name, bool registerWithFactory)
    {
        return threadWithTarget(VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(object, method)), name,
            registerWithFactory);
    }

    // The calling thread's VThread; empty on threads that VThread did not
    // start (the main thread among them).
    static VSmartPtr<VThread> currentThread();
    static VThread* currentThreadPointer();

    static bool isMainThread();
    // The system's identifier of the calling thread.
    static uint64_t currentThreadId();
    static void sleep(double seconds);

    ~VThread() override;

    virtual VSmartPtr<VSelectorBase> target() = 0;
    // -7 (kVResultNotImplemented) unless the implementation can set priorities.
    virtual VResult setPriority(int32_t priority);
    virtual void setTarget(const VSmartPtr<VSelectorBase>& selector) = 0;
    // Does nothing when already started.
    virtual void start() = 0;
    virtual const char* name();
    // Names the calling system thread; the base does nothing.
    virtual void setSystemName(const char* name);
    virtual VSmartPtr<VMutableDictionary> threadDictionary();
    virtual void lock();
    virtual void unlock();
    virtual void join() = 0;
    // Holds one reference to the cancellable until it is removed or the
    // thread is destroyed.
    virtual void addCancellable(MCancellable* cancellable);
    virtual void removeCancellable(MCancellable* cancellable);
    // Sets the cancelled flag, stops the thread's run loop and cancels its
    // cancellables, in the order they were added.
    void cancel() override;

    bool isCancelled();
    bool isFinished();

protected:
    explicit VThread(const char* name);

    VMutexInlineRec m_mutex;
    VSmartPtr<VMutableDictionary> m_threadDictionary;
    bool m_cancelled = false;
    bool m_finished = false;
    const char* m_name;
    VTRawArray<MCancellable*> m_cancellables;
};
