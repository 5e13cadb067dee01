/*
 * Supplies the wall-clock time and one-shot timers by wrapping VTimer in a KTChatTimer; destroying
 * the wrapper stops its timer, so whoever schedules one has to keep the returned object for as
 * long as the handler should still run.
 */
#include "agent/chat/KTChatClock.h"

#include "foundation/system/VDate.h"
#include "foundation/threads/VTimer.h"

namespace {

class KTChatSystemTimer final : public KTChatTimer {
public:
    explicit KTChatSystemTimer(const VSmartPtr<VTimer>& timer) : m_timer(timer) { }
    ~KTChatSystemTimer() override { invalidate(); }

    void invalidate() override
    {
        if (m_timer)
            m_timer->invalidate();
        m_timer = nullptr;
    }

private:
    VSmartPtr<VTimer> m_timer;
};

}

VSmartPtr<KTChatClock> KTChatClock::systemClock() { return newObject<KTChatClock>(); }

double KTChatClock::now() { return timeIntervalSinceReferenceDate(); }

VSmartPtr<KTChatTimer> KTChatClock::scheduleTimer(double seconds, const VSmartPtr<VSelectorBase>& handler)
{
    return newObject<KTChatSystemTimer>(VTimer::scheduledTimer(handler, false, seconds));
}
