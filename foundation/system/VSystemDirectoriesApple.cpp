/*
 * Answers folder queries by asking the host layer for a std::string and turning it into a VString,
 * an empty host path becoming an empty pointer. pathString and pathWithSlash do that conversion,
 * and userDirectory adds the lookup by folder kind. Most methods are one such call;
 * applicationSupportDirectory also creates its folder through VFileManager. The objects keep no
 * state, and the registration at the end is what lets systemDirectories() find this class.
 */
#include "foundation/system/VSystemDirectoriesApple.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VFileManager.h"
#include "foundation/text/VString.h"
#include "host/CoreFoundation/VCFBundle.h"
#include "host/Foundation/VHostDirectories.h"
#include "host/base/VHostSettings.h"

#include <string>

namespace {

constexpr const char* kModule = "VSystemDirectoriesApple";

VSmartPtr<VString> pathString(const std::string& path)
{
    if (path.empty())
        return VSmartPtr<VString>();
    return VString::stringWithCString(path.c_str());
}

// The slash is added without looking at the last character: "/a/b" becomes "/a/b/". The empty
// check must come first, or a folder that was not found would turn into "/", the root.
VSmartPtr<VString> pathWithSlash(const std::string& path)
{
    if (path.empty())
        return VSmartPtr<VString>();
    return VString::stringWithCString((path + "/").c_str());
}

VSmartPtr<VString> userDirectory(VHostUserDirectory kind)
{
    return pathString(VHostDirectories::userDirectory(kind));
}

}

VSmartPtr<VString> VSystemDirectoriesApple::executablePath() const
{
    return pathString(VHostDirectories::executablePath());
}

VSmartPtr<VString> VSystemDirectoriesApple::documentsPathWithSlash() const
{
    return pathWithSlash(VHostDirectories::userDirectory(VHostUserDirectory::documents));
}

VSmartPtr<VString> VSystemDirectoriesApple::resourcesPathWithSlash() const
{
    return pathWithSlash(VCFBundle::mainBundleResourcesPath());
}

VSmartPtr<VString> VSystemDirectoriesApple::applicationSupportDirectory(
    const VSmartPtr<VString>& applicationName) const
{
    // A failure at any of the three steps (finding the support folder, joining the name, creating
    // the folder) logs a line and returns an empty pointer, so a path is returned only after the
    // file manager reported success.
    VSmartPtr<VString> supportPath = userDirectory(VHostUserDirectory::applicationSupport);
    if (!supportPath) {
        logMessage(kModule, this, 3, "failed to obtain app support path");
        return VSmartPtr<VString>();
    }
    // An empty applicationName leaves path empty and so ends in the same failure as a join that
    // gave nothing.
    VSmartPtr<VString> path = applicationName ? supportPath->stringByAppendingPathComponent(applicationName)
                                              : VSmartPtr<VString>();
    if (!path) {
        logMessage(kModule, this, 3, "failed to obtain app folder path");
        return VSmartPtr<VString>();
    }
    VSmartPtr<VFileManager> fileManager = VFileManager::defaultManager();
    if (!fileManager || V_FAILED(fileManager->createDirectoryAtPath(path, true, VSmartPtr<VDictionary>()))) {
        // The path is a foundation string, so it is written with %N; the
        // line reads the same as with the platform string.
        logMessage(kModule, this, 3, "failed to create app directory %N", path.get());
        return VSmartPtr<VString>();
    }
    return path;
}

VSmartPtr<VString> VSystemDirectoriesApple::logsDirectory() const
{
    // Derived from the library folder: "/a/Library" gives "/a/Library/Logs". The folder is not
    // created here, so a caller must not count on it being there.
    VSmartPtr<VString> library = userDirectory(VHostUserDirectory::library);
    return library ? library->stringByAppendingPathComponent(VSTR("Logs")) : VSmartPtr<VString>();
}

VSmartPtr<VString> VSystemDirectoriesApple::cachesDirectory() const
{
    return userDirectory(VHostUserDirectory::caches);
}

VSmartPtr<VString> VSystemDirectoriesApple::temporaryDirectory() const
{
    std::string path = VHostDirectories::temporaryDirectory();
    // Just the fallback goes through hostPath; a path that the host layer found is used as it is.
    return pathString(path.empty() ? hostPath("/tmp") : path);
}

VSmartPtr<VString> VSystemDirectoriesApple::volumesDirectory() const
{
    return pathString(hostPath("/Volumes"));
}

VSmartPtr<VString> VSystemDirectoriesApple::homeDirectory() const
{
    return pathString(VHostDirectories::homeDirectory());
}

VSmartPtr<VString> VSystemDirectoriesApple::realHomeDirectory() const
{
    // Asks the user database instead of the source behind homeDirectory, so the two answers can
    // differ.
    return pathString(VHostDirectories::userDatabaseHomeDirectory());
}

VSmartPtr<VString> VSystemDirectoriesApple::desktopDirectory() const
{
    return userDirectory(VHostUserDirectory::desktop);
}

VSmartPtr<VString> VSystemDirectoriesApple::downloadsDirectory() const
{
    return userDirectory(VHostUserDirectory::downloads);
}

VSmartPtr<VString> VSystemDirectoriesApple::documentsDirectory() const
{
    return userDirectory(VHostUserDirectory::documents);
}

V_REGISTER_IMPLEMENTATION(VSystemDirectoriesApple, VSystemDirectories, 1)
