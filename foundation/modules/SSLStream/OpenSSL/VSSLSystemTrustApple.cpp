/*
 * Has the platform's security framework judge a certificate chain for a host name. Each
 * certificate is rebuilt from its DER bytes, the chain and the name make one trust object, and the
 * result of its evaluation is translated into a verdict. A step that fails logs, returns
 * kVResultFail and leaves the caller's verdict unwritten. The return value tells only whether an
 * evaluation was made: a denied chain still returns kVResultOK, so callers must read the verdict
 * as well.
 */
#include "foundation/modules/SSLStream/OpenSSL/VSSLSystemTrustApple.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSLCertificate.h"
#include "foundation/text/VString.h"
#include "host/Security/VHostTrust.h"

namespace {

constexpr const char* kModule = "VSSLSystemTrustApple";

}

int32_t VSSLSystemTrustApple::verdictForResult(int32_t result)
{
    switch (result) {
    case VHostTrust::kResultProceed: return kVSSLTrustProceed;
    case VHostTrust::kResultDeny: return kVSSLTrustDeny;
    case VHostTrust::kResultUnspecified: return kVSSLTrustUnspecified;
    case VHostTrust::kResultRecoverableTrustFailure: return kVSSLTrustRecoverableFailure;
    case VHostTrust::kResultFatalTrustFailure: return kVSSLTrustFatalFailure;
    // A result not named above must not pass for one of the known verdicts.
    default: return kVSSLTrustOther;
    }
}

VResult VSSLSystemTrustApple::evaluate(const VSmartPtr<VArray>& certificates, const VSmartPtr<VString>& hostName,
    int32_t* verdict)
{
    std::vector<std::shared_ptr<VHostCertificate>> chain;
    // A null array counts as an empty chain, which still goes on to create().
    int64_t count = certificates ? certificates->count() : 0;
    chain.reserve(size_t(count));
    for (int64_t i = 0; i < count; ++i) {
        VSSLCertificate* certificate = vCast<VSSLCertificate>(certificates->rawObjectAtIndex(i));
        VSmartPtr<VData> der = certificate ? certificate->derData() : nullptr;
        std::shared_ptr<VHostCertificate> made
            = der ? VHostCertificate::createWithData(der->bytes(), size_t(der->length())) : nullptr;
        // One certificate that can't be converted ends the evaluation; leaving it out would have a
        // different chain judged.
        if (!made) {
            logMessage(kModule, this, 3, "failed to create cert");
            return kVResultFail;
        }
        chain.push_back(std::move(made));
    }

    // A null host name and a null UTF-8 pointer both reach the framework as an empty string.
    const char* host = hostName ? hostName->UTF8String() : nullptr;
    std::unique_ptr<VHostTrust> trust;
    int32_t status = VHostTrust::create(std::move(chain), host ? std::string(host) : std::string(), &trust);
    if (status != 0) {
        logMessage(kModule, this, 3, "failed to create trust");
        logMessage(kModule, this, 3, "evaluate returning %d", status);
        return kVResultFail;
    }
    int32_t result = VHostTrust::kResultInvalid;
    // The status tells whether the evaluation ran, the result what it found; the result counts
    // only when the status is 0.
    status = trust->evaluate(&result);
    if (status != 0) {
        logMessage(kModule, this, 3, "evaluate returning %d", status);
        return kVResultFail;
    }
    if (verdict)
        *verdict = verdictForResult(result);
    return kVResultOK;
}

V_REGISTER_IMPLEMENTATION(VSSLSystemTrustApple, VSSLSystemTrust, 1)
