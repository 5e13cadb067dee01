#pragma once

#include "service/app/KTAgentServiceRPC.h"
#include "service/rpc/KTAgentRPCServer.h"

// The service's RPC server as the application object drives it: a
// KTAgentRPCServer over the bound socket whose settingsChanged reaches the
// application object. install gives the application object this server's
// factory and the kick-starter's bundle identifier; the program calls it
// before the application starts. Main thread.
class KTAgentServiceRPCServer final : public KTAgentServiceRPC {
public:
    KTAgentServiceRPCServer(const Parameters& parameters, SettingsChanged settingsChanged);
    ~KTAgentServiceRPCServer() override;

    VSmartPtr<MKTAgent> agent() override;
    void startAgent() override;
    void stop(bool notifyAgents) override;

    KTAgentRPCServer* server() const { return m_server.get(); }

    static void install();

private:
    class Listener;
    VSmartPtr<KTAgentRPCServer> m_server;
    VSmartPtr<Listener> m_listener;
};
