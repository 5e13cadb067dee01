/*
 * Answers questions about an X509 certificate by calling OpenSSL and moving the results into
 * foundation objects. The factories turn away a null certificate, and the query methods rely on
 * that, as they do not check again. Names and DER bytes are written to a memory BIO and collected
 * by drain, while single name fields are converted to UTF-8. A query that finds nothing or fails
 * returns null, after freeing what OpenSSL allocated for it.
 */
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLCertificate.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

constexpr const char* kModule = "VOpenSSLCertificate";

// The pending bytes of a memory BIO.
VSmartPtr<VMutableData> drain(BIO* bio)
{
    // An empty BIO gives empty data, not null; null means the read came up short.
    size_t pending = BIO_ctrl_pending(bio);
    VSmartPtr<VMutableData> data = VMutableData::dataWithLength(pending);
    if (pending && BIO_read(bio, data->mutableBytes(), int(pending)) != int(pending))
        return nullptr;
    return data;
}

// Gives the whole name on one line, such as "C = US, O = Example, CN = host", or null if it has no
// entries.
VSmartPtr<VString> oneLine(X509_NAME* name)
{
    if (!name)
        return nullptr;
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return nullptr;
    VSmartPtr<VString> text;
    if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE) > 0) {
        VSmartPtr<VMutableData> bytes = drain(bio);
        if (bytes && bytes->length())
            text = VString::stringWithBytes(bytes->bytes(), bytes->length(), kVStringEncodingUTF8);
    }
    BIO_free(bio);
    return text;
}

VSmartPtr<VString> stringOfASN1(const ASN1_STRING* value)
{
    if (!value)
        return nullptr;
    // OpenSSL allocates this buffer, converting from whichever ASN.1 string type the certificate
    // uses. A negative length means failure, with nothing to free.
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0)
        return nullptr;
    VSmartPtr<VString> text = VString::stringWithBytes(utf8, uint64_t(length), kVStringEncodingUTF8);
    OPENSSL_free(utf8);
    return text;
}

VSmartPtr<VString> firstCommonName(X509_NAME* name)
{
    if (!name)
        return nullptr;
    // Starting at -1 searches from the first entry, so with several common names the first wins.
    int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0)
        return nullptr;
    // The entry still belongs to the name and must not be freed.
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    return entry ? stringOfASN1(X509_NAME_ENTRY_get_data(entry)) : nullptr;
}

}

VOpenSSLCertificate::VOpenSSLCertificate(X509* x509, bool owned)
    : m_x509(x509)
    , m_owned(owned)
{
}

VOpenSSLCertificate::~VOpenSSLCertificate()
{
    // A borrowed certificate is left alone, since its owner will free it.
    if (m_owned && m_x509)
        X509_free(m_x509);
}

VSmartPtr<VOpenSSLCertificate> VOpenSSLCertificate::certificateWithX509(X509* x509)
{
    if (!x509)
        return nullptr;
    return newObject<VOpenSSLCertificate>(x509, false);
}

VSmartPtr<VOpenSSLCertificate> VOpenSSLCertificate::certificateAdoptingX509(X509* x509)
{
    if (!x509)
        return nullptr;
    return newObject<VOpenSSLCertificate>(x509, true);
}

VSmartPtr<VOpenSSLCertificate> VOpenSSLCertificate::certificateWithPEM(const VSmartPtr<VData>& pem)
{
    if (!pem)
        return nullptr;
    return certificateWithPEMBytes(pem->bytes(), pem->length());
}

VSmartPtr<VOpenSSLCertificate> VOpenSSLCertificate::certificateWithPEMBytes(const void* bytes, uint64_t length)
{
    // BIO_new_mem_buf takes an int and treats a negative length as "use strlen", so larger sizes
    // must be stopped before the cast.
    if (!bytes || length == 0 || length > uint64_t(INT32_MAX))
        return nullptr;
    // The BIO reads the caller's bytes in place; they are no longer needed once the certificate is
    // parsed.
    BIO* bio = BIO_new_mem_buf(bytes, int(length));
    if (!bio)
        return nullptr;
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // A failed read leaves its reasons queued; they belong to no later call.
    if (!x509) {
        ERR_clear_error();
        return nullptr;
    }
    return newObject<VOpenSSLCertificate>(x509, true);
}

VSmartPtr<VData> VOpenSSLCertificate::publicKey() const
{
    // This returns a new reference, which is released below whether or not the encoding works.
    EVP_PKEY* key = X509_get_pubkey(m_x509);
    if (!key) {
        logMessage(kModule, this, 3, "X509_get_pubkey() failed\n");
        return nullptr;
    }
    VSmartPtr<VData> result;
    // The first call only measures. The second writes and moves the pointer it is given past the
    // end, hence the separate cursor. The result is the bare key, without the algorithm identifier
    // that a SubjectPublicKeyInfo has.
    int length = i2d_PublicKey(key, nullptr);
    if (length > 0) {
        VSmartPtr<VMutableData> data = VMutableData::dataWithLength(uint64_t(length));
        unsigned char* cursor = data->mutableBytes();
        if (i2d_PublicKey(key, &cursor) == length)
            result = data;
    }
    if (!result)
        logMessage(kModule, this, 3, "crypto_cert_get_public_key: i2d_PublicKey() failed\n");
    EVP_PKEY_free(key);
    return result;
}

VSmartPtr<VString> VOpenSSLCertificate::subjectName() const
{
    return oneLine(X509_get_subject_name(m_x509));
}

VSmartPtr<VString> VOpenSSLCertificate::commonName() const
{
    return firstCommonName(X509_get_subject_name(m_x509));
}

VSmartPtr<VMutableArray> VOpenSSLCertificate::subjectAltNames() const
{
    // Null covers a missing extension as well as one that is repeated or cannot be decoded.
    GENERAL_NAMES* names
        = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(m_x509, NID_subject_alt_name, nullptr, nullptr));
    if (!names)
        return nullptr;
    VSmartPtr<VMutableArray> result = VMutableArray::array();
    int count = sk_GENERAL_NAME_num(names);
    for (int i = 0; i < count; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        // Only DNS names are collected; IP addresses, e-mail addresses and other kinds are
        // skipped.
        if (!name || name->type != GEN_DNS)
            continue;
        if (VSmartPtr<VString> text = stringOfASN1(name->d.dNSName))
            result->addObject(text);
    }
    GENERAL_NAMES_free(names);
    // An empty list becomes null, so a certificate with only IP entries looks the same as one with
    // no alternative names.
    return result->count() ? result : nullptr;
}

VSmartPtr<VString> VOpenSSLCertificate::issuerName() const
{
    return oneLine(X509_get_issuer_name(m_x509));
}

VSmartPtr<VString> VOpenSSLCertificate::issuerCommonName() const
{
    return firstCommonName(X509_get_issuer_name(m_x509));
}

// SHA-1 over the DER form of the whole certificate, always 20 bytes when not null.
VSmartPtr<VData> VOpenSSLCertificate::digest() const
{
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!X509_digest(m_x509, EVP_sha1(), bytes, &length) || length != 20)
        return nullptr;
    return VData::dataWithBytes(bytes, length);
}

VSmartPtr<VData> VOpenSSLCertificate::derData() const
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return nullptr;
    VSmartPtr<VMutableData> data;
    // Data stays null if encoding fails, so a partly written BIO is never returned.
    if (i2d_X509_bio(bio, m_x509) == 1)
        data = drain(bio);
    BIO_free(bio);
    return data;
}
