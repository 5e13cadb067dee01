/*
 * Stands in for an agent in tests: an operation called on it is stored as a Call with its
 * arguments and does no real work. The operations funnel through record(), which appends under the
 * mutex and then runs the test's observer. Accessors answer from fields filled by the set methods,
 * under the same mutex, apart from a few fixed answers. Nothing replies by itself: after a check
 * request has been recorded, the test raises the matching signal with a fire helper, passing back
 * the requester it found in the record.
 */
#include "testing/agent/VTestRecordingAgent.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VURL.h"
#include "foundation/threads/VThread.h"

// Services start as an array object and settings as an object built on KTAgentDefaultsAgent, so
// both accessors have something to return before the test sets anything. The identity strings and
// the other two lists stay null pointers until set.
VTestRecordingAgent::VTestRecordingAgent()
    : m_services(VArray::array())
    , m_settings(newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>())))
{
}

VTestRecordingAgent::~VTestRecordingAgent() = default;

// Takes the call by value: the observer later gets this private copy, not an element of m_calls,
// which another thread may be growing or clearing at that moment.
void VTestRecordingAgent::record(Call call)
{
    std::function<void(const Call&)> observer;
    {
        VMutexLocker locker(m_mutex);
        // Both vectors are pushed under one lock, so entry i of m_onMainThread belongs to entry i
        // of m_calls.
        m_calls.push_back(call);
        m_onMainThread.push_back(VThread::isMainThread());
        // Copied while locked and run after the lock is released, so setObserver() on another
        // thread cannot replace the function while it is executing.
        observer = m_observer;
    }
    if (observer)
        observer(call);
}

bool VTestRecordingAgent::isConnected()
{
    VMutexLocker locker(m_mutex);
    return m_state == kKTAgentStateConnected;
}

// Follows the connection state: there is no separate login flag to set.
bool VTestRecordingAgent::isLoggedIn() { return isConnected(); }
bool VTestRecordingAgent::isHubActive() { return true; }
VSmartPtr<VString> VTestRecordingAgent::selfUID() { return nullptr; }

void VTestRecordingAgent::sendChatPacket(const VSmartPtr<VDictionary>& packet)
{
    // A null packet leaves no trace, so a test that counts these calls sees 0 for it.
    // sendTaskResults() does the same with null results.
    if (packet)
        record({ "sendChatPacket", packet, nullptr, nullptr, 0 });
}

void VTestRecordingAgent::startSession()
{
    // Recorded before the signal is raised, so a listener that looks at calls() already finds this
    // startSession.
    record({ "startSession", nullptr, nullptr, nullptr, 0 });
    m_sessionStarted.invoke(VSmartPtr<MKTAgent>(this));
}

void VTestRecordingAgent::stopSession() { record({ "stopSession", nullptr, nullptr, nullptr, 0 }); }

KTAgentState VTestRecordingAgent::connectionState()
{
    VMutexLocker locker(m_mutex);
    return m_state;
}

void VTestRecordingAgent::start() { record({ "start", nullptr, nullptr, nullptr, 0 }); }
void VTestRecordingAgent::stop() { record({ "stop", nullptr, nullptr, nullptr, 0 }); }

void VTestRecordingAgent::setSettings(const VSmartPtr<KTAgentSettings>& settings)
{
    {
        // The inner scope releases the lock before record() takes it again and runs the observer.
        VMutexLocker locker(m_mutex);
        // A null argument keeps the previous settings but is still recorded. The record holds the
        // caller's own object, while settings() answers from the result of copySettings().
        if (settings)
            m_settings = settings->copySettings();
    }
    record({ "setSettings", settings, nullptr, nullptr, 0 });
}

void VTestRecordingAgent::setLocations(int32_t status, const VSmartPtr<VArray>& locations)
{
    // The status travels in the number slot, the locations in the first object slot.
    record({ "setLocations", locations, nullptr, nullptr, status });
}

void VTestRecordingAgent::crashDaemon() { record({ "crashDaemon", nullptr, nullptr, nullptr, 0 }); }

