#pragma once

#include "foundation/net/VSocketPoll.h"
#include "foundation/threads/VMutex.h"

#include <memory>

class VKernelQueue;

// The poller on the kernel's readiness queue: a read and a write filter per
// native source, whose pointer comes back as the record's source; one wake-up
// that stays pending until a wait consumes it, so many wake-ups between two
// waits cost one kernel write and one read; and kernel timers with ids
// counted from 1.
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

    VMutexInlineRec m_mutex;
    std::unique_ptr<VKernelQueue> m_kq;
    bool m_wakePending = false;
    int64_t m_nextTimerId = 1;
};
