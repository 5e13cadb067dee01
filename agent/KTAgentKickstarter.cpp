/*
 * Supplies the GUI launch, which ignores its arguments and fails, and the lookup of the registry's
 * singleton.
 */
#include "agent/KTAgentKickstarter.h"

#include "foundation/base/VClassFactory.h"

VResult KTAgentKickstarter::launchGUIAgent(const VSmartPtr<VObject>&, const VSmartPtr<VObject>&)
{
    return kVResultFail;
}

VSmartPtr<KTAgentKickstarter> KTAgentKickstarter::instance()
{
    return VClassFactory::singleton<KTAgentKickstarter>();
}
