/*
 * Runs the system report task against stub providers for five areas, registered with the class
 * factory at the end. The stubs share global state: a switch that makes them answer or return
 * null, a call counter for each slot, and a gate that can hold the storage stub inside its report.
 * Two tests go through runReport(), which follows a task from lookup to its finished record; the
 * cancel test drives the task itself so that the cancel lands at a known point.
 */
#include "agent/tasks/KTATaskSystemReport.h"

#include "agent/tasks/test/KTATaskRecords.h"
#include "foundation/base/VClassFactory.h"
#include "platform/mac/SystemReport/VSystemReportProviders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// The stand-in providers of some areas; the others have none. They give
// nothing until a test switches them on; storage can be held inside report.
std::atomic<bool> gProvidersOn { false };
// Indexed by the stubs' Slot: 0 network, 1 storage, 2 printers, 3 batteries, 4 firewall.
std::atomic<int> gCalls[5];
// The mutex guards both flags, and one condition variable serves both directions: the stub
// announces entered, the test announces that hold has ended.
struct StorageGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    bool entered = false;
} gStorageGate;

template <class Interface, int Slot>
class StubProvider : public Interface {
public:
    VSmartPtr<VObject> report() override
    {
        // Counted before the switch is read, so a call that answers null counts too.
        ++gCalls[Slot];
        if (!gProvidersOn)
            return nullptr;
        VSmartPtr<VMutableDictionary> area = VMutableDictionary::dictionary();
        // The interface's own name goes into the area, so a test can tell which provider filled
        // which key.
        area->setObjectForKey(VString::stringWithUTF8String(Interface::kClassName), VSTR("from"));
        return area;
    }
};

class StubNetworkReport : public StubProvider<VNetworkReport, 0> {
    V_OBJECT(StubNetworkReport, VNetworkReport)
};
class StubPrinterReport : public StubProvider<VPrinterReport, 2> {
    V_OBJECT(StubPrinterReport, VPrinterReport)
};
class StubBatteryReport : public StubProvider<VBatteryReport, 3> {
    V_OBJECT(StubBatteryReport, VBatteryReport)
};
class StubFirewallReport : public StubProvider<VFirewallReport, 4> {
    V_OBJECT(StubFirewallReport, VFirewallReport)
};
class StubStorageReport : public StubProvider<VStorageReport, 1> {
    V_OBJECT(StubStorageReport, VStorageReport)
public:
    VSmartPtr<VObject> report() override
    {
        std::unique_lock<std::mutex> guard(gStorageGate.mutex);
        gStorageGate.entered = true;
        gStorageGate.changed.notify_all();
        // With hold false this returns at once, so tests that leave the gate alone are not
        // delayed. While waiting, the mutex is released, which lets the test see entered and later
        // clear hold.
        gStorageGate.changed.wait(guard, [] { return !gStorageGate.hold; });
        guard.unlock();
        return StubProvider<VStorageReport, 1>::report();
    }
};

void resetCalls()
{
    for (auto& calls : gCalls)
        calls = 0;
}

VSmartPtr<VDictionary> runReport()
{
    VSmartPtr<KTATask> task = KTATask::taskForTag(VSTR("systemReport"));
    EXPECT_TRUE(vCast<KTATaskSystemReport>(task.get()));
    // EXPECT_TRUE does not end the helper, so a failed lookup has to leave here before the task is
    // used.
    if (!task)
        return nullptr;
    EXPECT_FALSE(task->wantsSessionAgent(nullptr));
    VSmartPtr<KTATaskRecords> records = newObject<KTATaskRecords>();
    records->listen(task.get());
    task->start(VMutableDictionary::dictionary(), KTATask::kStartTimeout);
    EXPECT_TRUE(records->waitForFinished());
    // Joining before counting means that a second record sent late by the worker would be seen as
    // well.
    vCast<KTATaskSystemReport>(task.get())->joinWorker();
    EXPECT_EQ(records->count(), 1u);
    return records->count() ? records->record(0) : nullptr;
}

}

