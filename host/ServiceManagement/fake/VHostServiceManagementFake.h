#pragma once

#include "host/ServiceManagement/VHostServiceManagement.h"

#include <mutex>

// Service management that records every call and fails every change; the
// enabled answer is what the test set. Any thread.
class VHostServiceManagementFake : public VHostServiceManagement {
public:
    struct Call {
        std::string domain;
        std::string label;
        bool enabled = false;
        bool authorized = false;
    };

    void setEnabled(bool enabled);
    std::vector<Call> calls();
    int queries();

    bool jobIsEnabled(const std::string& domain, const std::string& label) override;
    bool jobSetEnabled(const std::string& domain, const std::string& label, const VHostAuthorization* authorization,
        bool enabled, std::string* error) override;

private:
    std::mutex m_mutex;
    bool m_enabled = false;
    int m_queries = 0;
    std::vector<Call> m_calls;
};
