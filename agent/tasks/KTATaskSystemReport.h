#pragma once

#include "agent/tasks/KTATask.h"

#include "foundation/threads/VThread.h"

// The hub task "systemReport": the report's areas from the providers of the
// class registry (VSystemReportProviders.h), gathered one after another on a
// worker thread "KTATaskSystemReport" and answered once as {"report",
// "status": 0}, finished. A provider that is missing or gives nothing leaves
// its area out. cancel sets the worker's cancelled flag: the provider that is
// running completes, the rest are skipped and nothing is sent.
class KTATaskSystemReport : public KTATask {
    V_OBJECT(KTATaskSystemReport, KTATask)
public:
    ~KTATaskSystemReport() override;

    VSmartPtr<VString> tag() override { return VSTR("systemReport"); }
    void start(const VSmartPtr<VDictionary>& parameters, double timeout) override;
    void cancel() override;

    // Waits until the worker has ended (not from the worker itself).
    void joinWorker();

    // The report's version, under "__version__".
    static constexpr int32_t kReportVersion = 2;

private:
    void run();

    VSmartPtr<VDictionary> m_parameters;
    double m_timeout = 0;
    VSmartPtr<VThread> m_worker;
};
