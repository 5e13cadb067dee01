// The central agent's hub tasks, chat, rename, computer identity and the
// agents' local checks.

#include "service/agent/KTAgent.h"

#include "agent/KTAgentSettingsKeys.h"
#include "service/server/KTATimeBan.h"
#include "agent/tasks/KTATask.h"
#include "agent/tasks/KTATaskUpdateAgent.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VGUID.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/RPC/VRPCServer.h"
#include "foundation/runtime/device/VDeviceInfo.h"
#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/text/VURL.h"
#include "foundation/threads/VTime.h"
#include "host/Foundation/VHostMainThread.h"
#include "platform/mac/Authentication/VSystemAuth.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSConnectivityCheck.h"
#include "service/hub/KTGSMessage.h"
#include "agent/KTAgentKickstarter.h"

#include <string>

namespace {

// Carries out the hub's tasks and the requests made by local agents, and passes the results back
// through hub messages or signals. A task action goes from performTaskAction through the
// permission check to startTask; its records then come back by way of onTaskProgress to the main
// thread and leave through sendTaskResults. m_runningTasks, keyed by token, links these steps for
// cancelling and clean-up. Chat, rename, gateway and password checks work in the same asynchronous
// way: the request is stored, and a later callback answers it. Listeners are connected before the
// work starts, so that an immediate answer is not missed.
constexpr const char* kModule = "KTAgent";
constexpr int32_t kStatusInvalid = -5;
constexpr int32_t kStatusNotPermitted = -8;
constexpr int32_t kStatusUpdateRunning = -15001;

// Drops const so that an object can be handed to logMessage for %N; use it for logging alone.
MObject* logged(const VObject* object)
{
    return const_cast<VObject*>(object);
}

// A null text matches nothing, so callers can compare names that may be missing without checking
// first.
bool is(const VString* text, const char* value)
{
    return text && text->compareCString(value) == 0;
}

}

// Hub tasks.

bool KTAgent::taskPermitted(const KTAgentSettings* settings, const VString* action)
{
    // Maps each action to the setting that allows it. Unknown actions fall through to the last
    // line and are refused, so a new task needs its own entry here. "cancelTask" and "updateAgent"
    // are handled by performTaskAction before it asks this method.
    if (!settings || !action)
        return false;
    if (is(action, "systemReport"))
        return settings->boolForKey(kKTAgentSystemReporting);
    if (is(action, "appsRequest") || is(action, "launchApplication") || is(action, "system"))
        return settings->boolForKey(kKTAgentSettingSystemActions);
    // Either setting is enough here: with system actions off and the remote console on, the list
    // of console users is still allowed.
    if (is(action, "consoleUsers"))
        return settings->boolForKey(kKTAgentSettingSystemActions) || settings->boolForKey(kKTAgentSettingRemoteConsole);
    if (is(action, "execute"))
        return settings->boolForKey(kKTAgentSettingRemoteConsole);
    if (is(action, "screenshot"))
        return settings->boolForKey(kKTAgentSettingScreenshot);
    // Log upload depends on no setting.
    return is(action, "uploadLogs");
}

