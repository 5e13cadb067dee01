#pragma once

#include "foundation/containers/VTRawArray.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VRunLoop.h"

#include <atomic>
#include <cstdint>
#include <thread>

class MRunLoopSourceNative;
class MRunLoopSourcePoll;
class VSocketAddressResolver;
class VSocketPoll;

// The event loop on a readiness poller. It watches native sources (through
// the poller) and poll sources (asked for their readiness on every turn), runs
// timers and delayed performs, runs selectors posted from any thread in the
// order they were posted, and resolves host names on worker threads.
//
// A loop runs on the thread that calls run or runWithTimeout; every other
// operation may be called from any thread and takes the loop's recursive
// mutex for its whole run. Handlers, timers, performed selectors and poll
// passes run on the loop's thread with the mutex released, so a handler may
// call any loop operation. Lock order: the loop's mutex, then its poller's.
//
// Registrations hold their source and handler; timer handles and pending
// resolutions hold the loop. Once stopped, a loop stays stopped: it no longer
// runs and refuses posted selectors, but sources, timers and resolutions may
// still be added and removed.
//
// Timers and time-outs run on the monotonic clock. Records of the four lists
// are recycled through free lists, so a steady loop allocates nothing.
class VIOLoop final : public VRunLoop {
    V_OBJECT(VIOLoop, VRunLoop)
public:
    VIOLoop();
    ~VIOLoop() override;

    VResult runWithTimeout(double seconds) override;
    VResult run() override;
    void stop() override;
    // With wait, the call returns once the loop has run the selector (a loop
    // not yet run is waited for) or dropped it (a stop, a cancelled target);
    // on the loop's own thread it runs the selector at once.
    void performSelector(const VSmartPtr<VSelectorBase>& selector, bool wait) override;
    void performSelectorAfterDelay(const VSmartPtr<VSelectorBase>& selector, double seconds) override;
    void cancelPerformsForTarget(const void* targetIdentity) override;
    int64_t sourceCount() override;
    VResult addSource(MObject* source, const VSmartPtr<VRunLoopSourceHandler>& handler, int32_t event,
        const char* name) override;
    VResult removeSource(MObject* source, int32_t event) override;
    int64_t timerCount() override;
    VRunLoopTimer addTimer(const VSmartPtr<VRunLoopTimerHandler>& handler, double interval, bool repeats,
        const char* name) override;
    void removeTimer(int64_t timerId) override;
    int64_t resolveHost(const VSmartPtr<VString>& host, const VSmartPtr<VRunLoopResolveHandler>& handler,
        const char* name) override;
    void cancelResolve(int64_t resolutionId) override;
    void dumpDebugInfo() override;

    bool isStopped();

    // The monotonic clock of timers and time-outs.
    static double nowSeconds();

    struct NativeRegistration;
    struct PollRegistration;
    struct TimerEntry;
    struct Resolution;

    // A singly linked list with a free list of spare records; records are
    // freed only with the list.
    template <class Record> struct RecordList {
        Record* head = nullptr;
        Record* spare = nullptr;
        int64_t count = 0;

        Record* take();
        void pushFront(Record* record);
        // Unlinks the record, drops its references and keeps it as a spare.
        void recycle(Record* record);
        void freeAll();
    };

private:
    void dispatch(VMutexLocker& locker, void* source, int32_t event, int32_t flags);
    bool pollPass(VMutexLocker& locker);
    bool performAndTimerPass(VMutexLocker& locker);
    int64_t microsecondsUntilNextTimer();
    // Releases the queued performs without the lock; answers with it held.
    void dropPerformQueue(VMutexLocker& locker);
    void wakeIfRunning(MObject* source);
    void resolverFinished(VSmartPtr<VSocketAddressResolver> resolver, VSmartPtr<VString> host,
        VSmartPtr<VArray> addresses);
    void completeResolution(VSmartPtr<VSocketAddressResolver> resolver, VSmartPtr<VString> host,
        VSmartPtr<VArray> addresses);

    NativeRegistration* findNative(const void* source, int32_t event);
    PollRegistration* findPoll(const void* source, int32_t event);
    void indexInsert(NativeRegistration* registration);
    void indexErase(const void* source, int32_t event);
    void indexResize(uint64_t capacity);

    VMutexInlineRec m_mutex;
    std::atomic<bool> m_stopped { false };
    // The thread inside run or runWithTimeout, none outside.
    std::atomic<std::thread::id> m_runningThread {};
    VSmartPtr<VSocketPoll> m_poller;
    RecordList<NativeRegistration> m_native;
    // Native registrations by source and event (open addressing), so that an
    // event finds its registration without walking the list; slots are
    // empty, removed or live.
    struct IndexSlot {
        const void* source;
        int32_t event;
        NativeRegistration* registration;
    };
    IndexSlot* m_index = nullptr;
    uint64_t m_indexCapacity = 0;
    uint64_t m_indexFilled = 0;
    uint64_t m_indexLive = 0;
    RecordList<PollRegistration> m_poll;
    RecordList<TimerEntry> m_timers;
    int64_t m_nextTimerId = 0;
    // Posted selectors, first in first out, each holding one reference; the
    // ones before m_performHead have been taken.
    VTRawArray<VSelectorBase*> m_performQueue { VTRawArray<VSelectorBase*>::kGrowPowerOfTwo };
    uint64_t m_performHead = 0;
    int64_t m_nextResolutionId = 0;
    RecordList<Resolution> m_resolutions;
};
