/*
 * Leaves both questions to the class registry, so this code names no concrete locker.
 */
#include "platform/mac/ScreenLocker/VScreenLocker.h"

#include "foundation/base/VClassFactory.h"

VSmartPtr<VScreenLocker> VScreenLocker::sharedInstance()
{
    return VClassFactory::singleton<VScreenLocker>();
}

bool VScreenLocker::isAvailable()
{
    return VClassFactory::count<VScreenLocker>() > 0;
}
