#pragma once

#include "agent/KTASettingsAuthController.h"

#include <memory>

class VHostAuthorization;

// The settings lock on the system's authorization services: the
// administrator kind holds an authorization for "system.privilege.admin"
// that later requests extend without asking while the lock is open; the
// password kind runs the password window modally (1 from the window is
// success). The class registry's implementation of
// KTASettingsAuthController. Main thread only.
class KTASettingsAuthControllerMac : public KTASettingsAuthController {
    V_OBJECT(KTASettingsAuthControllerMac, KTASettingsAuthController)
public:
    static constexpr const char* kAdminRight = "system.privilege.admin";

    // A held authorization (and with it the administrator's password) goes
    // when the lock closes.
    KTASettingsAuthControllerMac();
    ~KTASettingsAuthControllerMac() override;

    [[nodiscard]] VResult requestAdminAuthorization() override;
    [[nodiscard]] VResult extendAdminAuthorization() override;
    [[nodiscard]] VResult requestPassword(const VSmartPtr<VObject>& parent) override;
    void freeAuthorization();
    // What the application shows instead of asking when changes are
    // disabled: an alert titled with its name.
    static void showChangesDisabledAlert();
    bool holdsAuthorization() const { return bool(m_authorization); }
    // The held authorization's external form while the lock is open.
    bool adminAuthorizationForService(VSmartPtr<VString>* userName, VSmartPtr<VString>* password) const override;

private:
    void copyAdminRight();

    std::shared_ptr<VHostAuthorization> m_authorization;
};
