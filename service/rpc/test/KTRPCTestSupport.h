/*
 * Supplies tests with string conversions, login session rows, log searches and a clock that stands
 * still until a test moves it. Code under test arms timers through scheduleTimer, which stores
 * them against the clock's current time. A call to advance then takes the due ones out one by one
 * and runs their handlers before it returns, so timed behaviour can be checked without waiting.
 */
#pragma once

#include "foundation/containers/VArray.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VMutex.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "service/rpc/KTAgentKickstarterClock.h"

#include <cstring>
#include <string>
#include <vector>

inline VSmartPtr<VString> str(const char* text)
{
    return VString::stringWithUTF8String(text);
}

// The text passes as a C string, so it ends at the first null byte even if the std::string is
// longer.
inline VSmartPtr<VString> str(const std::string& text)
{
    return VString::stringWithUTF8String(text.c_str());
}

// Lines of the shared logger's memory that hold the text.
inline int64_t logLinesHolding(const char* text)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->copyOfMemoryLogLines();
    int64_t count = 0;
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        const char* utf8 = line ? line->UTF8String() : nullptr;
        if (utf8 && strstr(utf8, text))
            ++count;
    }
    return count;
}

inline void clearLogLines()
{
    VLogger::sharedLogger()->clearMemoryLogLines();
}

// One login session of the window server's table.
inline VHostCGSessionInfo testSession(int32_t id, const std::string& name, int32_t uid, bool console,
    bool loggingOut = false)
{
    VHostCGSessionInfo info;
    info.sessionID = id;
    info.userName = name;
    info.uid = uid;
    info.longUserName = name;
    info.onConsole = console;
    info.loggingOut = loggingOut;
    return info;
}

inline std::string sessionName(int32_t id)
{
    return "cgssid_" + std::to_string(id);
}

// A clock that the test moves by hand: advance fires the due timers in the
// order of their due times (then of arming), on the calling thread, each
// with the clock set to its due time.
class KTTestManualClock final : public KTAgentKickstarterClock {
    V_OBJECT(KTTestManualClock, KTAgentKickstarterClock)
public:
    class Timer final : public KTAgentKickstarterTimer {
        V_OBJECT(Timer, KTAgentKickstarterTimer)
    public:
        // Only marks the timer. It stays in the clock's list until its due time, when advance
        // removes it without running the handler.
        void invalidate() override
        {
            VMutexLocker locker(mutex);
            invalid = true;
        }
        VMutexInlineRec mutex;
        bool invalid = false;
        double due = 0;
        uint64_t order = 0;
        VSmartPtr<VSelectorBase> handler;
    };

    VSmartPtr<KTAgentKickstarterTimer> scheduleTimer(double seconds, const VSmartPtr<VSelectorBase>& handler) override
    {
        VMutexLocker locker(m_mutex);
        VSmartPtr<Timer> timer = newObject<Timer>();
        timer->due = m_now + seconds;
        // The running number settles ties between timers with the same due time.
        timer->order = m_next++;
        timer->handler = handler;
        m_timers.push_back(timer);
        return timer;
    }

    double now()
    {
        VMutexLocker locker(m_mutex);
        return m_now;
    }

    // Timers armed and not invalidated.
    size_t liveTimers()
    {
        VMutexLocker locker(m_mutex);
        size_t count = 0;
        for (const VSmartPtr<Timer>& timer : m_timers) {
            VMutexLocker timerLocker(timer->mutex);
            count += !timer->invalid;
        }
        return count;
    }

    void advance(double seconds)
    {
        double target;
        {
            VMutexLocker locker(m_mutex);
            target = m_now + seconds;
        }
        for (;;) {
            VSmartPtr<Timer> next;
            {
                VMutexLocker locker(m_mutex);
                size_t index = 0;
                for (size_t i = 0; i < m_timers.size(); ++i) {
                    Timer* timer = m_timers[i].get();
                    // The small tolerance absorbs rounding: ten advances of 0.1 add up to
                    // 0.9999999999999999, which must still fire a timer armed for 1.
                    if (timer->due > target + 1e-9)
                        continue;
                    if (!next || timer->due < next->due || (timer->due == next->due && timer->order < next->order)) {
                        next = m_timers[i];
                        index = i;
                    }
                }
                if (!next)
                    break;
                // Removed before its handler runs, so a timer fires once. The search then starts
                // afresh, which lets a handler arm another timer: in advance(5), one due at 3 that
                // arms 2 more seconds sees the new one fire at 5 in the same call.
                m_timers.erase(m_timers.begin() + long(index));
                if (next->due > m_now)
                    m_now = next->due;
            }
            bool invalid;
            {
                VMutexLocker timerLocker(next->mutex);
                invalid = next->invalid;
            }
            // Runs with neither mutex held, and invalid is read just before, so a timer cancelled
            // by an earlier handler in the same advance stays silent.
            if (!invalid)
                next->handler->perform();
        }
        VMutexLocker locker(m_mutex);
        m_now = target;
    }

private:
    VMutexInlineRec m_mutex;
    double m_now = 0;
    uint64_t m_next = 0;
    std::vector<VSmartPtr<Timer>> m_timers;
};
