#include "service/discovery/KTAgentServiceUpdater.h"

#include "agent/KTAgentServiceDesc.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/threads/VMainThread.h"
#include "foundation/threads/VTimer.h"
#include "platform/mac/ScreenSharing/VSystemSettingsMac.h"
#include "service/discovery/VNetScannerPort.h"
#include "service/discovery/VNetScannerServer.h"
#include "service/discovery/VNetScannerService.h"

namespace {

constexpr char kModule[] = "KTASvcUpdater";

}

KTAgentServiceUpdater::KTAgentServiceUpdater(double rescanInterval, double retryInterval)
    : m_rescanInterval(rescanInterval)
    , m_retryInterval(retryInterval)
{
}

KTAgentServiceUpdater::~KTAgentServiceUpdater()
{
    if (m_rescanTimer)
        m_rescanTimer->invalidate();
    // Stopping the scanner joins its thread, so scanEnded cannot run on an updater whose members
    // are already being destroyed.
    if (m_portScanner)
        m_portScanner->stop();
}

void KTAgentServiceUpdater::configure(const KTAgentSettings* settings)
{
    // The old pass ends before the list changes. Null settings, or settings with both services
    // off, give an empty list, not a null one.
    stop();
    VSmartPtr<VMutableArray> services = VMutableArray::array();
    if (settings && settings->boolForKey(kKTAgentKey_enableVNC)) {
        int32_t port = settings->intForKey(kKTAgentKey_vncPort);
        logMessage(kModule, this, 3, "Adding VNC service at %d", int(port));
        services->addObject(newObject<KTAgentServiceDesc>(VSTR("vnc"), port, false));
    }
    if (settings && settings->boolForKey(kKTAgentKey_enableRDP)) {
        int32_t port = settings->intForKey(kKTAgentKey_rdpPort);
        services->addObject(newObject<KTAgentServiceDesc>(VSTR("rdp"), port, false));
    }
    // Assigned as a new array, so whoever kept the previous list does not see it change here.
    m_services = services;
}

void KTAgentServiceUpdater::start()
{
    if (m_services && m_services->count() > 0) {
        logMessage(kModule, this, 2, "starting");
        scan();
        return;
    }
    // An empty list still goes through completion, so the listeners are called and the next pass
    // is scheduled.
    logMessage(kModule, this, 3, "don't have services to scan, telling we're finished");
    postCompletion();
}

void KTAgentServiceUpdater::postCompletion()
{
    // m_pass is bound at the time of posting; completion compares it with the value current when
    // it runs.
    performOnMainThread(
        VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &KTAgentServiceUpdater::completion, m_pass)),
        false);
}

void KTAgentServiceUpdater::scan()
{
    // With nothing to probe the pass completes without a scanner and under the current pass
    // number.
    if (!m_probePorts || !m_services || m_services->count() == 0) {
        postCompletion();
        return;
    }
    // A scanner scans once; the one of the last pass has ended.
    if (m_portScanner) {
        m_portScanner->stop();
        m_portScanner = nullptr;
    }
    ++m_pass;
    // Until completion sets this again, rescanTimerFired does not start another scan over this
    // one.
    m_scanFinished = false;
    m_portScanner = newObject<VNetScannerPort>(false);
    m_portScanner->setTimeout(m_probeTimeout);
    m_portScanner->finished().addMemberListener(this, &KTAgentServiceUpdater::scanEnded);
    // Each probing pass needs new probes: one that is done stays done and keeps its old result.
    m_localServer = newObject<VNetScannerServer>(VSmartPtr<VString>(VSTR("127.0.0.1")));
    for (int64_t i = 0; i < m_services->count(); ++i) {
        KTAgentServiceDesc* entry = vCast<KTAgentServiceDesc>(m_services->rawObjectAtIndex(i));
        if (!entry || !entry->type())
            continue;
        int32_t kind;
        if (entry->type()->isEqual(VSTR("vnc")))
            kind = VNetScannerService::kKindRFB;
        else if (entry->type()->isEqual(VSTR("rdp")))
            kind = VNetScannerService::kKindConnect;
        else if (entry->type()->isEqual(VSTR("ssh")))
            kind = VNetScannerService::kKindSSH;
        else
            continue;
        m_localServer->addService(VNetScannerService::create(kind, entry->port(), false, 0, 0));
    }
    // The list must be in place before start, because setServers takes no lock.
    m_portScanner->setServers(VArray::arrayWithObject(m_localServer.get()).get());
    m_portScanner->start();
}

void KTAgentServiceUpdater::scanEnded(VSmartPtr<VNetScannerIPRange>)
{
    // On the scanner's thread: the pass ends on the main thread, where the
    // list and its listeners live.
    postCompletion();
}

void KTAgentServiceUpdater::completion(int64_t pass)
{
    // For example, a completion posted in pass 3 is dropped if stop has raised m_pass to 4 before
    // it runs.
    if (pass != m_pass)
        return;
    m_scanFinished = true;
    onScanResult();
}

