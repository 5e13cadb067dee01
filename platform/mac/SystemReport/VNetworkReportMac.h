#pragma once

#include "platform/mac/SystemReport/VSystemReportProviders.h"

#include <cstdint>
#include <memory>

class VHostNetworkConfiguration;
class VMutableDictionary;
class VString;

// The network area: one dictionary per configured network service that has
// an interface, with its dynamic-store addresses, its controller's link
// facts and its interface's byte counters; the service of the primary
// interface is marked. Registered for "VNetworkReport".
class VNetworkReportMac : public VNetworkReport {
    V_OBJECT(VNetworkReportMac, VNetworkReport)
public:
    static constexpr const char* kClientName = "KT";

    VSmartPtr<VObject> report() override;

    static VSmartPtr<VMutableDictionary> networkServiceBasics(VHostNetworkConfiguration* configuration,
        const std::string& serviceID, const std::string& name, const std::string& hardwareAddress);
    static void networkServiceAddresses(VHostNetworkConfiguration* configuration, const std::string& serviceID,
        VMutableDictionary* service);
    // Speed, model and connection status by interface name.
    static VSmartPtr<VMutableDictionary> interfaceLinkInfo();
    // Received and sent bytes by interface name, from the routing sysctl.
    static VSmartPtr<VMutableDictionary> interfaceTrafficCounters();
    // The same from a buffer of routing messages; the walk ends at a message
    // of length 0 or one that runs past the buffer.
    static VSmartPtr<VMutableDictionary> trafficCountersFromMessages(const uint8_t* buffer, uint64_t length);
    // "Invalid", "Active" or "Inactive" of an "IOLinkStatus" value.
    static const char* connectionStatusText(uint64_t linkStatus);
};
