#pragma once

#include "host/SystemConfiguration/VHostNetworkConfiguration.h"

#include <mutex>

// A network configuration that tests fill: the service list and a dynamic
// store of keyed values; it records the client names that opened it. Any
// thread (one mutex).
class VHostNetworkConfigurationFake : public VHostNetworkConfiguration {
public:
    void addService(VHostNetworkService service);
    void setValue(const std::string& key, VHostIOValue value);
    std::vector<std::string> clientNames();
    void noteClient(const std::string& clientName);

    std::vector<VHostNetworkService> services() override;
    bool copyValue(const std::string& key, VHostIOValue* value) override;

private:
    std::mutex m_mutex;
    std::vector<VHostNetworkService> m_services;
    VHostIOValue m_store = VHostIOValue::dictionary();
    std::vector<std::string> m_clients;
};
