#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

class VString;

// The standard folders of the user and of the program: where the agent keeps
// its logs, caches, application support files and temporary files, and the
// user's home, desktop, downloads and documents folders that file transfer
// offers. The platform's implementation is bound through the class registry
// under "VSystemDirectories"; each call of systemDirectories makes a new one.
// Every operation answers a path, or empty when the system has no such
// folder; only applicationSupportDirectory creates anything. Any thread.
class VSystemDirectories : public VObject {
    V_OBJECT(VSystemDirectories, VObject)
public:
    // A new instance of the registered implementation, or empty.
    static VSmartPtr<VSystemDirectories> systemDirectories();

    virtual VSmartPtr<VString> executablePath() const { return VSmartPtr<VString>(); }
    virtual VSmartPtr<VString> documentsPathWithSlash() const = 0;
    virtual VSmartPtr<VString> resourcesPathWithSlash() const = 0;
    // The user's application support folder joined with the name, created
    // with its intermediate folders when missing.
    virtual VSmartPtr<VString> applicationSupportDirectory(const VSmartPtr<VString>& applicationName) const = 0;
    virtual VSmartPtr<VString> logsDirectory() const { return VSmartPtr<VString>(); }
    virtual VSmartPtr<VString> cachesDirectory() const { return VSmartPtr<VString>(); }
    virtual VSmartPtr<VString> temporaryDirectory() const { return VSmartPtr<VString>(); }
    virtual VSmartPtr<VString> volumesDirectory() const { return VSmartPtr<VString>(); }
    virtual VSmartPtr<VString> homeDirectory() const = 0;
    virtual VSmartPtr<VString> realHomeDirectory() const { return homeDirectory(); }
    virtual VSmartPtr<VString> desktopDirectory() const = 0;
    virtual VSmartPtr<VString> downloadsDirectory() const = 0;
    virtual VSmartPtr<VString> documentsDirectory() const { return homeDirectory(); }
    // The system offers no music, pictures or movies folder of its own.
    virtual VSmartPtr<VString> musicDirectory() const { return VSmartPtr<VString>(); }
    virtual VSmartPtr<VString> picturesDirectory() const { return VSmartPtr<VString>(); }
    virtual VSmartPtr<VString> moviesDirectory() const { return VSmartPtr<VString>(); }

protected:
    VSystemDirectories() = default;
    ~VSystemDirectories() override = default;
};
