#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

// One run of a hub task. Every kind of task is a subclass registered in the
// class registry as an implementation of "KTATask"; programs find one by tag
// (taskForTag). The dispatcher sets the token, connects to the result signal
// and starts the task with the whole request; the task fires one or more
// result records, the last with finished true. A cancelled task fires no
// further record. The result signal may fire on any thread.
class KTATask : public VObject {
    V_OBJECT(KTATask, VObject)
public:
    using ResultSignal = VCallback<VSmartPtr<KTATask>, VSmartPtr<VDictionary>, bool>;

    static constexpr double kStartTimeout = 60.0;

    virtual VSmartPtr<VString> tag() = 0;
    virtual void start(const VSmartPtr<VDictionary>& parameters, double timeout) = 0;
    virtual void cancel() = 0;
    virtual bool wantsSessionAgent(const VSmartPtr<VDictionary>& parameters);

    void setToken(const VSmartPtr<VString>& token, bool discardResult);
    VSmartPtr<VString> token();
    bool discardResult();

    ResultSignal& resultSignal() { return m_result; }
    // Removes a listener's target under the task's lock; a task fires its
    // records under that lock, so no record reaches the target afterwards.
    void removeResultTarget(const VObject* target);

    // The first registered "KTATask" whose tag equals the given one, in
    // registration order; null when none answers it. The others are released.
    static VSmartPtr<KTATask> taskForTag(const VString* tag);

protected:
    // Fires the result signal with this task.
    void fireResult(const VSmartPtr<VDictionary>& result, bool finished);
    // The next "seq" of a streaming task, from 0.
    int64_t nextSeq();

    mutable VMutexInlineRec m_lock;

private:
    VSmartPtr<VString> m_token;
    int64_t m_seq = 0;
    bool m_discardResult = false;
    ResultSignal m_result;
};

// A task that runs its work once on a worker thread named after its class:
// start keeps the parameters and the time-out and starts the worker; cancel
// only suppresses the result. The worker runs `perform` under the task's lock,
// so cancel waits for the work; then it sends {"status"} finished unless
// cancelled.
class KTATaskWorker : public KTATask {
    V_OBJECT(KTATaskWorker, KTATask)
public:
    ~KTATaskWorker() override;
    void start(const VSmartPtr<VDictionary>& parameters, double timeout) override;
    void cancel() override;

protected:
    virtual int64_t perform() = 0;
    virtual const char* workerName() = 0;
    // Logged (debug) with the status after a run that was not cancelled; none
    // when null.
    virtual const char* finishedLogFormat() { return nullptr; }
    virtual const char* cancelledLogText() { return "task cancelled"; }

    // Waits until the worker's body has ended (not from the worker itself).
    void joinWorker();

    VSmartPtr<VDictionary> m_parameters;
    double m_timeout = 0;
    bool m_cancelled = false;

private:
    void run();
    VSmartPtr<VObject> m_worker;
};
