#pragma once

#include "agent/KTAgentSettings.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

// The service's server for incoming remote sessions, as the central agent
// object sees it: found in the class registry under "MKTAgentServer" and
// driven through the desktop operations.
class MKTAgentServer : public VObject {
    V_OBJECT(MKTAgentServer, VObject)
};

class MKTAgentServerDesktop : public MKTAgentServer {
    V_OBJECT(MKTAgentServerDesktop, MKTAgentServer)
public:
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void setSessionAgents(const VSmartPtr<VObject>& agents) = 0;
    virtual void setSettings(const VSmartPtr<KTAgentSettings>& settings, bool chatEnabled, bool informerDisabled)
        = 0;
    virtual void setLocalServices(const VSmartPtr<VObject>& services) = 0;
};
