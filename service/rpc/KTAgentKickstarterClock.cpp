/*
 * Supplies the kick-starter's timers from foundation timers: scheduleTimer arms a non-repeating
 * VTimer and wraps it in an object that cancels it when destroyed.
 */
#include "service/rpc/KTAgentKickstarterClock.h"

#include "foundation/threads/VTimer.h"

namespace {

class SystemTimer final : public KTAgentKickstarterTimer {
    V_OBJECT(SystemTimer, KTAgentKickstarterTimer)
public:
    explicit SystemTimer(VSmartPtr<VTimer> timer) : m_timer(std::move(timer)) { }
    // Dropping the last reference cancels the timer, so a caller must keep the returned object
    // until the handler has run.
    ~SystemTimer() override { invalidate(); }

    void invalidate() override
    {
        if (m_timer)
            m_timer->invalidate();
    }

private:
    VSmartPtr<VTimer> m_timer;
};

}

VSmartPtr<KTAgentKickstarterClock> KTAgentKickstarterClock::systemClock()
{
    // Built on the first call and shared from then on; C++ makes this initialization safe when
    // threads race to it.
    static VSmartPtr<KTAgentKickstarterClock> const clock = newObject<KTAgentKickstarterClock>();
    return clock;
}

VSmartPtr<KTAgentKickstarterTimer> KTAgentKickstarterClock::scheduleTimer(double seconds,
    const VSmartPtr<VSelectorBase>& handler)
{
    return newObject<SystemTimer>(VTimer::scheduledTimer(handler, false, seconds));
}
