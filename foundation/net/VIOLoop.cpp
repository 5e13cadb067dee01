#include "foundation/net/VIOLoop.h"

#include "foundation/base/VCallback.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VConsole.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/net/VSocketAddressResolver.h"
#include "foundation/net/VSocketPoll.h"
#include "foundation/text/VString.h"
#include "foundation/threads/MRunLoopSource.h"
#include "foundation/threads/VTime.h"

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

constexpr const char* kModule = "VIOLoop";
constexpr int kEventsPerWait = 64;
constexpr int64_t kLongestWait = 60000000;
constexpr int64_t kBusyWait = 10000;
// The least a blocking wait lasts for a repeating timer that has just fired,
// so that one whose interval is zero (or shorter than a turn) fires once a
// turn without keeping the loop from sleeping.
constexpr double kShortestRearm = 0.001;

// A slot of the registration index that held an entry once.
const void* const kRemovedSlot = reinterpret_cast<const void*>(uintptr_t(1));

uint64_t slotOf(const void* source, int32_t event, uint64_t capacity)
{
    uint64_t key = (uint64_t(uintptr_t(source)) >> 3) ^ (uint64_t(event) << 61);
    key *= 0x9E3779B97F4A7C15ull;
    return (key >> 32) & (capacity - 1);
}

// How a waiting perform ends: the queued selector is released once, after it
// has run and its target has been let go, or when the loop drops it (a stop,
// a cancelled target).
struct VIOLoopPerformWait {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
};

// The selector of a waiting perform as it waits in the queue: it makes the
// same call on the same target and tells the waiter when it goes.
class VIOLoopWaitedPerform final : public VSelectorBase {
    V_OBJECT(VIOLoopWaitedPerform, VSelectorBase)
public:
    VIOLoopWaitedPerform(const VSmartPtr<VSelectorBase>& selector, std::shared_ptr<VIOLoopPerformWait> wait)
        : m_selector(selector)
        , m_wait(std::move(wait))
    {
    }
    ~VIOLoopWaitedPerform() override
    {
        std::lock_guard<std::mutex> locker(m_wait->lock);
        m_wait->done = true;
        m_wait->ended.notify_all();
    }

    bool isTarget(const void* identity) const override { return m_selector->isTarget(identity); }
    void retainTarget() override { m_selector->retainTarget(); }
    void releaseTarget() override { m_selector->releaseTarget(); }
    bool retainLiveTarget() override { return m_selector->retainLiveTarget(); }
    void perform() override { m_selector->perform(); }

private:
    VSmartPtr<VSelectorBase> m_selector;
    std::shared_ptr<VIOLoopPerformWait> m_wait;
};

}

struct VIOLoop::NativeRegistration {
    NativeRegistration* next = nullptr;
    MRunLoopSourceNative* source = nullptr;
    VSmartPtr<VRunLoopSourceHandler> handler;
    int32_t event = 0;
    const char* name = nullptr;
    // Taken off the poller because its handler's target is being destroyed:
    // the event would otherwise be reported on every turn until the target's
    // destructor, waiting for the mutex, takes the registration out.
    bool parked = false;

    void drop()
    {
        MObject::releaseObject(source);
        source = nullptr;
        handler = nullptr;
        name = nullptr;
        parked = false;
    }
};

struct VIOLoop::PollRegistration {
    PollRegistration* next = nullptr;
    MRunLoopSourcePoll* source = nullptr;
    VSmartPtr<VRunLoopSourceHandler> handler;
    int32_t event = 0;
    const char* name = nullptr;
    bool visited = false;

    void drop()
    {
        MObject::releaseObject(source);
        source = nullptr;
        handler = nullptr;
        name = nullptr;
    }
};

struct VIOLoop::TimerEntry {
    TimerEntry* next = nullptr;
    int64_t id = -1;
    VSmartPtr<VRunLoopTimerHandler> handler;
    VSmartPtr<VSelectorBase> selector;
    bool repeats = false;
    double fireTime = 0;
    double interval = 0;
    // No blocking wait ends for this entry before this time (seconds, as
    // fireTime); set when a repeating timer fires.
    double notBefore = 0;
    const char* name = nullptr;

