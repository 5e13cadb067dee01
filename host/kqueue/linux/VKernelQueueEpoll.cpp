#include "host/kqueue/linux/VKernelQueueEpoll.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// What an epoll registration carries back: the wake-up, a timer (top bit and
// the timer id) or a descriptor (its number and the generation of its
// registration, so that an event that was already under way when the
// registration changed is recognised and dropped).
constexpr uint64_t kWakeToken = ~uint64_t(0);
constexpr uint64_t kTimerBit = uint64_t(1) << 63;
constexpr uint32_t kGenerationMask = 0x7fffffff;

uint64_t descriptorToken(int descriptor, uint32_t generation)
{
    return (uint64_t(generation & kGenerationMask) << 32) | uint32_t(descriptor);
}

uint32_t epollEvents(int32_t filters)
{
    uint32_t events = 0;
    if (filters & VKernelQueue::kFilterRead)
        events |= EPOLLIN | EPOLLRDHUP;
    if (filters & VKernelQueue::kFilterWrite)
        events |= EPOLLOUT;
    return events;
}

timespec timespecOfMicroseconds(int64_t microseconds)
{
    timespec value;
    value.tv_sec = time_t(microseconds / 1000000);
    value.tv_nsec = long(microseconds % 1000000) * 1000;
    return value;
}

// Older kernels lack the wait with a nanosecond time-out; then waits fall
// back to whole milliseconds, rounded up so that a short wait never spins.
std::atomic<bool> nanosecondWaitMissing { false };

class VKernelQueueEpoll final : public VKernelQueue {
public:
    VKernelQueueEpoll()
    {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0) {
            m_status = errno;
            return;
        }
        m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_wake < 0) {
            m_status = errno;
            return;
        }
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = kWakeToken;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) < 0)
            m_status = errno;
    }

    ~VKernelQueueEpoll() override
    {
        for (auto& entry : m_timers)
            close(entry.second.descriptor);
        if (m_wake >= 0)
            close(m_wake);
        if (m_epoll >= 0)
            close(m_epoll);
    }

    int status() const override { return m_status; }

    int addFilter(int descriptor, int32_t filter, void* userData) override
    {
        if (m_status)
            return m_status;
        if (descriptor < 0)
            return EBADF;
        if (filter != kFilterRead && filter != kFilterWrite)
            return EINVAL;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (size_t(descriptor) >= m_descriptors.size())
            m_descriptors.resize(size_t(descriptor) + 1);
        Descriptor& entry = m_descriptors[size_t(descriptor)];
        // Filters of other user data belong to an owner of the number that
        // has gone (its descriptor was closed under its registration).
        bool sameOwner = entry.filters && entry.userData == userData;
        // Already there for the same owner: nothing for the kernel to do.
        if (sameOwner && (entry.filters & filter))
            return 0;
        int32_t filters = sameOwner ? entry.filters | filter : filter;
        uint32_t generation = entry.generation;
        if (!sameOwner)
            generation = (generation + 1) & kGenerationMask;
        epoll_event event {};
        event.events = epollEvents(filters);
        event.data.u64 = descriptorToken(descriptor, generation);
        // NOTE: closing a descriptor drops its epoll registration behind our
        // back, and the number may come back for another socket, so the table
        // can be wrong in either direction; the other operation then fits.
        int operation = entry.filters ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (epoll_ctl(m_epoll, operation, descriptor, &event) < 0) {
            int error = errno;
            if (!((operation == EPOLL_CTL_MOD && error == ENOENT) || (operation == EPOLL_CTL_ADD && error == EEXIST)))
                return error;
            if (operation == EPOLL_CTL_MOD) {
                // A new registration, of the new filter alone: the kernel
                // dropped the old one with its descriptor, and events of the
                // old one must not reach it.
                filters = filter;
                generation = (generation + 1) & kGenerationMask;
                event.events = epollEvents(filters);
                event.data.u64 = descriptorToken(descriptor, generation);
                operation = EPOLL_CTL_ADD;
            } else {
                operation = EPOLL_CTL_MOD;
            }
            if (epoll_ctl(m_epoll, operation, descriptor, &event) < 0)
                return errno;
        }
        entry.filters = filters;
        entry.generation = generation;
        entry.userData = userData;
        return 0;
    }

    int deleteFilter(int descriptor, int32_t filter, const void* userData) override
    {
        if (m_status)
            return m_status;
        if (descriptor < 0)
            return EBADF;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (size_t(descriptor) >= m_descriptors.size() || !(m_descriptors[size_t(descriptor)].filters & filter))
            return ENOENT;
        if (userData && m_descriptors[size_t(descriptor)].userData != userData)
            return ENOENT;
        Descriptor& entry = m_descriptors[size_t(descriptor)];
        int32_t filters = entry.filters & ~filter;
        int result = 0;
        if (filters) {
            epoll_event event {};
            event.events = epollEvents(filters);
            event.data.u64 = descriptorToken(descriptor, entry.generation);
            if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, descriptor, &event) == 0) {
                entry.filters = filters;
                return 0;
            }
            result = errno;
        } else if (epoll_ctl(m_epoll, EPOLL_CTL_DEL, descriptor, nullptr) < 0) {
            result = errno;
        }
        // Either the kernel holds no registration any more or the descriptor
        // was closed under it; the entry is forgotten in both cases.
        entry.filters = 0;
        entry.userData = nullptr;
        entry.generation = (entry.generation + 1) & kGenerationMask;
        return result;
    }

    int addTimer(uint64_t id, bool repeats, void* userData, int64_t intervalMicroseconds) override
    {
        if (m_status)
            return m_status;
        if (id & kTimerBit)
            return EINVAL;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_timers.count(id))
            return EEXIST;
        int descriptor = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (descriptor < 0)
            return errno;
        itimerspec setting {};
        setting.it_value = timespecOfMicroseconds(intervalMicroseconds > 0 ? intervalMicroseconds : 0);
        // A zero value would disarm the timer; the shortest interval fires at
        // once instead.
        if (!setting.it_value.tv_sec && !setting.it_value.tv_nsec)
            setting.it_value.tv_nsec = 1;
        if (repeats)
            setting.it_interval = setting.it_value;
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = kTimerBit | id;
        if (timerfd_settime(descriptor, 0, &setting, nullptr) < 0
            || epoll_ctl(m_epoll, EPOLL_CTL_ADD, descriptor, &event) < 0) {
            int error = errno;
            close(descriptor);
            return error;
        }
        m_timers.emplace(id, Timer { descriptor, repeats, userData });
        return 0;
    }

    int deleteTimer(uint64_t id) override
    {
        if (m_status)
            return m_status;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_timers.find(id);
        if (found == m_timers.end())
            return ENOENT;
        close(found->second.descriptor);
        m_timers.erase(found);
        return 0;
    }

    int wait(Event* events, int capacity, int64_t timeoutMicroseconds, int* count) override
    {
        *count = 0;
        if (m_status)
            return m_status;
        if (capacity <= 0)
            return EINVAL;
        if (capacity > kMaximumEvents)
            capacity = kMaximumEvents;
        epoll_event raw[kMaximumEvents];
        int ready = waitKernel(raw, capacity, timeoutMicroseconds);
        if (ready < 0)
            return errno == EINTR ? 0 : errno;
        std::lock_guard<std::mutex> lock(m_mutex);
        int produced = 0;
        for (int i = 0; i < ready; ++i) {
            if (translate(raw[i], events[produced]))
                ++produced;
        }
        *count = produced;
        return 0;
    }

    int wakeUp() override
    {
        if (m_status)
            return m_status;
        uint64_t one = 1;
        return write(m_wake, &one, sizeof one) == ssize_t(sizeof one) ? 0 : errno;
    }

    void consumeWakeUp() override
    {
        if (m_status)
            return;
        uint64_t value;
        ssize_t ignored = read(m_wake, &value, sizeof value);
        (void)ignored;
    }

