/*
 * Carries out the system action named by "action_type": perform picks the matching call on
 * VSystemActions and returns its result. For shutdown and restart, checkSafeFlag first settles
 * whether the safe flag is passed on. wantsSessionAgent stands apart from this: it judges the
 * parameters handed to it, not the stored ones, and tells whether a session's agent should run the
 * request.
 */
#include "agent/tasks/KTATaskSystemActions.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "platform/mac/Sessions/VSystemSession.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"
#include "platform/mac/SystemActions/VSystemActions.h"

namespace {

constexpr const char* kModule = "KTATaskSystemActions";
constexpr int64_t kInvalidArguments = -5;

// A session with no user name, an empty one or "_windowserver" counts as the login window, meaning
// that nobody is logged in there.
bool isLoginWindowSession(VSystemSession* session)
{
    VSmartPtr<VString> user = session->username();
    return !user || user->length() == 0 || user->compareCString("_windowserver") == 0;
}

}

bool KTATaskSystemActions::wantsSessionAgent(const VSmartPtr<VDictionary>& parameters)
{
    if (!parameters)
        return false;
    VSmartPtr<VString> action = parameters->objectForKeyAsString(VSTR("action_type"));
    VSmartPtr<VString> session = parameters->objectForKeyAsString(VSTR("systemSessionID"));
    if (!action || !session || session->length() < 1)
        return false;
    // Reached only with a session id: "logout" with one gives true, "shutdown" with one still
    // gives false.
    return action->compareCString("logout") == 0 || action->compareCString("lockWorkstation") == 0;
}

// Grants the safe flag only when it was asked for with exactly "true" and at least one session
// belongs to a real user. The first such session in the list decides.
bool KTATaskSystemActions::checkSafeFlag()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    VSmartPtr<VString> safe = m_parameters ? m_parameters->objectForKeyAsString(VSTR("safe")) : nullptr;
    if (!safe || safe->compareCString("true") != 0)
        return false;
    VSmartPtr<VSystemSessionsManager> sessions = VSystemSessionsManager::shared();
    VSmartPtr<VArray> users = sessions ? sessions->userSessions() : nullptr;
    VSmartPtr<VSystemSession> console = sessions ? sessions->consoleSession() : nullptr;
    for (int64_t index = 0; users && index < users->count(); ++index) {
        VSmartPtr<VSystemSession> session = users->objectAtIndex(index).cast<VSystemSession>();
        if (session && !isLoginWindowSession(session.get()))
            return true;
    }
    // The console is looked at separately, so a user there counts even when the list of user
    // sessions is null or empty.
    if (console && !isLoginWindowSession(console.get()))
        return true;
    logMessage(kModule, this, 3, "loginwindow is active and no user sessions, disabling safe flag.");
    return false;
}

int64_t KTATaskSystemActions::perform()
{
    VSmartPtr<VString> action = m_parameters ? m_parameters->objectForKeyAsString(VSTR("action_type")) : nullptr;
    // A missing action and, at the end, an unknown one give the same code.
    if (!action)
        return kInvalidArguments;
    VSmartPtr<VSystemActions> actions = VSystemActions::create();
    // This comes before the action is compared, so without an actions object even an unknown
    // action gives -1.
    if (!actions)
        return -1;
    if (action->compareCString("shutdown") == 0)
        return actions->shutdown(checkSafeFlag());
    if (action->compareCString("restart") == 0)
        return actions->restart(checkSafeFlag());
    if (action->compareCString("sleep") == 0)
        return actions->sleep();
    if (action->compareCString("logout") == 0)
        return actions->logout();
    if (action->compareCString("emptyTrash") == 0)
        return actions->emptyTrash();
    // Locking is carried out by switching to the login window.
    if (action->compareCString("lockWorkstation") == 0)
        return actions->switchToLoginWindow();
    return kInvalidArguments;
}

V_REGISTER_IMPLEMENTATION(KTATaskSystemActions, KTATask, 1)
