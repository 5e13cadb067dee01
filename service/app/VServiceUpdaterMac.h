#pragma once

#include "service/app/VServiceUpdater.h"

#include <string>
#include <vector>

class VSystemActionsUnixTask;

// The package installer: "/usr/sbin/installer -pkg <path> -target /" run as
// root from an argument vector (no shell sees the path), its standard error
// merged into its standard output, which is logged once it ends. Keeps the
// installer process of the last installation until the next one. One
// installation at a time; any thread.
class VServiceUpdaterMac : public VServiceUpdater {
    V_OBJECT(VServiceUpdaterMac, VServiceUpdater)
public:
    // The installer program (under the host root).
    static std::string installerPath();
    // Hands fetched updates of the service's application object to the
    // installer.
    static void install();

    [[nodiscard]] VResult installPackage(const VSmartPtr<VString>& path) override;

private:
    VSmartPtr<VSystemActionsUnixTask> m_installer;
};
