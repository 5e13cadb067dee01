#pragma once

#include "agent/tasks/KTATask.h"

#include "foundation/threads/VThread.h"

// The hub task "consoleUsers": the local user accounts a person can log in
// with (the user database's names, none beginning with "_", each once),
// answered once as {"users": [{"username"}]}, finished, from a worker thread
// "KTATaskConsoleUsers" that holds the task lock throughout. A cancel that
// comes first suppresses the answer.
class KTATaskConsoleUsers : public KTATask {
    V_OBJECT(KTATaskConsoleUsers, KTATask)
public:
    ~KTATaskConsoleUsers() override;

    VSmartPtr<VString> tag() override { return VSTR("consoleUsers"); }
    void start(const VSmartPtr<VDictionary>& parameters, double timeout) override;
    void cancel() override;

    // Waits until the worker has ended (not from the worker itself).
    void joinWorker();

private:
    void run();

    VSmartPtr<VDictionary> m_parameters;
    double m_timeout = 0;
    VSmartPtr<VThread> m_worker;
    bool m_cancelled = false;
};