    void drop()
    {
        // A delayed perform holds its selector's target from the moment it
        // was queued.
        if (selector)
            selector->releaseTarget();
        selector = nullptr;
        handler = nullptr;
        name = nullptr;
    }
};

struct VIOLoop::Resolution {
    Resolution* next = nullptr;
    int64_t id = 0;
    VSmartPtr<VRunLoopResolveHandler> handler;
    VSmartPtr<VSocketAddressResolver> resolver;
    const char* name = nullptr;

    void drop()
    {
        if (resolver)
            resolver->cancel();
        resolver = nullptr;
        if (handler)
            handler->releaseTarget();
        handler = nullptr;
        name = nullptr;
    }
};

template <class Record> Record* VIOLoop::RecordList<Record>::take()
{
    Record* record = spare;
    if (record) {
        spare = record->next;
        record->next = nullptr;
        return record;
    }
    return new (allocateMemory(sizeof(Record))) Record;
}

template <class Record> void VIOLoop::RecordList<Record>::pushFront(Record* record)
{
    record->next = head;
    head = record;
    ++count;
}

template <class Record> void VIOLoop::RecordList<Record>::recycle(Record* record)
{
    Record** link = &head;
    while (*link && *link != record)
        link = &(*link)->next;
    if (*link) {
        *link = record->next;
        --count;
    } else {
        consolePuts("EPIC FAIL");
    }
    record->next = spare;
    spare = record;
    // Dropping references may run destructors that call back into the loop;
    // the record is already off the list by then.
    record->drop();
}

template <class Record> void VIOLoop::RecordList<Record>::freeAll()
{
    while (head)
        recycle(head);
    while (spare) {
        Record* record = spare;
        spare = record->next;
        record->~Record();
        freeMemory(record);
    }
}

VIOLoop::VIOLoop()
    : m_poller(VSocketPoll::create())
{
}

VIOLoop::~VIOLoop()
{
    VMutexLocker locker(m_mutex);
    dropPerformQueue(locker);
    while (m_resolutions.head)
        m_resolutions.recycle(m_resolutions.head);
    m_resolutions.freeAll();
    m_timers.freeAll();
    for (PollRegistration* registration = m_poll.head; registration; registration = registration->next)
        registration->source->removeObserverTarget(this);
    m_poll.freeAll();
    // The poller forgets its descriptors when it goes; native registrations
    // are not taken out of it one by one.
    freeMemoryIfNotNull(m_index);
    m_index = nullptr;
    m_indexCapacity = m_indexFilled = m_indexLive = 0;
    m_native.freeAll();
    locker.unlock();
    m_poller = nullptr;
}

double VIOLoop::nowSeconds()
{
    return monotonicMicroseconds().seconds();
}

bool VIOLoop::isStopped()
{
    VMutexLocker locker(m_mutex);
    return m_stopped;
}

VIOLoop::NativeRegistration* VIOLoop::findNative(const void* source, int32_t event)
{
    if (!m_indexLive)
        return nullptr;
    uint64_t mask = m_indexCapacity - 1;
    for (uint64_t slot = slotOf(source, event, m_indexCapacity);; slot = (slot + 1) & mask) {
        const IndexSlot& entry = m_index[slot];
        if (!entry.source)
            return nullptr;
        if (entry.source == source && entry.event == event)
            return entry.registration;
    }
}

void VIOLoop::indexResize(uint64_t capacity)
{
    IndexSlot* old = m_index;
    uint64_t oldCapacity = m_indexCapacity;
    m_index = static_cast<IndexSlot*>(allocateMemory(size_t(capacity) * sizeof(IndexSlot)));
    memset(static_cast<void*>(m_index), 0, size_t(capacity) * sizeof(IndexSlot));
    m_indexCapacity = capacity;
    m_indexFilled = 0;
    m_indexLive = 0;
    for (uint64_t i = 0; i < oldCapacity; ++i) {
        if (old[i].source && old[i].source != kRemovedSlot)
            indexInsert(old[i].registration);
    }
    freeMemoryIfNotNull(old);
}

