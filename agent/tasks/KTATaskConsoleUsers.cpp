/*
 * Answers one hub request from a worker thread: start stores the request and launches run, which
 * reads the local accounts and sends a single finished record. start, cancel and run share the
 * task's lock, while joinWorker takes it just long enough to copy the thread pointer.
 */
#include "agent/tasks/KTATaskConsoleUsers.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/threads/VThread.h"
#include "platform/mac/SystemActions/VSystemActionsUnixTask.h"

namespace {
constexpr const char* kModule = "KTATaskConsoleUsers";
}

KTATaskConsoleUsers::~KTATaskConsoleUsers() = default;

void KTATaskConsoleUsers::start(const VSmartPtr<VDictionary>& parameters, double timeout)
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    m_parameters = parameters;
    m_timeout = timeout;
    m_worker = VThread::threadWithMember(this, &KTATaskConsoleUsers::run, kModule, true);
    m_worker->start();
}

void KTATaskConsoleUsers::cancel()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    m_cancelled = true;
}

void KTATaskConsoleUsers::joinWorker()
{
    VSmartPtr<VThread> worker;
    {
        // The pointer is copied under the lock but joined outside it: run needs the same lock, so
        // joining while holding it would deadlock.
        VTMutexLocker<VMutexInlineRec> locker(m_lock);
        worker = m_worker;
    }
    if (worker)
        worker->join();
}

void KTATaskConsoleUsers::run()
{
    // Declared before the locker and so released after the unlock: the task must not go away while
    // its lock is still held.
    VSmartPtr<KTATask> protectedThis(this);
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    VSmartPtr<VArray> users = VSystemActionsUnixTask::localUsers();
    if (m_cancelled) {
        logMessage(kModule, this, 3, "task cancelled");
        return;
    }
    VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
    // Without a list the record still goes out finished, just without "users".
    if (users)
        record->setObjectForKey(users, VSTR("users"));
    fireResult(record, true);
}

V_REGISTER_IMPLEMENTATION(KTATaskConsoleUsers, KTATask, 1)
