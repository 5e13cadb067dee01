/*
 * Maps a launch request to a status: 0 when the launch call succeeds, -1 when it fails or there is
 * no actions object, -5 when no application is named.
 */
#include "agent/tasks/KTATaskLaunchApplication.h"

#include "foundation/base/VClassFactory.h"
#include "platform/mac/SystemActions/VSystemActions.h"

int64_t KTATaskLaunchApplication::perform()
{
    VSmartPtr<VSystemActions> actions = VSystemActions::create();
    VSmartPtr<VString> application
        = m_parameters ? m_parameters->objectForKeyAsString(VSTR("application")) : nullptr;
    // Tested before actions, so a missing name gives -5 even when actions is null.
    if (!application)
        return -5;
    if (!actions)
        return -1;
    return actions->launchApplication(application) == 0 ? 0 : -1;
}

V_REGISTER_IMPLEMENTATION(KTATaskLaunchApplication, KTATask, 1)
