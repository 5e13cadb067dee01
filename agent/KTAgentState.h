#pragma once

#include <cstdint>

// The connection state of the agent as the service reports it to the agent
// applications ("connectionState" of the state push, "result" of the gateway
// check reply). The values are fixed by the protocol between the two
// programs; 7 to 9 are not used.
using KTAgentState = int32_t;

enum : KTAgentState {
    // No connection to the hub.
    kKTAgentStateDisconnected = 0,
    kKTAgentStateConnecting = 1,
    // Connected to the hub: what every "connected" test means.
    kKTAgentStateConnected = 2,
    // The hub refuses this version.
    kKTAgentStateUpdateRequired = 3,
    kKTAgentStateServerError = 4,
    kKTAgentStateSSLError = 5,
    kKTAgentStateProxyError = 6,
    // The agent is switched off.
    kKTAgentStateStopped = 10,
    // The agent application has no connection to the service; only its
    // client reports it, and it is the client's initial value.
    kKTAgentStateNoService = 11,
    // No hub connection, direct listeners on.
    kKTAgentStateDirectOnly = 12,
};
