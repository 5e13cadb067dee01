#pragma once

#include "agent/tasks/KTATask.h"

// The hub task "system": shut down, restart, sleep, log out, empty the trash
// or switch to the login window, answered with the action's result code. Log
// out and the switch to the login window for a named login session
// ("systemSessionID") run in that session's agent application.
class KTATaskSystemActions : public KTATaskWorker {
    V_OBJECT(KTATaskSystemActions, KTATaskWorker)
public:
    VSmartPtr<VString> tag() override { return VSTR("system"); }
    bool wantsSessionAgent(const VSmartPtr<VDictionary>& parameters) override;

    // Whether shutdown and restart may take the orderly, prompting way.
    bool checkSafeFlag();

protected:
    int64_t perform() override;
    const char* workerName() override { return "KTATaskSystemActions"; }
    const char* finishedLogFormat() override { return "task finished, status: %d."; }
    const char* cancelledLogText() override { return "task cancelled."; }
};
