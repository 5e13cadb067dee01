#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

// The interface of an event loop: it watches sources for readability and
// writability, runs timers, runs selectors posted from any thread and hands
// host-name resolution to a worker. A loop runs on the thread that calls its
// run; every other operation may be called from any thread.

class VString;
class VArray;
class VRunLoop;

// Event flags of sources, registrations and the poller.
inline constexpr int32_t kVRunLoopEventRead = 1;
inline constexpr int32_t kVRunLoopEventWrite = 2;
inline constexpr int32_t kVRunLoopEventError = 4;
inline constexpr int32_t kVRunLoopEventEOF = 8;
inline constexpr int32_t kVRunLoopEventTimer = 16;

// Handlers, held by strong reference by the loop.
// A source handler is performed with the source's interface pointer and the
// event flags.
using VRunLoopSourceHandler = VSelectorMethod<MObject*, int32_t>;
// A timer handler is performed with the loop and the timer id.
using VRunLoopTimerHandler = VSelectorMethod<VRunLoop*, int32_t>;
// A resolution handler is performed with the resolution id, the host and the
// addresses found (empty when none were).
using VRunLoopResolveHandler = VSelectorMethod<int32_t, VSmartPtr<VString>, VSmartPtr<VArray>>;

// The handle of one loop timer; it keeps its loop alive and removes its timer
// when it is invalidated or destroyed. Handles are moved, never shared.
class VRunLoopTimer {
public:
    VRunLoopTimer() = default;
    VRunLoopTimer(VSmartPtr<VRunLoop> loop, int64_t id);
    VRunLoopTimer(VRunLoopTimer&& other) noexcept;
    VRunLoopTimer& operator=(VRunLoopTimer&& other) noexcept;
    VRunLoopTimer(const VRunLoopTimer&) = delete;
    VRunLoopTimer& operator=(const VRunLoopTimer&) = delete;
    ~VRunLoopTimer() { invalidate(); }

    void invalidate();

    const VSmartPtr<VRunLoop>& loop() const { return m_loop; }
    int64_t id() const { return m_id; }

private:
    VSmartPtr<VRunLoop> m_loop;
    int64_t m_id = -1;
};

class VRunLoop : public VObject {
    V_OBJECT(VRunLoop, VObject)
public:
    // A new loop: the first implementation registered for VRunLoop.
    static VSmartPtr<VRunLoop> create();
    // One process-wide loop, made by create on the first call and kept until
    // the process exits. It is tied to no thread: whoever calls its run drives it.
    static VSmartPtr<VRunLoop> mainRunLoop();

    virtual VResult runWithTimeout(double seconds) = 0;
    virtual VResult run() = 0;
    virtual void stop() = 0;
    // Selectors given here are performed with no argument.
    virtual void performSelector(const VSmartPtr<VSelectorBase>& selector, bool wait) = 0;
    virtual void performSelectorAfterDelay(const VSmartPtr<VSelectorBase>& selector, double seconds) = 0;
    virtual void cancelPerformsForTarget(const void* targetIdentity) = 0;
    virtual int64_t sourceCount() = 0;
    virtual VResult addSource(MObject* source, const VSmartPtr<VRunLoopSourceHandler>& handler, int32_t event,
        const char* name)
        = 0;
    virtual VResult removeSource(MObject* source, int32_t event) = 0;
    virtual int64_t timerCount() = 0;
    virtual VRunLoopTimer addTimer(const VSmartPtr<VRunLoopTimerHandler>& handler, double interval, bool repeats,
        const char* name)
        = 0;
    virtual void removeTimer(int64_t timerId) = 0;
    virtual int64_t resolveHost(const VSmartPtr<VString>& host, const VSmartPtr<VRunLoopResolveHandler>& handler,
        const char* name)
        = 0;
    virtual void cancelResolve(int64_t resolutionId) = 0;
    virtual void dumpDebugInfo() = 0;
};
