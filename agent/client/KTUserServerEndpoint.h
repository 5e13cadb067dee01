#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VString.h"

// Where the agent application's user server listens: a Unix socket in the
// user's application-support folder of the application's bundle identifier,
// one socket name per role. Null when the folder is unknown. Any thread.
class KTUserServerEndpoint : public VObject {
    V_OBJECT(KTUserServerEndpoint, VObject)
public:
    // Null bundle identifier: the process's main bundle identifier.
    KTUserServerEndpoint(const char* socketName, const VSmartPtr<VString>& bundleID);

    virtual VSmartPtr<VSocketEndpoint> endpoint();

private:
    const char* m_socketName;
    VSmartPtr<VString> m_bundleID;
};

// The remote-control role's socket, "agent_rc.sock".
class KTUserServerEndpointRCMac : public KTUserServerEndpoint {
    V_OBJECT(KTUserServerEndpointRCMac, KTUserServerEndpoint)
public:
    static constexpr const char* kSocketName = "agent_rc.sock";
    explicit KTUserServerEndpointRCMac(const VSmartPtr<VString>& bundleID = nullptr)
        : KTUserServerEndpoint(kSocketName, bundleID)
    {
    }
};

// The GUI role's socket, "agent_gui.sock".
class KTUserServerEndpointGUIMac : public KTUserServerEndpoint {
    V_OBJECT(KTUserServerEndpointGUIMac, KTUserServerEndpoint)
public:
    static constexpr const char* kSocketName = "agent_gui.sock";
    explicit KTUserServerEndpointGUIMac(const VSmartPtr<VString>& bundleID = nullptr)
        : KTUserServerEndpoint(kSocketName, bundleID)
    {
    }
};
