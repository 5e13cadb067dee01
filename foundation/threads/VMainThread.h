#pragma once

#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"
#include "host/Foundation/NSObject.h"

// Running closures on the main thread. Any thread may call these; queued
// closures run on the main thread in the order they were queued, and each
// keeps its target alive (retainTarget) from queuing until it has run.

// On the main thread with wait set: performs the closure at once. Otherwise
// queues it, and with wait set blocks until it has run (so a main thread that
// waits on the caller deadlocks).
void performOnMainThread(const VSmartPtr<VSelectorBase>& closure, bool wait);

// Runs the closure on the main thread after the delay; never waits.
void performOnMainThreadAfterDelay(const VSmartPtr<VSelectorBase>& closure, double delay);

// The Cocoa object that carries a queued closure: it holds the closure and its
// target from creation until the platform lets go of it after perform.
class VObjectExecutor : public NSObject {
public:
    // Stores the closure (one more reference) and calls its retainTarget.
    static VObjectExecutor* initWithSelector(const VSmartPtr<VSelectorBase>& selector);

    // Performs the closure, then releases its target.
    void perform();
    // On the main thread: queues perform after the delay.
    void performDelayed(double delay);

    const VSmartPtr<VSelectorBase>& selector() const { return m_selector; }

private:
    explicit VObjectExecutor(const VSmartPtr<VSelectorBase>& selector) : m_selector(selector) { }
    ~VObjectExecutor() override = default;

    VSmartPtr<VSelectorBase> m_selector;
    bool m_performed = false;
};
