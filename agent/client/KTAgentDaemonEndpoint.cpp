/*
 * Works out which local socket leads to the service. The bundle identifier is fixed at
 * construction; each endpoint() call turns it into a system path, maps that path onto the host's
 * root and builds a new Unix endpoint from it.
 */
#include "agent/client/KTAgentDaemonEndpoint.h"

#include "host/base/VHostSettings.h"

#include <string>

KTAgentDaemonEndpointMac::KTAgentDaemonEndpointMac(const VSmartPtr<VString>& bundleID)
    : m_bundleID(bundleID)
{
    if (!m_bundleID)
        m_bundleID = VString::stringWithUTF8String(VHostSettings::bundleIdentifier().c_str());
}

VSmartPtr<VString> KTAgentDaemonEndpointMac::socketPathForBundleID(const VString* bundleID)
{
    std::string identifier = bundleID && bundleID->UTF8String() ? bundleID->UTF8String() : "";
    if (identifier == kPartnerBundleID)
        return VString::stringWithUTF8String(kPartnerSocketPath);
    // The standard identifier followed by ".beta" leaves ".beta" and so
    // "/var/run/ktagentservice.beta.sock". Every occurrence is removed; the search resumes at the
    // same index because erasing shifts the rest down. A null identifier gives an empty suffix.
    const std::string standard = kStandardBundleID;
    for (size_t at = identifier.find(standard); at != std::string::npos; at = identifier.find(standard, at))
        identifier.erase(at, standard.size());
    return VString::stringWithCStringFormat(kSocketPathPattern, identifier.c_str());
}

VSmartPtr<VSocketEndpoint> KTAgentDaemonEndpointMac::endpoint()
{
    VSmartPtr<VString> path = socketPathForBundleID(m_bundleID.get());
    std::string mapped = hostPath(path->UTF8String());
    return VSocketEndpoint::createUnix(VString::stringWithUTF8String(mapped.c_str()));
}