void VIOLoop::indexInsert(NativeRegistration* registration)
{
    // At most half the slots are ever in use, so that a search always meets
    // an empty one soon.
    if (2 * (m_indexFilled + 1) > m_indexCapacity) {
        uint64_t capacity = m_indexCapacity ? m_indexCapacity : 16;
        while (4 * (m_indexLive + 1) > capacity)
            capacity *= 2;
        indexResize(capacity);
    }
    uint64_t mask = m_indexCapacity - 1;
    uint64_t slot = slotOf(registration->source, registration->event, m_indexCapacity);
    while (m_index[slot].source && m_index[slot].source != kRemovedSlot)
        slot = (slot + 1) & mask;
    if (!m_index[slot].source)
        ++m_indexFilled;
    m_index[slot] = IndexSlot { registration->source, registration->event, registration };
    ++m_indexLive;
}

void VIOLoop::indexErase(const void* source, int32_t event)
{
    if (!m_indexLive)
        return;
    uint64_t mask = m_indexCapacity - 1;
    for (uint64_t slot = slotOf(source, event, m_indexCapacity); m_index[slot].source; slot = (slot + 1) & mask) {
        if (m_index[slot].source == source && m_index[slot].event == event) {
            m_index[slot] = IndexSlot { kRemovedSlot, 0, nullptr };
            --m_indexLive;
            return;
        }
    }
}

VIOLoop::PollRegistration* VIOLoop::findPoll(const void* source, int32_t event)
{
    for (PollRegistration* registration = m_poll.head; registration; registration = registration->next) {
        if (registration->source == source && registration->event == event)
            return registration;
    }
    return nullptr;
}

VResult VIOLoop::runWithTimeout(double seconds)
{
    VMutexLocker locker(m_mutex);
    int64_t start = monotonicMicroseconds().m_timeMCS;
    if (m_stopped)
        return kVResultOK;
    // Known while it runs, so that a waiting perform from the loop's own
    // thread runs at once; a nested run restores the outer one's.
    std::thread::id outer = m_runningThread.exchange(std::this_thread::get_id());
    struct Restore {
        std::atomic<std::thread::id>& running;
        std::thread::id outer;
        ~Restore() { running.store(outer); }
    } restore { m_runningThread, outer };
    // A time-out beyond what microseconds can count (or not a number) means
    // no limit, like one of zero.
    int64_t limit = seconds * 1000000.0 < 4.0e18 ? int64_t(seconds * 1000000.0) : 0;
    bool limited = limit > 0;
    bool pollMode = true;
    bool mayBlock = false;
    VResult result = kVResultOK;
    VSocketPollEvent records[kEventsPerWait];
    for (;;) {
        int64_t count = 0;
        if (pollMode) {
            result = m_poller->wait(records, kEventsPerWait, &count, 0);
        } else {
            int64_t waitTime = kLongestWait;
            if (limited) {
                int64_t remaining = limit - (monotonicMicroseconds().m_timeMCS - start);
                if (remaining < waitTime)
                    waitTime = remaining > 0 ? remaining : 0;
            }
            if (!mayBlock) {
                // Timers, delayed performs and poll sources are looked at
                // every 10 ms at the least, and a timer that falls due
                // sooner ends the wait when it does; a shorter limit still
                // ends it first.
                if (waitTime > kBusyWait)
                    waitTime = kBusyWait;
                int64_t untilTimer = microsecondsUntilNextTimer();
                if (untilTimer < waitTime)
                    waitTime = untilTimer;
            }
            locker.unlock();
            result = m_poller->wait(records, kEventsPerWait, &count, waitTime);
            locker.relock();
        }
        if (result == kVResultSocketEmpty) {
            pollMode = false;
        } else if (result != kVResultOK) {
            logMessage(kModule, nullptr, 3, "poll %s failed!", m_poller->className());
            break;
        } else {
            pollMode = true;
            for (int64_t i = 0; i < count; ++i) {
                int32_t flags = records[i].flags;
                if (flags & kVRunLoopEventRead)
                    dispatch(locker, records[i].source, kVRunLoopEventRead, flags);
                if (flags & kVRunLoopEventWrite)
                    dispatch(locker, records[i].source, kVRunLoopEventWrite, flags);
            }
        }
        bool polled = pollPass(locker);
        bool performed = performAndTimerPass(locker);
        mayBlock = (polled || performed) ? false : m_poller->supportsWakeUp();
        if ((limited && monotonicMicroseconds().m_timeMCS - start > limit) || m_stopped)
            break;
    }
    return result;
}

