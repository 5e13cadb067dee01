#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VIOLoop.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VRunLoop.h"

#include <atomic>

// Makes an event loop that runs on the main thread drain the main-thread queue
// (closures performed on the main thread, asynchronous listeners, foundation
// timers): whenever work is queued the loop is woken and runs it in its next
// perform pass, and delayed work is run by a loop timer when it falls due.
// This is how a program's main thread, and the tests that pump it, run the
// main-thread queue.
//
// attach and detach are called on the main thread; at most one drain is
// attached at a time, and attaching replaces the previous one. The drain holds
// its loop until it is detached.
class VMainThreadQueueDrain : public VObject {
    V_OBJECT(VMainThreadQueueDrain, VObject)
public:
    static VSmartPtr<VMainThreadQueueDrain> attach(const VSmartPtr<VIOLoop>& loop);

    VMainThreadQueueDrain() = default;
    ~VMainThreadQueueDrain() override;

    // Stops waking the loop and drops it.
    void detach();
    // Runs what is due now; the loop calls it, and a caller that drives the
    // loop by slices may too.
    void drain();

private:
    void post();
    void drainDelayed();
    void scheduleNext();

    VMutexInlineRec m_mutex;
    VSmartPtr<VIOLoop> m_loop;
    VSmartPtr<VSelectorBase> m_drainClosure;
    VSmartPtr<VSelectorBase> m_delayedClosure;
    // When the earliest delayed drain is due (the loop's clock), or -1.
    double m_scheduledAt = -1;
    std::atomic<bool> m_posted { false };
};
