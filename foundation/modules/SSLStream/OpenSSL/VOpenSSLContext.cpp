#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLContext.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLBuiltInRoots.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLCertificate.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLHelper.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstring>

namespace {

constexpr const char* kModule = "VOpenSSLContext";

// Every suite without authentication is taken out of any list we set, so a
// peer can never end up talking to an unauthenticated server.
constexpr const char* kAllAuthenticatedCiphers = "ALL:!aNULL:!eNULL";

BIO* memoryBIO(const VSmartPtr<VData>& data)
{
    if (!data || data->length() == 0 || data->length() > uint64_t(INT32_MAX))
        return nullptr;
    return BIO_new_mem_buf(data->bytes(), int(data->length()));
}

}

VOpenSSLContext::VOpenSSLContext()
    : m_openSSLHelper(VClassFactory::create<VOpenSSLHelper>())
{
}

VOpenSSLContext::~VOpenSSLContext()
{
    if (m_ctx)
        SSL_CTX_free(m_ctx);
}

uint64_t VOpenSSLContext::builtInRootCount()
{
    return kVOpenSSLBuiltInRootCount;
}

const char* VOpenSSLContext::builtInRootPEM(uint64_t index)
{
    return index < kVOpenSSLBuiltInRootCount ? kVOpenSSLBuiltInRoots[index] : nullptr;
}

VResult VOpenSSLContext::initClient(int32_t flags)
{
    if (m_ctx)
        SSL_CTX_free(m_ctx);
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx) {
        ERR_clear_error();
        return -12000;
    }

    uint64_t options = 0;
    if (flags & kVSSLFlagAllCiphers) {
        if (!SSL_CTX_set_cipher_list(m_ctx, kAllAuthenticatedCiphers))
            ERR_clear_error();
    } else if (flags & kVSSLFlagAllowAnonymous) {
        logMessage(kModule, this, 3, "anonymous cipher suites are not offered");
    }
    if (flags & kVSSLFlagNoCompression)
        options |= SSL_OP_NO_COMPRESSION;
    if (flags & kVSSLFlagDontInsertEmptyFragments)
        options |= SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS;
    if (flags & kVSSLFlagNoTLSv1)
        options |= SSL_OP_NO_TLSv1;
    if (flags & kVSSLFlagNoTLSv1_1)
        options |= SSL_OP_NO_TLSv1_1;
    // Servers without secure renegotiation are accepted unless the caller
    // refuses them; this library no longer accepts them by itself.
    if (!(flags & kVSSLFlagRefuseLegacyRenegotiation))
        options |= SSL_OP_LEGACY_SERVER_CONNECT;
    SSL_CTX_set_options(m_ctx, options);
    if (flags & kVSSLFlagRefuseLegacyRenegotiation)
        SSL_CTX_clear_options(m_ctx, SSL_OP_LEGACY_SERVER_CONNECT);

    // The library only records its verdict; the session checks the peer
    // itself once the handshake is done.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);

    X509_STORE* store = SSL_CTX_get_cert_store(m_ctx);
    for (uint64_t i = 0; i < kVOpenSSLBuiltInRootCount; ++i) {
        const char* pem = kVOpenSSLBuiltInRoots[i];
        VSmartPtr<VOpenSSLCertificate> root = VOpenSSLCertificate::certificateWithPEMBytes(pem, strlen(pem));
        if (!root) {
            logMessage(kModule, this, 3, "unable to parse certificate in memory\n");
            return -12000;
        }
        if (!X509_STORE_add_cert(store, root->x509()))
            ERR_clear_error();
    }
    return kVResultOK;
}

VResult VOpenSSLContext::initServer(int32_t flags, const VSmartPtr<VData>& certificateChain,
    const VSmartPtr<VData>& privateKey)
{
    if (m_ctx)
        SSL_CTX_free(m_ctx);
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (!m_ctx) {
        ERR_clear_error();
        return kVResultFail;
    }
    uint64_t options = SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION;
    if (!(flags & kVSSLFlagAllowSSLv3))
        options |= SSL_OP_NO_SSLv3;
    SSL_CTX_set_options(m_ctx, options);

    // A chain that cannot be used would otherwise only show up as failing
    // handshakes, with its reasons left in the queue for whoever looks next.
    V_RETURN_IF_FAILED(useCertificateChain(certificateChain));

    BIO* bio = memoryBIO(privateKey);
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    if (bio)
        BIO_free(bio);
    if (!key) {
        ERR_clear_error();
        return kVResultFail;
    }
    int used = SSL_CTX_use_PrivateKey(m_ctx, key);
    EVP_PKEY_free(key);
    if (used != 1) {
        ERR_clear_error();
        return kVResultFail;
    }
    return kVResultOK;
}

VResult VOpenSSLContext::useCertificateChain(const VSmartPtr<VData>& pem)
{
    if (!m_ctx)
        return kVResultFail;
    BIO* bio = memoryBIO(pem);
    if (!bio)
        return kVResultFail;
    pem_password_cb* callback = SSL_CTX_get_default_passwd_cb(m_ctx);
    void* userData = SSL_CTX_get_default_passwd_cb_userdata(m_ctx);

    // Only what this read queues may decide its outcome.
    ERR_clear_error();
    bool ok = false;
    X509* leaf = PEM_read_bio_X509_AUX(bio, nullptr, callback, userData);
    if (leaf && SSL_CTX_use_certificate(m_ctx, leaf) == 1 && ERR_peek_error() == 0) {
        ok = SSL_CTX_clear_chain_certs(m_ctx) == 1;
        while (ok) {
            X509* member = PEM_read_bio_X509(bio, nullptr, callback, userData);
            if (!member)
                break;
            if (SSL_CTX_add0_chain_cert(m_ctx, member) != 1) {
                X509_free(member);
                ok = false;
            }
        }
        if (ok) {
            // Reading stops at the end of the text with "no start line";
            // anything else is a broken member.
            unsigned long last = ERR_peek_last_error();
            ok = last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
        }
    }
    ERR_clear_error();
    if (leaf)
        X509_free(leaf);
    BIO_free(bio);
    return ok ? kVResultOK : kVResultFail;
}
