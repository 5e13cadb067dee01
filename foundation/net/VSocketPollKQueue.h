#pragma once

#include "foundation/net/VSocketPoll.h"
#include "foundation/threads/VMutex.h"

#include <memory>
#include <unordered_map>

class VKernelQueue;

// The poller on the kernel's readiness queue: a read and a write filter per
// native source, whose pointer comes back as the record's source; one wake-up
// that stays pending until a wait consumes it, so many wake-ups between two
// waits cost one kernel write and one read; and kernel timers with ids
// counted from 1.
//
// Each source keeps the descriptor it was added with until it is removed, so
// that a source cancelled while it is watched still has its filters deleted.
//
// The mutex guards the queue, the wake-up state and the timer counter and is
// never held during the kernel's blocking wait.
class VSocketPollKQueue final : public VSocketPoll {
    V_OBJECT(VSocketPollKQueue, VSocketPoll)
public:
    VSocketPollKQueue();
    ~VSocketPollKQueue() override;

    bool supportsSource(MObject* source) override;
    VResult add(MRunLoopSourceNative* source, int events) override;
    VResult modify(MRunLoopSourceNative* source, int events) override;
    VResult remove(MRunLoopSourceNative* source) override;
    VResult wait(VSocketPollEvent* records, int capacity, int64_t* count, int64_t timeoutMicroseconds) override;
    bool supportsWakeUp() override;
    void wakeUp() override;
    bool supportsTimers() override;
    VResult addTimer(uint64_t* id, bool repeats, void* value, double intervalSeconds) override;
    VResult removeTimer(uint64_t id) override;

private:
    VResult addFilter(int descriptor, int32_t filter, MRunLoopSourceNative* source);
    // Under the mutex: the descriptor the source had when it was added. A
    // cancelled source answers -1 from nativeHandle while its filters are
    // still in the queue, and only this number takes them out again.
    int descriptorOf(MRunLoopSourceNative* source, int current);

    VMutexInlineRec m_mutex;
    std::unique_ptr<VKernelQueue> m_kq;
    bool m_wakePending = false;
    int64_t m_nextTimerId = 1;
    std::unordered_map<MRunLoopSourceNative*, int> m_descriptors;
};