void VTestRecordingAgent::sendTaskResults(const VSmartPtr<VDictionary>& results)
{
    if (results)
        record({ "sendTaskResults", results, nullptr, nullptr, 0 });
}

void VTestRecordingAgent::renameMachine(const VSmartPtr<VString>& name)
{
    record({ "renameMachine", name, nullptr, nullptr, 0 });
}

void VTestRecordingAgent::changeComputerID() { record({ "changeComputerID", nullptr, nullptr, nullptr, 0 }); }

void VTestRecordingAgent::sessionAction(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& action,
    const VSmartPtr<VObject>& actionParam)
{
    record({ "sessionAction", sessionID, action, actionParam, 0 });
}

bool VTestRecordingAgent::isRunning()
{
    VMutexLocker locker(m_mutex);
    return m_running;
}

VSmartPtr<VString> VTestRecordingAgent::machineUID()
{
    VMutexLocker locker(m_mutex);
    return m_machineUID;
}

VSmartPtr<VString> VTestRecordingAgent::machineName()
{
    VMutexLocker locker(m_mutex);
    return m_machineName;
}

VSmartPtr<KTAgentSettings> VTestRecordingAgent::settings()
{
    VMutexLocker locker(m_mutex);
    // Hands out a fresh result of copySettings() rather than the stored object; the lock is held
    // while it is made, so setSettings() cannot swap the object in between.
    return m_settings ? m_settings->copySettings() : VSmartPtr<KTAgentSettings>();
}

VSmartPtr<VString> VTestRecordingAgent::productID() { return VString::stringWithUTF8String("com.velmor.ktagentmac"); }
VSmartPtr<VString> VTestRecordingAgent::productVersion() { return VString::stringWithUTF8String("1.5.15.22960/D"); }

VSmartPtr<VArray> VTestRecordingAgent::services()
{
    VMutexLocker locker(m_mutex);
    return m_services;
}

VSmartPtr<VArray> VTestRecordingAgent::remoteClients()
{
    VMutexLocker locker(m_mutex);
    return m_remoteClients;
}

VSmartPtr<VArray> VTestRecordingAgent::localUDPEndpoints()
{
    VMutexLocker locker(m_mutex);
    return m_localUDPEndpoints;
}

void VTestRecordingAgent::checkGatewayRequest(const VSmartPtr<VURL>& url, const VSmartPtr<VObject>& requester)
{
    // Only notes the request. The requester sits in the second slot, from where a test can take it
    // for fireGatewayReply().
    record({ "checkGatewayRequest", url, requester, nullptr, 0 });
}

void VTestRecordingAgent::checkLoginPassRequest(const VSmartPtr<VString>& username,
    const VSmartPtr<VString>& password, const VSmartPtr<VObject>& requester)
{
    // Here the requester is in the third slot, since the name and password fill the first two;
    // fireLoginPassReply() expects it back.
    record({ "checkLoginPassRequest", username, password, requester, 0 });
}

void VTestRecordingAgent::checkSettingsPasswordRequest(const VSmartPtr<VString>& password)
{
    record({ "checkSettingsPasswordRequest", password, nullptr, nullptr, 0 });
}

void VTestRecordingAgent::launchGUIAgent(const VSmartPtr<VObject>& sessionID, const VSmartPtr<VObject>& params)
{
    record({ "launchGUIAgent", sessionID, params, nullptr, 0 });
}

void VTestRecordingAgent::setSessionAgents(const VSmartPtr<VDictionary>& agents)
{
    // The number is the count of agents, 0 for null as well as for an empty dictionary; only the
    // first slot tells those two apart.
    record({ "setSessionAgents", agents, nullptr, nullptr, agents ? agents->count() : 0 });
}

// Changes both values under one lock but raises no signal; a test that wants listeners to notice
// calls fireStateUpdated() afterwards. connectionState() and isRunning() lock separately, so a
// reader on another thread may see one value from before the change and one from after.
void VTestRecordingAgent::setState(KTAgentState state, bool running)
{
    VMutexLocker locker(m_mutex);
    m_state = state;
    m_running = running;
}

