/*
 * Checks how a certificate chain and a host name are judged by the system trust. evaluate keeps
 * two answers apart: its return value says whether the chain could be evaluated at all, and the
 * out parameter holds the verdict. A wrong host name therefore returns 0 with a failure verdict,
 * while an unreadable or empty chain returns -1. The test's authority is the anchor while the
 * chains are judged, and the table at the end checks how the system's result numbers map to
 * verdicts.
 */
#include "foundation/modules/SSLStream/OpenSSL/VSSLSystemTrustApple.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLCertificate.h"
#include "foundation/text/VString.h"
#include "host/Security/VHostTrust.h"
#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

namespace {

VSmartPtr<VOpenSSLCertificate> fromPEM(const std::string& pem)
{
    return VOpenSSLCertificate::certificateWithPEM(VData::dataWithBytes(pem.data(), pem.size()));
}

// A certificate whose encoding the system cannot read.
class VUnreadableCertificate : public VSSLCertificate {
    V_OBJECT(VUnreadableCertificate, VSSLCertificate)
public:
    VSmartPtr<VData> publicKey() const override { return nullptr; }
    VSmartPtr<VString> subjectName() const override { return nullptr; }
    VSmartPtr<VString> commonName() const override { return nullptr; }
    VSmartPtr<VMutableArray> subjectAltNames() const override { return nullptr; }
    VSmartPtr<VString> issuerName() const override { return nullptr; }
    VSmartPtr<VString> issuerCommonName() const override { return nullptr; }
    VSmartPtr<VData> digest() const override { return nullptr; }
    // Data is returned rather than null, so the evaluation has to fail on the content itself.
    VSmartPtr<VData> derData() const override { return VData::dataWithBytes("\x30\x03\x02\x01", 4); }
};

}

TEST(VSSLSystemTrust, EvaluatesThroughTheHostTrust)
{
    std::string folder = makeTestFolder("system-trust");
    VTestCertificateAuthority authority(folder, "System Trust CA");
    VHostTrust::setAnchorFolder(authority.writeAnchorFolder(folder + "/anchors"));
    VTestCertificateOptions options;
    options.dnsNames = { "trusted.test" };
    VTestIssuedCertificate leaf = authority.issue("leaf", "trusted.test", options);

    VSmartPtr<VSSLSystemTrust> trust = VClassFactory::create<VSSLSystemTrust>();
    ASSERT_TRUE(trust);
    EXPECT_STREQ(trust->className(), "VSSLSystemTrustApple");

    // The leaf comes first and its issuer after it.
    VSmartPtr<VMutableArray> chain = VMutableArray::array();
    chain->addObject(fromPEM(leaf.certificatePEM));
    chain->addObject(fromPEM(authority.certificatePEM()));
    // -1 is none of the verdicts 0 to 5 in the table below, so evaluate must have written the
    // value checked next.
    int32_t verdict = -1;
    ASSERT_EQ(trust->evaluate(chain, VSTR("trusted.test"), &verdict), 0);
    // Unspecified counts as success on this platform: the chain leads to an anchor and the user
    // has set nothing special for it.
    EXPECT_EQ(verdict, kVSSLTrustUnspecified);
    ASSERT_EQ(trust->evaluate(chain, VSTR("other.test"), &verdict), 0);
    EXPECT_EQ(verdict, kVSSLTrustRecoverableFailure);

    // The leaf is readable, so this shows that one bad entry fails the whole chain.
    VSmartPtr<VMutableArray> unreadable = VMutableArray::array();
    unreadable->addObject(fromPEM(leaf.certificatePEM));
    unreadable->addObject(newObject<VUnreadableCertificate>());
    // A value that evaluate would not produce, to show that a failed call leaves the verdict
    // untouched.
    verdict = -7;
    EXPECT_EQ(trust->evaluate(unreadable, VSTR("trusted.test"), &verdict), -1);
    EXPECT_EQ(verdict, -7);
    EXPECT_EQ(trust->evaluate(VMutableArray::array(), VSTR("trusted.test"), &verdict), -1);
    VHostTrust::setAnchorFolder(std::string());

    // 1, 3, 4, 5 and 6 each have a verdict of their own, such as 4 giving 2; 0, 2 and 7 share the
    // verdict 5.
    struct Case {
        int32_t result;
        int32_t verdict;
    } cases[] = { { 1, 0 }, { 3, 1 }, { 4, 2 }, { 5, 3 }, { 6, 4 }, { 0, 5 }, { 2, 5 }, { 7, 5 } };
    for (const Case& c : cases)
        EXPECT_EQ(VSSLSystemTrustApple::verdictForResult(c.result), c.verdict) << c.result;
}
