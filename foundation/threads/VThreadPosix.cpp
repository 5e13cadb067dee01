/*
 * Runs a VThread on a POSIX thread. start takes a reference for the body and creates the system
 * thread, whose entry function calls run; run performs the target, marks the thread finished,
 * detaches it if nobody has joined it, and drops that reference. The flag m_joinedOrDetached,
 * guarded by m_mutex, settles whether join or detach disposes of the system thread, because POSIX
 * allows only one of them, once.
 */
#include "foundation/threads/VThreadPosix.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "host/Foundation/NSObject.h"
#include "host/Foundation/VHostMainThread.h"

#include <cstring>
#include <sched.h>

namespace {

// Maps each system thread that VThreadPosix started to its VThread, without a
// reference.
pthread_key_t currentThreadKey()
{
    static pthread_key_t key = []() {
        pthread_key_t created;
        // The key has no destructor, which fits a slot that holds no reference: nothing is
        // released when a system thread exits.
        pthread_key_create(&created, nullptr);
        return created;
    }();
    return key;
}

// Created before main, so that the first thread starts with the key made.
[[maybe_unused]] const pthread_key_t gCurrentThreadKey = currentThreadKey();

}

VThread* VThread::currentThreadPointer()
{
    // The slot is null on a thread where run has not set it, and the result is then null. The cast
    // must name the type that run stored, VThread*, because a void pointer does not adjust between
    // base classes.
    return static_cast<VThread*>(pthread_getspecific(currentThreadKey()));
}

VThreadPosix::VThreadPosix(const char* name, bool registerWithFactory)
    : VThread(name)
    , m_registerWithFactory(registerWithFactory)
{
}

VSmartPtr<VThread> VThreadPosix::threadWithName(const char* name, bool registerWithFactory)
{
    return VSmartPtr<VThread>(new VThreadPosix(name, registerWithFactory));
}

// After a successful start the body holds a reference until run has called detach, so a
// destruction by the last release finds m_joinedOrDetached set and has nothing to wait for.
// Otherwise the thread is detached if it is the caller, as it cannot join itself, and joined if it
// is not.
VThreadPosix::~VThreadPosix()
{
    bool waitForBody = false;
    {
        VMutexLocker locker(m_mutex);
        if (m_started && !m_joinedOrDetached) {
            if (pthread_equal(m_thread, pthread_self())) {
                m_joinedOrDetached = true;
                pthread_detach(m_thread);
            } else {
                waitForBody = true;
            }
        }
    }
    // Joined only after the lock is gone, because the body needs m_mutex to finish.
    if (waitForBody)
        join();
}

VSmartPtr<VSelectorBase> VThreadPosix::target()
{
    VMutexLocker locker(m_mutex);
    return m_target;
}

void VThreadPosix::setTarget(const VSmartPtr<VSelectorBase>& selector)
{
    VMutexLocker locker(m_mutex);
    m_target = selector;
}

bool VThreadPosix::isStarted()
{
    VMutexLocker locker(m_mutex);
    return m_started;
}

void VThreadPosix::start()
{
    // Held until the end of start: run begins by taking the same mutex, so the body cannot go on
    // before m_thread and m_started are set.
    VMutexLocker locker(m_mutex);
    if (m_started)
        return;
    if (m_registerWithFactory) {
        // Paired with the releaseTarget in run, or with the one below when creation fails.
        if (m_target)
            m_target->retainTarget();
        VClassFactory::registerThread(this);
    }
    // The reference that the body holds is taken here rather than on the new
    // thread, so that an owner dropping its holder right after start cannot
    // destroy the object before the body has hold of it.
    retain();
    int error = pthread_create(&m_thread, nullptr, &VThreadPosix::entry, this);
    if (error != 0) {
        release();
        logMessage("ThreadPosix", this, 3, "failed to create thread with reason %s", strerror(error));
        // The body never runs, so nothing would ever take the thread off the
        // registry's list or give its target back: do both here, so that
        // termination does not wait for it.
        if (m_registerWithFactory) {
            if (m_target)
                m_target->releaseTarget();
            VClassFactory::unregisterThread(this);
        }
        return;
    }
    // Set only on success, so start may be called again after a failure.
    m_started = true;
    if (m_priority != 1)
        (void)applyPriority(m_priority);
}

