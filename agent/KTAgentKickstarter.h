#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

// What wakes the agent applications: the RPC server and the server for
// incoming sessions register that an agent of some role is wanted in some
// login session, and the kick-starter broadcasts the wake-up until one checks
// in. It also decides whether an agent launched that way may check in, and
// holds wake-ups back for a while after an agent has gone. Roles are the
// check-in's "remoteControl" and "task"; any role other than "remoteControl"
// is woken as the GUI agent.
//
// One instance per service, the class registry's singleton of
// "KTAgentKickstarter". Operations may be called from any thread.
class KTAgentKickstarter : public VObject {
    V_OBJECT(KTAgentKickstarter, VObject)
public:
    // Wants an agent of the role in the session; the first wake-up follows
    // at once, or after delay seconds when the delay is not 0. Answers 0.
    virtual VResult startAgent(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& role, double delay) = 0;
    // An agent of the role checked in for the session (no role: the whole
    // entry goes).
    virtual void stopStarting(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& role) = 0;
    // Whether an agent that the service launched may check in.
    virtual bool isStartAllowed(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& user,
        const VSmartPtr<VString>& role)
        = 0;
    // Holds every wake-up back for that many seconds. Answers 0.
    virtual VResult banRole(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& role, double seconds) = 0;
    // The prefix of the notification names; set once at start-up, before any
    // start is requested.
    virtual void setBundleID(const VSmartPtr<VString>& bundleID) = 0;
    // Starting the GUI agent on request does nothing on this platform: -1.
    virtual VResult launchGUIAgent(const VSmartPtr<VObject>& sessionID, const VSmartPtr<VObject>& params);

    // The registry's one instance, or null.
    static VSmartPtr<KTAgentKickstarter> instance();
};
