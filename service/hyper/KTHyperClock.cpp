/*
 * Arms timers on a run loop and hands each one out as a KTHyperTimer object that owns it, so the
 * holder can stop it without knowing the loop.
 */
#include "service/hyper/KTHyperClock.h"

namespace {

// A timer of the run loop, removed when invalidated or when it goes.
class KTHyperLoopTimer final : public KTHyperTimer {
    V_OBJECT(KTHyperLoopTimer, KTHyperTimer)
public:
    explicit KTHyperLoopTimer(VRunLoopTimer timer) : m_timer(std::move(timer)) { }
    ~KTHyperLoopTimer() override = default;

    void invalidate() override { m_timer.invalidate(); }

private:
    VRunLoopTimer m_timer;
};

}

VSmartPtr<KTHyperClock> KTHyperClock::systemClock()
{
    return newObject<KTHyperClock>();
}

VSmartPtr<KTHyperTimer> KTHyperClock::addTimer(const VSmartPtr<VRunLoop>& runLoop,
    const VSmartPtr<VRunLoopTimerHandler>& handler, double interval, bool repeats, const char* name)
{
    if (!runLoop || !handler)
        return nullptr;
    VRunLoopTimer timer = runLoop->addTimer(handler, interval, repeats, name);
    // A negative id means that the loop armed nothing. The caller then gets null, as it does for a
    // missing loop or handler, and has to test for it.
    if (timer.id() < 0)
        return nullptr;
    return VSmartPtr<KTHyperTimer>(newObject<KTHyperLoopTimer>(std::move(timer)));
}
