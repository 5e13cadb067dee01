#pragma once

#include <cstdint>
#include <memory>

// The kernel readiness queue beneath the event loop's poller, in kqueue's
// terms whatever facility the kernel offers: a read filter and a write filter
// per descriptor, each reporting the caller's user data; one-shot and
// repeating kernel timers; and a wake-up that any thread can post to end a
// wait early.
//
// Every operation answers 0 or an errno value. Any thread may call any
// operation and the queue guards its own tables; one thread waits at a time.
// Interest added or deleted while a wait is in progress applies to that wait.
// A descriptor keeps one user data for both of its filters: adding a filter
// with other user data starts a new registration of that filter alone, and
// the filters of the old user data are gone.
class VKernelQueue {
public:
    // Filters of a descriptor.
    enum : int32_t { kFilterRead = 1, kFilterWrite = 2 };
    // Bits of a reported event: the descriptor's filters that are ready, an
    // error pending on it, a timer that fired, or the posted wake-up.
    enum : int32_t {
        kEventReadable = 1,
        kEventWritable = 2,
        kEventError = 4,
        kEventTimer = 16,
        kEventWakeUp = 0x10000,
    };
    // The most events that one wait reports.
    static constexpr int kMaximumEvents = 64;

    struct Event {
        void* userData; // a timer's user data, or null for the wake-up
        int32_t flags;
    };

    virtual ~VKernelQueue() = default;

    // The queue of the system the program runs on.
    static std::unique_ptr<VKernelQueue> create();

    // 0 when the queue and its wake-up descriptor were made, else the errno
    // of the failure; a queue that failed answers that errno to every call.
    virtual int status() const = 0;

    // Adding a filter that is already there for the same user data changes
    // nothing.
    virtual int addFilter(int descriptor, int32_t filter, void* userData) = 0;
    // ENOENT when the descriptor has no such filter, or (user data given) has
    // it for other user data: a number closed and handed out again belongs to
    // its new owner.
    virtual int deleteFilter(int descriptor, int32_t filter, const void* userData = nullptr) = 0;

    // A timer that first fires after the interval and then, when it repeats,
    // every interval; a one-shot timer is gone once it has fired. Ids are the
    // caller's and must be unique among its live timers.
    virtual int addTimer(uint64_t id, bool repeats, void* userData, int64_t intervalMicroseconds) = 0;
    virtual int deleteTimer(uint64_t id) = 0;

    // Blocks for at most timeoutMicroseconds (negative: without limit) until
    // something is ready and stores up to capacity events (at most
    // kMaximumEvents) into events and their number into count. An interrupted
    // wait answers 0 with no events. A reported wake-up stays posted until
    // consumeWakeUp.
    virtual int wait(Event* events, int capacity, int64_t timeoutMicroseconds, int* count) = 0;

    // Posts the wake-up; posting it again before it is consumed changes
    // nothing in the kernel beyond a counter.
    virtual int wakeUp() = 0;
    virtual void consumeWakeUp() = 0;
};
