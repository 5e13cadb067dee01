#pragma once

#include "host/IOKit/VHostPowerAssertions.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

// The power assertions of tests: counts what is held by name and type and
// the user activity declared by name; calls fail on request. install makes
// it the back-end; uninstall restores the default. Any thread.
class VHostPowerAssertionsFake : public VHostPowerAssertionsBackend {
public:
    static std::shared_ptr<VHostPowerAssertionsFake> install();
    static void uninstall();

    int32_t create(const std::string& type, uint32_t level, const std::string& name,
        VHostIOPMAssertionID* assertion) override;
    int32_t declareUserActivity(const std::string& name, uint32_t userType, VHostIOPMAssertionID* assertion) override;
    int32_t release(VHostIOPMAssertionID assertion) override;

    // Assertions held with this name and type.
    int32_t held(const std::string& name, const std::string& type);
    int32_t heldTotal();
    int32_t userActivities(const std::string& name);
    void setFail(bool fail);

private:
    std::mutex m_lock;
    std::map<VHostIOPMAssertionID, std::pair<std::string, std::string>> m_held;
    std::map<std::string, int32_t> m_activities;
    VHostIOPMAssertionID m_nextID = 1;
    bool m_fail = false;
};
