/*
 * Keeps the state of a thread that does not depend on how the system runs it: name, dictionary,
 * flags and cancellables. Creating, running and joining are left to VThreadPosix, which
 * threadWithTarget instantiates and then gives its selector. A cancel reaches a blocked body
 * through the run loop in the dictionary or through the cancellables.
 */
#include "foundation/threads/VThread.h"

#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"
#include "foundation/threads/VThreadPosix.h"
#include "host/Foundation/VHostMainThread.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <pthread.h>

VThread::VThread(const char* name) : m_threadDictionary(VMutableDictionary::dictionary()), m_name(name) { }

VThread::~VThread()
{
    // Gives back the references that addCancellable took for entries never removed.
    for (MCancellable* cancellable : m_cancellables)
        MObject::releaseObject(cancellable);
}

VSmartPtr<VThread> VThread::threadWithTarget(const VSmartPtr<VSelectorBase>& selector, const char* name,
    bool registerWithFactory)
{
    VSmartPtr<VThread> thread = VThreadPosix::threadWithName(name, registerWithFactory);
    thread->setTarget(selector);
    return thread;
}

VSmartPtr<VThread> VThread::currentThread() { return VSmartPtr<VThread>(currentThreadPointer()); }

bool VThread::isMainThread() { return VHostMainThread::isMainThread(); }

uint64_t VThread::currentThreadId() { return uint64_t(pthread_self()); }

void VThread::sleep(double seconds)
{
    // Written as a negation so that NaN is turned away together with zero and negative values.
    if (!(seconds > 0))
        return;
    // A duration beyond any real wait would overflow time_t; a century is as
    // good as forever here.
    seconds = std::min(seconds, 3153600000.0);
    struct timespec duration;
    // For example, 2.25 seconds becomes tv_sec 2 and tv_nsec 250000000.
    double whole = std::floor(seconds);
    duration.tv_sec = time_t(whole);
    duration.tv_nsec = long((seconds - whole) * 1000000000.0);
    // When a signal interrupts the wait, nanosleep stores the time left in duration, so the next
    // round sleeps only the remainder.
    while (nanosleep(&duration, &duration) != 0 && errno == EINTR) {
    }
}

VResult VThread::setPriority(int32_t priority)
{
    (void)priority;
    return kVResultNotImplemented;
}

const char* VThread::name()
{
    VMutexLocker locker(m_mutex);
    return m_name;
}

void VThread::setSystemName(const char* name) { (void)name; }

VSmartPtr<VMutableDictionary> VThread::threadDictionary()
{
    VMutexLocker locker(m_mutex);
    return m_threadDictionary;
}

void VThread::lock() { m_mutex.lock(); }

void VThread::unlock() { m_mutex.unlock(); }

void VThread::addCancellable(MCancellable* cancellable)
{
    if (!cancellable)
        return;
    VMutexLocker locker(m_mutex);
    MObject::retainObject(cancellable);
    m_cancellables.append(cancellable);
}

// Removes the first match and the one reference that came with it. A cancellable added twice must
// be removed twice; an unknown pointer is ignored.
void VThread::removeCancellable(MCancellable* cancellable)
{
    VMutexLocker locker(m_mutex);
    for (uint64_t index = 0; index < m_cancellables.count(); ++index) {
        if (m_cancellables[index] == cancellable) {
            m_cancellables.removeObjectAtIndex(index);
            MObject::releaseObject(cancellable);
            return;
        }
    }
}

void VThread::cancel()
{
    VSmartPtr<VRunLoop> runLoop;
    VTRawArray<MCancellable*> cancellables;
    {
        VMutexLocker locker(m_mutex);
        // Set before the loop is stopped, so that a body coming out of its run loop already finds
        // isCancelled true.
        m_cancelled = true;
        if (m_threadDictionary) {
            VSmartPtr<VObject> value = m_threadDictionary->objectForKey(VSTR("--runloop--"));
            runLoop = value.cast<VRunLoop>();
        }
        cancellables = m_cancellables;
    }
    if (runLoop)
        runLoop->stop();
    for (MCancellable* cancellable : cancellables)
        cancellable->cancel();
}

bool VThread::isCancelled()
{
    VMutexLocker locker(m_mutex);
    return m_cancelled;
}

bool VThread::isFinished()
{
    VMutexLocker locker(m_mutex);
    return m_finished;
}
