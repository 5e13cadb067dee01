#include "testing/net/VTestMainLoop.h"

#include "foundation/net/VIOLoop.h"
#include "foundation/net/VMainThreadQueueDrain.h"
#include "foundation/threads/VTime.h"

namespace {

// One loop and drain for the whole test binary, made on first use.
VIOLoop* mainLoop()
{
    static VSmartPtr<VIOLoop>* loop = nullptr;
    if (!loop) {
        loop = new VSmartPtr<VIOLoop>(newObject<VIOLoop>());
        static VSmartPtr<VMainThreadQueueDrain>* drain
            = new VSmartPtr<VMainThreadQueueDrain>(VMainThreadQueueDrain::attach(*loop));
        (void)drain;
    }
    return loop->get();
}

}

bool runMainLoopUntil(const std::function<bool()>& condition, double timeoutSeconds)
{
    VIOLoop* loop = mainLoop();
    int64_t deadline = monotonicMicroseconds().m_timeMCS + int64_t(timeoutSeconds * 1000000.0);
    while (!condition()) {
        int64_t left = deadline - monotonicMicroseconds().m_timeMCS;
        if (left <= 0)
            return condition();
        // Short slices, so that a condition that another thread makes true
        // is seen soon.
        double slice = double(left < 1000 ? 1000 : (left < 5000 ? left : 5000)) / 1000000.0;
        (void)loop->runWithTimeout(slice);
    }
    return true;
}
