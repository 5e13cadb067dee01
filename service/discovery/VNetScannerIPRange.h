#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/threads/VMutex.h"

class VNetScannerIPRange;
class VNetScannerServer;
class VSocketAddress;

// A scanner that probes a given list of hosts (VNetScannerServer): it raises
// serviceFound with a host whenever one of its probes recognised a service,
// and finished when the scan ended by itself. Implementations say on which
// thread they raise them.
class VNetScannerIPRange : public VObject {
    V_OBJECT(VNetScannerIPRange, VObject)
public:
    ~VNetScannerIPRange() override;

    VCallback<VSmartPtr<VNetScannerIPRange>, VSmartPtr<VNetScannerServer>>& serviceFound() { return m_serviceFound; }
    VCallback<VSmartPtr<VNetScannerIPRange>>& finished() { return m_finished; }

    // Replaces the host list without the lock: call it before start.
    virtual void setServers(const VArray* servers);
    virtual bool isAvailable();
    virtual void start() = 0;
    virtual void stop() = 0;

    // The first host whose first address equals the address, or null.
    VSmartPtr<VNetScannerServer> serverForAddress(const VSmartPtr<VSocketAddress>& address);

protected:
    VNetScannerIPRange();

    VMutexInlineRec m_mutex;
    VSmartPtr<VArray> m_servers;
    VCallback<VSmartPtr<VNetScannerIPRange>, VSmartPtr<VNetScannerServer>> m_serviceFound;
    VCallback<VSmartPtr<VNetScannerIPRange>> m_finished;
};
