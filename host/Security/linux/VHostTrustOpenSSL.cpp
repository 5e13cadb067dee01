/*
 * Parses DER certificates and judges a chain of them against a folder of anchors with OpenSSL. A
 * chain goes through create, which refuses empty chains and null members, so evaluate can use its
 * entries unchecked. Each evaluate builds a new store from the folder that anchorFolder gives at
 * that moment, so a changed setting applies to the next call. The return status tells whether the
 * check could run, and the verdict is in the result.
 */
#include "host/Security/VHostTrust.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <mutex>

struct VHostCertificate::Native {
    X509* x509;
};

namespace {

constexpr const char* kSystemAnchorFolder = "/etc/ssl/certs";

// Allocated once and not destroyed, so code that runs during process exit can still lock it.
std::mutex& anchorMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::string& anchorFolderSetting()
{
    static std::string* folder = new std::string;
    return *folder;
}

bool isIPLiteral(const std::string& host)
{
    // Sixteen bytes hold an IPv6 address; an IPv4 one fills four.
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}

std::shared_ptr<VHostCertificate> VHostCertificate::createWithData(const uint8_t* bytes, size_t length)
{
    if (!bytes || length == 0 || length > size_t(INT32_MAX))
        return nullptr;
    // d2i_X509 moves the cursor past what it parsed. With one extra byte it stops at bytes +
    // length - 1 and the data is refused.
    const unsigned char* cursor = bytes;
    X509* x509 = d2i_X509(nullptr, &cursor, long(length));
    // Trailing bytes after the certificate make the data no certificate.
    if (!x509 || cursor != bytes + length) {
        if (x509)
            X509_free(x509);
        // The error queue belongs to the thread, so entries left here could be taken for a later
        // call's failure.
        ERR_clear_error();
        return nullptr;
    }
    return std::shared_ptr<VHostCertificate>(new VHostCertificate(new Native { x509 }));
}

VHostCertificate::~VHostCertificate()
{
    X509_free(m_native->x509);
    delete m_native;
}

int32_t VHostTrust::create(std::vector<std::shared_ptr<VHostCertificate>> chain, const std::string& hostName,
    std::unique_ptr<VHostTrust>* trust)
{
    if (!trust || chain.empty())
        return kStatusParameterError;
    for (const std::shared_ptr<VHostCertificate>& certificate : chain) {
        if (!certificate)
            return kStatusParameterError;
    }
    std::unique_ptr<VHostTrust> made(new VHostTrust);
    made->m_chain = std::move(chain);
    made->m_hostName = hostName;
    *trust = std::move(made);
    return 0;
}

VHostTrust::~VHostTrust() = default;

int32_t VHostTrust::evaluate(int32_t* result)
{
    if (!result)
        return kStatusParameterError;
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    int32_t status = kStatusInternalError;
    if (store && context && untrusted) {
        // A folder that cannot be read leaves the store without anchors, so
        // every chain fails to verify.
        std::string folder = anchorFolder();
        X509_STORE_load_path(store, folder.c_str());
        bool ok = true;
        // Entry 0 is the certificate being judged. The others only help to build a path, so a root
        // sent in the chain is not an anchor by that.
        for (size_t i = 1; i < m_chain.size() && ok; ++i)
            ok = sk_X509_push(untrusted, m_chain[i]->native()->x509) > 0;
        if (ok && X509_STORE_CTX_init(context, store, m_chain[0]->native()->x509, untrusted) == 1) {
            X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context);
            X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
            bool named = true;
            if (!m_hostName.empty()) {
                if (isIPLiteral(m_hostName)) {
                    named = X509_VERIFY_PARAM_set1_ip_asc(parameters, m_hostName.c_str()) == 1;
                } else {
                    // A star must stand for a whole label: "*.trust.test" can match,
                    // "a*.trust.test" cannot.
                    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                    named = X509_VERIFY_PARAM_set1_host(parameters, m_hostName.data(), m_hostName.size()) == 1;
                }
            }
            if (named) {
                // 1 is a verified chain and 0 a failed one. A negative value means the check did
                // not complete, so the status stays kStatusInternalError and the result is left
                // unwritten.
                int verified = X509_verify_cert(context);
                if (verified >= 0) {
                    *result = verified == 1 ? kResultUnspecified : kResultRecoverableTrustFailure;
                    status = 0;
                }
            } else {
                // A name that can be no certificate's name.
                *result = kResultRecoverableTrustFailure;
                status = 0;
            }
        }
    }
    ERR_clear_error();
    // Frees the stack alone; the certificates in it still belong to m_chain.
    if (untrusted)
        sk_X509_free(untrusted);
    if (context)
        X509_STORE_CTX_free(context);
    if (store)
        X509_STORE_free(store);
    return status;
}

std::string VHostTrust::anchorFolder()
{
    // The lock is held until the returned copy is made. The order is the set folder, then the
    // environment, then the system folder.
    std::lock_guard<std::mutex> locker(anchorMutex());
    const std::string& folder = anchorFolderSetting();
    if (!folder.empty())
        return folder;
    // A test machine's own anchors, as the other host settings come.
    const char* configured = getenv("KT_HOST_ANCHOR_FOLDER");
    return configured && *configured ? std::string(configured) : std::string(kSystemAnchorFolder);
}

void VHostTrust::setAnchorFolder(const std::string& path)
{
    std::lock_guard<std::mutex> locker(anchorMutex());
    anchorFolderSetting() = path;
}
