#pragma once

#include "agent/MKTAgent.h"
#include "agent/MKTAgentDefaults.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/text/VString.h"

#include <functional>
#include <memory>

// The service's RPC server as its application object drives it: made over
// the bound local socket once the settings are loaded, it makes the central
// agent object, starts it on request, reports every change of the agent's
// settings or state, and stops with or without telling the agent
// applications to shut down. The server itself is plugged in through the
// factory; without one the service runs without RPC server and agent.
// Main thread.
class KTAgentServiceRPC {
public:
    struct Parameters {
        VSmartPtr<VServerSocket> socket;
        // Always the standard bundle identifier, whatever folder the service
        // runs from.
        VSmartPtr<VString> productID;
        VSmartPtr<VString> clientName;
        VSmartPtr<VString> version;
        VSmartPtr<MKTAgentDefaults> defaults;
    };
    // Called on the main thread with the agent after every start, stop,
    // settings change and state update of the agent.
    using SettingsChanged = std::function<void(const VSmartPtr<MKTAgent>& agent)>;
    using Factory
        = std::function<std::unique_ptr<KTAgentServiceRPC>(const Parameters& parameters, SettingsChanged settingsChanged)>;

    virtual ~KTAgentServiceRPC() = default;

    // The central agent object of the server.
    virtual VSmartPtr<MKTAgent> agent() = 0;
    // Starts the agent: hub connection and the server for incoming sessions.
    virtual void startAgent() = 0;
    // Stops serving; with notifyAgents the agent applications are told to
    // shut down first. No settings change is reported afterwards.
    virtual void stop(bool notifyAgents) = 0;
};