VResult VIOLoop::run()
{
    VResult result = runWithTimeout(-1.0);
    stop();
    return result;
}

void VIOLoop::stop()
{
    VMutexLocker locker(m_mutex);
    if (m_stopped)
        return;
    logMessage(kModule, nullptr, 3, "stop request for runloop %p", static_cast<void*>(this));
    m_stopped = true;
    dropPerformQueue(locker);
    m_poller->wakeUp();
}

void VIOLoop::dropPerformQueue(VMutexLocker& locker)
{
    // Taken out first: a target released here may post to this loop. The
    // targets go without the loop's lock: a target's last release runs its
    // destructor, which takes locks of its own (a socket's, as it leaves
    // this loop), while another thread may hold such a lock and wait for
    // this loop's.
    VTRawArray<VSelectorBase*> queue = static_cast<VTRawArray<VSelectorBase*>&&>(m_performQueue);
    uint64_t head = m_performHead;
    m_performQueue = VTRawArray<VSelectorBase*>(VTRawArray<VSelectorBase*>::kGrowPowerOfTwo);
    m_performHead = 0;
    locker.unlock();
    for (uint64_t i = head; i < queue.count(); ++i) {
        queue[i]->releaseTarget();
        queue[i]->release();
    }
    locker.relock();
}

void VIOLoop::performSelector(const VSmartPtr<VSelectorBase>& selector, bool wait)
{
    if (!selector)
        return;
    VMutexLocker locker(m_mutex);
    if (m_stopped) {
        logMessage(kModule, nullptr, 3, "runloop is stopped, ignoring performselector");
        return;
    }
    if (wait && m_runningThread.load() == std::this_thread::get_id()) {
        // On the loop's own thread a waiting perform would never end: the
        // call is made at once, as the main thread's own waiting performs are.
        locker.unlock();
        selector->retainTarget();
        selector->perform();
        selector->releaseTarget();
        return;
    }
    std::shared_ptr<VIOLoopPerformWait> ending;
    VSelectorBase* queued = selector.get();
    if (wait) {
        // The caller holds no reference to what is queued, so that its
        // release by the loop (run or dropped) is what ends the wait. A loop
        // that is made but not yet run is waited for too.
        ending = std::make_shared<VIOLoopPerformWait>();
        queued = new VIOLoopWaitedPerform(selector, ending);
    }
    queued->retain();
    queued->retainTarget();
    m_performQueue.append(queued);
    m_poller->wakeUp();
    locker.unlock();
    if (!ending)
        return;
    std::unique_lock<std::mutex> waiting(ending->lock);
    ending->ended.wait(waiting, [&] { return ending->done; });
}

void VIOLoop::performSelectorAfterDelay(const VSmartPtr<VSelectorBase>& selector, double seconds)
{
    if (!selector)
        return;
    VMutexLocker locker(m_mutex);
    if (m_stopped) {
        logMessage(kModule, nullptr, 3, "runloop is stopped, ignoring performselectorafterdelay");
        return;
    }
    TimerEntry* entry = m_timers.take();
    entry->id = -1;
    entry->selector = selector;
    entry->repeats = false;
    entry->interval = 0;
    entry->notBefore = 0;
    entry->fireTime = nowSeconds() + seconds;
    entry->name = nullptr;
    m_timers.pushFront(entry);
    selector->retainTarget();
    m_poller->wakeUp();
}

