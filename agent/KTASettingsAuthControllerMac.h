#pragma once

#include "agent/KTASettingsAuthController.h"

#include <memory>

class VHostAuthorization;

// The settings lock on the system's authorization services: the
// administrator kind holds an authorization for "system.privilege.admin"
// that later requests extend without asking while the lock is open; the
// password kind asks for the settings password modally until it checks or
// the user cancels. The class registry's implementation of
// KTASettingsAuthController. Main thread only.
class KTASettingsAuthControllerMac : public KTASettingsAuthController {
    V_OBJECT(KTASettingsAuthControllerMac, KTASettingsAuthController)
public:
    static constexpr const char* kAdminRight = "system.privilege.admin";

    KTASettingsAuthControllerMac() = default;
    ~KTASettingsAuthControllerMac() override;

    [[nodiscard]] VResult requestAdminAuthorization() override;
    [[nodiscard]] VResult extendAdminAuthorization() override;
    [[nodiscard]] VResult requestPassword(const VSmartPtr<VObject>& parent) override;
    void freeAuthorization();
    bool holdsAuthorization() const { return bool(m_authorization); }

private:
    void copyAdminRight();

    std::shared_ptr<VHostAuthorization> m_authorization;
};
