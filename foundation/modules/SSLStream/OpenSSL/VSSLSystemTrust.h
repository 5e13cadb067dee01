#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VArray;
class VString;

// Verdicts of a system trust evaluation.
enum : int32_t {
    kVSSLTrustProceed = 0,
    kVSSLTrustDeny = 1,
    kVSSLTrustUnspecified = 2,
    kVSSLTrustRecoverableFailure = 3,
    kVSSLTrustFatalFailure = 4,
    kVSSLTrustOther = 5,
};

// Asks the operating system whether a certificate chain is trusted for a
// host name. Made through the class registry under "VSSLSystemTrust" for one
// verification; it keeps no state and may run on any thread.
class VSSLSystemTrust : public VObject {
    V_OBJECT(VSSLSystemTrust, VObject)
public:
    // certificates: VSSLCertificate objects, leaf first. 0 with the verdict
    // stored, or -1 when no evaluation was made.
    virtual VResult evaluate(const VSmartPtr<VArray>& certificates, const VSmartPtr<VString>& hostName,
        int32_t* verdict)
        = 0;

protected:
    VSSLSystemTrust() = default;
    ~VSSLSystemTrust() override = default;
};
