/*
 * Keeps the answer, the query count and the recorded calls under one mutex, so a test can read
 * them while other threads call in. A refused change does not alter what jobIsEnabled answers.
 */
#include "host/ServiceManagement/fake/VHostServiceManagementFake.h"

void VHostServiceManagementFake::setEnabled(bool enabled)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_enabled = enabled;
}

std::vector<VHostServiceManagementFake::Call> VHostServiceManagementFake::calls()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls;
}

int VHostServiceManagementFake::queries()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_queries;
}

bool VHostServiceManagementFake::jobIsEnabled(const std::string&, const std::string&)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_queries;
    return m_enabled;
}

bool VHostServiceManagementFake::jobSetEnabled(const std::string& domain, const std::string& label,
    const VHostAuthorization* authorization, bool enabled, std::string* error)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Only the presence of an authorization is recorded, so no pointer is kept beyond the call.
    m_calls.push_back(Call { domain, label, enabled, authorization != nullptr });
    if (error)
        *error = "The fake refuses every change.";
    return false;
}
