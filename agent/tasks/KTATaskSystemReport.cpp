#include "agent/tasks/KTATaskSystemReport.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VNumber.h"
#include "foundation/threads/VThread.h"
#include "platform/mac/SystemReport/VSystemReportProviders.h"

namespace {

constexpr const char* kModule = "KTATaskSystemReport";

// Every provider interface has the one operation report; the registry hands
// out the area's first implementation.
template <class Provider>
VSmartPtr<VObject> areaReport()
{
    VSmartPtr<Provider> provider = VClassFactory::create<Provider>();
    return provider ? provider->report() : nullptr;
}

VSmartPtr<VObject> reportOfArea(const char* interfaceName)
{
    using Maker = VSmartPtr<VObject> (*)();
    static const std::pair<const char*, Maker> makers[] = {
        { VNetworkReport::kClassName, &areaReport<VNetworkReport> },
        { VMemoryReport::kClassName, &areaReport<VMemoryReport> },
        { VStorageReport::kClassName, &areaReport<VStorageReport> },
        { VDevicesReport::kClassName, &areaReport<VDevicesReport> },
        { VVideoReport::kClassName, &areaReport<VVideoReport> },
        { VProcessorReport::kClassName, &areaReport<VProcessorReport> },
        { VPrinterReport::kClassName, &areaReport<VPrinterReport> },
        { VBatteryReport::kClassName, &areaReport<VBatteryReport> },
        { VSystemReport::kClassName, &areaReport<VSystemReport> },
        { VFirewallReport::kClassName, &areaReport<VFirewallReport> },
    };
    for (const auto& [name, maker] : makers) {
        if (name == interfaceName)
            return maker();
    }
    return nullptr;
}

}

KTATaskSystemReport::~KTATaskSystemReport() = default;

void KTATaskSystemReport::start(const VSmartPtr<VDictionary>& parameters, double timeout)
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    m_parameters = parameters;
    m_timeout = timeout;
    m_worker = VThread::threadWithMember(this, &KTATaskSystemReport::run, kModule, true);
    m_worker->start();
}

void KTATaskSystemReport::cancel()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    if (m_worker)
        m_worker->cancel();
}

void KTATaskSystemReport::joinWorker()
{
    VSmartPtr<VThread> worker;
    {
        VTMutexLocker<VMutexInlineRec> locker(m_lock);
        worker = m_worker;
    }
    if (worker)
        worker->join();
}

void KTATaskSystemReport::run()
{
    VSmartPtr<KTATask> protectedThis(this);
    VSmartPtr<VThread> thread = VThread::currentThread();
    VSmartPtr<VMutableDictionary> report = VMutableDictionary::dictionary();
    report->setObjectForKey(VNumber::numberWithInt(kReportVersion), VSTR("__version__"));
    bool first = true;
    for (const VSystemReportArea& area : kSystemReportAreas) {
        if (!first && thread && thread->isCancelled())
            break;
        first = false;
        if (VSmartPtr<VObject> data = reportOfArea(area.interfaceName))
            report->setObjectForKey(data, VString::stringWithUTF8String(area.key));
    }
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    if (thread && thread->isCancelled()) {
        logMessage(kModule, this, 3, "task cancelled");
        return;
    }
    VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
    record->setObjectForKey(report, VSTR("report"));
    record->setObjectForKey(VNumber::numberWithInt(0), VSTR("status"));
    fireResult(record, true);
}

V_REGISTER_IMPLEMENTATION(KTATaskSystemReport, KTATask, 1)
