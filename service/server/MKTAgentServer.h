#pragma once

#include "Engine/KTP/Server/KTPServerParams.h"
#include "agent/KTAgentSettings.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"

#include <cstdint>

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
    // A hub-brokered viewer: sets up the peer connection that meets it
    // through the tunnel servers, on the server's own thread.
    virtual void connectTunnel(const VSmartPtr<VString>& token, const VSmartPtr<VArray>& tunnels,
        const VSmartPtr<VString>& hubSessionID, const VSmartPtr<KTPServerParams>& params)
        = 0;
    // The local user's action on a remote session (its token in hex).
    virtual void sessionAction(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& action,
        const VSmartPtr<VObject>& parameter)
        = 0;
    virtual void setSessionAgents(const VSmartPtr<VObject>& agents) = 0;
    [[nodiscard]] virtual VResult listenWebSocket(int32_t port) = 0;
    virtual void setSettings(const VSmartPtr<KTAgentSettings>& settings, bool chatEnabled, bool informerDisabled)
        = 0;
    virtual void setLocalServices(const VSmartPtr<VObject>& services) = 0;
};
