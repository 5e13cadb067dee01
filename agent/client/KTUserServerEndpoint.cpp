/*
 * Builds the path of a Unix socket in the application-support folder of a bundle identifier and
 * looks that folder up on each call.
 */
#include "agent/client/KTUserServerEndpoint.h"

#include "foundation/system/VSystemDirectories.h"
#include "host/base/VHostSettings.h"

#include <string>

// Only the pointer to the name is kept, so the string must outlive the object.
KTUserServerEndpoint::KTUserServerEndpoint(const char* socketName, const VSmartPtr<VString>& bundleID)
    : m_socketName(socketName)
    , m_bundleID(bundleID)
{
    if (!m_bundleID)
        m_bundleID = VString::stringWithUTF8String(VHostSettings::bundleIdentifier().c_str());
}

VSmartPtr<VSocketEndpoint> KTUserServerEndpoint::endpoint()
{
    VSmartPtr<VSystemDirectories> directories = VSystemDirectories::systemDirectories();
    VSmartPtr<VString> folder = directories ? directories->applicationSupportDirectory(m_bundleID) : nullptr;
    // An empty folder is turned away as well, because back() below needs at least one character.
    if (!folder || !folder->UTF8String() || !*folder->UTF8String())
        return nullptr;
    std::string path = folder->UTF8String();
    if (path.back() != '/')
        path += '/';
    path += m_socketName;
    return VSocketEndpoint::createUnix(VString::stringWithUTF8String(path.c_str()));
}