void VIOLoop::cancelPerformsForTarget(const void* targetIdentity)
{
    VMutexLocker locker(m_mutex);
    TimerEntry* entry = m_timers.head;
    while (entry) {
        TimerEntry* next = entry->next;
        if (entry->selector && entry->selector->isTarget(targetIdentity))
            m_timers.recycle(entry);
        entry = next;
    }
    uint64_t kept = m_performHead;
    VTRawArray<VSelectorBase*> cancelled;
    for (uint64_t i = m_performHead; i < m_performQueue.count(); ++i) {
        VSelectorBase* selector = m_performQueue[i];
        if (selector->isTarget(targetIdentity))
            cancelled.append(selector);
        else
            m_performQueue[kept++] = selector;
    }
    m_performQueue.setCount(kept);
    for (VSelectorBase* selector : cancelled) {
        selector->releaseTarget();
        selector->release();
    }
}

int64_t VIOLoop::sourceCount()
{
    VMutexLocker locker(m_mutex);
    return m_native.count + m_poll.count;
}

VResult VIOLoop::addSource(MObject* source, const VSmartPtr<VRunLoopSourceHandler>& handler, int32_t event,
    const char* name)
{
    VMutexLocker locker(m_mutex);
    int32_t e = event == kVRunLoopEventWrite ? kVRunLoopEventWrite : kVRunLoopEventRead;
    if (MRunLoopSourceNative* native = vCast<MRunLoopSourceNative>(source)) {
        if (findNative(native, e))
            return kVResultOK;
        int32_t other = e == kVRunLoopEventWrite ? kVRunLoopEventRead : kVRunLoopEventWrite;
        // A parked registration of the other event is off the poller.
        NativeRegistration* otherRegistration = findNative(native, other);
        VResult result = otherRegistration && !otherRegistration->parked
            ? m_poller->modify(native, kVRunLoopEventRead | kVRunLoopEventWrite)
            : m_poller->add(native, e);
        if (result < 0)
            return result;
        NativeRegistration* registration = m_native.take();
        MObject::retainObject(native);
        registration->source = native;
        registration->handler = handler;
        registration->event = e;
        registration->name = name;
        m_native.pushFront(registration);
        indexInsert(registration);
        return kVResultOK;
    }
    MRunLoopSourcePoll* poll = vCast<MRunLoopSourcePoll>(source);
    if (!poll)
        return kVResultFail;
    if (findPoll(poll, e))
        return kVResultOK;
    poll->addObserver(this, &VIOLoop::wakeIfRunning);
    PollRegistration* registration = m_poll.take();
    MObject::retainObject(poll);
    registration->source = poll;
    registration->handler = handler;
    registration->event = e;
    registration->name = name;
    registration->visited = false;
    m_poll.pushFront(registration);
    m_poller->wakeUp();
    return kVResultOK;
}