// Each action gets an answer by one of two routes. If startTask takes it, the method returns and
// later records report the outcome; otherwise the status set here is sent at once as a finished
// result. Example: "screenshot" with its setting off answers -8, while a permitted action for
// which no task exists answers -5.
void KTAgent::performTaskAction(const VSmartPtr<VDictionary>& action)
{
    if (!action)
        return;
    // The log gets the form made by redactedForLog, not the action itself.
    logMessage(kModule, this, 3, "performing taskServer action: %N", logged(KTGSMessage::redactedForLog(action.get()).get()));
    VSmartPtr<VString> name = action->objectForKeyAsString(VSTR("action"));
    VSmartPtr<VObject> token = action->objectForKeyAsString(VSTR("token"));
    int32_t status = 0;
    if (is(name.get(), "cancelTask")) {
        VSmartPtr<VString> related = action->objectForKeyAsString(VSTR("relatedTaskToken"));
        if (!related) {
            status = kStatusInvalid;
        } else {
            VSmartPtr<KTATask> task = m_runningTasks->objectForKey(related.get()).cast<KTATask>();
            if (task) {
                logMessage(kModule, this, 3, "cancelling task %N", logged(related.get()));
                // Records that reached onTaskProgress before the listener is removed are already
                // queued for the main thread and are still reported.
                task->cancel();
                task->removeResultTarget(this);
            }
            // A token that matches no running task is no error: the status stays 0, and the hub is
            // told that the cancel request is finished.
            m_runningTasks->removeObjectForKey(related.get());
        }
    } else if (is(name.get(), "updateAgent")) {
        bool running = false;
        // The map is keyed by token and two update requests can carry different ones, so a running
        // update has to be found by its tag.
        VSmartPtr<VMutableArray> tasks = m_runningTasks->allValues();
        for (int64_t index = 0; tasks && index < tasks->count(); ++index) {
            KTATask* task = vCast<KTATask>(tasks->rawObjectAtIndex(index));
            if (task && is(task->tag().get(), "updateAgent"))
                running = true;
        }
        if (running) {
            logMessage(kModule, this, 3, "update agent task: already started.");
            status = kStatusUpdateRunning;
        } else if (startTask(action)) {
            return;
        } else {
            status = kStatusInvalid;
        }
    } else if (!taskPermitted(m_settings.get(), name.get())) {
        status = kStatusNotPermitted;
    } else if (startTask(action)) {
        return;
    } else {
        status = kStatusInvalid;
    }
    // The token is that of this request. For "cancelTask" it differs from relatedTaskToken, which
    // names the task that was cancelled.
    sendImmediateTaskResult(status, name, token);
}

// Sends a result for an action that has no running task. "finished" is true because no further
// record follows; a missing action or token is left out of the report.
void KTAgent::sendImmediateTaskResult(int32_t status, const VSmartPtr<VString>& action, const VSmartPtr<VObject>& token)
{
    VSmartPtr<VMutableDictionary> report = VMutableDictionary::dictionary();
    report->setObjectForKey(VNumber::numberWithInt(status), VSTR("status"));
    if (action)
        report->setObjectForKey(action, VSTR("action"));
    report->setObjectForKey(VNumber::numberWithBool(true), VSTR("finished"));
    if (token)
        report->setObjectForKey(token, VSTR("token"));
    sendTaskResults(report);
}

// True means that the action was taken over, either by a task started here or by the session agent
// signal, and the caller must not send a result of its own. False means that there is no task for
// the tag.
bool KTAgent::startTask(const VSmartPtr<VDictionary>& action)
{
    VSmartPtr<VString> tag = action->objectForKeyAsString(VSTR("action"));
    VSmartPtr<VString> token = action->objectForKeyAsString(VSTR("token"));
    VSmartPtr<KTATask> task = KTATask::taskForTag(tag.get());
    if (!task) {
        logMessage(kModule, this, 3, "cannot instantiate task for tag %N", logged(tag.get()));
        return false;
    }
    logMessage(kModule, this, 3, "starting task %N (%N)", logged(tag.get()), logged(token.get()));
    if (task->wantsSessionAgent(action)) {
        logMessage(kModule, this, 3, "task wants session agent.");
        // The whole action is passed on, and the task object made here is dropped. Nothing enters
        // m_runningTasks, so neither runningTasks nor cancelTask sees such a task.
        m_sessionAgentTaskRequested.invoke(VSmartPtr<MKTAgent>(this), action);
        return true;
    }
    logMessage(kModule, this, 3, "task wants daemon.");
    // A task without a token cannot be told apart; it runs all the same.
    VSmartPtr<VString> key = token ? token : VSmartPtr<VString>(VSTR(""));
    // An earlier task under the same key loses its listener, so that its later records are not
    // taken for those of the new task. Tasks without a token all share the empty key.
    if (VSmartPtr<KTATask> previous = m_runningTasks->objectForKey(key.get()).cast<KTATask>())
        previous->removeResultTarget(this);
    // Map entry, listener and token are all in place before start(), because the task may deliver
    // records from its own thread at once, and the handler reads the token and the discard flag
    // from the task.
    m_runningTasks->setObjectForKey(task, key);
    task->resultSignal().addMemberListener(this, &KTAgent::onTaskProgress);
    task->setToken(token, action->boolForKey(VSTR("discard_result")));
    task->start(action, kTaskTimeout);
    return true;
}