void* VThreadPosix::entry(void* argument)
{
    static_cast<VThreadPosix*>(argument)->run();
    return nullptr;
}

void VThreadPosix::run()
{
    VSmartPtr<VSelectorBase> target;
    bool registered;
    const char* threadName;
    {
        VMutexLocker locker(m_mutex);
        registered = m_registerWithFactory;
        // A reference of its own keeps the selector alive through perform, even if setTarget
        // replaces m_target meanwhile. A selector set after this point is never run.
        target = m_target;
        threadName = m_name;
    }
    // Must come before perform, so that the body can find itself through currentThread and check
    // isCancelled.
    pthread_setspecific(currentThreadKey(), static_cast<VThread*>(this));
    setSystemName(threadName);
    if (target) {
        // The pool's scope ends right after perform, before the target is released.
        NSAutoreleasePool pool;
        target->perform();
    }
    if (registered) {
        if (target)
            target->releaseTarget();
        {
            VMutexLocker locker(m_mutex);
            m_finished = true;
        }
        detach();
        // Comes after the finished flag and the detach, so the registry drops the thread only once
        // its work is over.
        VClassFactory::unregisterThread(this);
    } else {
        {
            VMutexLocker locker(m_mutex);
            m_finished = true;
        }
        detach();
    }
    // Dropped while the slot is still set, so code run by the selector's destruction can still
    // call currentThread.
    target = nullptr;
    pthread_setspecific(currentThreadKey(), nullptr);
    // This may destroy the object, so no member may be touched after it.
    release();
}

void VThreadPosix::detach()
{
    VMutexLocker locker(m_mutex);
    if (!m_joinedOrDetached) {
        m_joinedOrDetached = true;
        pthread_detach(m_thread);
    }
}

void VThreadPosix::join()
{
    bool started;
    bool joinedOrDetached;
    pthread_t thread;
    {
        VMutexLocker locker(m_mutex);
        started = m_started;
        joinedOrDetached = m_joinedOrDetached;
        // Claims the system thread under the lock. A later join, or the detach at the end of run,
        // sees the claim and leaves the thread alone; such a second join returns without waiting.
        m_joinedOrDetached = true;
        thread = m_thread;
    }
    if (!started || joinedOrDetached) {
        logMessage("ThreadPosix", this, 3, "skipping join %d created %d joined", started ? 1 : 0,
            joinedOrDetached ? 1 : 0);
        return;
    }
    // Waits without the mutex, which run has to take to set m_finished; holding it here would
    // deadlock.
    int error = pthread_join(thread, nullptr);
    if (error != 0)
        logMessage("ThreadPosix", this, 3, "join %x error %d", unsigned(uint64_t(thread)), error);
}

void VThreadPosix::setSystemName(const char* name) { hostSetCurrentThreadName(name); }

VResult VThreadPosix::setPriority(int32_t priority)
{
    VMutexLocker locker(m_mutex);
    if (m_started)
        return applyPriority(priority);
    // There is no system thread to change yet, so the value is kept for start to apply. The 0
    // returned means only that it was stored; a failure in start shows up only in the log.
    m_priority = priority;
    return 0;
}

VResult VThreadPosix::applyPriority(int32_t priority)
{
    struct sched_param parameters = {};
    parameters.sched_priority = priority == 0 ? sched_get_priority_max(SCHED_RR) : 0;
    int error = pthread_setschedparam(m_thread, SCHED_RR, &parameters);
    if (error != 0) {
        logMessage("ThreadPosix", this, 3, "VThread::setPriority %d error %d", priority, error);
        return kVResultFail;
    }
    return 0;
}
