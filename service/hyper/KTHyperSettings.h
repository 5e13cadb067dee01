#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>
#include <vector>

class VArray;
class VData;
class VProxySettings;
class VString;

// The options of one peer connection set-up, filled by the agent server for
// each brokered connection and read-only once the set-up has it. Any thread
// may read it after that; nothing changes it.
class KTHyperSettings : public VObject {
    V_OBJECT(KTHyperSettings, VObject)
public:
    KTHyperSettings();
    ~KTHyperSettings() override;

    // 9997 to 10019.
    static std::vector<int64_t> defaultPorts();

    // Off when "disable_local_tcp" is on: no TCP entry points.
    bool localTCPEnabled = true;
    // Off when "disable_udp" is on: no discovery, hello or VUDP.
    bool udpEnabled = true;
    // Which tunnel entries are connected.
    bool tcpTunnelsAllowed = true;
    bool webSocketTunnelsAllowed = true;
    // The NAT punch of the reaching side; off in the service.
    bool natPunchEnabled = false;
    // Null: the system's proxy settings apply.
    VSmartPtr<VProxySettings> proxySettings;
    std::vector<int64_t> udpPorts;
    bool udpPortsFromSettings = false;
    std::vector<int64_t> tcpPorts;
    bool tcpPortsFromSettings = false;
    // Candidate URL texts added to every candidate list, or null.
    VSmartPtr<VArray> additionalCandidates;
    // The hub's "crypt" (carried) and "cryptkey".
    VSmartPtr<VString> cryptMethod;
    VSmartPtr<VData> cryptKey;
};