void KTAgent::onTaskProgress(VSmartPtr<KTATask> task, VSmartPtr<VDictionary> result, bool finished)
{
    // Records arrive on the task's thread; the hub work is the main thread's.
    VSmartPtr<KTAgent> protectedThis(this);
    // The lambda keeps the agent, the task and the record alive until the main thread runs it,
    // even if the task has left m_runningTasks by then.
    VHostMainThread::perform([protectedThis, task, result, finished] {
        protectedThis->onTaskProgressOnMainThread(task, result, finished);
    });
}

void KTAgent::onTaskProgressOnMainThread(const VSmartPtr<KTATask>& task, const VSmartPtr<VDictionary>& result,
    bool finished)
{
    VSmartPtr<VString> tag = task->tag();
    VSmartPtr<VString> token = task->token();
    logMessage(kModule, this, 3, "task %N (%N) execution progress, finished %d.", logged(tag.get()),
        logged(token.get()), finished ? 1 : 0);
    // discard_result suppresses the reports alone; the clean-up of a finished task below still
    // runs.
    if (!task->discardResult()) {
        VSmartPtr<VMutableDictionary> report = VMutableDictionary::dictionary();
        if (tag)
            report->setObjectForKey(tag, VSTR("action"));
        if (token)
            report->setObjectForKey(token, VSTR("token"));
        report->setObjectForKey(VNumber::numberWithBool(finished), VSTR("finished"));
        if (result)
            report->addEntriesFromDictionary(result.get());
        sendTaskResults(report);
    }
    if (finished) {
        VSmartPtr<VString> key = token ? token : VSmartPtr<VString>(VSTR(""));
        // The entry is removed just when it still holds this very task. Example: A and B both run
        // without a token, and B has replaced A; when A's last queued record arrives, the map
        // holds B, which must stay.
        if (m_runningTasks->objectForKey(key.get()).get() == task.get()) {
            task->removeResultTarget(this);
            m_runningTasks->removeObjectForKey(key.get());
        }
    }
}

// Without a hub connection the results are dropped with a log line; they are not queued for later.
void KTAgent::sendTaskResults(const VSmartPtr<VDictionary>& results)
{
    if (!m_hubConnection) {
        logMessage(kModule, this, 3, "sendTaskResults: agent is stopped");
        return;
    }
    if (!results)
        return;
    logMessage(kModule, this, 3, "sending task result.");
    VSmartPtr<KTGSMessage> message = m_hubConnection->newMessage(VSTR("task"), results, false);
    message->finished().addMemberListener(this, &KTAgent::onTaskMessageFinished);
    // The array keeps the message alive until its reply. It is added before send(), so that
    // onTaskMessageFinished finds it there.
    m_taskMessages->addObject(message);
    message->send();
}

void KTAgent::onTaskMessageFinished(KTGSMessage* message, VSmartPtr<VDictionary> reply)
{
    VSmartPtr<KTAgent> protectedThis(this);
    logMessage(kModule, this, 3, "task msg sent %N", logged(KTGSMessage::redactedForLog(reply.get()).get()));
    // Order matters: the array may hold the last reference to this raw pointer, so the message
    // must not be touched after removeObject.
    message->finished().removeTarget(this);
    m_taskMessages->removeObject(message);
}

// Reports the stored outcome of an agent update, which has no task object in m_runningTasks. A
// null token means that nothing is stored, so calling this without a finished update does nothing.
void KTAgent::sendUpdateAgentPostMortem()
{
    VSmartPtr<VString> token = KTATaskUpdateAgent::postMortemToken();
    if (!token)
        return;
    logMessage(kModule, this, 3, "sending UpdateAgent task post-mortem data, token: [%N].", logged(token.get()));
    VSmartPtr<VMutableDictionary> report = VMutableDictionary::dictionary();
    report->setObjectForKey(VSTR("updateAgent"), VSTR("action"));
    report->setObjectForKey(token, VSTR("token"));
    report->setObjectForKey(VNumber::numberWithLongLong(KTATaskUpdateAgent::postMortemSeq()), VSTR("seq"));
    report->setObjectForKey(VNumber::numberWithBool(true), VSTR("finished"));
    report->addEntriesFromDictionary(KTATaskUpdateAgent::postMortemResult().get());
    sendTaskResults(report);
    // Cleared last, after token, sequence number and result have been read, and so that the same
    // outcome is not reported twice.
    KTATaskUpdateAgent::clearPostMortem();
}