VResult VIOLoop::removeSource(MObject* source, int32_t event)
{
    VMutexLocker locker(m_mutex);
    if (!source) {
        logMessage(kModule, nullptr, 3, "trying to remove null source!");
        return kVResultFail;
    }
    int32_t e = event == kVRunLoopEventWrite ? kVRunLoopEventWrite : kVRunLoopEventRead;
    int32_t other = e == kVRunLoopEventWrite ? kVRunLoopEventRead : kVRunLoopEventWrite;
    if (MRunLoopSourceNative* native = vCast<MRunLoopSourceNative>(source)) {
        NativeRegistration* registration = findNative(native, e);
        if (!registration)
            return kVResultFail;
        NativeRegistration* otherRegistration = findNative(native, other);
        VResult result = kVResultOK;
        if (otherRegistration && !otherRegistration->parked)
            result = m_poller->modify(native, other);
        else if (!registration->parked)
            result = m_poller->remove(native);
        indexErase(native, e);
        m_native.recycle(registration);
        if (result < 0) {
            logMessage(kModule, nullptr, 3, "deleteEvent failed!");
            return result;
        }
        return kVResultOK;
    }
    MRunLoopSourcePoll* poll = vCast<MRunLoopSourcePoll>(source);
    PollRegistration* registration = poll ? findPoll(poll, e) : nullptr;
    if (!registration) {
        logMessage(kModule, nullptr, 3, "failed to find native source %p for event %d", static_cast<void*>(source),
            int(event));
        return kVResultFail;
    }
    // The callback list cannot tell this loop's listeners apart, so all of
    // them go and the one of a remaining registration comes back.
    poll->removeObserverTarget(this);
    if (findPoll(poll, other))
        poll->addObserver(this, &VIOLoop::wakeIfRunning);
    m_poll.recycle(registration);
    return kVResultOK;
}

int64_t VIOLoop::timerCount()
{
    VMutexLocker locker(m_mutex);
    return m_timers.count;
}

VRunLoopTimer VIOLoop::addTimer(const VSmartPtr<VRunLoopTimerHandler>& handler, double interval, bool repeats,
    const char* name)
{
    VMutexLocker locker(m_mutex);
    TimerEntry* entry = m_timers.take();
    int64_t id = m_nextTimerId++;
    entry->id = id;
    entry->handler = handler;
    entry->repeats = repeats;
    // A negative interval would keep a repeating timer due for ever within
    // one pass; it fires once per turn instead, like an interval of zero.
    entry->interval = interval < 0 ? 0 : interval;
    entry->notBefore = 0;
    entry->fireTime = nowSeconds() + entry->interval;
    entry->name = name;
    m_timers.pushFront(entry);
    m_poller->wakeUp();
    return VRunLoopTimer(VSmartPtr<VRunLoop>(this), id);
}

void VIOLoop::removeTimer(int64_t timerId)
{
    VMutexLocker locker(m_mutex);
    for (TimerEntry* entry = m_timers.head; entry; entry = entry->next) {
        if (entry->id == timerId && !entry->selector) {
            m_timers.recycle(entry);
            return;
        }
    }
    logMessage(kModule, nullptr, 3, "timer entry %d not found", int(timerId));
}

int64_t VIOLoop::resolveHost(const VSmartPtr<VString>& host, const VSmartPtr<VRunLoopResolveHandler>& handler,
    const char* name)
{
    VMutexLocker locker(m_mutex);
    Resolution* resolution = m_resolutions.take();
    int64_t id = m_nextResolutionId++;
    resolution->id = id;
    resolution->handler = handler;
    if (handler)
        handler->retainTarget();
    resolution->resolver = VSocketAddressResolver::create();
    resolution->name = name;
    m_resolutions.pushFront(resolution);
    VSmartPtr<VSocketAddressResolver> resolver = resolution->resolver;
    // The observer's target is this loop, which the resolver holds while its
    // lookup runs.
    resolver->observers().addMemberListener(this, &VIOLoop::resolverFinished);
    resolver->resolveAsync(host);
    return id;
}

void VIOLoop::cancelResolve(int64_t resolutionId)
{
    VMutexLocker locker(m_mutex);
    for (Resolution* resolution = m_resolutions.head; resolution; resolution = resolution->next) {
        if (resolution->id == resolutionId) {
            m_resolutions.recycle(resolution);
            return;
        }
    }
}

void VIOLoop::resolverFinished(VSmartPtr<VSocketAddressResolver> resolver, VSmartPtr<VString> host,
    VSmartPtr<VArray> addresses)
{
    // On the resolver's worker thread: the completion runs on the loop.
    performOnRunLoop(VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(
                         this, &VIOLoop::completeResolution, resolver, host, addresses)),
        this, false);
}

