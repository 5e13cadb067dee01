// The hub tasks that the service hands to the agent application.

#include "agent/client/KTAgentRPCClient.h"

#include "agent/KTAgentRPCMessages.h"
#include "agent/tasks/KTATask.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VNumber.h"
#include "foundation/threads/VMainThread.h"

namespace {

constexpr const char* kModule = "KTAgentRPCClient";

MObject* logged(const VObject* object)
{
    return const_cast<VObject*>(object);
}

}

VSmartPtr<VDictionary> KTAgentRPCClient::runningTasks()
{
    VOutboxLocker locker(m_mutex);
    return m_runningTasks ? m_runningTasks->copy().cast<VDictionary>() : VSmartPtr<VDictionary>(VDictionary::dictionary());
}

void KTAgentRPCClient::executeTask(const VSmartPtr<VDictionary>& params)
{
    VOutboxLocker locker(m_mutex);
    if (!params)
        return;
    VSmartPtr<VString> action = params->objectForKeyAsString(VSTR("action"));
    VSmartPtr<VString> token = params->objectForKeyAsString(VSTR("token"));
    bool discard = params->boolForKey(VSTR("discard_result"));
    VSmartPtr<KTATask> task = KTATask::taskForTag(action.get());
    if (!task) {
        logMessage(kModule, this, 2, "cannot find task for tag %N", logged(action.get()));
        VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
        record->setObjectForKey(VNumber::numberWithInt(-5), VSTR("status"));
        if (action)
            record->setObjectForKey(action, VSTR("action"));
        if (token)
            record->setObjectForKey(token, VSTR("token"));
        sendTaskResults(record);
        return;
    }
    if (!m_runningTasks)
        m_runningTasks = VMutableDictionary::dictionary();
    logMessage(kModule, this, 3, "starting task %N (%N)", logged(action.get()), logged(token.get()));
    logMessage(kModule, this, 3, "running tasks: %N", logged(m_runningTasks.get()));
    VSmartPtr<VString> key = token ? token : VSmartPtr<VString>(VSTR(""));
    if (VSmartPtr<KTATask> previous = m_runningTasks->objectForKey(key.get()).cast<KTATask>())
        previous->removeResultTarget(this);
    m_runningTasks->setObjectForKey(task, key);
    task->resultSignal().addMemberListener(this, &KTAgentRPCClient::onTaskResult);
    task->setToken(token, discard);
    m_mutex.defer([task, params] { task->start(params, KTATask::kStartTimeout); });
}

void KTAgentRPCClient::onTaskResult(VSmartPtr<KTATask> task, VSmartPtr<VDictionary> result, bool finished)
{
    // From the task's thread, or from inside start: always a later turn of
    // the main thread, after the dispatcher has let go of the mutex.
    performOnMainThread(
        VSelectorWithTarget::create(this, &KTAgentRPCClient::onTaskResultOnMainThread, task, result, finished), false);
}

void KTAgentRPCClient::onTaskResultOnMainThread(VSmartPtr<KTATask> task, VSmartPtr<VDictionary> result, bool finished)
{
    VOutboxLocker locker(m_mutex);
    VSmartPtr<VString> tag = task->tag();
    VSmartPtr<VString> token = task->token();
    const char* tagText = tag && tag->UTF8String() ? tag->UTF8String() : "(null)";
    const char* tokenText = token && token->UTF8String() ? token->UTF8String() : "(null)";
    logMessage(kModule, this, 3, finished ? "finished task %s (%s)" : "progress on task %s (%s)", tagText, tokenText);
    if (!task->discardResult()) {
        VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
        if (tag)
            record->setObjectForKey(tag, VSTR("action"));
        if (token)
            record->setObjectForKey(token, VSTR("token"));
        record->setObjectForKey(VNumber::numberWithBool(finished), VSTR("finished"));
        if (result)
            record->addEntriesFromDictionary(result.get());
        sendTaskResults(record);
    }
    if (finished && m_runningTasks) {
        VSmartPtr<VString> key = token ? token : VSmartPtr<VString>(VSTR(""));
        if (m_runningTasks->objectForKey(key.get()).get() == task.get()) {
            task->removeResultTarget(this);
            m_runningTasks->removeObjectForKey(key.get());
        }
    }
}

void KTAgentRPCClient::detachTasks()
{
    VSmartPtr<VMutableArray> tasks = m_runningTasks ? m_runningTasks->allValues() : nullptr;
    for (int64_t index = 0; tasks && index < tasks->count(); ++index)
        if (KTATask* task = vCast<KTATask>(tasks->rawObjectAtIndex(index)))
            task->removeResultTarget(this);
}
