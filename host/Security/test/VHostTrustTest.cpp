/*
 * Issues certificates from a test authority and checks the verdicts that VHostTrust gives for
 * them. The fixture makes the authority an anchor by pointing the process-wide folder setting at
 * its files. The cases then vary the issuer, the validity dates, the host name and whether the
 * authority is sent along.
 */
#include "host/Security/VHostTrust.h"

#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

namespace {

std::shared_ptr<VHostCertificate> certificate(const std::vector<unsigned char>& der)
{
    return VHostCertificate::createWithData(der.data(), der.size());
}

// When create fails there is no trust to evaluate, so its status is returned and the result stays
// as the caller set it.
int32_t evaluate(std::vector<std::shared_ptr<VHostCertificate>> chain, const std::string& host, int32_t* result)
{
    std::unique_ptr<VHostTrust> trust;
    int32_t status = VHostTrust::create(std::move(chain), host, &trust);
    if (status != 0)
        return status;
    return trust->evaluate(result);
}

// Each test gets its own authority. The anchor setting outlives the fixture object, so TearDown
// empties it; otherwise later tests in the process would use this folder.
class VHostTrustTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_folder = makeTestFolder("host-trust");
        m_authority = std::make_unique<VTestCertificateAuthority>(m_folder, "Host Trust Test CA");
        VHostTrust::setAnchorFolder(m_authority->writeAnchorFolder(m_folder + "/anchors"));
    }
    void TearDown() override { VHostTrust::setAnchorFolder(std::string()); }

    std::string m_folder;
    std::unique_ptr<VTestCertificateAuthority> m_authority;
};

}

TEST_F(VHostTrustTest, EvaluatesChainsForAHostName)
{
    VTestCertificateOptions wildcard;
    // One name is a wildcard and one is exact, so a single leaf serves most of the name cases.
    wildcard.dnsNames = { "*.trust.test", "exact.trust.test" };
    VTestIssuedCertificate leaf = m_authority->issue("leaf", "exact.trust.test", wildcard);
    VTestCertificateOptions expiredOptions;
    expiredOptions.dnsNames = { "exact.trust.test" };
    // The window runs from -172800 to -86400, wholly in the past. Issuer and name are good, so
    // only the dates can fail.
    expiredOptions.notBefore = -2 * 86400;
    expiredOptions.notAfter = -86400;
    VTestIssuedCertificate expired = m_authority->issue("expired", "exact.trust.test", expiredOptions);
    VTestIssuedCertificate self = m_authority->selfSigned("self", "exact.trust.test", wildcard);
    // This authority is not written to the anchor folder, so what it issues has no path to an
    // anchor.
    VTestCertificateAuthority stranger(m_folder, "Stranger CA");
    VTestIssuedCertificate foreign = stranger.issue("foreign", "exact.trust.test", wildcard);

    struct Case {
        const VTestIssuedCertificate* certificate;
        bool withAuthority;
        const char* host;
        int32_t result;
    } cases[] = {
        { &leaf, true, "exact.trust.test", VHostTrust::kResultUnspecified },
        { &leaf, false, "exact.trust.test", VHostTrust::kResultUnspecified },
        { &leaf, true, "EXACT.Trust.TEST", VHostTrust::kResultUnspecified },
        { &leaf, true, "a.trust.test", VHostTrust::kResultUnspecified },
        { &leaf, true, "a.b.trust.test", VHostTrust::kResultRecoverableTrustFailure },
        { &leaf, true, "trust.test", VHostTrust::kResultRecoverableTrustFailure },
        { &leaf, true, "other.test", VHostTrust::kResultRecoverableTrustFailure },
        { &leaf, true, "", VHostTrust::kResultUnspecified },
        { &leaf, true, "127.0.0.1", VHostTrust::kResultRecoverableTrustFailure },
        { &expired, true, "exact.trust.test", VHostTrust::kResultRecoverableTrustFailure },
        { &self, false, "exact.trust.test", VHostTrust::kResultRecoverableTrustFailure },
        { &foreign, false, "exact.trust.test", VHostTrust::kResultRecoverableTrustFailure },
    };
    for (const Case& c : cases) {
        std::vector<std::shared_ptr<VHostCertificate>> chain { certificate(c.certificate->certificateDER) };
        if (c.withAuthority)
            chain.push_back(certificate(m_authority->certificateDER()));
        // -1 shows up in the comparison if evaluate leaves the result unwritten.
        int32_t result = -1;
        // A distrusted chain still gives status 0; only the result tells the failure.
        ASSERT_EQ(evaluate(chain, c.host, &result), 0) << c.host;
        EXPECT_EQ(result, c.result) << c.host << " " << c.certificate->certificatePath;
    }

    // The system's own folder does not know the test's authority.
    VHostTrust::setAnchorFolder(std::string());
    // This holds only while KT_HOST_ANCHOR_FOLDER is unset or empty, since that variable comes
    // before the system folder.
    EXPECT_EQ(VHostTrust::anchorFolder(), "/etc/ssl/certs");
    int32_t result = -1;
    // The same leaf passed above, so the changed folder alone turns the verdict.
    ASSERT_EQ(evaluate({ certificate(leaf.certificateDER) }, "exact.trust.test", &result), 0);
    EXPECT_EQ(result, VHostTrust::kResultRecoverableTrustFailure);
}

TEST_F(VHostTrustTest, RefusesWhatIsNoChain)
{
    std::vector<unsigned char> der = m_authority->certificateDER();
    // The untouched data must parse first, or the refusals below would prove nothing.
    EXPECT_TRUE(certificate(der));
    std::vector<unsigned char> trailing = der;
    trailing.push_back(0);
    EXPECT_FALSE(certificate(trailing));
    // Half the data ends before the length that its DER header announces.
    EXPECT_FALSE(VHostCertificate::createWithData(der.data(), der.size() / 2));
    EXPECT_FALSE(VHostCertificate::createWithData(nullptr, 0));

    std::unique_ptr<VHostTrust> trust;
    EXPECT_EQ(VHostTrust::create({}, "h", &trust), VHostTrust::kStatusParameterError);
    // A null member is refused at creation, before evaluate could dereference it.
    EXPECT_EQ(VHostTrust::create({ nullptr }, "h", &trust), VHostTrust::kStatusParameterError);
}
