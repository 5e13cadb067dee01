#pragma once

#include "foundation/modules/SSLStream/OpenSSL/VSSLSystemTrust.h"

// The system trust of the platform's security framework (host/Security): the
// chain's DER encodings, an SSL server policy for the host name, one
// evaluation against the system's anchors. Log lines go to the module
// "VSSLSystemTrustApple".
class VSSLSystemTrustApple : public VSSLSystemTrust {
    V_OBJECT(VSSLSystemTrustApple, VSSLSystemTrust)
public:
    VSSLSystemTrustApple() = default;
    ~VSSLSystemTrustApple() override = default;

    VResult evaluate(const VSmartPtr<VArray>& certificates, const VSmartPtr<VString>& hostName,
        int32_t* verdict) override;

    // The verdict of a framework result.
    static int32_t verdictForResult(int32_t result);
};
