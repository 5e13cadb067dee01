#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VNetScannerService;
class VSocketAddress;

// One host of a scan: its name or addresses and the probes to run against it
// (VNetScannerService). Scanners that find hosts by name set the resolution
// flags; the port scanner only probes a host that has an address.
//
// Every accessor takes the record's recursive mutex, except services() and
// the two address setters, which belong to the owner before a scan starts.
class VNetScannerServer : public VObject {
    V_OBJECT(VNetScannerServer, VObject)
public:
    // A numeric IPv4 or IPv6 text becomes the single address; any other text
    // is the name, with no address.
    explicit VNetScannerServer(const VSmartPtr<VString>& addressText);
    explicit VNetScannerServer(const VSmartPtr<VSocketAddress>& address);
    // A copy of the array of VSocketAddress.
    explicit VNetScannerServer(const VArray* addresses);
    ~VNetScannerServer() override;

    VSmartPtr<VString> name();
    void setName(const VSmartPtr<VString>& name);

    // The live list of probes (no lock).
    const VSmartPtr<VMutableArray>& services() const { return m_services; }
    void addService(const VSmartPtr<VNetScannerService>& service);
    void addServices(const VArray* services);
    // Adds the probe unless one of the same kind and port is there: that one
    // is replaced when it is an RFB probe that never read its version, or
    // when replace is set. Answers whether the probe was added.
    bool addOrMergeService(const VSmartPtr<VNetScannerService>& service, bool replace);
    VSmartPtr<VNetScannerService> serviceWithKind(int32_t kind);
    VSmartPtr<VNetScannerService> serviceWithKindAndPort(int32_t kind, int32_t port);
    void removeServiceWithKind(int32_t kind);
    void removeService(const VSmartPtr<VNetScannerService>& service);
    VSmartPtr<VNetScannerService> serviceWithDiscoveryData();

    VSmartPtr<VArray> addresses();
    VSmartPtr<VSocketAddress> firstAddress();
    void setAddress(const VSmartPtr<VSocketAddress>& address);
    void setAddresses(const VArray* addresses);

    bool resolved();
    void setResolved();
    bool probeReady();
    void setProbeReady();
    bool resolutionPending();
    void setResolutionPending(bool pending);
    int32_t attemptCount();
    double lastAttemptTime();
    void incrementAttempts();
    int32_t visitCount();
    void incrementVisits();
    VSmartPtr<VObject> attachment();
    void setAttachment(const VSmartPtr<VObject>& attachment);
    bool marked();
    void setMarked(bool marked);

    // The name, else the first address's text, else null.
    VSmartPtr<VString> displayName();
    VSmartPtr<VString> description() const override;

private:
    mutable VMutexInlineRec m_mutex;
    VSmartPtr<VString> m_name;
    VSmartPtr<VMutableArray> m_services;
    VSmartPtr<VMutableArray> m_addresses;
    bool m_resolved = false;
    bool m_probeReady = false;
    bool m_resolutionPending = true;
    int32_t m_attemptCount = 0;
    double m_lastAttemptTime = 0;
    int32_t m_visitCount = 0;
    VSmartPtr<VObject> m_attachment;
    bool m_marked = false;
};
