#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/threads/VMutex.h"

#include <pthread.h>

// A condition variable with default attributes, held beside the mutex of an
// object that waits for a change of its state. Waits always happen with that
// mutex held; the wait lets it go while it sleeps. There is no single-waiter
// wake-up: broadcast wakes every waiter.
class VConditionInline {
public:
    VConditionInline() { pthread_cond_init(&m_condition, nullptr); }
    ~VConditionInline() { pthread_cond_destroy(&m_condition); }
    VConditionInline(const VConditionInline&) = delete;
    VConditionInline& operator=(const VConditionInline&) = delete;

    // A negative time waits without limit and answers 0. Otherwise 0 on a
    // wake-up (also a spurious one), -2 (kVResultTimeout) when the time
    // passed, -1 on any other error.
    VResult waitWithTimeout(pthread_mutex_t* lockedMutex, double seconds);
    VResult wait(VMutexInlineRec& lockedMutex, double seconds)
    {
        return waitWithTimeout(lockedMutex.nativeMutex(), seconds);
    }
    void broadcast() { pthread_cond_broadcast(&m_condition); }

    pthread_cond_t* nativeCondition() { return &m_condition; }

private:
    pthread_cond_t m_condition;
};

// The object form of the condition variable.
class VCondition : public VObject {
    V_OBJECT(VCondition, VObject)
public:
    VCondition() = default;

    // The timed wait on a raw condition variable (see VConditionInline).
    static VResult waitWithTimeout(pthread_cond_t* condition, pthread_mutex_t* lockedMutex, double seconds);

    VResult waitOnMutex(pthread_mutex_t* lockedMutex, double seconds)
    {
        return m_condition.waitWithTimeout(lockedMutex, seconds);
    }
    VResult wait(VMutex* lockedMutex, double seconds)
    {
        return m_condition.waitWithTimeout(lockedMutex->nativeMutex(), seconds);
    }
    VResult wait(VMutexInlineRec& lockedMutex, double seconds) { return m_condition.wait(lockedMutex, seconds); }
    void broadcast() { m_condition.broadcast(); }

    VConditionInline& inlineCondition() { return m_condition; }

private:
    VConditionInline m_condition;
};
