#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"

#include <cstdint>

class KTAgentSettings;
class VNetScannerIPRange;
class VNetScannerPort;
class VNetScannerServer;
class VTimer;

// Keeps the list of the Mac's own remote-access services (KTAgentServiceDesc:
// "vnc" and "rdp" as the agent settings configure them) and decides in
// periodic passes which are online: the VNC entry on port 5900 whenever the
// system's screen sharing is on, and, with probePorts set, whatever a port
// probe of 127.0.0.1 recognises (an RFB banner, an accepted RDP connection).
// After every pass the listeners get the whole list; the next pass follows
// after rescanInterval when the pass found something, else after
// retryInterval.
//
// Lives on the main thread: configure, start, stop, the completion of a pass
// and the rescan timer all run there; the updater has no lock. A probing pass
// runs its port scanner on the scanner's thread, which posts the pass's
// completion to the main thread; stop ends the pass and its completion is
// dropped. The owner calls stop before it lets go of the updater.
class KTAgentServiceUpdater : public VObject {
    V_OBJECT(KTAgentServiceUpdater, VObject)
public:
    KTAgentServiceUpdater(double rescanInterval, double retryInterval);
    ~KTAgentServiceUpdater() override;

    using Listeners = VCallback<VSmartPtr<KTAgentServiceUpdater>, VSmartPtr<VArray>>;
    Listeners& listeners() { return m_listeners; }

    // Rebuilds the list from the settings; ends any pass first.
    void configure(const KTAgentSettings* settings);
    // Begins a pass at once.
    void start();
    // Ends the current pass and cancels the next.
    void stop();

    // The configured services, null before the first configure.
    const VSmartPtr<VMutableArray>& services() const { return m_services; }
    double rescanInterval() const { return m_rescanInterval; }
    double retryInterval() const { return m_retryInterval; }
    bool probePorts() const { return m_probePorts; }
    void setProbePorts(bool probe) { m_probePorts = probe; }
    bool scanFinished() const { return m_scanFinished; }
    const VSmartPtr<VNetScannerServer>& localServer() const { return m_localServer; }
    // The timer's delay of the pending next pass, or -1 without one.
    double pendingRescanDelay() const;
    // Runs the pending next pass now, as its timer would.
    void fireRescanForTesting();
    // How long each probe waits on the local host (the port scanner's 5 s
    // unless a test shortens it).
    void setProbeTimeoutForTesting(double seconds) { m_probeTimeout = seconds; }

private:
    void scan();
    void postCompletion();
    void scanEnded(VSmartPtr<VNetScannerIPRange> scanner);
    void completion(int64_t pass);
    void onScanResult();
    void scheduleRescan(bool found);
    void rescanTimerFired(VTimer* timer);
    void markOnline(const char* type, int32_t port);

    VSmartPtr<VMutableArray> m_services;
    double m_rescanInterval;
    double m_retryInterval;
    VSmartPtr<VTimer> m_rescanTimer;
    bool m_probePorts = false;
    VSmartPtr<VNetScannerPort> m_portScanner;
    VSmartPtr<VNetScannerServer> m_localServer;
    bool m_scanFinished = false;
    Listeners m_listeners;
    // Numbers the passes, so that a completion that stop overtook is dropped.
    int64_t m_pass = 0;
    double m_probeTimeout = 5.0;
};
