#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/MCancellable.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>
#include <vector>

class VThread;

// The work of one cooperative item, done in small steps. For every step the
// worker thread calls prepareStep (with the worker thread's mutex held),
// runStep (with no lock held, so it may block or take its own locks) and
// endStep (with the worker thread's mutex held again).
class VThreadWorkerTarget : public VObject {
    V_OBJECT(VThreadWorkerTarget, VObject)
public:
    // What runStep answers.
    enum : int32_t { kStepContinue = 0, kStepYield = 1, kStepDone = 2 };

    virtual void prepareStep() { }
    virtual void endStep() { }
    // 0 runs the next step at once on the same thread, 2 ends the item, any
    // other value gives way: the item goes to the back of the queue and is
    // taken again, possibly by another thread, 10 ms later at the earliest.
    virtual int32_t runStep() = 0;
};

// One work item of the pool: its target, its thread name and when it may be
// taken next. Every field is under the item's own mutex; any thread.
class VThreadWorker : public VObject {
    V_OBJECT(VThreadWorker, VObject)
public:
    // A new item, not finished, due at once. The name must outlive the item
    // (callers pass string constants).
    static VSmartPtr<VThreadWorker> workerWithTarget(const VSmartPtr<VThreadWorkerTarget>& target, const char* name);
    // Adds the item to the process-wide pool.
    static void submit(const VSmartPtr<VThreadWorker>& item);

    // Marks the item finished; the queue drops it the next time it reaches
    // the head.
    void cancel();
    bool isFinished();
    const char* name();
    VSmartPtr<VThreadWorkerTarget> target();
    // Seconds since 2001-01-01 before which the queue does not hand the item out.
    double notBefore();
    void setNotBefore(double seconds);

private:
    friend class VThreadWorkerQueue;
    friend class VThreadWorkerThread;

    void setFinished();

    VMutexInlineRec m_itemMutex;
    VSmartPtr<VThreadWorkerTarget> m_target;
    bool m_finished = false;
    const char* m_name = "";
    // Seconds since 2001-01-01; 0 for a new item.
    double m_notBefore = 0;
    VSmartPtr<VThreadWorker> m_next;
};

// The pool's one queue: a singly linked list of items. New items go to the
// front, items that gave way go to the back; only the head is looked at, so
// an item that is not due yet holds up the ones behind it. All fields are
// under the queue's mutex; any thread.
class VThreadWorkerQueue : public VObject {
    V_OBJECT(VThreadWorkerQueue, VObject)
public:
    void putFront(const VSmartPtr<VThreadWorker>& item);
    void putBack(const VSmartPtr<VThreadWorker>& item);
    // The head when it is due, dropping finished heads on the way; empty
    // when none is due, which counts 10 ms of idle time.
    VSmartPtr<VThreadWorker> take();
    // The idle time counted since the last read, which it resets.
    double readIdleTime();
    int64_t count();
    // Drops every item.
    void clear();

private:
    VMutexInlineRec m_queueMutex;
    VSmartPtr<VThreadWorker> m_head;
    VThreadWorker* m_tail = nullptr;
    int64_t m_count = 0;
    // A new queue reads as an idle pool at the first adjustment.
    double m_idleTime = 100.0;
};

// One worker thread of the pool ("VThreadWorker"), serving the queue. Its
// fields are under its own mutex, which it holds except while it sleeps and
// while an item's runStep runs.
class VThreadWorkerThread : public VObject {
    V_OBJECT(VThreadWorkerThread, VObject)
public:
    // A started worker thread.
    static VSmartPtr<VThreadWorkerThread> threadWithQueue(const VSmartPtr<VThreadWorkerQueue>& queue);

    // True while the thread runs no item.
    bool isIdle();
    // Cancels the thread, waits for it to end and drops it. The item it was
    // running goes back to the queue.
    void stop();

private:
    void run();

    VMutexInlineRec m_threadMutex;
    VSmartPtr<VThreadWorkerQueue> m_queue;
    VSmartPtr<VThread> m_thread;
    VSmartPtr<VThreadWorker> m_current;
};

// A pool of threads running cooperative work items. A monitor thread
// ("VThreadWorkerPool") keeps between minThreads (4) and maxThreads (8) worker
// threads and adjusts the number once a second from the share of the time the
// threads found nothing to do: below 0.3 it adds one, above 0.8 it removes an
// idle one. Idle worker threads and the monitor poll every 10 ms.
//
// One pool per process, made by the class registry on the first instance();
// the registry cancels it when the program terminates. Locks are taken in the
// order pool, thread, then queue or item. Any thread.
class VThreadWorkerPool : public VObject, public MCancellable {
    V_OBJECT(VThreadWorkerPool, VObject, MCancellable)
public:
    static VSmartPtr<VThreadWorkerPool> instance();
    // A pool of its own with its monitor running (the process-wide one is
    // instance()).
    static VSmartPtr<VThreadWorkerPool> startedPool();

    VThreadWorkerPool();
    ~VThreadWorkerPool() override;

    // Puts the item at the front of the queue; nothing once the pool is
    // stopped.
    void addWorker(const VSmartPtr<VThreadWorker>& item);
    int64_t threadCount();
    int64_t workerCount();
    void setThreadLimits(int64_t minimum, int64_t maximum);
    bool isStopped();
    // Stops the pool: no new items, every worker thread and the monitor
    // stopped, the queue emptied.
    void cancel() override;

private:
    void startMonitor();
    void monitor();

    VMutexInlineRec m_poolMutex;
    VSmartPtr<VThreadWorkerQueue> m_queue;
    std::vector<VSmartPtr<VThreadWorkerThread>> m_threads;
    bool m_stopped = false;
    VSmartPtr<VThread> m_monitor;
    int64_t m_minThreads = 4;
    int64_t m_maxThreads = 8;
    // Seconds since 2001-01-01 of the last adjustment.
    double m_lastCheck = 0;
};