// Builds a "system" action in the form the hub would send and passes it straight to the session
// agent signal. The fresh GUID gives it a token of its own, and discard_result marks that nobody
// waits for the outcome. Without a session ID the key is left out.
void KTAgent::onTaskWantsSessionAgent(const VSmartPtr<VString>& systemSessionID)
{
    logMessage(kModule, this, 3, "task wants session agent.");
    VSmartPtr<VMutableDictionary> action = VMutableDictionary::dictionary();
    action->setObjectForKey(VSTR("system"), VSTR("action"));
    action->setObjectForKey(VGUID::GUID()->string(), VSTR("token"));
    action->setObjectForKey(VSTR("lockWorkstation"), VSTR("action_type"));
    action->setObjectForKey(VNumber::numberWithBool(true), VSTR("discard_result"));
    if (systemSessionID)
        action->setObjectForKey(systemSessionID, VSTR("systemSessionID"));
    m_sessionAgentTaskRequested.invoke(VSmartPtr<MKTAgent>(this), action);
}

// A copy, so tasks that start or finish later do not change the dictionary while the caller walks
// through it.
VSmartPtr<VDictionary> KTAgent::runningTasks() const
{
    return m_runningTasks->copy().cast<VDictionary>();
}

// Chat.

void KTAgent::sendChatPacket(const VSmartPtr<VDictionary>& packet)
{
    logMessage(kModule, this, 3, "Send chat messages");
    if (!m_running)
        return;
    if (!m_hubConnection) {
        logMessage(kModule, this, 3, "no gs, we're are off or in direct connection mode");
        return;
    }
    VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
    parameters->setObjectForKey(VSTR("send"), VSTR("action"));
    if (packet)
        parameters->addEntriesFromDictionary(packet.get());
    VSmartPtr<KTGSMessage> message = m_hubConnection->newMessage(VSTR("chat"), parameters, false);
    // Held here until onChatReply removes it; several chat messages can be under way at once,
    // unlike the single rename slot.
    m_chatMessages->addObject(message);
    message->finished().addMemberListener(this, &KTAgent::onChatReply);
    message->send();
}

// The hub's reply to a sent message is itself handed on as a received chat packet. The message is
// removed before the signal, so listeners may send again at once; a null reply raises nothing.
void KTAgent::onChatReply(KTGSMessage* message, VSmartPtr<VDictionary> reply)
{
    VSmartPtr<KTAgent> protectedThis(this);
    logMessage(kModule, this, 3, "sending chat message.");
    message->finished().removeTarget(this);
    m_chatMessages->removeObject(message);
    if (reply)
        m_chatPacketReceived.invoke(reply);
}

// Rename and computer identity.

void KTAgent::renameMachine(const VSmartPtr<VString>& name)
{
    logMessage(kModule, this, 3, "Machine rename");
    if (!m_hubConnection) {
        logMessage(kModule, this, 3, "Machine rename: agent is stopped");
        return;
    }
    // One rename at a time: the earlier message is silenced and cancelled, because its reply would
    // otherwise confirm m_pendingMachineName, which by then holds the newer name.
    if (m_renameMessage) {
        m_renameMessage->finished().removeTarget(this);
        m_renameMessage->cancel();
        m_renameMessage = nullptr;
    }
    VSmartPtr<VString> newName = name;
    // A null name means the host name of this computer, or an empty string if that is unknown as
    // well. An empty name given by the caller is sent as it is.
    if (!newName)
        if (VSmartPtr<VDeviceInfo> device = VDeviceInfo::sharedInstance())
            newName = device->localHostName();
    if (!newName)
        newName = VSTR("");
    // Kept apart from m_machineName until the hub agrees, so the Bonjour announcement and the
    // state show the old name in the meantime.
    m_pendingMachineName = newName;
    VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
    parameters->setObjectForKey(newName, VSTR("name"));
    m_renameMessage = m_hubConnection->newMessage(VSTR("machine-rename"), parameters, false);
    m_renameMessage->finished().addMemberListener(this, &KTAgent::onMachineRenameReply);
    m_renameMessage->send();
}

