/*
 * Holds services, keyed values and client names in memory, each access under one mutex, so a test
 * may fill it while other threads read. When it is installed, open reports each client name
 * through noteClient and hands out this same object, so later additions show in sessions already
 * open.
 */
#include "host/SystemConfiguration/fake/VHostNetworkConfigurationFake.h"

void VHostNetworkConfigurationFake::addService(VHostNetworkService service)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_services.push_back(std::move(service));
}

void VHostNetworkConfigurationFake::setValue(const std::string& key, VHostIOValue value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_store.set(key, std::move(value));
}

std::vector<std::string> VHostNetworkConfigurationFake::clientNames()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clients;
}

void VHostNetworkConfigurationFake::noteClient(const std::string& clientName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clients.push_back(clientName);
}

std::vector<VHostNetworkService> VHostNetworkConfigurationFake::services()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_services;
}

// On a missing key the caller's value is left untouched.
bool VHostNetworkConfigurationFake::copyValue(const std::string& key, VHostIOValue* value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const VHostIOValue* found = m_store.find(key);
    if (!found)
        return false;
    *value = *found;
    return true;
}
