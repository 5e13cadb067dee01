/*
 * Holds a task's token, result signal and record counter, looks tasks up by tag, and runs one-shot
 * work on a worker thread. KTATaskWorker::start stores the request and launches run, which calls
 * perform and hands its status to fireResult. One lock guards this state and stays held through
 * perform and the firing, so it has to be recursive: fireResult takes it again inside run.
 * Listeners are therefore called with the task's lock held.
 */
#include "agent/tasks/KTATask.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VNumber.h"
#include "foundation/threads/VThread.h"

bool KTATask::wantsSessionAgent(const VSmartPtr<VDictionary>&)
{
    return false;
}

void KTATask::setToken(const VSmartPtr<VString>& token, bool discardResult)
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    m_token = token;
    m_discardResult = discardResult;
}

VSmartPtr<VString> KTATask::token()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    return m_token;
}

bool KTATask::discardResult()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    return m_discardResult;
}

int64_t KTATask::nextSeq()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    return m_seq++;
}

void KTATask::removeResultTarget(const VObject* target)
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    m_result.removeTarget(target);
}

void KTATask::fireResult(const VSmartPtr<VDictionary>& result, bool finished)
{
    // Declared before the locker, so it is destroyed after it: a listener that drops the last
    // outside reference cannot free the mutex while it is still held.
    VSmartPtr<KTATask> protectedThis(this);
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    m_result.invoke(protectedThis, result, finished);
}

VSmartPtr<KTATask> KTATask::taskForTag(const VString* tag)
{
    if (!tag)
        return nullptr;
    int32_t count = VClassFactory::count<KTATask>();
    // Each candidate is constructed just to read its tag, so a task's constructor should not begin
    // any work.
    for (int32_t index = 0; index < count; ++index) {
        VSmartPtr<KTATask> task = VClassFactory::create<KTATask>(index);
        VSmartPtr<VString> candidate = task ? task->tag() : nullptr;
        if (candidate && candidate->isEqual(tag))
            return task;
    }
    return nullptr;
}

// Worker tasks.

KTATaskWorker::~KTATaskWorker() = default;

void KTATaskWorker::start(const VSmartPtr<VDictionary>& parameters, double timeout)
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    m_parameters = parameters;
    m_timeout = timeout;
    VSmartPtr<VThread> worker = VThread::threadWithMember(this, &KTATaskWorker::run, workerName(), false);
    m_worker = worker;
    // The thread does not hold its target: the task keeps itself alive until
    // the body has taken its own reference, so a task dropped right after
    // start is not freed under the worker.
    VSmartPtr<VObject>::retainPointer(this);
    worker->start();
}

void KTATaskWorker::joinWorker()
{
    VSmartPtr<VThread> worker;
    {
        VTMutexLocker<VMutexInlineRec> locker(m_lock);
        // Copied under the lock but joined outside it: run needs the lock to finish, so joining
        // while holding it would deadlock.
        worker = m_worker.cast<VThread>();
    }
    if (worker)
        worker->join();
}

void KTATaskWorker::cancel()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    m_cancelled = true;
}

void KTATaskWorker::run()
{
    VSmartPtr<KTATask> protectedThis(this);
    // Gives back the reference taken in start, once protectedThis holds its own; the other order
    // could free the task here.
    VSmartPtr<VObject>::releasePointer(this);
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    int64_t status = perform();
    if (m_cancelled) {
        logMessage(workerName(), this, 3, "%s", cancelledLogText());
        return;
    }
    if (const char* format = finishedLogFormat())
        logMessage(workerName(), this, 3, format, int(status));
    VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
    result->setObjectForKey(VNumber::numberWithLongLong(status), VSTR("status"));
    fireResult(result, true);
}