void VTestRecordingAgent::setIdentity(const VSmartPtr<VString>& machineUID, const VSmartPtr<VString>& machineName)
{
    VMutexLocker locker(m_mutex);
    m_machineUID = machineUID;
    m_machineName = machineName;
}

void VTestRecordingAgent::setRemoteClients(const VSmartPtr<VArray>& clients)
{
    VMutexLocker locker(m_mutex);
    m_remoteClients = clients;
}

void VTestRecordingAgent::setLocalUDPEndpoints(const VSmartPtr<VArray>& endpoints)
{
    VMutexLocker locker(m_mutex);
    m_localUDPEndpoints = endpoints;
}

void VTestRecordingAgent::setServices(const VSmartPtr<VArray>& services)
{
    VMutexLocker locker(m_mutex);
    m_services = services;
}

void VTestRecordingAgent::setObserver(std::function<void(const Call&)> observer)
{
    // An empty function switches observing off, because record() tests it before calling.
    VMutexLocker locker(m_mutex);
    m_observer = std::move(observer);
}

std::vector<VTestRecordingAgent::Call> VTestRecordingAgent::calls()
{
    VMutexLocker locker(m_mutex);
    return m_calls;
}

std::vector<VTestRecordingAgent::Call> VTestRecordingAgent::callsNamed(const std::string& name)
{
    VMutexLocker locker(m_mutex);
    // Matches the exact name and keeps the order in which the calls were recorded.
    std::vector<Call> result;
    for (const Call& call : m_calls) {
        if (call.name == name)
            result.push_back(call);
    }
    return result;
}

size_t VTestRecordingAgent::countOf(const std::string& name) { return callsNamed(name).size(); }

void VTestRecordingAgent::clearCalls()
{
    // Both vectors are emptied together to keep their indices matched. The observer and the values
    // behind the accessors stay as they were.
    VMutexLocker locker(m_mutex);
    m_calls.clear();
    m_onMainThread.clear();
}

std::vector<bool> VTestRecordingAgent::callsOnMainThread()
{
    VMutexLocker locker(m_mutex);
    return m_onMainThread;
}

// The fire helpers raise their signal on the calling thread's path without taking the mutex and
// change no stored value, so set the new state, services or settings first and fire afterwards.
void VTestRecordingAgent::fireStateUpdated() { m_stateUpdated.invoke(VSmartPtr<MKTAgent>(this)); }
void VTestRecordingAgent::fireSettingsRefused() { m_settingsRefused.invoke(VSmartPtr<MKTAgent>(this)); }
void VTestRecordingAgent::fireServicesUpdated() { m_servicesUpdated.invoke(VSmartPtr<MKTAgent>(this)); }
void VTestRecordingAgent::fireLocationRequested() { m_locationRequested.invoke(VSmartPtr<MKTAgent>(this)); }
void VTestRecordingAgent::fireChatPacket(const VSmartPtr<VDictionary>& packet) { m_chatPacketReceived.invoke(packet); }
void VTestRecordingAgent::fireChatStateChanged() { m_chatStateChanged.invoke(); }

void VTestRecordingAgent::fireSessionAgentTask(const VSmartPtr<VDictionary>& task)
{
    m_sessionAgentTaskRequested.invoke(VSmartPtr<MKTAgent>(this), task);
}

void VTestRecordingAgent::fireGatewayReply(const VSmartPtr<VObject>& requester, KTAgentState state)
{
    // The requester should be the object recorded by checkGatewayRequest(), so that the code under
    // test can match the answer to its question.
    m_gatewayCheckReplied.invoke(requester, state);
}

void VTestRecordingAgent::fireLoginPassReply(const VSmartPtr<VObject>& requester, VResult result)
{
    m_loginPassCheckReplied.invoke(requester, result);
}

void VTestRecordingAgent::fireSettingsPasswordReply(VResult result) { m_settingsPasswordCheckReplied.invoke(result); }
