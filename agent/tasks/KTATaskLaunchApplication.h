#pragma once

#include "agent/tasks/KTATask.h"

// The hub task "launchApplication": starts the named application ("application",
// a name or a bundle path) in the user's graphical session; always run by the
// agent application of a login session.
class KTATaskLaunchApplication : public KTATaskWorker {
    V_OBJECT(KTATaskLaunchApplication, KTATaskWorker)
public:
    VSmartPtr<VString> tag() override { return VSTR("launchApplication"); }
    bool wantsSessionAgent(const VSmartPtr<VDictionary>&) override { return true; }

protected:
    int64_t perform() override;
    const char* workerName() override { return "KTATaskLaunchApplication"; }
};
