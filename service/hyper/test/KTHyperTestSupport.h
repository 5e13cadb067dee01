/*
 * Drives hyper service timers by hand and gives tests small builders and log counters. A timer
 * added to the clock is kept in a list with a deadline counted from the clock's own time, and
 * nothing fires until advance moves that time, running handlers on the calling thread in order of
 * deadline. The text and list helpers build foundation objects from standard strings, and the log
 * helpers count matching lines in the shared logger, so a test can compare counts before and after
 * a step.
 */
#pragma once

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "service/hyper/KTHyperClock.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

// A clock that a test moves by hand. Call addTimer and advance on the loop
// thread of the timers (the test runs advance through the loop).
class KTManualClock final : public KTHyperClock {
    V_OBJECT(KTManualClock, KTHyperClock)
public:
    KTManualClock() = default;
    ~KTManualClock() override = default;

    VSmartPtr<KTHyperTimer> addTimer(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VRunLoopTimerHandler>& handler,
        double interval, bool repeats, const char* name) override
    {
        VSmartPtr<Timer> timer = newObject<Timer>();
        timer->loop = runLoop;
        timer->handler = handler;
        timer->interval = interval;
        timer->repeats = repeats;
        timer->deadline = m_now + interval;
        timer->name = name;
        // The id is the timer's index in m_timers. Entries are never removed, so an id stays
        // unique for the life of the clock.
        timer->id = int32_t(m_timers.size());
        m_timers.push_back(timer);
        return VSmartPtr<KTHyperTimer>(timer);
    }

    // Moves the time on, firing every timer that falls due, in order.
    void advance(double seconds)
    {
        double target = m_now + seconds;
        for (;;) {
            // Rescans the whole list on each pass, since a handler may add or invalidate timers.
            // With equal deadlines the timer added first wins, because the comparison is strict. A
            // repeating timer needs an interval above zero for this loop to end.
            Timer* next = nullptr;
            for (const VSmartPtr<Timer>& timer : m_timers) {
                if (timer->active && timer->deadline <= target && (!next || timer->deadline < next->deadline))
                    next = timer.get();
            }
            if (!next)
                break;
            VSmartPtr<Timer> firing(next);
            // The time stands at the deadline while the handler runs, so a timer added there
            // counts from that moment. With a 0.1 repeating timer, advance(0.25) from zero fires
            // at 0.1 and 0.2 and then leaves the time at 0.25.
            m_now = firing->deadline;
            // The timer is rearmed or retired before its handler runs, so an invalidate made
            // inside the handler is not undone afterwards.
            if (firing->repeats)
                firing->deadline += firing->interval;
            else
                firing->active = false;
            // This reference keeps the handler alive through the call, even if the handler
            // invalidates its own timer and clears the field.
            VSmartPtr<VRunLoopTimerHandler> handler = firing->handler;
            if (!firing->active)
                firing->handler = nullptr;
            handler->perform(firing->loop.get(), firing->id);
        }
        m_now = target;
    }

    // Timers armed and not yet fired or invalidated.
    int activeTimers(const char* name = nullptr) const
    {
        int count = 0;
        for (const VSmartPtr<Timer>& timer : m_timers)
            count += timer->active && (!name || strcmp(name, timer->name) == 0);
        return count;
    }
    double now() const { return m_now; }

private:
    class Timer final : public KTHyperTimer {
        V_OBJECT(Timer, KTHyperTimer)
    public:
        Timer() = default;
        ~Timer() override = default;
        void invalidate() override
        {
            active = false;
            handler = nullptr;
        }

        VSmartPtr<VRunLoop> loop;
        VSmartPtr<VRunLoopTimerHandler> handler;
        double interval = 0;
        double deadline = 0;
        bool repeats = false;
        bool active = true;
        // Only the pointer is kept, so the name must outlive the timer; string literals do.
        const char* name = "";
        int32_t id = 0;
    };

    double m_now = 0;
    std::vector<VSmartPtr<Timer>> m_timers;
};

inline VSmartPtr<VString> vText(const std::string& text)
{
    return VString::stringWithCString(text.c_str());
}

// A tunnel list: one dictionary {"entries": [...]} per inner list.
inline VSmartPtr<VArray> tunnelList(std::initializer_list<std::vector<std::string>> tunnels)
{
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    for (const std::vector<std::string>& entries : tunnels) {
        VSmartPtr<VMutableArray> array = VMutableArray::array();
        for (const std::string& entry : entries)
            array->addObject(vText(entry));
        list->addObject(VMutableDictionary::dictionaryWithObject(array, VSTR("entries")));
    }
    return list;
}

// Lines of the shared logger's memory that hold the text.
inline int64_t logLinesHolding(const char* text)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    int64_t count = 0;
    // A null line list counts as zero, and entries that are not strings are passed over.
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        const char* utf8 = line ? line->UTF8String() : nullptr;
        if (utf8 && strstr(utf8, text))
            ++count;
    }
    return count;
}

inline int64_t logLinesHolding(const std::string& text)
{
    return logLinesHolding(text.c_str());
}
