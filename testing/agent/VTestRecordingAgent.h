#pragma once

#include "agent/MKTAgent.h"
#include "agent/MKTAgentSessionAgents.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// An agent that records every call made on it, for tests of the code that
// drives an MKTAgent (the service's RPC server, the chat model, ...). Its
// accessors answer what the test set; its signals are fired by the test
// through the fire helpers. Calls may come from any thread; the record is
// guarded by the object's mutex.
class VTestRecordingAgent : public VObject, public MKTAgent, public MKTAgentSessionAgents {
    V_OBJECT(VTestRecordingAgent, VObject, MKTAgent, MKTAgentSessionAgents)
public:
    // One recorded call: the operation's name and its arguments.
    struct Call {
        std::string name;
        VSmartPtr<VObject> first;
        VSmartPtr<VObject> second;
        VSmartPtr<VObject> third;
        int64_t number = 0;
    };

    VTestRecordingAgent();
    ~VTestRecordingAgent() override;

    // MKTChatDelegate.
    bool isConnected() override;
    bool isLoggedIn() override;
    bool isHubActive() override;
    VSmartPtr<VString> selfUID() override;
    void sendChatPacket(const VSmartPtr<VDictionary>& packet) override;

    // MKTAgent.
    void startSession() override;
    void stopSession() override;
    KTAgentState connectionState() override;
    void start() override;
    void stop() override;
    void setSettings(const VSmartPtr<KTAgentSettings>& settings) override;
    void setLocations(int32_t status, const VSmartPtr<VArray>& locations) override;
    void crashDaemon() override;
    void sendTaskResults(const VSmartPtr<VDictionary>& results) override;
    void renameMachine(const VSmartPtr<VString>& name) override;
    void changeComputerID() override;
    void sessionAction(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& action,
        const VSmartPtr<VObject>& actionParam) override;
    bool isRunning() override;
    VSmartPtr<VString> machineUID() override;
    VSmartPtr<VString> machineName() override;
    VSmartPtr<KTAgentSettings> settings() override;
    VSmartPtr<VString> productID() override;
    VSmartPtr<VString> productVersion() override;
    VSmartPtr<VArray> services() override;
    VSmartPtr<VArray> remoteClients() override;
    VSmartPtr<VArray> localUDPEndpoints() override;
    void checkGatewayRequest(const VSmartPtr<VURL>& url, const VSmartPtr<VObject>& requester) override;
    void checkLoginPassRequest(const VSmartPtr<VString>& username, const VSmartPtr<VString>& password,
        const VSmartPtr<VObject>& requester) override;
    void checkSettingsPasswordRequest(const VSmartPtr<VString>& password) override;
    void launchGUIAgent(const VSmartPtr<VObject>& sessionID, const VSmartPtr<VObject>& params) override;

    // MKTAgentSessionAgents.
    void setSessionAgents(const VSmartPtr<VDictionary>& agents) override;

    // What the accessors answer.
    void setState(KTAgentState state, bool running);
    void setIdentity(const VSmartPtr<VString>& machineUID, const VSmartPtr<VString>& machineName);
    void setRemoteClients(const VSmartPtr<VArray>& clients);
    void setLocalUDPEndpoints(const VSmartPtr<VArray>& endpoints);
    void setServices(const VSmartPtr<VArray>& services);
    // Called (on the calling thread, outside the mutex) at every recorded
    // call, after it was recorded.
    void setObserver(std::function<void(const Call&)> observer);

    // A copy of the calls so far, and those of one name.
    std::vector<Call> calls();
    std::vector<Call> callsNamed(const std::string& name);
    size_t countOf(const std::string& name);
    void clearCalls();
    // The thread of every call, for tests that check where calls run.
    std::vector<bool> callsOnMainThread();

    void fireStateUpdated();
    void fireSettingsRefused();
    void fireServicesUpdated();
    void fireLocationRequested();
    void fireChatPacket(const VSmartPtr<VDictionary>& packet);
    void fireChatStateChanged();
    void fireSessionAgentTask(const VSmartPtr<VDictionary>& task);
    void fireGatewayReply(const VSmartPtr<VObject>& requester, KTAgentState state);
    void fireLoginPassReply(const VSmartPtr<VObject>& requester, VResult result);
    void fireSettingsPasswordReply(VResult result);

private:
    void record(Call call);

    VMutexInlineRec m_mutex;
    std::vector<Call> m_calls;
    std::vector<bool> m_onMainThread;
    std::function<void(const Call&)> m_observer;
    KTAgentState m_state = kKTAgentStateStopped;
    bool m_running = false;
    VSmartPtr<VString> m_machineUID;
    VSmartPtr<VString> m_machineName;
    VSmartPtr<VArray> m_remoteClients;
    VSmartPtr<VArray> m_localUDPEndpoints;
    VSmartPtr<VArray> m_services;
    VSmartPtr<KTAgentSettings> m_settings;
};
