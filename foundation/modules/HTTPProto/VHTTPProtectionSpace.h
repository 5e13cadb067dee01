#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

#include <cstdint>

// Where a credential applies: host, port, scheme, realm and authentication
// method ("httpdigest" or "httpbasic"). Equal spaces share the credentials
// of a VHTTPCredentialStorage, whose keys they are. A space never changes
// after it is made and may be shared between threads.
class VHTTPProtectionSpace : public VObject {
    V_OBJECT(VHTTPProtectionSpace, VObject)
public:
    VHTTPProtectionSpace() = default;
    ~VHTTPProtectionSpace() override;

    static VSmartPtr<VHTTPProtectionSpace> spaceWithHost(const VSmartPtr<VString>& host, int32_t port,
        const VSmartPtr<VString>& protocol, const VSmartPtr<VString>& realm,
        const VSmartPtr<VString>& authenticationMethod);

    VSmartPtr<VString> host() const { return m_host; }
    int32_t port() const { return m_port; }
    VSmartPtr<VString> protocol() const { return m_protocol; }
    VSmartPtr<VString> realm() const { return m_realm; }
    VSmartPtr<VString> authenticationMethod() const { return m_authenticationMethod; }

    bool isEqual(const VObject* other) const override;
    uint64_t hash() const override;
    VSmartPtr<VString> description() const override;

private:
    VSmartPtr<VString> m_host;
    int32_t m_port = 0;
    VSmartPtr<VString> m_protocol;
    VSmartPtr<VString> m_realm;
    VSmartPtr<VString> m_authenticationMethod;
};