void VIOLoop::completeResolution(VSmartPtr<VSocketAddressResolver> resolver, VSmartPtr<VString> host,
    VSmartPtr<VArray> addresses)
{
    VMutexLocker locker(m_mutex);
    Resolution* resolution = m_resolutions.head;
    while (resolution && resolution->resolver != resolver)
        resolution = resolution->next;
    if (!resolution)
        return;
    VSmartPtr<VRunLoopResolveHandler> handler = resolution->handler;
    int64_t id = resolution->id;
    if (handler)
        handler->retainTarget();
    m_resolutions.recycle(resolution);
    locker.unlock();
    if (handler) {
        handler->perform(int32_t(id), host, addresses);
        handler->releaseTarget();
    }
}

void VIOLoop::wakeIfRunning(MObject*)
{
    // A source calls this from its own thread with its observer list locked,
    // while this loop adds and removes observers under its mutex: taking the
    // mutex here would close that circle. The poller is there until the
    // destructor has taken this loop off every source.
    if (!m_stopped)
        m_poller->wakeUp();
}

void VIOLoop::dispatch(VMutexLocker& locker, void* source, int32_t event, int32_t flags)
{
    NativeRegistration* registration = findNative(source, event);
    if (!registration) {
        logMessage(kModule, nullptr, 3, "{%p} warn: entry not found for %p", static_cast<void*>(this), source);
        return;
    }
    if (registration->parked)
        return;
    VSmartPtr<VRunLoopSourceHandler> handler = registration->handler;
    MRunLoopSourceNative* native = registration->source;
    // A handler does not hold its target, which may be in its destructor on
    // another thread, waiting for this mutex to take the registration out:
    // such a target is left alone, and its event is no longer watched.
    if (handler && !handler->retainLiveTarget()) {
        registration->parked = true;
        int32_t other = event == kVRunLoopEventWrite ? kVRunLoopEventRead : kVRunLoopEventWrite;
        NativeRegistration* otherRegistration = findNative(native, other);
        if (otherRegistration && !otherRegistration->parked)
            (void)m_poller->modify(native, other);
        else
            (void)m_poller->remove(native);
        return;
    }
    MObject::retainObject(native);
    int32_t value = event | (flags & (kVRunLoopEventError | kVRunLoopEventEOF));
    locker.unlock();
    if (handler) {
        handler->perform(native, value);
        handler->releaseTarget();
    }
    // The last reference may end the source, whose destructor takes its own
    // lock and then this loop's to unregister: outside this loop's mutex.
    MObject::releaseObject(native);
    locker.relock();
}

bool VIOLoop::pollPass(VMutexLocker& locker)
{
    if (!m_poll.head)
        return false;
    for (PollRegistration* registration = m_poll.head; registration; registration = registration->next)
        registration->visited = false;
    PollRegistration* registration = m_poll.head;
    while (registration) {
        if (registration->visited) {
            registration = registration->next;
            continue;
        }
        registration->visited = true;
        // A source's poll takes the source's own lock, which is held where
        // the source adds itself to this loop: it is asked outside this
        // loop's mutex, and its registration looked up again afterwards.
        MRunLoopSourcePoll* source = registration->source;
        int32_t event = registration->event;
        MObject::retainObject(source);
        locker.unlock();
        int64_t result = source->poll(event);
        locker.relock();
        PollRegistration* current = m_poll.head;
        while (current && !(current->source == source && current->event == event))
            current = current->next;
        VSmartPtr<VRunLoopSourceHandler> handler = result && current ? current->handler : nullptr;
        if (handler && !handler->retainLiveTarget())
            handler = nullptr;
        locker.unlock();
        if (handler) {
            handler->perform(source, int32_t(result));
            handler->releaseTarget();
        }
        MObject::releaseObject(source);
        locker.relock();
        // Registrations may have come and gone meanwhile; visited ones are
        // skipped on the walk from the head.
        registration = m_poll.head;
    }
    return true;
}