private:
    struct Descriptor {
        uint32_t generation = 0;
        int32_t filters = 0;
        void* userData = nullptr;
    };

    struct Timer {
        int descriptor;
        bool repeats;
        void* userData;
    };

    int waitKernel(epoll_event* raw, int capacity, int64_t timeoutMicroseconds)
    {
        if (!nanosecondWaitMissing.load(std::memory_order_relaxed)) {
            timespec timeout = timespecOfMicroseconds(timeoutMicroseconds);
            int ready = epoll_pwait2(m_epoll, raw, capacity, timeoutMicroseconds < 0 ? nullptr : &timeout, nullptr);
            if (ready >= 0 || errno != ENOSYS)
                return ready;
            nanosecondWaitMissing.store(true, std::memory_order_relaxed);
        }
        int milliseconds = -1;
        if (timeoutMicroseconds >= 0) {
            int64_t rounded = (timeoutMicroseconds + 999) / 1000;
            milliseconds = rounded > 0x7fffffff ? 0x7fffffff : int(rounded);
        }
        return epoll_wait(m_epoll, raw, capacity, milliseconds);
    }

    // Under the mutex: turns one kernel event into a reported one; false when
    // there is nothing to report.
    bool translate(const epoll_event& raw, Event& out)
    {
        uint64_t token = raw.data.u64;
        if (token == kWakeToken) {
            out = Event { nullptr, kEventWakeUp };
            return true;
        }
        if (token & kTimerBit) {
            auto found = m_timers.find(token & ~kTimerBit);
            if (found == m_timers.end())
                return false;
            uint64_t expirations = 0;
            if (read(found->second.descriptor, &expirations, sizeof expirations) != ssize_t(sizeof expirations))
                return false;
            out = Event { found->second.userData, kEventTimer };
            if (!found->second.repeats) {
                close(found->second.descriptor);
                m_timers.erase(found);
            }
            return true;
        }
        size_t descriptor = size_t(uint32_t(token));
        uint32_t generation = uint32_t(token >> 32);
        if (descriptor >= m_descriptors.size())
            return false;
        const Descriptor& entry = m_descriptors[descriptor];
        if (!entry.filters || entry.generation != generation)
            return false;
        int32_t flags = 0;
        if ((entry.filters & kFilterRead) && (raw.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
            flags |= kEventReadable;
        if ((entry.filters & kFilterWrite) && (raw.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)))
            flags |= kEventWritable;
        if (!flags)
            return false;
        if (raw.events & EPOLLERR)
            flags |= kEventError;
        out = Event { entry.userData, flags };
        return true;
    }

    int m_epoll = -1;
    int m_wake = -1;
    int m_status = 0;
    std::mutex m_mutex;
    std::vector<Descriptor> m_descriptors;
    std::unordered_map<uint64_t, Timer> m_timers;
};

}

std::unique_ptr<VKernelQueue> createKernelQueueEpoll()
{
    return std::make_unique<VKernelQueueEpoll>();
}

std::unique_ptr<VKernelQueue> VKernelQueue::create()
{
    return createKernelQueueEpoll();
}
