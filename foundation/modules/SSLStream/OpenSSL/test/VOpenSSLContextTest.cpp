/*
 * Checks how a context turns its flags, chain and key into settings of the library's SSL_CTX. The
 * client test takes a context with no flags as its baseline, then compares options and cipher
 * lists under single flags and combinations. The server test runs good and bad pairs of chain and
 * key through initServer and looks at the result, the options and the library's error queue. Both
 * read the settings back through the library's own getters.
 */
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLContext.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLHelper.h"
#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

VSmartPtr<VData> data(const std::string& text)
{
    return VData::dataWithBytes(text.data(), text.size());
}

// Looks for a suite whose authentication method is NID_auth_null, meaning that neither side proves
// its identity. One such suite in the list is enough.
bool offersAnonymousSuites(SSL_CTX* context)
{
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        if (SSL_CIPHER_get_auth_nid(sk_SSL_CIPHER_value(ciphers, i)) == NID_auth_null)
            return true;
    }
    return false;
}

int cipherCount(SSL_CTX* context)
{
    return sk_SSL_CIPHER_num(SSL_CTX_get_ciphers(context));
}

}

TEST(VOpenSSLContext, ClientFlagsSetOptions)
{
    VSmartPtr<VOpenSSLContext> plain = newObject<VOpenSSLContext>();
    ASSERT_EQ(plain->initClient(0), 0);
    int defaultCiphers = cipherCount(plain->context());
    uint64_t defaults = SSL_CTX_get_options(plain->context());
    EXPECT_TRUE(defaults & SSL_OP_LEGACY_SERVER_CONNECT);
    // SSL_VERIFY_NONE lets a client handshake finish whatever certificate the server shows; the
    // peer check is a separate step afterwards, in VSSL::verifyPeer.
    EXPECT_EQ(SSL_CTX_get_verify_mode(plain->context()), SSL_VERIFY_NONE);
    // Even without flags the trust store holds exactly one object; a store without a list counts
    // as 0 and fails.
    EXPECT_EQ(X509_STORE_get0_objects(SSL_CTX_get_cert_store(plain->context())) ? sk_X509_OBJECT_num(
                  X509_STORE_get0_objects(SSL_CTX_get_cert_store(plain->context())))
                                                                               : 0,
        1);

    // Every bit in set must be on and every bit in clear off; a 0 in either checks nothing. Flags
    // 0xE00, for example, must turn off both TLS 1.0 and 1.1 and also remove the legacy connect
    // option seen in the baseline.
    struct Case {
        int32_t flags;
        uint64_t set;
        uint64_t clear;
    } cases[] = {
        { 0x2, SSL_OP_NO_COMPRESSION, 0 },
        { 0x8, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS, 0 },
        { 0xE00, SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1, SSL_OP_LEGACY_SERVER_CONNECT },
        { 0x21, 0, SSL_OP_NO_TLSv1_3 },
        // Anonymous suites are never offered, so nothing asks for TLS 1.3 off.
        { 0x1, 0, SSL_OP_NO_TLSv1_3 },
    };
    for (const Case& c : cases) {
        VSmartPtr<VOpenSSLContext> context = newObject<VOpenSSLContext>();
        ASSERT_EQ(context->initClient(c.flags), 0);
        uint64_t options = SSL_CTX_get_options(context->context());
        // Comparing with c.set, not just with non-zero, makes a row with two bits fail when only
        // one of them is on.
        EXPECT_EQ(options & c.set, c.set) << std::hex << c.flags;
        EXPECT_EQ(options & c.clear, 0u) << std::hex << c.flags;
        EXPECT_FALSE(offersAnonymousSuites(context->context())) << std::hex << c.flags;
    }

    VSmartPtr<VOpenSSLContext> all = newObject<VOpenSSLContext>();
    ASSERT_EQ(all->initClient(0x20), 0);
    // Flag 0x20 must widen the cipher list, while 0x1 below must leave its length as it was.
    EXPECT_GT(cipherCount(all->context()), defaultCiphers);
    VSmartPtr<VOpenSSLContext> anonymous = newObject<VOpenSSLContext>();
    ASSERT_EQ(anonymous->initClient(0x1), 0);
    EXPECT_EQ(cipherCount(anonymous->context()), defaultCiphers);
    EXPECT_FALSE(offersAnonymousSuites(anonymous->context()));
    // The contexts plain, all and anonymous are still alive here, each with a helper; those made
    // in the loop are gone. Helpers held elsewhere may raise the count, hence "at least".
    EXPECT_GE(VOpenSSLHelper::liveHelpers(), 3);
    // Every context sets the library up through the registry's helper.
    VSmartPtr<VOpenSSLHelper> helper = VClassFactory::create<VOpenSSLHelper>();
    ASSERT_TRUE(helper);
    // Counted while the new helper is still held, so that releasing it must lower the count by
    // exactly one.
    int64_t live = VOpenSSLHelper::liveHelpers();
    helper = nullptr;
    EXPECT_EQ(VOpenSSLHelper::liveHelpers(), live - 1);
}

TEST(VOpenSSLContext, ServerChainAndKey)
{
    std::string folder = makeTestFolder("server-context");
    VTestCertificateAuthority authority(folder, "Context CA");
    VTestIssuedCertificate server = authority.issue("server", "server.test");
    VTestIssuedCertificate other = authority.issue("other", "other.test");

    // The good rows show that the leaf alone is enough and that text around the PEM blocks is
    // ignored. The bad ones include a valid key of another certificate, and a good leaf followed
    // by a broken block, which must fail as a whole rather than load the leaf alone.
    struct Case {
        std::string chain;
        std::string key;
        int32_t result;
    } cases[] = {
        { server.chainPEM, server.keyPEM, 0 },
        { server.certificatePEM, server.keyPEM, 0 },
        { "# comment before\n" + server.chainPEM + "\n# and after\n", server.keyPEM, 0 },
        { server.chainPEM, "not a key", -1 },
        { server.chainPEM, other.keyPEM, -1 },
        { "", server.keyPEM, -1 },
        { "garbage", server.keyPEM, -1 },
        { server.certificatePEM + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", server.keyPEM,
            -1 },
    };
    for (const Case& c : cases) {
        // The library's error queue belongs to the thread and outlasts a call, so it is emptied
        // first; what the peek below finds then comes from this row.
        ERR_clear_error();
        VSmartPtr<VOpenSSLContext> context = newObject<VOpenSSLContext>();
        EXPECT_EQ(context->initServer(0, data(c.chain), data(c.key)), c.result) << c.chain.substr(0, 40);
        // Nothing is left queued for the next caller.
        EXPECT_EQ(ERR_peek_error(), 0u);
        if (c.result == 0) {
            uint64_t options = SSL_CTX_get_options(context->context());
            EXPECT_TRUE(options & SSL_OP_CIPHER_SERVER_PREFERENCE);
            EXPECT_TRUE(options & SSL_OP_NO_COMPRESSION);
            EXPECT_TRUE(options & SSL_OP_NO_SSLv3);
            // The library itself confirms that the loaded key matches the loaded certificate.
            EXPECT_EQ(SSL_CTX_check_private_key(context->context()), 1);
        }
    }
    // Null data is a case apart from the empty chain above, and must fail without being read.
    VSmartPtr<VOpenSSLContext> context = newObject<VOpenSSLContext>();
    EXPECT_EQ(context->initServer(0, nullptr, nullptr), -1);
}
