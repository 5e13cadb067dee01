#pragma once

#include "agent/tasks/KTATask.h"
#include "foundation/containers/VArray.h"

// The hub task "processList": the machine's process table, one entry per
// process with a non-zero id ({"pid", "cmd", "user", "starttime"}), in the
// kernel's order. It has no thread of its own: start reads the table on the
// calling thread under the task's lock and sends the one finished record
// {"processes", "status"} before it returns. The lock is let go only while a
// failed read waits to be retried, which is when a cancel from another thread
// gets in; a cancelled task sends nothing. Both programs carry the class, but
// it is not registered, so no lookup by tag finds it.
class KTATaskProcessList : public KTATask {
    V_OBJECT(KTATaskProcessList, KTATask)
public:
    static constexpr int64_t kCancelled = -3;
    static constexpr int kMaxRetries = 1000;
    static constexpr double kRetryDelay = 0.1;

    VSmartPtr<VString> tag() override { return VSTR("processList"); }
    void start(const VSmartPtr<VDictionary>& parameters, double timeout) override;
    void cancel() override;

    // Reads the table into processes; 0, -1 when it cannot be read, or
    // kCancelled. Takes the task's lock.
    int64_t readProcessTable(VSmartPtr<VMutableArray>* processes);

protected:
    void run();

private:
    bool m_cancelled = false;
};
