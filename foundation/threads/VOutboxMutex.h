#pragma once

#include "foundation/threads/VMutex.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

// The recursive mutex of a threaded object that raises signals, calls
// delegates or calls into other lock-holding objects: code that holds it
// queues such a call out with defer(), and the thread that lets go of the
// outermost level makes the queued calls after the release, in the order
// they were queued. So no listener ever runs under the object's lock,
// whichever path led to the raise, and a listener that takes a lock of its
// own (which may be held by a thread that waits for this object) cannot close
// a cycle. A call queued by a thread that does not hold the mutex is made at
// once.
//
// The rule for the threaded objects of the product, which this class
// serves: a signal or delegate call is never made while the object's own
// lock is held (collect under the lock, raise after), and an object never
// calls into another lock-holding object while it holds its own mutex (read
// what it needs first, or post the call to the other object's loop). Where a
// lock must still be held across a call, the object's class comment names
// the order, and that order is kept one way.
class VOutboxMutex {
public:
    VOutboxMutex() = default;
    VOutboxMutex(const VOutboxMutex&) = delete;
    VOutboxMutex& operator=(const VOutboxMutex&) = delete;

    void lock();
    void unlock();
    bool isHeldByCurrentThread() const { return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    // Makes the call after the outermost release by this thread, or at once
    // when this thread does not hold the mutex.
    void defer(std::function<void()> call);

    // Lets go of every level this thread holds for a scope (for a wait on
    // another thread that may need the mutex) and takes them again at its
    // end. The calls queued so far stay queued for this thread.
    class Release {
    public:
        explicit Release(VOutboxMutex& mutex);
        ~Release();
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;

    private:
        VOutboxMutex& m_mutex;
        int m_depth = 0;
        std::vector<std::function<void()>> m_calls;
    };

private:
    VMutexInlineRec m_mutex;
    // Both under m_mutex; the owner is also read without it to tell whether
    // this thread holds the mutex (only the holder writes its own id).
    std::atomic<std::thread::id> m_owner {};
    int m_depth = 0;
    std::vector<std::function<void()>> m_calls;
};

using VOutboxLocker = VTMutexLocker<VOutboxMutex>;
