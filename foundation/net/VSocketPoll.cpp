/*
 * Creates pollers through the class factory and supplies defaults for those without wake-up or
 * timers: wakeUp does nothing, and timer calls answer kVResultNotImplemented.
 */
#include "foundation/net/VSocketPoll.h"

#include "foundation/base/VClassFactory.h"

VSmartPtr<VSocketPoll> VSocketPoll::create()
{
    return VClassFactory::create<VSocketPoll>();
}

bool VSocketPoll::supportsWakeUp()
{
    return false;
}

void VSocketPoll::wakeUp()
{
}

bool VSocketPoll::supportsTimers()
{
    return false;
}

VResult VSocketPoll::addTimer(uint64_t*, bool, void*, double)
{
    return kVResultNotImplemented;
}

VResult VSocketPoll::removeTimer(uint64_t)
{
    return kVResultNotImplemented;
}
