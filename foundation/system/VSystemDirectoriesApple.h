#pragma once

#include "foundation/system/VSystemDirectories.h"

// The folders of a Mac user's domain: "Documents", "Desktop", "Downloads" and
// "Library" (with "Caches", "Application Support" and "Logs") in the home
// directory, the main bundle's executable and resources, the user's
// temporary folder ("/tmp" when the system gives none) and "/Volumes". The
// paths come from the host layer's directory search; absolute system paths
// go through the host root.
class VSystemDirectoriesApple final : public VSystemDirectories {
    V_OBJECT(VSystemDirectoriesApple, VSystemDirectories)
public:
    VSystemDirectoriesApple() = default;
    ~VSystemDirectoriesApple() override = default;

    VSmartPtr<VString> executablePath() const override;
    VSmartPtr<VString> documentsPathWithSlash() const override;
    VSmartPtr<VString> resourcesPathWithSlash() const override;
    VSmartPtr<VString> applicationSupportDirectory(const VSmartPtr<VString>& applicationName) const override;
    VSmartPtr<VString> logsDirectory() const override;
    VSmartPtr<VString> cachesDirectory() const override;
    VSmartPtr<VString> temporaryDirectory() const override;
    VSmartPtr<VString> volumesDirectory() const override;
    VSmartPtr<VString> homeDirectory() const override;
    VSmartPtr<VString> realHomeDirectory() const override;
    VSmartPtr<VString> desktopDirectory() const override;
    VSmartPtr<VString> downloadsDirectory() const override;
    VSmartPtr<VString> documentsDirectory() const override;
};