void KTAgent::onMachineRenameReply(KTGSMessage* message, VSmartPtr<VDictionary> reply)
{
    VSmartPtr<KTAgent> protectedThis(this);
    message->finished().removeTarget(this);
    if (m_renameMessage.get() == message)
        m_renameMessage = nullptr;
    // A refused or failed rename leaves the name as it was.
    if (!reply || message->status() != 0)
        return;
    logMessage(kModule, this, 3, "did finish machine rename");
    {
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        // Stored before updateBonjour, which reads m_machineName for the new announcement.
        m_machineName = m_pendingMachineName;
    }
    updateBonjour();
    raiseStateUpdated();
}

// The UID is reset even without a hub connection. With one, the order counts: the old connection
// is closed, the info is registered after the reset, and then the connection is opened again.
void KTAgent::changeComputerID()
{
    logMessage(kModule, this, 3, "Changing computer id");
    if (VSmartPtr<VDeviceInfo> device = VDeviceInfo::sharedInstance())
        device->resetSoftwareDeviceUID();
    if (!m_hubConnection)
        return;
    m_hubConnection->disconnect();
    registerInfoToHub();
    m_hubConnection->connect();
}

void KTAgent::sessionAction(const VSmartPtr<VString>& sessionID, const VSmartPtr<VString>& action,
    const VSmartPtr<VObject>& actionParam)
{
    logMessage(kModule, this, 3, "session action: %s", action && action->UTF8String() ? action->UTF8String() : "(null)");
    VSmartPtr<MKTAgentServerDesktop> server;
    {
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        // The pointer is copied under the lock and the call is made outside it, so a slow session
        // action does not block other users of m_mutex.
        server = m_agentServer;
    }
    if (server)
        server->sessionAction(sessionID, action, actionParam);
}

// The agents' local checks.

void KTAgent::checkGatewayRequest(const VSmartPtr<VURL>& url, const VSmartPtr<VObject>& requester)
{
    // Both members are moved out first and so are empty, whichever way the method goes on.
    VSmartPtr<VObject> previousRequester = std::move(m_gatewayCheckRequester);
    if (VSmartPtr<KTGSConnectivityCheck> previous = std::move(m_gatewayCheck)) {
        // Only the newest check reports; the one it replaces hears "no
        // connection" now instead of never.
        previous->completed().removeTarget(this);
        // A check that has already completed has no requester left, since onGatewayCheckCompleted
        // took it. Replacing it therefore gives no second reply.
        if (previousRequester)
            m_gatewayCheckReplied.invoke(previousRequester, KTAgentState(KTGSConnection::kStateNoConnection));
    }
    VSmartPtr<KTGSConnectivityCheck> check = newObject<KTGSConnectivityCheck>();
    // A missing or unusable URL is answered at once, and no check is stored; the null test comes
    // first, so configure() does not see a null URL.
    if (!url || check->configure(url, m_productID, m_clientName, m_productVersion, 1, nullptr) != 0) {
        m_gatewayCheckReplied.invoke(requester, KTAgentState(KTGSConnection::kStateNoConnection));
        return;
    }
    // Requester and check are stored before start(), so a completion raised right away finds them.
    m_gatewayCheckRequester = requester;
    m_gatewayCheck = check;
    check->completed().addMemberListener(this, &KTAgent::onGatewayCheckCompleted);
    check->start();
}

void KTAgent::onGatewayCheckCompleted(int32_t state)
{
    VSmartPtr<KTAgent> protectedThis(this);
    // Taking the requester marks the request as answered before listeners run, and one of them may
    // already ask for the next check.
    VSmartPtr<VObject> requester = std::move(m_gatewayCheckRequester);
    // The finished check stays until the next request replaces it.
    if (m_gatewayCheck)
        m_gatewayCheck->completed().removeTarget(this);
    m_gatewayCheckReplied.invoke(requester, KTAgentState(state));
}

// May return a check that has already finished; null after a request whose URL could not be used.
VSmartPtr<KTGSConnectivityCheck> KTAgent::gatewayCheck() const
{
    return m_gatewayCheck;
}

