#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VString.h"

// Where the agent application finds the service's local socket. The
// operation may answer null (the agent application then waits and asks
// again); any thread.
class KTAgentDaemonEndpoint : public VObject {
    V_OBJECT(KTAgentDaemonEndpoint, VObject)
public:
    virtual VSmartPtr<VSocketEndpoint> endpoint() = 0;
};

// The service's socket of this edition: "/var/run/ktagentservice<suffix>.sock",
// the suffix being the application's bundle identifier without the standard
// identifier (empty for the standard product), and "/var/run/twdservice.sock"
// for the partner edition. The path is that of the host's root.
class KTAgentDaemonEndpointMac : public KTAgentDaemonEndpoint {
    V_OBJECT(KTAgentDaemonEndpointMac, KTAgentDaemonEndpoint)
public:
    static constexpr const char* kStandardBundleID = "com.velmor.ktagentmac";
    static constexpr const char* kPartnerBundleID = "com.bremlin.tidewell.agentmac";
    static constexpr const char* kPartnerSocketPath = "/var/run/twdservice.sock";
    static constexpr const char* kSocketPathPattern = "/var/run/ktagentservice%s.sock";

    // Null: the process's main bundle identifier.
    explicit KTAgentDaemonEndpointMac(const VSmartPtr<VString>& bundleID = nullptr);

    VSmartPtr<VSocketEndpoint> endpoint() override;
    // The system path of the socket, before it is mapped onto the host root.
    static VSmartPtr<VString> socketPathForBundleID(const VString* bundleID);

private:
    VSmartPtr<VString> m_bundleID;
};
