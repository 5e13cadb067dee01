#pragma once

#include "service/discovery/VNetScannerIPRange.h"

class VNetScannerService;
class VThread;

// Runs the probes of its hosts on a thread of its own ("VNetScannerPort"):
// at most maxConnecting connection attempts open at once, each connect and
// each wait for data ended after timeout seconds. The loop makes passes over
// the hosts while anything is busy, sleeping 10 ms only after a pass that made
// no progress, and ends when every probe is done; then it raises finished.
// serviceFound and finished are raised on the scanner's thread with the
// scanner's mutex released; neither may call stop.
//
// start, stop and setInputComplete take the scanner's mutex, which the loop
// holds while it walks the hosts. A scanner scans once: start after the loop
// ended does nothing until stop has dropped the thread. stop during a scan
// cancels and joins the thread, and finished is not raised. The probes keep
// their results afterwards, so the owner reads them from its hosts.
class VNetScannerPort : public VNetScannerIPRange {
    V_OBJECT(VNetScannerPort, VNetScannerIPRange)
public:
    explicit VNetScannerPort(bool waitForResolution);
    ~VNetScannerPort() override;

    void start() override;
    void stop() override;
    void setInputComplete();

    int32_t maxConnecting() const { return m_maxConnecting; }
    void setMaxConnecting(int32_t count) { m_maxConnecting = count; }
    double timeout() const { return m_timeout; }
    void setTimeout(double seconds) { m_timeout = seconds; }

    // The most connection attempts that were open at once in the last scan.
    int32_t peakConnecting();

private:
    void scanLoop();
    // One step of one probe; sets busy and progress as the pass sees them.
    void stepProbe(VNetScannerServer* server, VNetScannerService* probe, int32_t* open, bool* busy, bool* progress,
        VMutexLocker& locker);
    void endProbe(VNetScannerService* probe, int32_t* open);

    VSmartPtr<VThread> m_thread;
    bool m_waitForResolution;
    bool m_inputComplete = false;
    int32_t m_maxConnecting = 10;
    double m_timeout = 5.0;
    int32_t m_peakConnecting = 0;
};
