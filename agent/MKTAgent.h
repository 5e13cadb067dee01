#pragma once

#include "agent/KTAgentSettings.h"
#include "agent/KTAgentState.h"
#include "agent/MKTChatDelegate.h"
#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VArray;
class VDictionary;
class VString;
class VURL;

// The one view of the agent that the rest of the system works against: the
// agent application's windows, menu-bar item, settings editors, chat model,
// user server and printing channel. Two implementations: the agent
// application's RPC client, which forwards every command to the service and
// holds the last state the service pushed, and the service's central agent
// object, which does the work itself. Code written against MKTAgent runs
// unchanged on either.
//
// Order of calls: startSession first, then any other operation, stopSession
// last. Commands return nothing; one that cannot be delivered is dropped and
// leaves the state as it was. Objects pass as references and may be null
// unless said otherwise.
//
// The signals are owned by the interface object; listeners are added and
// removed by target. In the agent application every signal fires on the main
// thread; in the service on the thread that changed the state.
class MKTAgent : public MKTChatDelegate {
    V_INTERFACE(MKTAgent, MKTChatDelegate)
public:
    using AgentSignal = VCallback<VSmartPtr<MKTAgent>>;
    using TaskSignal = VCallback<VSmartPtr<MKTAgent>, VSmartPtr<VDictionary>>;
    using FailureSignal = VCallback<VSmartPtr<MKTAgent>, VResult>;
    // The requester given to checkGatewayRequest (null from the agent
    // application) and the state the test reached.
    using GatewayReplySignal = VCallback<VSmartPtr<VObject>, KTAgentState>;
    // The requester given to checkLoginPassRequest (null from the agent
    // application) and the result.
    using LoginPassReplySignal = VCallback<VSmartPtr<VObject>, VResult>;
    // The service's answer to checkSettingsPasswordRequest.
    using ResultSignal = VCallback<VResult>;

    // didFail codes that end the agent application.
    static constexpr int32_t kFailServiceTimeout = -2;
    static constexpr int32_t kFailServiceRejected = -3;

    // Begins the agent's life in this process: the client starts connecting
    // to the service; the service's agent only fires sessionStarted.
    virtual void startSession() = 0;
    // Ends it: the client stops reconnecting and drops the service
    // connection; the service's agent stops.
    virtual void stopSession() = 0;
    virtual KTAgentState connectionState() = 0;
    // Switches the agent on (hub connection, listeners) or off.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void setSettings(const VSmartPtr<KTAgentSettings>& settings) = 0;
    // The location report that answers locationRequested: a status code and
    // VLocation objects (null when the caller has none).
    virtual void setLocations(int32_t status, const VSmartPtr<VArray>& locations) = 0;
    // Asks the service to crash at once (a test of the crash reporter).
    virtual void crashDaemon() = 0;
    // One result or progress record of a hub task; null is ignored.
    virtual void sendTaskResults(const VSmartPtr<VDictionary>& results) = 0;
    virtual void renameMachine(const VSmartPtr<VString>& name) = 0;
    // The machine gives up its identity at the hub and registers again.
    virtual void changeComputerID() = 0;
    // An action ("disconnect", ...) on one remote session of remoteClients.
    virtual void sessionAction(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& action,
        const VSmartPtr<VObject>& actionParam)
        = 0;
    // The agent is switched on.
    virtual bool isRunning() = 0;
    // The identity that the hub gave the machine.
    virtual VSmartPtr<VString> machineUID() = 0;
    virtual VSmartPtr<VString> machineName() = 0;
    // The client answers a copy; callers change it and hand it back through
    // setSettings.
    virtual VSmartPtr<KTAgentSettings> settings() = 0;
    virtual VSmartPtr<VString> productID() = 0;
    virtual VSmartPtr<VString> productVersion() = 0;
    // KTAgentServiceDesc objects; never null in the client.
    virtual VSmartPtr<VArray> services() = 0;
    // One dictionary per connected remote session.
    virtual VSmartPtr<VArray> remoteClients() = 0;
    // VSocketEndpoint objects on which the service accepts reliable-UDP
    // connections.
    virtual VSmartPtr<VArray> localUDPEndpoints() = 0;
    // Tests whether a hub gateway URL answers; the result comes through
    // gatewayCheckReplied with the requester (the agent connection in the
    // service, null in the agent application).
    virtual void checkGatewayRequest(const VSmartPtr<VURL>& url, const VSmartPtr<VObject>& requester) = 0;
    // Checks a user name and password of this Mac through the service's
    // account check; loginPassCheckReplied carries the requester and 0 when
    // they are correct, -1 when they are wrong, another negative code when
    // the check itself failed.
    virtual void checkLoginPassRequest(const VSmartPtr<VString>& username, const VSmartPtr<VString>& password,
        const VSmartPtr<VObject>& requester)
        = 0;
    // Asks the service whether the password is the settings lock's master
    // password; settingsPasswordCheckReplied carries 0 when it is, -1 when it
    // is not (or the sender may change no settings). Only the agent
    // application's client has a service to ask: any other agent answers -1
    // at once.
    virtual void checkSettingsPasswordRequest(const VSmartPtr<VString>&)
    {
        m_settingsPasswordCheckReplied.invoke(VResult(-1));
    }
    // Asks the service to start the GUI role of the agent application in the
    // given login session.
    virtual void launchGUIAgent(const VSmartPtr<VObject>& sessionID, const VSmartPtr<VObject>& params) = 0;

    // The session is usable; at most once per object.
    AgentSignal& sessionStartedSignal() { return m_sessionStarted; }
    // Connection state, settings or any other accessor's value changed.
    AgentSignal& stateUpdatedSignal() { return m_stateUpdated; }
    // The service did not apply the settings last sent: the settings lock
    // keeps them from this user. Raised after the state update that brings
    // back the settings that stay.
    AgentSignal& settingsRefusedSignal() { return m_settingsRefused; }
    AgentSignal& servicesUpdatedSignal() { return m_servicesUpdated; }
    // The service's agent wants a hub task run by the task agent of a login
    // session (the parameters hold "systemSessionID"); never fired by the
    // agent application's client.
    TaskSignal& sessionAgentTaskRequestedSignal() { return m_sessionAgentTaskRequested; }
    AgentSignal& locationRequestedSignal() { return m_locationRequested; }
    // The agent cannot go on: kFailServiceTimeout or kFailServiceRejected.
    FailureSignal& didFailSignal() { return m_didFail; }
    GatewayReplySignal& gatewayCheckRepliedSignal() { return m_gatewayCheckReplied; }
    LoginPassReplySignal& loginPassCheckRepliedSignal() { return m_loginPassCheckReplied; }
    ResultSignal& settingsPasswordCheckRepliedSignal() { return m_settingsPasswordCheckReplied; }

protected:
    AgentSignal m_sessionStarted;
    AgentSignal m_stateUpdated;
    AgentSignal m_settingsRefused;
    AgentSignal m_servicesUpdated;
    TaskSignal m_sessionAgentTaskRequested;
    AgentSignal m_locationRequested;
    FailureSignal m_didFail;
    GatewayReplySignal m_gatewayCheckReplied;
    LoginPassReplySignal m_loginPassCheckReplied;
    ResultSignal m_settingsPasswordCheckReplied;
};
