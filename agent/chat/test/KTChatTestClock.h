/*
 * Lets tests of timed behaviour run without waiting. scheduleTimer() stores a deadline and a
 * handler, and advance() performs the handlers that fall due; a null handler marks a timer that
 * has fired or was invalidated.
 */
#pragma once

#include "agent/chat/KTChatClock.h"

#include <vector>

// A chat clock that tests move by hand: now() answers the set time and the
// timers fire, in deadline order, when advance passes their deadlines.
class KTChatTestClock final : public KTChatClock {
public:
    explicit KTChatTestClock(double now) : m_now(now) { }

    double now() override { return m_now; }

    VSmartPtr<KTChatTimer> scheduleTimer(double seconds, const VSmartPtr<VSelectorBase>& handler) override
    {
        VSmartPtr<Timer> timer = newObject<Timer>(m_now + seconds, handler);
        m_timers.push_back(timer);
        return timer;
    }

    // Starts the search again after each handler, because a handler may schedule or invalidate
    // timers. With now at 100 and timers at 103 and 105, advance(4) fires the first at 103 and
    // ends at 104; a timer of 0.5 seconds set by that handler still fires, at 103.5. Equal
    // deadlines fire in the order of scheduling.
    void advance(double seconds)
    {
        double until = m_now + seconds;
        for (;;) {
            VSmartPtr<Timer> next;
            for (const VSmartPtr<Timer>& timer : m_timers) {
                if (timer->handler && timer->deadline <= until && (!next || timer->deadline < next->deadline))
                    next = timer;
            }
            if (!next)
                break;
            m_now = next->deadline;
            // Cleared before the call, so that the timer counts as spent while its handler runs
            // and the loop cannot choose it again.
            VSmartPtr<VSelectorBase> handler = next->handler;
            next->handler = nullptr;
            handler->perform();
        }
        m_now = until;
        std::erase_if(m_timers, [](const VSmartPtr<Timer>& timer) { return !timer->handler; });
    }

    size_t armedTimers() const
    {
        size_t count = 0;
        for (const VSmartPtr<Timer>& timer : m_timers)
            count += timer->handler ? 1 : 0;
        return count;
    }

private:
    class Timer final : public KTChatTimer {
    public:
        Timer(double at, const VSmartPtr<VSelectorBase>& selector) : deadline(at), handler(selector) { }
        void invalidate() override { handler = nullptr; }

        double deadline;
        VSmartPtr<VSelectorBase> handler;
    };

    double m_now;
    std::vector<VSmartPtr<Timer>> m_timers;
};