TEST(KTATaskSystemReport, WithoutProvidersTheReportHasOnlyItsVersion)
{
    gProvidersOn = false;
    VSmartPtr<VDictionary> record = runReport();
    ASSERT_TRUE(record);
    // The two entries are "status" and "report".
    EXPECT_EQ(record->count(), 2);
    EXPECT_EQ(record->objectForKeyAsNumber(VSTR("status"))->longLongValue(), 0);
    auto* report = vCast<VDictionary>(record->objectForKey(VSTR("report")).get());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->count(), 1);
    EXPECT_EQ(report->objectForKeyAsNumber(VSTR("__version__"))->longLongValue(), 2);
}

TEST(KTATaskSystemReport, AreasUnderTheirKeys)
{
    gProvidersOn = true;
    VSmartPtr<VDictionary> record = runReport();
    // Switched off before the first ASSERT, which could leave the test early and let the setting
    // leak into the next one.
    gProvidersOn = false;
    ASSERT_TRUE(record);
    auto* report = vCast<VDictionary>(record->objectForKey(VSTR("report")).get());
    ASSERT_TRUE(report);
    // Five areas and "__version__".
    EXPECT_EQ(report->count(), 6);
    const std::pair<const char*, const char*> areas[] = {
        { "network", VNetworkReport::kClassName },
        { "storage", VStorageReport::kClassName },
        { "printers", VPrinterReport::kClassName },
        { "batteries", VBatteryReport::kClassName },
        { "firewall", VFirewallReport::kClassName },
    };
    for (const auto& [key, provider] : areas) {
        auto* area = vCast<VDictionary>(report->objectForKey(VString::stringWithUTF8String(key).get()).get());
        ASSERT_TRUE(area) << key;
        EXPECT_EQ(area->objectForKeyAsString(VSTR("from"))->compareCString(provider), 0) << key;
    }
}

TEST(KTATaskSystemReport, CancelDuringStorageSendsNothing)
{
    gProvidersOn = true;
    // The counters are global and keep the calls of tests run earlier in the same process.
    resetCalls();
    {
        std::lock_guard<std::mutex> guard(gStorageGate.mutex);
        // Set before start, or the worker could pass the gate before the test closes it.
        gStorageGate.hold = true;
        gStorageGate.entered = false;
    }
    VSmartPtr<KTATaskSystemReport> task = KTATask::taskForTag(VSTR("systemReport")).cast<KTATaskSystemReport>();
    ASSERT_TRUE(task);
    VSmartPtr<KTATaskRecords> records = newObject<KTATaskRecords>();
    records->listen(task.get());
    task->start(nullptr, KTATask::kStartTimeout);
    {
        std::unique_lock<std::mutex> guard(gStorageGate.mutex);
        // Once entered is true the worker is inside the storage stub, so the cancel below falls
        // after network and storage were called but before printers.
        ASSERT_TRUE(gStorageGate.changed.wait_for(guard, std::chrono::seconds(30), [] { return gStorageGate.entered; }));
    }
    task->cancel();
    {
        std::lock_guard<std::mutex> guard(gStorageGate.mutex);
        // Opened only after cancel() has returned, so the worker comes out of the stub with the
        // cancel already made.
        gStorageGate.hold = false;
        gStorageGate.changed.notify_all();
    }
    // After the join no call is still under way, and the counters and the record count are final.
    task->joinWorker();
    gProvidersOn = false;
    EXPECT_EQ(records->count(), 0u);
    // The storage provider completed; the areas after it were skipped.
    EXPECT_EQ(gCalls[0].load(), 1);
    EXPECT_EQ(gCalls[1].load(), 1);
    EXPECT_EQ(gCalls[2].load() + gCalls[3].load() + gCalls[4].load(), 0);
}

V_REGISTER_IMPLEMENTATION(StubNetworkReport, VNetworkReport, 1)
V_REGISTER_IMPLEMENTATION(StubStorageReport, VStorageReport, 1)
V_REGISTER_IMPLEMENTATION(StubPrinterReport, VPrinterReport, 1)
V_REGISTER_IMPLEMENTATION(StubBatteryReport, VBatteryReport, 1)
V_REGISTER_IMPLEMENTATION(StubFirewallReport, VFirewallReport, 1)
