#pragma once

#include "agent/tasks/KTATask.h"

#include <cstdint>

// The hub task "killProcess": signals each process of "pids", SIGKILL when
// "type" is "kill" and SIGTERM otherwise, and answers {"status"} with 0 when
// at least one process was signalled (-1 when none was) and an "errors" entry
// {"pid", "status"} per process that was not. Runs at once, on the caller's
// thread, within start; cancel does nothing. Only a pid from 1 to 2^31 - 1
// names one process: anything else (0 and below signal whole process groups)
// is refused with the invalid-argument code and never signalled.
//
// The platform's implementation (KTATaskKillProcessMac) sends the signal; it
// is registered under "KTATaskKillProcess" only, so no dispatcher finds it by
// its tag.
class KTATaskKillProcess : public KTATask {
    V_OBJECT(KTATaskKillProcess, KTATask)
public:
    VSmartPtr<VString> tag() override { return VSTR("killProcess"); }
    void start(const VSmartPtr<VDictionary>& parameters, double timeout) override;
    void cancel() override { }

    // Signals the process: 0, or the system's error as a result code.
    virtual int32_t kill(int32_t pid, const VString* type) = 0;

    // A new object of the first "KTATaskKillProcess" implementation, or null.
    static VSmartPtr<KTATaskKillProcess> create();
};
