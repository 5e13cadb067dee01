/*
 * Reports socket readiness, wake-ups and timers from one VKernelQueue. Adding, modifying or
 * removing a source first reads its descriptor, then changes the descriptor map and the kernel
 * filters together under m_mutex. The blocking wait runs without the mutex and takes it afterwards
 * to turn kernel events into records and to clear the pending wake-up. The last line registers the
 * class as an implementation of VSocketPoll.
 */
#include "foundation/net/VSocketPollKQueue.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/threads/MRunLoopSource.h"
#include "foundation/threads/VResultPosix.h"
#include "host/kqueue/VKernelQueue.h"

namespace {

constexpr const char* kModule = "VSocketPollKQueue";

}

VSocketPollKQueue::VSocketPollKQueue()
    : m_kq(VKernelQueue::create())
{
}

VSocketPollKQueue::~VSocketPollKQueue() = default;

bool VSocketPollKQueue::supportsSource(MObject* source)
{
    return vCast<VSocketPosix>(source) != nullptr;
}

// Called with m_mutex held. The kernel queue's error number goes to the log after conversion;
// callers see only kVResultFail, which they detect as a negative result.
VResult VSocketPollKQueue::addFilter(int descriptor, int32_t filter, MRunLoopSourceNative* source)
{
    int error = m_kq->addFilter(descriptor, filter, source);
    if (!error)
        return kVResultOK;
    logMessage(kModule, nullptr, 3, "failed to add kevent with code %d", int(VResultPosix::fromErrno(error)));
    return kVResultFail;
}

int VSocketPollKQueue::descriptorOf(MRunLoopSourceNative* source, int current)
{
    auto found = m_descriptors.find(source);
    return found != m_descriptors.end() ? found->second : current;
}

VResult VSocketPollKQueue::add(MRunLoopSourceNative* source, int events)
{
    // The descriptor is read before the poller's mutex is taken: the source
    // has a lock of its own, and the poller never holds its mutex while it
    // takes another object's.
    int descriptor = source->nativeHandle();
    VMutexLocker locker(m_mutex);
    // A cancelled source (-1) is refused: the number it had may belong to
    // another descriptor by now.
    if (descriptor >= 0)
        m_descriptors[source] = descriptor;
    // Bit 1 asks for reading and bit 2 for writing, so events of 3 adds both filters.
    if ((events & 1) && addFilter(descriptor, VKernelQueue::kFilterRead, source) < 0)
        return kVResultFail;
    if ((events & 2) && addFilter(descriptor, VKernelQueue::kFilterWrite, source) < 0)
        return kVResultFail;
    return kVResultOK;
}

VResult VSocketPollKQueue::modify(MRunLoopSourceNative* source, int events)
{
    // Filters are added on the source's descriptor now (a cancelled source
    // has none) and deleted from the one it was added with.
    int current = source->nativeHandle();
    VMutexLocker locker(m_mutex);
    // The old number must be looked up before the map takes the new one. A source added as 7 and
    // since cancelled has current at -1, so the map keeps 7 and a delete below still goes to 7.
    int descriptor = descriptorOf(source, current);
    if (current >= 0)
        m_descriptors[source] = current;
    if (events & 1) {
        if (addFilter(current, VKernelQueue::kFilterRead, source) < 0)
            return kVResultFail;
    } else if (m_kq->deleteFilter(descriptor, VKernelQueue::kFilterRead, source)) {
        return kVResultFail;
    }
    if (events & 2) {
        if (addFilter(current, VKernelQueue::kFilterWrite, source) < 0)
            return kVResultFail;
    } else if (m_kq->deleteFilter(descriptor, VKernelQueue::kFilterWrite, source)) {
        return kVResultFail;
    }
    return kVResultOK;
}

VResult VSocketPollKQueue::remove(MRunLoopSourceNative* source)
{
    int current = source->nativeHandle();
    VMutexLocker locker(m_mutex);
    int descriptor = descriptorOf(source, current);
    // The entry is erased only after descriptorOf has used it. Results of the two deletes are
    // dropped, since a source may have been watched in one direction only.
    m_descriptors.erase(source);
    (void)m_kq->deleteFilter(descriptor, VKernelQueue::kFilterRead, source);
    (void)m_kq->deleteFilter(descriptor, VKernelQueue::kFilterWrite, source);
    return kVResultOK;
}

VResult VSocketPollKQueue::wait(VSocketPollEvent* records, int capacity, int64_t* count, int64_t timeoutMicroseconds)
{
    VKernelQueue::Event events[VKernelQueue::kMaximumEvents];
    // The local array bounds a larger capacity, and a smaller capacity keeps the records from
    // overrunning the caller's array.
    int limit = capacity > VKernelQueue::kMaximumEvents ? VKernelQueue::kMaximumEvents : capacity;
    int ready = 0;
    int error = m_kq->wait(events, limit, timeoutMicroseconds, &ready);

    VMutexLocker locker(m_mutex);
    if (error) {
        if (count)
            *count = 0;
        return VResultPosix::fromErrno(error);
    }
    int64_t produced = 0;
    for (int i = 0; i < ready; ++i) {
        // A wake-up is consumed here and yields no record: three events with one wake-up among
        // them produce two records. Consuming it and clearing the flag under one lock lets a later
        // wakeUp write again.
        if (events[i].flags & VKernelQueue::kEventWakeUp) {
            m_kq->consumeWakeUp();
            m_wakePending = false;
            continue;
        }
        records[produced].source = events[i].userData;
        records[produced].flags = events[i].flags;
        ++produced;
    }
    if (count)
        *count = produced;
    // A wait ended by a wake-up alone answers kVResultSocketEmpty with a count of 0, as does one
    // that found nothing ready.
    return produced ? kVResultOK : kVResultSocketEmpty;
}

bool VSocketPollKQueue::supportsWakeUp()
{
    return true;
}

void VSocketPollKQueue::wakeUp()
{
    VMutexLocker locker(m_mutex);
    if (m_wakePending)
        return;
    m_wakePending = true;
    (void)m_kq->wakeUp();
}

bool VSocketPollKQueue::supportsTimers()
{
    return true;
}

VResult VSocketPollKQueue::addTimer(uint64_t* id, bool repeats, void* value, double intervalSeconds)
{
    VMutexLocker locker(m_mutex);
    uint64_t timerId = uint64_t(m_nextTimerId);
    // Seconds become whole microseconds with the fraction cut off, so 0.25 becomes 250000.
    int error = m_kq->addTimer(timerId, repeats, value, int64_t(intervalSeconds * 1000000.0));
    if (error) {
        logMessage(kModule, nullptr, 3, "failed to add timer kevent with code %d", int(VResultPosix::fromErrno(error)));
        return kVResultFail;
    }
    if (id)
        *id = timerId;
    // The counter moves only after success, so a failed attempt leaves its number for the next
    // timer.
    ++m_nextTimerId;
    return kVResultOK;
}

VResult VSocketPollKQueue::removeTimer(uint64_t id)
{
    VMutexLocker locker(m_mutex);
    return m_kq->deleteTimer(id) ? kVResultFail : kVResultOK;
}

V_REGISTER_IMPLEMENTATION(VSocketPollKQueue, VSocketPoll, 1)
