#pragma once

#include "foundation/base/VObject.h"

#include <pthread.h>

// Initialises a POSIX mutex as recursive (mutex attributes of type recursive,
// nothing else).
void initRecursiveMutex(pthread_mutex_t* mutex);

// The recursive mutex that every foundation object holds as a member for its
// own state: an operation locks it on entry and unlocks it before returning,
// and because it is recursive an operation may call other operations of the
// same object while holding it.
class VMutexInlineRec {
public:
    VMutexInlineRec() { initRecursiveMutex(&m_mutex); }
    ~VMutexInlineRec() { pthread_mutex_destroy(&m_mutex); }
    VMutexInlineRec(const VMutexInlineRec&) = delete;
    VMutexInlineRec& operator=(const VMutexInlineRec&) = delete;

    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }
    bool tryLock() { return pthread_mutex_trylock(&m_mutex) == 0; }

    pthread_mutex_t* nativeMutex() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

// Holds a mutex locked for a scope; unlock() lets it go early, relock() takes
// it again before the scope ends.
template <class Mutex> class VTMutexLocker {
public:
    explicit VTMutexLocker(Mutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~VTMutexLocker()
    {
        if (m_locked)
            m_mutex.unlock();
    }
    VTMutexLocker(const VTMutexLocker&) = delete;
    VTMutexLocker& operator=(const VTMutexLocker&) = delete;

    void unlock()
    {
        if (m_locked) {
            m_locked = false;
            m_mutex.unlock();
        }
    }

    void relock()
    {
        if (!m_locked) {
            m_mutex.lock();
            m_locked = true;
        }
    }

private:
    Mutex& m_mutex;
    bool m_locked = true;
};

using VMutexLocker = VTMutexLocker<VMutexInlineRec>;

// The object form of the recursive mutex, for a lock that several objects
// share through holders.
class VMutex : public VObject {
    V_OBJECT(VMutex, VObject)
public:
    VMutex() = default;

    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool tryLock() { return m_mutex.tryLock(); }

    VMutexInlineRec& inlineMutex() { return m_mutex; }
    pthread_mutex_t* nativeMutex() { return m_mutex.nativeMutex(); }

private:
    VMutexInlineRec m_mutex;
};