bool VIOLoop::performAndTimerPass(VMutexLocker& locker)
{
    while (m_performHead < m_performQueue.count()) {
        VSelectorBase* selector = m_performQueue[m_performHead++];
        if (m_performHead == m_performQueue.count()) {
            m_performQueue.setCount(0);
            m_performHead = 0;
        } else if (m_performHead >= 64 && 2 * m_performHead >= m_performQueue.count()) {
            // A queue that never runs dry drops what it has already handed
            // out now and then.
            m_performQueue.replaceInRange(0, m_performHead, nullptr, 0);
            m_performHead = 0;
        }
        locker.unlock();
        selector->perform();
        selector->releaseTarget();
        selector->release();
        locker.relock();
    }
    double now = nowSeconds();
    if (!m_timers.head)
        return false;
    TimerEntry* entry = m_timers.head;
    while (entry) {
        if (!(now > entry->fireTime)) {
            entry = entry->next;
            continue;
        }
        if (entry->selector) {
            VSmartPtr<VSelectorBase> selector = entry->selector;
            selector->retainTarget();
            m_timers.recycle(entry);
            locker.unlock();
            selector->perform();
            selector->releaseTarget();
            selector = nullptr;
            locker.relock();
        } else {
            VSmartPtr<VRunLoopTimerHandler> handler = entry->handler;
            int64_t id = entry->id;
            if (entry->repeats) {
                entry->fireTime = now + entry->interval;
                entry->notBefore = now + kShortestRearm;
            } else
                m_timers.recycle(entry);
            if (handler && !handler->retainLiveTarget())
                handler = nullptr;
            locker.unlock();
            if (handler) {
                handler->perform(this, int32_t(id));
                handler->releaseTarget();
            }
            handler = nullptr;
            locker.relock();
        }
        entry = m_timers.head;
    }
    return true;
}

int64_t VIOLoop::microsecondsUntilNextTimer()
{
    // A time that is not a number never comes; such an entry leaves the
    // wait alone.
    double earliest = 0;
    bool found = false;
    for (TimerEntry* entry = m_timers.head; entry; entry = entry->next) {
        if (std::isnan(entry->fireTime))
            continue;
        double time = entry->fireTime < entry->notBefore ? entry->notBefore : entry->fireTime;
        if (!found || time < earliest)
            earliest = time;
        found = true;
    }
    if (!found)
        return kBusyWait;
    double until = (earliest - nowSeconds()) * 1000000.0;
    if (until >= double(kBusyWait))
        return kBusyWait;
    // Due strictly after its fire time: one microsecond past it.
    return until > 0 ? int64_t(until) + 1 : 0;
}

void VIOLoop::dumpDebugInfo()
{
    VMutexLocker locker(m_mutex);
    if (!m_native.head && !m_poll.head && !m_timers.head && !m_resolutions.head
        && m_performHead >= m_performQueue.count())
        return;
    logMessage(kModule, nullptr, 3, "RunLoop %p debug info:", static_cast<void*>(this));
    for (NativeRegistration* registration = m_native.head; registration; registration = registration->next)
        logMessage(kModule, nullptr, 3, "non free native source %s", registration->name ? registration->name : "<notag>");
    for (PollRegistration* registration = m_poll.head; registration; registration = registration->next)
        logMessage(kModule, nullptr, 3, "non free poll source %s", registration->name ? registration->name : "<notag>");
    for (TimerEntry* entry = m_timers.head; entry; entry = entry->next)
        logMessage(kModule, nullptr, 3, "timer %s", entry->name ? entry->name : "<notag>");
    for (Resolution* resolution = m_resolutions.head; resolution; resolution = resolution->next)
        logMessage(kModule, nullptr, 3, "resolve %s", resolution->name ? resolution->name : "<notag>");
    for (uint64_t i = m_performHead; i < m_performQueue.count(); ++i)
        logMessage(kModule, nullptr, 3, "selector");
}

V_REGISTER_IMPLEMENTATION(VIOLoop, VRunLoop, 1)
