#pragma once

#include "platform/mac/SystemActions/VSystemActions.h"

#include <cstdint>
#include <string>

// The actions on macOS: shell commands and Apple events for power, an
// AppleScript for log out, the file manager for the trash, the workspace for
// applications and the login framework for the login window. The login
// framework stays loaded while the object lives. One task at a time.
class VSystemActionsMac final : public VSystemActions {
    V_OBJECT(VSystemActionsMac, VSystemActions)
public:
    VSystemActionsMac() = default;
    ~VSystemActionsMac() override;

    [[nodiscard]] VResult sleep() override;
    [[nodiscard]] VResult restart(bool prompt) override;
    [[nodiscard]] VResult shutdown(bool prompt) override;
    [[nodiscard]] VResult logout() override;
    [[nodiscard]] VResult emptyTrash() override;
    [[nodiscard]] VResult launchApplication(const VSmartPtr<VString>& name) override;
    [[nodiscard]] VResult switchToLoginWindow() override;

    // The log-out script with the application's own name filled in.
    static std::string logoutScript(const std::string& applicationName);
    static constexpr const char* kLoginFrameworkPath = "/System/Library/PrivateFrameworks/login.framework/login";

private:
    [[nodiscard]] VResult sendSystemEvent(uint32_t eventID);
    [[nodiscard]] VResult removeTrashes(const char* root, const char* trashName, bool ignoreReadOnly);

    void* m_loginFramework = nullptr;
};
