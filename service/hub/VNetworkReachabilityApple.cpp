/*
 * Watches one host from construction to destruction and passes each report of the system on to the
 * listeners as true or false.
 */
#include "service/hub/VNetworkReachabilityApple.h"

#include "foundation/base/VClassFactory.h"
#include "host/SystemConfiguration/VHostReachability.h"

VNetworkReachabilityApple::VNetworkReachabilityApple()
{
    // The object is not retained by the watch: the destructor ends it first.
    m_target = VHostReachability::createWithHost(KT_REACHABILITY_HOST, [this](uint32_t flags) { onFlags(flags); });
}

VNetworkReachabilityApple::~VNetworkReachabilityApple()
{
    m_target.reset();
}

void VNetworkReachabilityApple::onFlags(uint32_t flags)
{
    VTMutexLocker<VMutexInlineRec> locker(m_mutex);
    // Flags 6 (reachable, connection required) give true, while 4 alone gives false.
    bool reachable = (flags & kFlagReachable) != 0;
    reachabilityChanged.invoke(reachable);
}

V_REGISTER_IMPLEMENTATION(VNetworkReachabilityApple, VNetworkReachability, 1)
