/*
 * Checks the certificate views against independent sources: the issuing test authority, the
 * openssl command line tool and direct library calls. The fixture makes one authority for the
 * whole suite, and the tests issue certificates from it, wrap them in views and compare names,
 * digest, encoding and key. Further tests cover parts that are missing, input that is no
 * certificate, who frees the X509 object beneath a view, and the root built into the context
 * class.
 */
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLCertificate.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLContext.h"
#include "foundation/text/VString.h"
#include "testing/main/VTestWait.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/peers/VTestPeerProcess.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace {

// A null string becomes "(null)", so a missing name shows up as a failed comparison instead of a
// crash.
std::string utf8(const VSmartPtr<VString>& text)
{
    return text ? std::string(text->UTF8String()) : std::string("(null)");
}

// An element that is null or no string also reads as "(null)".
std::string utf8Of(const VArray* array, int64_t index)
{
    const VString* text = vCast<VString>(array->rawObjectAtIndex(index));
    return text ? std::string(text->UTF8String()) : std::string("(null)");
}

VSmartPtr<VOpenSSLCertificate> fromPEM(const std::string& pem)
{
    return VOpenSSLCertificate::certificateWithPEM(VData::dataWithBytes(pem.data(), pem.size()));
}

// What the library's own command line tool prints for the certificate.
std::string opensslPrint(const std::string& path, const std::vector<std::string>& options)
{
    // The process writes its output to this file, and process.log() is what the caller gets back.
    std::string log = makeTestFolder("openssl-print") + "/out.txt";
    std::vector<std::string> arguments { "openssl", "x509", "-in", path, "-noout" };
    arguments.insert(arguments.end(), options.begin(), options.end());
    VTestPeerProcess process(arguments, log);
    // The log is read only after the tool has ended, or after 20 seconds with a failure noted, so
    // that the output is complete when it is searched.
    EXPECT_TRUE(waitUntil([&] { return !process.isRunning(); }, 20.0));
    return process.log();
}

// Shares one folder and one authority among the suite's tests. Certificates are issued under
// different names ("named", "ip") in that folder.
class VOpenSSLCertificateTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_folder = new std::string(makeTestFolder("certificate-views"));
        s_authority = new VTestCertificateAuthority(*s_folder, "View Test CA");
    }
    static void TearDownTestSuite()
    {
        // The authority was made from the folder's path, so it goes first, in reverse order of
        // creation.
        delete s_authority;
        delete s_folder;
    }
    static std::string* s_folder;
    static VTestCertificateAuthority* s_authority;
};

std::string* VOpenSSLCertificateTest::s_folder;
VTestCertificateAuthority* VOpenSSLCertificateTest::s_authority;

}

TEST_F(VOpenSSLCertificateTest, ReadsNamesDigestAndEncoding)
{
    VTestCertificateOptions options;
    options.dnsNames = { "a.view.test", "*.view.test" };
    options.ipAddresses = { "127.0.0.1" };
    // The two bytes c3 a4 are one non-ASCII letter in UTF-8; the common name must come back with
    // the same bytes.
    VTestIssuedCertificate issued = s_authority->issue("named", "n\xc3\xa4me.view.test", options);
    VSmartPtr<VOpenSSLCertificate> certificate = fromPEM(issued.chainPEM);
    ASSERT_TRUE(certificate);

    EXPECT_EQ(utf8(certificate->commonName()), "n\xc3\xa4me.view.test");
    EXPECT_EQ(utf8(certificate->issuerCommonName()), "View Test CA");
    VSmartPtr<VMutableArray> names = certificate->subjectAltNames();
    ASSERT_TRUE(names);
    // Three alternative names were requested, two DNS names and one address; only the DNS names
    // may appear, in the order given.
    ASSERT_EQ(names->count(), 2);
    EXPECT_EQ(utf8Of(names.get(), 0), "a.view.test");
    EXPECT_EQ(utf8Of(names.get(), 1), "*.view.test");

    VSmartPtr<VData> der = certificate->derData();
    ASSERT_TRUE(der);
    // Equality with the issued DER also shows that the view made from the chain's PEM is of the
    // issued certificate, not of its issuer.
    EXPECT_EQ(std::vector<unsigned char>(der->bytes(), der->bytes() + der->length()), issued.certificateDER);
    VSmartPtr<VData> digest = certificate->digest();
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->length(), 20u);

    // The tool prints the same digest and names.
    std::string printed = opensslPrint(issued.certificatePath,
        { "-fingerprint", "-sha1", "-nameopt", "oneline", "-subject", "-issuer" });
    std::string fingerprint = utf8(certificate->fingerprint());
    // 20 bytes make 40 digits and 19 separators, 59 characters.
    EXPECT_EQ(fingerprint.size(), 59u);
    std::string upper = fingerprint;
    // The tool prints upper-case digits and the view lower-case ones, so a copy is raised before
    // the search.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_NE(printed.find("Fingerprint=" + upper), std::string::npos) << printed;
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef:"), std::string::npos);
    EXPECT_NE(printed.find("subject=" + utf8(certificate->subjectName())), std::string::npos) << printed;
    EXPECT_NE(printed.find("issuer=" + utf8(certificate->issuerName())), std::string::npos) << printed;
    EXPECT_EQ(utf8(certificate->issuerName()), "O = Test, CN = View Test CA");

    // The public key is the library's encoding of the key (an EC point).
    VSmartPtr<VData> key = certificate->publicKey();
    ASSERT_TRUE(key);
    EVP_PKEY* expected = X509_get_pubkey(certificate->x509());
    unsigned char* bytes = nullptr;
    // With a null pointer passed in, i2d_PublicKey allocates the buffer itself, so it must be
    // released with OPENSSL_free. The key from X509_get_pubkey is a reference of its own and is
    // freed too.
    int length = i2d_PublicKey(expected, &bytes);
    ASSERT_GT(length, 0);
    EXPECT_EQ(key->length(), uint64_t(length));
    EXPECT_EQ(memcmp(key->bytes(), bytes, size_t(length)), 0);
    OPENSSL_free(bytes);
    EVP_PKEY_free(expected);
}

