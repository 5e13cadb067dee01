#pragma once

#include "foundation/runtime/appnap/VAppNap.h"

#include <memory>

class VHostProcessActivity;

// App Nap prevention through the process's activities: one user-initiated
// activity that still allows idle system sleep. No lock: its callers use it
// from one thread. The destructor ends an open activity.
class VAppNapMac : public VAppNap {
    V_OBJECT(VAppNapMac, VAppNap)
public:
    // User-initiated work that still allows the system to sleep when idle.
    static constexpr uint64_t kActivityOptions = 0x00EFFFFF;

    VAppNapMac();
    ~VAppNapMac() override;

    void beginActivity(const VSmartPtr<VString>& reason) override;
    void endActivity() override;

    bool isActive() const { return m_active; }

private:
    bool m_supported = false;
    std::shared_ptr<VHostProcessActivity> m_activity;
    bool m_active = false;
};
