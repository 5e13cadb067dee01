#pragma once

#include "host/IOKit/VHostIOValue.h"

#include <memory>
#include <string>
#include <vector>

// One configured network service: its identifier, its user-visible name and
// its interface's hardware address ("aa:bb:cc:dd:ee:ff"; empty when none).
struct VHostNetworkService {
    std::string serviceID;
    std::string name;
    std::string hardwareAddress;
};

// The network configuration as the preferences (services) and the dynamic
// store (keyed values such as "Setup:/Network/Service/<id>/Interface",
// "State:/Network/Interface/<name>/IPv4", "State:/Network/Global/IPv4") give
// it. A session is a snapshot taken when it is opened. On Linux there is one
// service per Ethernet-type interface, its identifier made from the
// interface's name so that it stays the same; the values come from rtnetlink
// (links, IPv4 addresses, routes) and resolv.conf under the machine root (the
// name servers belong to the primary service). Any thread.
class VHostNetworkConfiguration {
public:
    virtual ~VHostNetworkConfiguration() = default;

    // A session for a client name (SCPreferencesCreate, SCDynamicStoreCreate);
    // null when the configuration cannot be read.
    static std::shared_ptr<VHostNetworkConfiguration> open(const std::string& clientName);
    // Installs the configuration that open answers (null goes back to the
    // machine's).
    static void setForTesting(std::shared_ptr<VHostNetworkConfiguration> configuration);

    virtual std::vector<VHostNetworkService> services() = 0;
    // A dynamic-store value; false when the key has none.
    virtual bool copyValue(const std::string& key, VHostIOValue* value) = 0;
};
