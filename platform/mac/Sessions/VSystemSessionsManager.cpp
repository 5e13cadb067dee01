/*
 * Hands out the process-wide sessions manager through the class registry's singleton lookup.
 */
#include "platform/mac/Sessions/VSystemSessionsManager.h"

#include "foundation/base/VClassFactory.h"

VSmartPtr<VSystemSessionsManager> VSystemSessionsManager::shared()
{
    return VClassFactory::singleton<VSystemSessionsManager>();
}