void KTAgentServiceUpdater::markOnline(const char* type, int32_t port)
{
    if (!m_services)
        return;
    VSmartPtr<VString> wanted = VString::stringWithUTF8String(type);
    // Type and port must both match: with vnc configured on 5901, a call for 5900 changes nothing.
    // Replacing an element keeps the count, so the loop can go on, and duplicate entries are all
    // marked.
    for (int64_t i = 0; i < m_services->count(); ++i) {
        KTAgentServiceDesc* entry = vCast<KTAgentServiceDesc>(m_services->rawObjectAtIndex(i));
        if (entry && entry->type() && entry->type()->isEqual(wanted.get()) && entry->port() == port)
            m_services->replaceObjectAtIndex(i, newObject<KTAgentServiceDesc>(entry->type(), port, true).get());
    }
}

// Works out the online states afresh: every entry is first set offline, then those confirmed by a
// probe or by the system setting are marked again. The order matters, since a service that has
// gone away is noticed only because nothing marks it a second time.
void KTAgentServiceUpdater::onScanResult()
{
    if (m_services) {
        // The descriptions are immutable and may be shared: each change is a
        // new one.
        for (int64_t i = 0; i < m_services->count(); ++i) {
            KTAgentServiceDesc* entry = vCast<KTAgentServiceDesc>(m_services->rawObjectAtIndex(i));
            if (entry && entry->online())
                m_services->replaceObjectAtIndex(i,
                    newObject<KTAgentServiceDesc>(entry->type(), entry->port(), false).get());
        }
    }
    bool found = false;
    if (m_localServer && m_localServer->services()) {
        VSmartPtr<VArray> probes = VArray::arrayWithArray(m_localServer->services().get());
        for (int64_t i = 0; i < probes->count(); ++i) {
            VNetScannerService* probe = vCast<VNetScannerService>(probes->rawObjectAtIndex(i));
            if (!probe || !probe->valid())
                continue;
            if (probe->kind() == VNetScannerService::kKindRFB) {
                markOnline("vnc", probe->port());
                logMessage(kModule, this, 2, "discovered scanned RFB on %d", int(probe->port()));
                found = true;
            } else if (probe->kind() == VNetScannerService::kKindConnect) {
                markOnline("rdp", probe->port());
                logMessage(kModule, this, 2, "discovered scanned RDP on %d", int(probe->port()));
                found = true;
            }
        }
    }
    VSmartPtr<VSystemSettingsMac> system = VSystemSettingsMac::sharedInstance();
    if (system && system->isScreenSharingEnabled()) {
        // The system setting is taken without a probe and concerns port 5900 alone. It counts as
        // found even if no entry uses that port, so the longer or shorter wait follows
        // m_rescanInterval.
        markOnline("vnc", 5900);
        found = true;
    }
    if (!m_probePorts || m_scanFinished)
        scheduleRescan(found);
}

void KTAgentServiceUpdater::scheduleRescan(bool found)
{
    // A listener may let go of the updater; this reference keeps it alive until the timer is set.
    VSmartPtr<KTAgentServiceUpdater> protectedThis(this);
    // The listeners get the list itself, not a copy, and null if start ran before the first
    // configure.
    m_listeners.invoke(protectedThis, VSmartPtr<VArray>(m_services.get()));
    if (m_rescanTimer) {
        m_rescanTimer->invalidate();
        m_rescanTimer = nullptr;
    }
    // With intervals of 60 and 10, a pass that found something is followed after 60 seconds and an
    // empty one after 10.
    m_rescanTimer
        = VTimer::scheduledTimer(VSmartPtr<VSelectorBase>(
                                     VSelectorWithTarget::create(this, &KTAgentServiceUpdater::rescanTimerFired)),
            false, found ? m_rescanInterval : m_retryInterval);
}

void KTAgentServiceUpdater::rescanTimerFired(VTimer* timer)
{
    // A timer that has been replaced in the meantime is ignored; a null timer is let through.
    if (timer && timer != m_rescanTimer.get())
        return;
    // Cleared before the scan, so pendingRescanDelay gives -1 until the new pass schedules its
    // successor.
    m_rescanTimer = nullptr;
    if (m_scanFinished)
        scan();
}

double KTAgentServiceUpdater::pendingRescanDelay() const { return m_rescanTimer ? m_rescanTimer->interval() : -1; }

void KTAgentServiceUpdater::fireRescanForTesting()
{
    if (!m_rescanTimer)
        return;
    // Invalidated first, so that the real timer does not fire for the same pass as well.
    m_rescanTimer->invalidate();
    rescanTimerFired(m_rescanTimer.get());
}

void KTAgentServiceUpdater::stop()
{
    // A completion already posted belongs to the pass that ends here.
    ++m_pass;
    if (m_portScanner) {
        // This waits for the scanner's thread to end, so it must not be called from that thread.
        // Afterwards no probe is being stepped and m_localServer can go. m_services stays and
        // keeps its last states.
        m_portScanner->stop();
        m_portScanner = nullptr;
    }
    if (m_rescanTimer) {
        m_rescanTimer->invalidate();
        m_rescanTimer = nullptr;
    }
    m_localServer = nullptr;
    logMessage(kModule, this, 3, "stopped");
}
