#pragma once

#include "agent/tasks/KTATask.h"

// The hub task "screenshot" as the service knows it: the service only learns
// from it that the task belongs to the GUI agent of a login session, which
// takes the screenshot. The object does nothing and never sends a record.
class KTATaskScreenshotStub : public KTATask {
    V_OBJECT(KTATaskScreenshotStub, KTATask)
public:
    VSmartPtr<VString> tag() override { return VSTR("screenshot"); }
    void start(const VSmartPtr<VDictionary>&, double) override { }
    void cancel() override { }
    bool wantsSessionAgent(const VSmartPtr<VDictionary>&) override { return true; }
};