TEST_F(VOpenSSLCertificateTest, MissingPartsAnswerNull)
{
    VTestCertificateOptions onlyAddresses;
    onlyAddresses.ipAddresses = { "127.0.0.1", "::1" };
    // An empty common name and addresses alone leave a certificate with neither a common name nor
    // DNS names; both must answer null, while the subject still holds its organization.
    VSmartPtr<VOpenSSLCertificate> addresses = fromPEM(s_authority->issue("ip", "", onlyAddresses).certificatePEM);
    ASSERT_TRUE(addresses);
    EXPECT_EQ(addresses->subjectAltNames(), nullptr);
    EXPECT_EQ(addresses->commonName(), nullptr);
    EXPECT_EQ(utf8(addresses->subjectName()), "O = Test");

    EXPECT_EQ(fromPEM(""), nullptr);
    // The PEM markers are well formed here but the body is no certificate, so this fails at a
    // later step than the empty text above.
    EXPECT_EQ(fromPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), nullptr);
    EXPECT_EQ(VOpenSSLCertificate::certificateWithPEM(nullptr), nullptr);
    EXPECT_EQ(VOpenSSLCertificate::certificateWithX509(nullptr), nullptr);
}

TEST_F(VOpenSSLCertificateTest, BorrowedAndOwnedViews)
{
    std::string pem = s_authority->certificatePEM();
    // The memory BIO reads the string in place without copying it, so pem must outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_TRUE(x509);
    {
        VSmartPtr<VOpenSSLCertificate> borrowed = VOpenSSLCertificate::certificateWithX509(x509);
        EXPECT_EQ(utf8(borrowed->commonName()), "View Test CA");
    }
    // The borrowed view left the certificate alone; the adopting one frees it.
    X509_up_ref(x509);
    // The count is now two: the adopting view takes over one reference, and the test keeps the
    // other for its own X509_free.
    VSmartPtr<VOpenSSLCertificate> owned = VOpenSSLCertificate::certificateAdoptingX509(x509);
    EXPECT_EQ(utf8(owned->commonName()), "View Test CA");
    owned = nullptr;
    X509_free(x509);
}

TEST(VOpenSSLBuiltInRoots, IsrgRootX1FromTheSystemBundle)
{
    ASSERT_EQ(VOpenSSLContext::builtInRootCount(), 1u);
    const char* pem = VOpenSSLContext::builtInRootPEM(0);
    VSmartPtr<VOpenSSLCertificate> root = VOpenSSLCertificate::certificateWithPEMBytes(pem, strlen(pem));
    // The PEM text must end in a null character, since its length comes from strlen.
    ASSERT_TRUE(root);
    EXPECT_EQ(utf8(root->commonName()), "ISRG Root X1");
    // The common name alone could belong to another certificate; the fingerprint pins this exact
    // one.
    EXPECT_EQ(utf8(root->fingerprint()), "ca:bd:2a:79:a1:07:6a:31:f2:1d:25:36:35:cb:03:9d:43:29:a5:e8");
    // With one root the only valid index is 0, and the first index past the end answers null.
    EXPECT_EQ(VOpenSSLContext::builtInRootPEM(1), nullptr);
}