void KTAgent::checkLoginPassRequest(const VSmartPtr<VString>& username, const VSmartPtr<VString>& password,
    const VSmartPtr<VObject>& requester)
{
    // Failures count per requesting uid, as the server for incoming sessions
    // counts them per party: after a failure the next check waits, and
    // repeated failures ban the uid for a while.
    VRPCServerClient* client = vCast<VRPCServerClient>(requester.get());
    // A requester that is not an RPC client gets the key "uid:-1", so all such requesters share
    // one count.
    std::string key = "uid:" + std::to_string(client ? int64_t(client->user()) : -1);
    if (!m_passwordBans) {
        m_passwordBans = newObject<KTATimeBan>();
        if (m_passwordClock)
            m_passwordBans->setClockForTesting(m_passwordClock);
    }
    // A banned uid is answered without trying the password, and this attempt does not count as
    // another failure.
    if (m_passwordBans->isBannedKey(key)) {
        m_loginPassCheckReplied.invoke(requester, VResult(kPasswordCheckBanned));
        return;
    }
    VSmartPtr<KTATimeBanInfo> record = m_passwordBans->recordForKey(key);
    double wait = 0;
    // A lastFailure of 0 stands for no failure, so the first check runs without delay.
    if (record && record->lastFailure > 0) {
        int64_t now = m_passwordClock ? m_passwordClock() : monotonicMicroseconds().m_timeMCS;
        int64_t elapsed = now - record->lastFailure;
        // The rest of the spacing, turned from microseconds into seconds. With a spacing of 2 s
        // and a failure 0.5 s ago, (2000000 - 500000) / 1000000 gives a wait of 1.5 s.
        if (elapsed < int64_t(kPasswordCheckSpacing * 1000000))
            wait = double(int64_t(kPasswordCheckSpacing * 1000000) - elapsed) / 1000000.0;
    }
    if (wait <= 0) {
        answerLoginPass(username, password, requester);
        return;
    }
    VSmartPtr<KTAgent> protectedThis(this);
    // The wait is a delayed call, not a sleep, so the main thread stays free for other work.
    VHostMainThread::performAfterDelay([protectedThis, username, password, requester] {
        protectedThis->answerLoginPass(username, password, requester);
    }, wait);
}

// Expects m_passwordBans to exist, which checkLoginPassRequest sees to. The key must be built in
// the same way as there, or failures would be counted under a key that is not looked up.
void KTAgent::answerLoginPass(const VSmartPtr<VString>& username, const VSmartPtr<VString>& password,
    const VSmartPtr<VObject>& requester)
{
    VRPCServerClient* client = vCast<VRPCServerClient>(requester.get());
    std::string key = "uid:" + std::to_string(client ? int64_t(client->user()) : -1);
    VResult reply = kVResultFail;
    VSmartPtr<VSystemAuth> auth = VSystemAuth::create();
    if (auth) {
        bool verified = false;
        VResult result = auth->authenticate(username, password, &verified);
        // A negative code from the system is passed on as it is. Otherwise the check itself
        // worked, and the reply is 0 for a correct password and -1 for a wrong one.
        reply = result.code() < 0 ? result : VResult(verified ? 0 : -1);
    }
    // The count is updated before the reply goes out, so a requester that asks again at once meets
    // the new record.
    if (reply.code() == 0)
        m_passwordBans->clearBanForKey(key);
    else
        m_passwordBans->countFailureForKey(key);
    m_loginPassCheckReplied.invoke(requester, reply);
}

void KTAgent::setPasswordCheckClockForTesting(std::function<int64_t()> clock)
{
    // Copied first and moved last, as both places need the clock. If the ban object does not exist
    // yet, checkLoginPassRequest hands it the clock when creating it.
    m_passwordClock = clock;
    if (m_passwordBans)
        m_passwordBans->setClockForTesting(std::move(clock));
}

void KTAgent::launchGUIAgent(const VSmartPtr<VObject>& sessionID, const VSmartPtr<VObject>& params)
{
    logMessage(kModule, this, 3, "launching gui agent in [%N] with params [%N].", logged(sessionID.get()),
        logged(params.get()));
    // The result is not passed on; without a kickstarter the request ends after the log line.
    if (VSmartPtr<KTAgentKickstarter> kickstarter = KTAgentKickstarter::instance())
        (void)kickstarter->launchGUIAgent(sessionID, params);
}
